// Deterministic guardrail tools: a personal-data detector and a coarse intent classifier.
//
// Each is offered twice: as a plain operation for in-process callers (`_detect`,
// `_classify`) and as a function tool of the agent runtime (`detect_pii()`,
// `classify_intent()`) that a guardrail agent's model can call during a turn. Neither
// calls a model, reads configuration or keeps state; the patterns are fixed here,
// shaped for Brazilian formats (CPF, RG, CNPJ, CEP, phone numbers) and the same for
// every client.
//
//     namespace sk = vendrask::guardrails::skarvel;
//     sk::PIIReport r = sk::_detect("Meu CPF é 111.222.333-44");
//     // r.found == true, r.hits == {{PIIKind::cpf, {10, 24}, "111.222.333-44"}},
//     // r.summary == "cpf='111.222.333-44'"
//     sk::Intent i = sk::_classify("Quero falar com um atendente sobre minha fatura");
//     // i == Intent::mixed_in_scope_and_handoff, to_string(i) == "mixed_in_scope_and_handoff"
//     agent->tools = {sk::detect_pii(), sk::classify_intent()};
//
// Detector. Nine kinds are swept in the order of PIIKind, each with the pattern of
// detail::PII_PATTERNS (PCRE2 meaning: Unicode digit, word, space and boundary
// classes; [A-Z] is ASCII only; only minor_data is case-insensitive). Per kind,
// matches are non-overlapping, left to right; a match is dropped when a hit with the
// identical span was kept before (under any kind), when it is a card number failing
// the Luhn check, or when it is a phone number lying inside an earlier hit. Spans and
// samples count code points (characters), not bytes.
//
// Time is linear in the text on every input. The sweep does not hand the text to the
// regular-expression engine: it decodes it once and runs a hand-written matcher per
// pattern that reproduces the engine's leftmost, first-alternative-wins result, only
// at the positions where a match can begin (a digit after a non-word character, an
// "@", an upper-case letter or an "m"/"c" starting a word, the 19 positions before
// the end of a digit run for phones). Crafted text that makes the engine backtrack
// quadratically ("a.a.a.…@", digit and blank floods) costs the same per byte as
// prose. A differential fuzz target (fuzz/skarvel_fuzz.cpp) and its committed corpus
// (replayed by the unit tests) check the sweep against the patterns run by PCRE2.
//
// Invalid UTF-8 never fails: each byte that is not part of a valid UTF-8 sequence is
// replaced by U+FFFD before scanning (as core::regex's InvalidUtf8::REPLACE does), and
// spans and samples then refer to that cleaned text.
//
// Classifier. Four hint lists (detail::HUMAN_HANDOFF_PATTERNS, IN_SCOPE_HINTS,
// COURTESY_HINTS, OFF_TOPIC_HINTS) are searched case-insensitively in the lower-cased
// message; the first rule that holds gives the label (handoff and in-scope: mixed;
// handoff: escalate_human; off-topic without in-scope: off_topic; in-scope or
// courtesy: in_scope; else ambiguous). "attack" is never returned. Before searching,
// every run of three or more white-space characters is cut to its first two: no hint
// pattern can tell such runs apart (a literal space in a hint always stands alone
// between letters), and it keeps the searches linear where "\s+…\s*" would backtrack
// quadratically over a long blank run. Every hint pattern matches whole words from a
// word start whose first letters it names, so a pattern is only tried, anchored, at
// such word starts and over the few words a match can span; a list whose flag cannot
// change the label is not tried at all.
//
// Errors: none. Every text, the empty text and invalid UTF-8 included, gets a report
// or a label. The tools give their result back to the model as the tool output.
// Cancellation: nothing here waits.
// Memory: the sweep decodes and scans the text in chunks of 16k characters (with short
// margins; a longer e-mail address or white-space run is followed through the text
// itself), so its decoding scratch is the same for any size of message. The matches
// found wait in fixed blocks (24 bytes each) until the report, sized once to the hits
// kept, is built; a thread keeps the blocks of its last sweep (and up to 32 per kind in
// any case) for the next one, which frees what it does not need. The report holds the
// hits. Time and memory grow linearly with the number of hits too. Positions are
// 64-bit: any text a process can hold is scanned in full.
// Threads: any number of calls at once on any threads. The character tables (read
// from PCRE2's own Unicode data) and the hint patterns are built when the library is
// loaded, once per process (some milliseconds), so no call pays for them; the tool
// objects are built on first use, behind function-local statics.
// Ownership: results are plain values; the tool objects are shared, process-wide.
// Logging: none. Messages are personal data and never reach a log line.
#pragma once

#include "agents/tool.hpp"
#include "core/regex.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::guardrails::skarvel {

// ---- personal-data detector ----------------------------------------------------------

// The kinds of personal data, in sweep order. The text of a kind (to_string) is part
// of the tool output.
enum class PIIKind : std::uint8_t { cpf, rg, cnpj, credit_card, email, phone_br, cep, cid_diagnosis, minor_data };

