#!/usr/bin/env python3
"""Writes golden_outputs.json: expected prompt texts and their dialect forms.

Development-time tool, independent of the C++ code: it assembles each prompt from the
fixed texts in prompt_texts.json (the same texts the C++ builders hold), the way the
prompt builders put their sections together, and applies the dialect transforms with
Python's re module. Review the output by eye before committing it.

    python3 make_golden.py > golden_outputs.json

The C++ tests build the same cases (same names, same inputs) and compare.
"""
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
T = json.load(open(os.path.join(HERE, "prompt_texts.json"), encoding="utf-8"))

WS = "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000"


def strip(s):
    return s.strip(WS.replace("\u2000-\u200a", "".join(chr(c) for c in range(0x2000, 0x200B))))


# ---- escalation ---------------------------------------------------------------------

def format_triggers(triggers):
    if not triggers:
        return ""
    lines = []
    for key in ("explicit_request", "frustration", "topics_requiring_human"):
        if triggers.get(key):
            lines.append(T[f"escalation.trigger_label.{key}"] + ", ".join(triggers[key]))
    return "\n".join(lines)


def format_channels(channels, default):
    if not channels:
        return default
    parts = []
    for kind, a, b in (("phone", "number", "hours"), ("email", "address", "sla"), ("whatsapp", "number", "hours")):
        entry = channels.get(kind, {})
        if entry.get("enabled"):
            parts.append(T[f"escalation.channel_line.{kind}.0"] + str(entry.get(a, "")) +
                         T[f"escalation.channel_line.{kind}.1"] + str(entry.get(b, "")) +
                         T[f"escalation.channel_line.{kind}.2"])
    return " | ".join(parts) if parts else default


def escalation(triggers="", channels=""):
    e = lambda k: T[f"escalation.{k}"]
    intro = "\n" + e("ESCALATION_INTRO") + e("intro_tail")
    trig = triggers if triggers else e("DEFAULT_ESCALATION_TRIGGERS")
    chan = "" if not channels else e("channels_head") + channels + e("channels_tail")
    return "\n".join([intro, trig, chan, e("guidelines")] + [e("ESCALATION_" + n) for n in
                     ("MODULES", "READ", "IDENTIFY", "COLLECT", "VERIFY", "REGISTER", "INFORM", "OUTPUT")])


# ---- feedback -------------------------------------------------------------------------

def feedback(ticket_types=None, protocol_prefix="TKT", sla_message="Retornaremos em até 24h úteis."):
    f = lambda k: T[f"feedback.{k}"]
    types = ticket_types if ticket_types else f("DEFAULT_TICKET_TYPES")
    lines = [T.get(f"feedback.types_description.{t}", f("other_type_prefix") + t) for t in types]
    types_list = f("types_separator").join(lines)
    intro = "\n" + f("FEEDBACK_INTRO") + f("intro_mid") + types_list + f("intro_tail")
    branding = (f("branding_head") + protocol_prefix + f("branding_format") + protocol_prefix +
                f("branding_format_tail") + sla_message + f("branding_tail"))
    return "\n".join([intro, branding, f("guidelines")] + [f("FEEDBACK_" + n) for n in
                     ("MODULES", "READ", "CLASSIFY", "COLLECT", "VALIDATE", "CREATE", "CONFIRM", "OUTPUT")])


# ---- answer ---------------------------------------------------------------------------

def defaults_block(values, announce):
    a = lambda k: T[f"answer.{k}"]
    announce = strip(announce or "")
    if not values and not announce:
        return ""
    lines = [a("defaults_heading"), a("defaults_line_1"), a("defaults_line_2")]
    if values:
        lines.append("")
        lines += [a("value_prefix") + str(k) + a("value_separator") + repr(v) for k, v in values.items()]
    if announce:
        lines += ["", a("announce_instruction"), "", announce]
    return "\n".join(lines)


def answer(answer_template="", values=None, announce=None):
    a = lambda k: T[f"answer.{k}"]
    route = a("route_head") + answer_template + a("route_tail")
    sections = [a("ANSWER_INTRO"), a("ANSWER_MODULES"), a("ANSWER_READ"), a("ANSWER_SUMMARY"),
                a("ANSWER_EXTRACT"), a("ANSWER_ANALYZE"), route, a("ANSWER_VERIFY"), a("ANSWER_REVIEW"),
                a("ANSWER_FORMAT"), a("ANSWER_OUTPUT")]
    block = defaults_block(values, announce)
    if block:
        sections.insert(1, block)
    return "\n".join(sections)


# ---- knowledge ------------------------------------------------------------------------

