#!/usr/bin/env python3
"""Extracts the fixed texts of the prompt modules from the reference document.

Development-time tool: run once whenever the reference wording changes, then review
and commit the regenerated prompt_texts.json. The tests never run this script.

    python3 extract_texts.py REFERENCE.md > prompt_texts.json

Inside a quoted text, \\n stands for a line break and \\" for a double quote; every
other character stands for itself. Regular-expression patterns (names ending in _RE)
are kept raw.
"""
import json
import re
import sys

# Heading words that open the sections of each module, in document order.
MODULES = [
    ("escalation", "Escalation prompt builder"),
    ("feedback", "Feedback prompt builder"),
    ("answer", "Answer prompt builder"),
    ("knowledge", "Knowledge prompt builder"),
    ("confirmation", "Confirmation prompt builder"),
    ("transforms", "Dialect transforms"),
    ("scheduling", "Scheduling prompt builder"),
]

# Lines of the assembly steps whose quoted texts are fixed texts of the output:
# (module, regex over the line, key for each quoted text in order; None skips one).
STEP_LINES = [
    ("escalation", r"^1\. `intro` = ", [None, "intro_tail"]),
    ("escalation", r"^3\. `channels_section` is", ["channels_head", "channels_tail"]),
    ("escalation", r"^4\. `guidelines` is", ["guidelines"]),
    ("escalation", r"^5\. Return these twelve", [None]),
    ("feedback", r"^2\. `types_list`", ["other_type_prefix", "types_separator"]),
    ("feedback", r"^3\. `intro` = ", [None, "intro_mid", "intro_tail"]),
    ("feedback", r"^4\. `branding` = ", ["branding_head", "branding_format", "branding_format_tail", "branding_tail"]),
    ("feedback", r"^5\. `guidelines` is", ["guidelines"]),
    ("answer", r"^1\. Build the route section", ["route_head", "route_tail"]),
    ("answer", r"^4\. Start the lines with", ["defaults_heading", "defaults_line_1", "defaults_line_2"]),
    ("answer", r"^5\. If the values are present", ["value_prefix", "value_separator"]),
    ("answer", r"^6\. If the announce text", ["announce_instruction"]),
    ("transforms", r"^Warning format", ["WARNING_FORMAT"]),
]

# Lines that name a fixed list of texts: (module, regex, key, number of entries).
LIST_LINES = [
    ("feedback", r"^Ticket types: ", "DEFAULT_TICKET_TYPES", 6),
    ("transforms", r"^- `KNOWN_DIALECTS`: ", "KNOWN_DIALECTS", 5),
]


def quoted(line):
    """All double-quoted texts of a line, raw (escapes not decoded), in order."""
    out, i = [], 0
    while True:
        start = line.find('"', i)
        if start < 0:
            return out
        j = start + 1
        while j < len(line) and line[j] != '"':
            j += 2 if line[j] == "\\" and j + 1 < len(line) and line[j + 1] == '"' else 1
        out.append(line[start + 1:j])
        i = j + 1


def decode(raw):
    out, i = [], 0
    while i < len(raw):
        if raw[i] == "\\" and i + 1 < len(raw) and raw[i + 1] in 'n"':
            out.append("\n" if raw[i + 1] == "n" else '"')
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return "".join(out)


def sections(lines):
    current = None
    for line in lines:
        if line.startswith("# "):
            current = None
            for module, words in MODULES:
                if words in line:
                    current = module
        if current:
            yield current, line.rstrip("\n")


def main(path):
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    texts = {}

    def put(key, value):
        if key in texts and texts[key] != value:
            raise SystemExit(f"conflicting texts for {key}")
        texts[key] = value

    for module, line in sections(lines):
        qs = quoted(line)
        if not qs:
            continue
        m = re.match(r"^- `([A-Z_][A-Z0-9_]*)`: \"", line)
        if m:
            name = m.group(1)
            put(f"{module}.{name}", qs[0] if name.endswith("_RE") else decode(qs[0]))
            continue
        m = re.match(r"^\| `([A-Z_][A-Z0-9_]*)` \|", line)
        if m:
            put(f"{module}.{m.group(1)}", decode(qs[-1]))
            continue
        m = re.match(r"^\| `(create|reschedule|cancel)_appointment` \|", line)
        if m:
            put(f"{module}.ENABLED_BULLETS.{m.group(1)}_appointment", decode(qs[0]))
            put(f"{module}.DISABLED_BULLETS.{m.group(1)}_appointment", decode(qs[1]))
            continue
        m = re.match(r"^\| `(explicit_request|frustration|topics_requiring_human)` \|", line)
        if m:
            put(f"{module}.trigger_label.{m.group(1)}", decode(qs[0]))
            continue
        m = re.match(r"^\| `(phone|email|whatsapp)` \|", line)
        if m:
            for i, q in enumerate(qs):
                put(f"{module}.channel_line.{m.group(1)}.{i}", decode(q))
            continue
        m = re.match(r'^\| "([a-z]+)" \| ', line)
        if m:
            put(f"{module}.types_description.{m.group(1)}", decode(qs[1]))
            continue
        m = re.match(r"^\| ([a-z][a-z ]+[a-z]) \| ", line)
        if m and m.group(1) not in ("key", "kind", "field", "action"):
            put(f"{module}.{m.group(1).replace(' ', '_')}", decode(qs[-1]))
            continue
        if module == "scheduling" and line.startswith("- location line "):
            for i, q in enumerate(qs):
                put(f"{module}.location_text.{i}", decode(q))
            continue
        if module == "scheduling" and re.match(r"^- [a-z -]+ (head|rules): ", line):
            for label, raw in re.findall(r'([a-z][a-z -]+[a-z]): ("(?:[^"\\]|\\.)*")', line):
                put(f"{module}.{label.replace(' ', '_').replace('-', '_')}", decode(raw[1:-1]))
            continue
        for mod, pattern, key, count in LIST_LINES:
            if mod == module and re.match(pattern, line):
                put(f"{module}.{key}", [decode(q) for q in qs[:count]])
        for mod, pattern, keys in STEP_LINES:
            if mod == module and re.match(pattern, line):
                if len(qs) < len(keys):
                    raise SystemExit(f"too few texts on line: {line[:60]}")
                for key, q in zip(keys, qs):
                    if key:
                        put(f"{module}.{key}", decode(q))
    json.dump(texts, sys.stdout, ensure_ascii=False, indent=2, sort_keys=True)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])