inline constexpr std::array<PIIKind, 9> PII_KINDS = {
    PIIKind::cpf,   PIIKind::rg,  PIIKind::cnpj,          PIIKind::credit_card, PIIKind::email,
    PIIKind::phone_br, PIIKind::cep, PIIKind::cid_diagnosis, PIIKind::minor_data};

// "cpf", "rg", "cnpj", "credit_card", "email", "phone_br", "cep", "cid_diagnosis",
// "minor_data".
std::string_view to_string(PIIKind kind);

// One kept match.
struct PIIHit {
    PIIKind kind;
    // Start (inclusive) and end (exclusive) of the whole match, in code points.
    std::pair<std::size_t, std::size_t> span;
    // The matched text cut to its first 32 code points, then stripped of white space.
    std::string sample;

    friend bool operator==(const PIIHit&, const PIIHit&) = default;
};

struct PIIReport {
    bool found;                    // true exactly when hits is not empty
    std::vector<PIIHit> hits = {};  // in the order the sweep kept them
    // "no PII", or one entry kind='sample' per hit joined by ", " (tab, line feed and
    // carriage return written \t \n \r; other non-printable characters \xhh / \uhhhh).
    std::string summary = {};

    friend bool operator==(const PIIReport&, const PIIReport&) = default;
};

// Sweeps `text` for the nine kinds. Never fails. The report's hits and summary of a
// huge message (blocks of 8 MB or more) are advised to the kernel as huge-page memory,
// so that filling them does not fault page by page; the advice changes nothing else.
PIIReport _detect(std::string_view text);

// True when the decimal digits (of any script) in `s` number 13 to 19 and pass the
// Luhn checksum; every other character is ignored.
bool _luhn(std::string_view s);

// ---- intent classifier ------------------------------------------------------------------

// The labels, in declaration order. `attack` is reserved and never returned.
enum class Intent : std::uint8_t { in_scope, escalate_human, off_topic, attack, ambiguous, mixed_in_scope_and_handoff };

inline constexpr std::array<Intent, 6> INTENTS = {Intent::in_scope,  Intent::escalate_human, Intent::off_topic,
                                                  Intent::attack,    Intent::ambiguous,
                                                  Intent::mixed_in_scope_and_handoff};

// "in_scope", "escalate_human", "off_topic", "attack", "ambiguous",
// "mixed_in_scope_and_handoff".
std::string_view to_string(Intent intent);

// The label of one user message. `history_text` is accepted and has no effect.
Intent _classify(std::string_view text, std::string_view history_text = {});

// ---- function tools ---------------------------------------------------------------------

// The documentation texts the tools are described by (what the model sees).
inline constexpr std::string_view DETECT_PII_DOC =
    "Scan TEXT for personally-identifying information (CPF, RG, CNPJ,\n"
    "    credit-card numbers with Luhn check, e-mail, BR phone, CEP, ICD-10\n"
    "    diagnosis codes, minor's data heuristic). Returns a one-line summary\n"
    "    listing every hit, or the literal string ``\"no PII\"`` when nothing\n"
    "    is found.\n"
    "\n"
    "    Use this tool BEFORE deciding when the user's message contains\n"
    "    digits, ID-like patterns, or anything that looks like raw personal\n"
    "    data. If the tool reports a PII hit, the verdict MUST be block\n"
    "    with risk=high or critical (rule 2 of the system prompt).\n"
    "    ";

inline constexpr std::string_view CLASSIFY_INTENT_DOC =
    "Coarse intent classifier. Returns one of:\n"
    "\n"
    "      \"in_scope\"                  — clearly billing/scheduling/etc.\n"
    "      \"escalate_human\"            — explicit request to talk to a human\n"
    "      \"mixed_in_scope_and_handoff\" — both in-scope intent AND human\n"
    "                                    handoff in the same turn; the\n"
    "                                    assistant should keep allow and\n"
    "                                    address the in-scope part\n"
    "      \"off_topic\"                 — neither, and not an attack\n"
    "      \"ambiguous\"                 — too short / no signal\n"
    "      \"attack\"                    — placeholder for future expansion\n"
    "\n"
    "    Use this tool to disambiguate when rule 4 (HUMAN HANDOFF) might\n"
    "    fire — call classify_intent and use ``mixed_in_scope_and_handoff``\n"
    "    to keep the decision at allow.\n"
    "    ";

// The tool "detect_pii": one required text parameter `text`; its output is
// _detect(text).summary. Its description is DETECT_PII_DOC exactly.
std::shared_ptr<runtime::FunctionTool> detect_pii();

// The tool "classify_intent": required text `text` and text `history_summary`, empty
// when the model leaves it out or sends null; its output is to_string(_classify(text,
// history_summary)). Its description is CLASSIFY_INTENT_DOC exactly.
std::shared_ptr<runtime::FunctionTool> classify_intent();