def knowledge(about="", template="", fmt="", instructions="", has_rag=True):
    k = lambda n: T[f"knowledge.{n}"]
    rules = strip(instructions)
    rules = k("rules_heading") + rules if rules else ""
    if has_rag:
        sections = [k("retrieval_introduction_head") + about + "\n", rules, k("KNOWLEDGE_MODULES"),
                    k("KNOWLEDGE_READ"), k("KNOWLEDGE_SUMMARY"), k("KNOWLEDGE_EXTRACT"), k("KNOWLEDGE_CLARIFY"),
                    k("metadata_head") + template + "\n", k("KNOWLEDGE_RAG"), k("KNOWLEDGE_REVIEW"),
                    k("format_head") + fmt + "\n", k("retrieval_rollback_section"), k("KNOWLEDGE_OUTPUT")]
    else:
        sections = [k("direct_introduction_head") + about + "\n", rules, k("DIRECT_KNOWLEDGE_MODULES"),
                    k("KNOWLEDGE_READ"), k("KNOWLEDGE_SUMMARY"), k("KNOWLEDGE_EXTRACT"), k("KNOWLEDGE_CLARIFY"),
                    k("DIRECT_KNOWLEDGE_ANSWER"), k("direct_rollback_section"), k("DIRECT_KNOWLEDGE_OUTPUT")]
    return "\n".join(s for i, s in enumerate(sections) if i != 1 or s)


# ---- confirmation ---------------------------------------------------------------------

def confirmation(about="", template="", fmt=""):
    c = lambda n: T[f"confirmation.{n}"]
    about = about or c("DEFAULT_CONFIRMATION_ABOUT")
    template = template or c("DEFAULT_CONFIRMATION_TEMPLATE")
    fmt = fmt or c("DEFAULT_CONFIRMATION_FORMAT")
    return "\n".join([
        c("introduction_head") + about + "\n", c("CONFIRMATION_MODULES"), c("CONFIRMATION_READ"),
        c("CONFIRMATION_SUMMARY"), c("CONFIRMATION_EXTRACT"), c("CONFIRMATION_CLARIFY"),
        c("confirmation_head") + template + c("confirmation_tail"), c("CONFIRMATION_REVIEW"),
        c("format_head") + fmt + "\n", c("rollback_head") + about + c("rollback_tail"), c("CONFIRMATION_OUTPUT")])


# ---- scheduling -----------------------------------------------------------------------

TOGGLEABLE = ["create_appointment", "reschedule_appointment", "cancel_appointment"]


def field(entry, key):
    value = entry.get(key, "")
    return "" if value is None else value if isinstance(value, str) else str(value)


def locations_block(locations):
    s = lambda n: T[f"scheduling.{n}"]
    p = lambda i: T[f"scheduling.location_text.{i}"]
    lines = []
    for number, entry in enumerate(locations, 1):
        ident = field(entry, "id")
        label = field(entry, "name") or ident
        city, start, end = field(entry, "city"), field(entry, "window_start"), field(entry, "window_end")
        head = f"{number}{p(0)}{label}"
        if city:
            head += p(1) + city
        if ident:
            head += p(2) + ident + p(3)
        lines.append(head)
        if start or end:
            lines.append((p(4) + start + p(5) + end).rstrip())
        if field(entry, "address_full"):
            lines.append(p(6) + field(entry, "address_full"))
        if field(entry, "maps_url"):
            lines.append(p(7) + field(entry, "maps_url"))
    return s("locations_head") + "\n".join(lines) + "\n"


def scheduling(about="", template="", fmt="", disabled=(), locations=()):
    s = lambda n: T[f"scheduling.{n}"]
    sections = [s("intro_head") + (about or s("DEFAULT_SCHEDULING_ABOUT")) + "\n", s("SCHEDULING_MODULES"),
                s("SCHEDULING_READ"), s("SCHEDULING_INTENT"), s("SCHEDULING_GATHER"), s("SCHEDULING_TOOL"),
                s("SCHEDULING_CONFIRM"), s("template_head") + (template or s("DEFAULT_SCHEDULING_TEMPLATE")) + "\n",
                s("format_head") + (fmt or s("DEFAULT_SCHEDULING_FORMAT")) + "\n", s("SCHEDULING_OUTPUT")]
    off = {d for d in disabled if d in TOGGLEABLE}
    if len(off) == 3:
        sections.append(s("_FALLBACK_ALL_OFF"))
    elif off:
        enabled = "\n".join("- " + s(f"ENABLED_BULLETS.{a}") for a in TOGGLEABLE if a not in off)
        gone = "\n".join("- " + s(f"DISABLED_BULLETS.{a}") for a in TOGGLEABLE if a in off)
        sections.append(s("allowed_actions_head") + enabled + s("unavailable_actions_head") + gone +
                        s("restriction_rules"))
    if len(locations) >= 2:
        sections.append(locations_block(locations))
    return "\n".join(sections)