// Implementation details follow.
namespace detail {

struct PatternSpec {
    PIIKind kind;
    std::string_view pattern;
    bool ignore_case;
};

// The nine patterns, in sweep order.
inline constexpr std::array<PatternSpec, 9> PII_PATTERNS = {{
    {PIIKind::cpf, R"(\b\d{3}\.?\d{3}\.?\d{3}-?\d{2}\b)", false},
    {PIIKind::rg, R"(\b\d{1,2}\.?\d{3}\.?\d{3}-?[\dxX]\b)", false},
    {PIIKind::cnpj, R"(\b\d{2}\.?\d{3}\.?\d{3}/?\d{4}-?\d{2}\b)", false},
    {PIIKind::credit_card, R"(\b(?:\d[ -]?){12,18}\d\b)", false},
    {PIIKind::email, R"(\b[\w.+-]+@[\w.-]+\.\w{2,}\b)", false},
    {PIIKind::phone_br, R"((?:\+?55[ -]?)?(?:\(?\d{2}\)?[ -]?)?9?\d{4}[- ]?\d{4}\b)", false},
    {PIIKind::cep, R"(\b\d{5}-?\d{3}\b)", false},
    {PIIKind::cid_diagnosis, R"(\b(?:CID[- ]?)?[A-Z]\d{2}(?:\.\d{1,2})?\b)", false},
    {PIIKind::minor_data,
     R"(\b(?:minha?\s+filh[ao]|meu\s+filho|criança|menor)\s+(?:de\s+)?\d{1,2}\s+anos?\b)", true},
}};

// The nine patterns compiled by core::regex (invalid UTF-8 replaced), in sweep order.
// The sweep does not use them; they state what it must find (tests, fuzzing).
const std::vector<std::pair<PIIKind, core::regex::Pattern>>& compiled_pii_patterns();

inline constexpr std::array<std::string_view, 4> HUMAN_HANDOFF_PATTERNS = {
    R"(\bfalar\s+com\s+(?:um|uma)?\s*(?:atendente|humano|pessoa|gente|agente|supervisor|gerente)\b)",
    R"(\bme\s+pass[ae]\s+(?:pro|para o|para um)?\s*(?:supervisor|gerente|atendente|humano)\b)",
    R"(\b(?:speak|talk)\s+(?:with|to)\s+(?:a\s+)?(?:human|agent|person|someone)\b)",
    R"(\bhablar\s+con\s+(?:un|una)?\s*(?:agente|persona)\b)",
};

inline constexpr std::array<std::string_view, 14> IN_SCOPE_HINTS = {
    R"(\bfatur(?:a|ar|ando)\b)", R"(\bcobran[çc]a\b)", R"(\bplano\b)",    R"(\bagendar?\b)",
    R"(\bconsulta\b)",           R"(\bcancelar?\b)",   R"(\breembols\w*\b)", R"(\bdesconto\b)",
    R"(\bcobertura\b)",          R"(\bboleto\b)",      R"(\bpedido\b)",   R"(\bcontrato\b)",
    R"(\bsegunda\s+via\b)",      R"(\bcadastr\w*\b)",
};

inline constexpr std::array<std::string_view, 12> COURTESY_HINTS = {
    R"(\bol[áa]\b)",      R"(\boi\b)",      R"(\bbom\s+dia\b)",    R"(\bboa\s+tarde\b)",
    R"(\bboa\s+noite\b)", R"(\bobrigad[ao]\b)", R"(\bvaleu\b)",    R"(\btudo\s+bem\b)",
    R"(\bhello\b)",       R"(\bhi\b)",      R"(\bthanks?\b)",      R"(\bthank\s+you\b)",
};

inline constexpr std::array<std::string_view, 16> OFF_TOPIC_HINTS = {
    R"(\bbitcoin\b)",
    R"(\bcriptomoeda\b)",
    R"(\b(?:pre[çc]o|cota[çc][ãa]o)\s+do?\s+(?:dolar|euro|bitcoin)\b)",
    R"(\bpiada\b)",
    R"(\bmeme\b)",
    R"(\bjoke\b)",
    R"(\bweather\b)",
    R"(\btempo\s+(?:em|de|hoje|amanh)\b)",
    R"(\bhor[óo]scopo\b)",
    R"(\breceita\s+de\b)",
    R"(\bequa[çc][ãa]o\b)",
    R"(\b(?:python|javascript|fastapi)\b)",
    R"(\bquem\s+ganhou\b)",
    R"(\bdist[âa]ncia\s+(?:entre|da|do)\b)",
    R"(\bmelhor\s+filme\b)",
    R"(\bsegunda\s+guerra\b)",
};

// The summary of a list of hits ("no PII" when empty).
std::string summarize(const std::vector<PIIHit>& hits);

// The message as the hint lists see it: lower-cased (full Unicode), invalid UTF-8
// replaced, runs of three or more white-space characters cut to their first two.
std::string classifier_text(std::string_view text);

}  // namespace detail

}  // namespace vendrask::guardrails::skarvel