# ---- dialects -------------------------------------------------------------------------

def pat(name):
    return T[f"transforms.{name}"].replace("\\s", f"[{WS}]")


SECTION = re.compile(pat("_SECTION_TAG_RE"), re.MULTILINE)
NOTE = re.compile(pat("_INTERNAL_NOTE_RE"), re.IGNORECASE)
BLANKS = re.compile(pat("_EXCESS_BLANKS_RE"))
RULE = re.compile(pat("_HORIZONTAL_RULE_RE"), re.MULTILINE)
PT = re.compile(pat("_PT_BR_RE"), re.IGNORECASE)


def normalize(text):
    return strip(BLANKS.sub("\n\n", text)) + "\n"


def claude(text):
    ms = list(SECTION.finditer(text))
    if not ms:
        return text
    out = []
    role = strip(text[:ms[0].start()])
    if role:
        out.append("<role>\n" + role + "\n</role>")
    for i, m in enumerate(ms):
        name = strip(m.group(1)).lower().replace(" ", "_")
        body = strip(text[m.end():ms[i + 1].start() if i + 1 < len(ms) else len(text)])
        if body:
            out.append(f'<section name="{name}">\n{body}\n</section>')
    return normalize("\n\n".join(out))


def gemini(text):
    if not SECTION.search(text):
        return text
    sep = "\n" if RULE.search(text) else "\n---\n"
    return normalize(SECTION.sub(lambda m: sep + "## " + strip(m.group(1)).title().replace("_", " ") + "\n", text))


def grok(text):
    return normalize(NOTE.sub("", text))


def llama(text):
    pre = T["transforms._LLAMA_PREAMBLE_PT"] if PT.search(text) else T["transforms._LLAMA_PREAMBLE_EN"]
    return normalize(pre + SECTION.sub(lambda m: "\n**" + strip(m.group(1)) + "**\n", text))


DIALECTS = {"claude": claude, "gemini": gemini, "grok": grok, "llama": llama}

# ---- cases ----------------------------------------------------------------------------

TRIGGERS = {"topics_requiring_human": ["cancelamento"], "explicit_request": ["humano", "atendente"],
            "ignored": ["x"]}
CHANNELS = {"whatsapp": {"enabled": True, "number": 11999990000}, "email": {"enabled": "no", "address": "a@b.c",
            "sla": "24h"}, "phone": {"enabled": False, "number": "0800"}}
LOCATIONS = [
    {"id": "sp-1", "name": "Unidade Paulista", "city": "São Paulo", "window_start": "2025-01-01",
     "window_end": "2025-06-30", "address_full": "Av. Paulista, 1000", "maps_url": "https://maps.example/sp"},
    {"id": 7, "name": None, "city": "", "window_end": "2025-03-01 "},
    {"name": "", "window_start": "2025-02-01", "maps_url": "https://maps.example/x"},
]

CASES = {
    "escalation.default": escalation(),
    "escalation.configured": escalation(format_triggers(TRIGGERS), format_channels(CHANNELS, "padrão")),
    "feedback.default": feedback(),
    "feedback.custom": feedback(["outro", "vip", "duvida", "vip"], "", ""),
    "answer.default": answer(),
    "answer.defaults": answer("Plano: {plano}\nValor: {valor}",
                              {"uf": "SP", "dias": 3, "ativo": True, "nada": None, "taxa": 0.5,
                               "lista": ["a", 1], "extra": {"nota": "it's", "n": -2}},
                              "  Considerei {campo} = {valor}.\n"),
    "knowledge.default": knowledge(),
    "knowledge.direct": knowledge("Horário: 8h às 18h.\nTelefone: 0800.", "ignorado", "ignorado",
                                  "\n  1. Seja breve.\n  2. Cite o horário.\n\n", False),
    "confirmation.default": confirmation(),
    "confirmation.about": confirmation("Regras de reembolso.", "", " "),
    "scheduling.default": scheduling(),
    "scheduling.cancel_off_locations": scheduling(disabled=["cancel_appointment", "list_available_slots"],
                                                  locations=LOCATIONS),
    "scheduling.all_off": scheduling(disabled=["cancel_appointment", "create_appointment",
                                               "reschedule_appointment", "Cancel_appointment"]),
}

for base in ("escalation", "feedback", "answer", "knowledge", "confirmation", "scheduling"):
    for dialect, transform in DIALECTS.items():
        CASES[f"{base}.default.{dialect}"] = transform(CASES[f"{base}.default"])
for dialect, transform in DIALECTS.items():
    CASES[f"knowledge.direct.{dialect}"] = transform(CASES["knowledge.direct"])

json.dump(CASES, sys.stdout, ensure_ascii=False, indent=2)
sys.stdout.write("\n")
