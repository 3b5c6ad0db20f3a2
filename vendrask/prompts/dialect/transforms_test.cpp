/*
 * Checks the dialect transforms at three levels: exact golden forms of the builders' default
 * prompts, structural rules over those same prompts, and small literal inputs that pin single
 * rules. The prompt tests share one table, so a prompt added there needs a golden text under its
 * own name and one more for each dialect in DIALECTS. The marker finder is also compared with its
 * documented pattern on random texts, which keeps the header's description and the code in step.
 * The last tests feed malformed bytes and texts of about a megabyte built to make naive scanning
 * slow.
 */
#include "vendrask/prompts/dialect/transforms.hpp"

#include "core/logging.hpp"
#include "core/pytext.hpp"
#include "core/regex.hpp"
#include "testing/log_capture.hpp"
#include "tests/prompt_texts.hpp"
#include "vendrask/prompts/answer.hpp"
#include "vendrask/prompts/confirmation.hpp"
#include "vendrask/prompts/escalation.hpp"
#include "vendrask/prompts/feedback.hpp"
#include "vendrask/prompts/knowledge.hpp"
#include "vendrask/prompts/scheduling.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace vendrask::prompts::dialect::transforms;
namespace detail = vendrask::prompts::dialect::transforms::detail;
namespace pt = vendrask::testing::prompt_texts;
namespace regex = vendrask::core::regex;
namespace logging = vendrask::core::logging;
using vendrask::testing::LogCapture;

// Spelled out here instead of read from the detail constants, so an edit to a preamble in the
// header does not silently move the expected text along with it.
const std::string EN_PREAMBLE = "You are a helpful assistant. Follow the instructions below precisely.\n\n";
const std::string PT_PREAMBLE = "Você é um assistente prestativo. Siga as instruções abaixo com precisão.\n\n";

std::vector<std::string> names_of(const std::vector<detail::SectionMarker>& markers) {
    std::vector<std::string> names;
    for (const auto& m : markers) names.push_back(m.name);
    return names;
}

// Counts matches that do not overlap, since each search resumes after the whole needle. The needle
// must not be empty: the search would then stay at the same position and not end.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
}

// ---- the default prompt of every builder -----------------------------------------

struct Prompt {
    // Key of the golden texts: the plain name holds the canonical prompt, and the name followed by
    // "." and a dialect holds that dialect's form.
    std::string name;
    std::function<std::string()> build;
};

// The names must match the golden keys exactly. All builders run with their defaults except
// "knowledge.direct", which passes its own texts and turns has_rag off; its instructions carry
// blank lines at both ends and indented items, so spacing is exercised too.
std::vector<Prompt> default_prompts() {
    using namespace vendrask::prompts;
    return {
        {"escalation.default", [] { return escalation::get_escalation_prompt(); }},
        {"feedback.default", [] { return feedback::get_feedback_prompt(); }},
        {"answer.default", [] { return answer::get_answer_prompt(); }},
        {"knowledge.default", [] { return knowledge::get_knowledge_prompt(); }},
        {"knowledge.direct",
         [] {
             return knowledge::get_knowledge_prompt({.knowledge_about = "Horário: 8h às 18h.\nTelefone: 0800.",
                                                     .knowledge_template = "ignorado",
                                                     .knowledge_format = "ignorado",
                                                     .knowledge_instructions =
                                                         "\n  1. Seja breve.\n  2. Cite o horário.\n\n",
                                                     .has_rag = false});
         }},
        {"confirmation.default", [] { return confirmation::get_confirmation_prompt(); }},
        {"scheduling.default", [] { return scheduling::get_scheduling_prompt(); }},
    };
}

// "gpt" is left out because it returns the text as it is, so the rules on spacing and markers
// checked below need not hold for it.
const char* const DIALECTS[] = {"claude", "gemini", "grok", "llama"};

TEST(DialectTransforms, DefaultPromptsMatchTheGoldenForms) {
    for (const auto& prompt : default_prompts()) {
        const std::string text = prompt.build();
        // The dialect goldens only mean something for this exact input, so a changed prompt ends
        // the whole test here, later prompts included, instead of adding a failure for each
        // dialect.
        ASSERT_EQ(text, pt::golden(prompt.name)) << prompt.name;
        EXPECT_EQ(apply_dialect(text, "gpt"), text);
        for (const char* dialect : DIALECTS) {
            SCOPED_TRACE(prompt.name + " / " + dialect);
            EXPECT_EQ(apply_dialect(text, dialect), pt::golden(prompt.name + "." + dialect));
        }
    }
}

// Structure every dialect form must have, checked over every builder's default prompt.
TEST(DialectTransforms, EveryDialectOfEveryDefaultPromptIsWellFormed) {
    for (const auto& prompt : default_prompts()) {
        const std::string text = prompt.build();
        const auto markers = detail::find_section_markers(text);
        // Without a marker, claude and gemini hand the text back unchanged, and the structural
        // checks below would fail for a misleading reason.
        ASSERT_FALSE(markers.empty()) << prompt.name;
        for (const char* dialect : DIALECTS) {
            SCOPED_TRACE(prompt.name + " / " + dialect);
            const std::string out = apply_dialect(text, dialect);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back(), '\n');
            // Together with the check above this asks for exactly one closing line break. The
            // guard keeps the start offset from wrapping below zero when the output is a single
            // character.
            EXPECT_NE(out.substr(out.size() >= 2 ? out.size() - 2 : 0), "\n\n");
            EXPECT_EQ(out.find("\n\n\n"), std::string::npos);
            EXPECT_NE(out.front(), '\n');
            EXPECT_NE(out.front(), ' ');
            const std::string d = dialect;
            // grok is missing here because it keeps the marker lines; its own branch checks that
            // they survive in the same order.
            if (d == "claude" || d == "gemini" || d == "llama") {
                EXPECT_TRUE(detail::find_section_markers(out).empty()) << "a marker line is left";
            }
            if (d == "claude") {
                // Searching backwards from offset 0 can match only at the start of the text, so
                // this is a prefix test that does not scan the rest.
                EXPECT_EQ(out.rfind("<role>\n", 0), 0u);
                EXPECT_EQ(count(out, "<role>"), 1u);
                EXPECT_EQ(count(out, "</role>"), 1u);
                // Elements follow one another, never nested, each closed before the next opens.
                std::size_t pos = 0;
                std::vector<std::string> names;
                while ((pos = out.find("<section name=\"", pos)) != std::string::npos) {
                    const auto name_end = out.find("\">\n", pos);
                    ASSERT_NE(name_end, std::string::npos);
                    // 15 is the length of the opening text up to and including the first quote, so
                    // the slice runs from the first character of the name to just before the
                    // closing quote.
                    names.push_back(out.substr(pos + 15, name_end - pos - 15));
                    const auto close = out.find("\n</section>", name_end);
                    ASSERT_NE(close, std::string::npos);
                    const auto next = out.find("<section name=\"", name_end);
                    // An opening tag found before the closing one would mean nested or unclosed
                    // elements.
                    EXPECT_TRUE(next == std::string::npos || next > close);
                    // Resuming at the closing tag moves past the element just read, so the loop
                    // ends and sees each element once.
                    pos = close;
                }
                EXPECT_EQ(names.size(), markers.size());  // every default section has a body
                for (std::size_t i = 0; i < names.size() && i < markers.size(); ++i) {
                    // Lower-casing alone is enough only while the default names hold no blanks:
                    // "META DATA " would become "meta_data" in the output, and a default marker
                    // like that needs the same conversion here.
                    std::string expected = vendrask::core::pytext::lower(markers[i].name);
                    EXPECT_EQ(names[i], expected);
                }
                // The last 11 characters are the 10 of the closing tag plus the line break.
                EXPECT_EQ(out.substr(out.size() - 11), "</section>\n");
            } else if (d == "gemini") {
                // Canonical prompts may hold "## " headers of their own, so the expected number is
                // those plus one for each marker.
                EXPECT_EQ(count(out, "\n## "), count(text, "\n## ") + markers.size());
                // Holds only while no default prompt has a hyphen rule of its own, because such a
                // rule stops apply_gemini from adding any.
                EXPECT_EQ(count(out, "---\n## "), markers.size());
            } else if (d == "grok") {
                // The search ignores case because the removal does too; a cue left in capitals
                // must count as a failure.
                EXPECT_EQ(vendrask::core::regex::compile(detail::INTERNAL_NOTE_PATTERN, regex::IGNORECASE)
                              .search(out),
                          std::nullopt);
                EXPECT_EQ(count(out, "(Mensagem ao usuário)"), count(text, "(Mensagem ao usuário)"));
                EXPECT_EQ(names_of(detail::find_section_markers(out)), names_of(markers));
            } else if (d == "llama") {
                // Every default prompt has to contain a sign that detect_language accepts. A
                // prompt reworded without "você", "não" or a standalone "ção" would get the
                // English preamble and fail here.
                EXPECT_EQ(out.rfind(PT_PREAMBLE, 0), 0u);
                // The captured name is untrimmed while the bold form is trimmed, so this
                // comparison relies on default names without a trailing blank.
                for (const auto& m : markers) EXPECT_NE(out.find("\n**" + m.name + "**\n\n"), std::string::npos);
            }
        }
    }
}

// ---- apply_dialect ------------------------------------------------------------------

TEST(ApplyDialect, EmptyAndGptNamesReturnTheTextUnchangedWithoutLogging) {
    LogCapture logs;
    // The text holds a marker, an internal cue and a run of three line breaks, so each of the four
    // real transforms would alter it; equality shows that none of them ran.
    const std::string text = "Intro\n[READ]\n- (Raciocínio interno) x\n\n\n";
    for (const char* name : {"", "gpt", "GPT", "Gpt"}) EXPECT_EQ(apply_dialect(text, name), text) << name;
    EXPECT_EQ(logs.size(), 0u);
}

TEST(ApplyDialect, NameIsComparedAfterLowerCasing) {
    const std::string text = "Intro\n[READ]\nbody\n";
    EXPECT_EQ(apply_dialect(text, "CLAUDE"), apply_claude(text));
    EXPECT_EQ(apply_dialect(text, "Gemini"), apply_gemini(text));
    EXPECT_EQ(apply_dialect(text, "GROK"), apply_grok(text));
    EXPECT_EQ(apply_dialect(text, "LLaMA"), apply_llama(text));
}

TEST(ApplyDialect, UnknownNameLogsOneWarningPerCallAndReturnsTheText) {
    LogCapture logs;
    const std::string text = "Intro\n[READ]\nbody";
    EXPECT_EQ(apply_dialect(text, "claud"), text);
    // The same bad name is given twice on purpose: two records are expected below, so a warning
    // shown once per name would fail.
    EXPECT_EQ(apply_dialect(text, "claud"), text);
    const auto records = logs.records("vendrask.prompts.dialect.transforms", logging::WARNING);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "vendrask.prompts.dialect.transforms");
    // The known names appear in alphabetical order, not in the order of KNOWN_DIALECTS, where
    // "gpt" comes first.
    EXPECT_EQ(records[0].message,
              "apply_dialect: unknown dialect 'claud' (known: ['claude', 'gemini', 'gpt', 'grok', 'llama']); "
              "returning text unchanged. This usually indicates a typo in config.prompt_dialect.");
    // The total equals the filtered number, so the calls logged nothing at another level or on
    // another logger.
    EXPECT_EQ(logs.size(), 2u);
}

// Only letter case is folded. Blanks around a name are not trimmed, so " claude" takes the
// unknown-name path.
TEST(ApplyDialect, KnownNameWithBlanksAroundItIsNotRecognised) {
    LogCapture logs;
    const std::string text = "Intro\n[READ]\nbody";
    EXPECT_EQ(apply_dialect(text, " claude"), text);
    EXPECT_EQ(apply_dialect(text, "Claude "), text);
    const auto records = logs.records("vendrask.prompts.dialect.transforms", logging::WARNING);
    ASSERT_EQ(records.size(), 2u);
    // The name is shown as the caller gave it, before lower-casing.
    EXPECT_NE(records[1].message.find("unknown dialect 'Claude '"), std::string::npos);
}

// ---- section markers ----------------------------------------------------------------

TEST(SectionMarkers, WhatIsAndIsNotAMarker) {
    struct Case {
        std::string line;
        bool marker;
    };
    // The rows sit on the edges of the pattern. A blank may end a name but not begin one, accented
    // capitals fall outside A-Z, and the length limit counts the first letter: "A" and 30 more
    // make 31 and pass, one more fails.
    const std::vector<Case> cases = {
        {"[READ]", true},
        {" \t[READ]\t ", true},
        {"\u3000[READ]\u2028", true},
        {"[METADATA_DOCUMENTOS]", true},
        {"[A B]", true},
        {"[AB ]", true},
        {"[A" + std::string(30, 'B') + "]", true},   // 31 characters
        {"[A" + std::string(31, 'B') + "]", false},  // 32 characters
        {"[A]", false},
        {"[Read]", false},
        {"[read]", false},
        {"[READ1]", false},
        {"[ READ]", false},
        {"[_READ]", false},
        {"[AÇÕES PERMITIDAS]", false},
        {"[AÇÕES NÃO DISPONÍVEIS]", false},
        {"[REGRAS DE RESTRIÇÃO]", false},
        {"[INDISPONÍVEL]", false},
        {"x [READ]", false},
        {"[READ] x", false},
        {"[READ] - [SUMMARY]", false},
        {"- [READ]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string text = "intro\n" + c.line + "\nbody\n";
        EXPECT_EQ(detail::find_section_markers(text).size(), c.marker ? 1u : 0u);
        if (!c.marker) {
            // These two return a text without markers byte for byte, which makes them a second
            // check. grok and llama would not do, since they rework the text even when it has no
            // marker.
            for (const char* dialect : {"claude", "gemini"}) EXPECT_EQ(apply_dialect(text, dialect), text);
        }
    }
}

TEST(SectionMarkers, SpansTakeBlankLinesAboveAndStopBeforeTheLastLineBreakAfter) {
    //                      0123456 7 8 90123456 7 8 9
    const std::string text = "Intro\n\n \n[READ] \n\n body";
    const auto markers = detail::find_section_markers(text);
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].start, 6u);  // the blank lines above, not the line break ending "Intro"
    EXPECT_EQ(markers[0].end, 17u);   // before the last "\n" of the white space after "]"
    EXPECT_EQ(markers[0].name, "READ");

    const auto at_end = detail::find_section_markers("x\n[OUTPUT] \n \t");
    ASSERT_EQ(at_end.size(), 1u);
    EXPECT_EQ(at_end[0].end, 14u);  // white space reaching the end of the text is all taken
}

// The markers found must be exactly the matches of the documented multi-line pattern.
TEST(SectionMarkers, AgreeWithTheDocumentedPatternOnRandomTexts) {
    // The regex engine serves as the reference, so a change to the pattern or to the hand-made
    // finder that is not mirrored in the other shows up here.
    const regex::Pattern documented(detail::SECTION_TAG_PATTERN, regex::MULTILINE);
    // Line breaks, blanks and brackets are repeated to make them more likely, since a marker needs
    // several of them in the right places. The mix also has white space that is not a line break,
    // and "x" and "-" to spoil a match.
    const std::vector<std::string> alphabet = {"\n", "\n", " ", "\t", "\r", "\u2028", "\u00a0", "[",  "[", "]",
                                               "]",  "A",  "B", "R",  "_",  " ",      "x",      "\n", "-", "\u3000"};
    // The fixed seed and plain remainders give the same texts on every run and platform, so a
    // failure can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int length = static_cast<int>(rng() % 40);
        // The length counts pieces of the alphabet, not bytes, so characters of several bytes are
        // never cut in half here; malformed input has its own test.
        for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
        std::vector<std::tuple<std::size_t, std::size_t, std::string>> expected, actual;
        for (const auto& m : documented.finditer(text)) {
            expected.emplace_back(m.start(), m.end(), *m.group(1));
        }
        for (const auto& m : detail::find_section_markers(text)) actual.emplace_back(m.start, m.end, m.name);
        ASSERT_EQ(actual, expected) << "text: " << testing::PrintToString(text);
    }
}

// ---- claude -----------------------------------------------------------------------------

TEST(Claude, SectionsBecomeElementsAndEmptySectionsAreDropped) {
    // READ has only white space before the next marker, so it yields no element, while the final
    // bullet gains the closing line break.
    EXPECT_EQ(apply_claude("Intro\n[READ]\n\n[OUTPUT]\n- bullet"),
              "<role>\nIntro\n</role>\n\n<section name=\"output\">\n- bullet\n</section>\n");
    // No introduction and no section with a body leave nothing to frame, and the spacing step
    // turns the empty result into one line break.
    EXPECT_EQ(apply_claude("[READ]\n[OUTPUT]\n"), "\n");
    // The name loses its trailing blank and its inner blank becomes "_". The body is trimmed but
    // "<", "&" and ">" are not escaped.
    EXPECT_EQ(apply_claude("[META DATA ]\n a < b & c > d \n"),
              "<section name=\"meta_data\">\na < b & c > d\n</section>\n");
}

TEST(Claude, TextWithoutMarkersComesBackUnchanged) {
    // The early return comes before any spacing step: the run of four line breaks and the trailing
    // blanks survive. "[A]" is too short and "[Read]" has lower-case letters.
    for (const std::string text : {"", "no markers here", "line\n\n\n\nline  ", "[A]\n[Read]\n"}) {
        EXPECT_EQ(apply_claude(text), text);
        EXPECT_EQ(apply_gemini(text), text);
    }
}

// ---- gemini -----------------------------------------------------------------------------

TEST(Gemini, HeadersFollowAnAddedRuleUnlessTheTextHasOne) {
    EXPECT_EQ(apply_gemini("[READ]\nfirst\n[METADATA_DOCUMENTOS]\nsecond"),
              "---\n## Read\n\nfirst\n\n---\n## Metadata Documentos\n\nsecond\n");
    // A rule padded with blanks still counts as the text's own, and it suppresses the added rule
    // before every header, not just the nearest one.
    EXPECT_EQ(apply_gemini("Intro\n  ---  \n[READ]\nfirst\n[OUTPUT]\nsecond"),
              "Intro\n  ---  \n\n## Read\n\nfirst\n\n## Output\n\nsecond\n");
}

TEST(Gemini, TitleCaseEndsRunsAtBlanksAndUnderscores) {
    EXPECT_EQ(apply_gemini("[AB CD_EF]\nx"), "---\n## Ab Cd Ef\n\nx\n");
}

// ---- grok -------------------------------------------------------------------------------

TEST(Grok, InternalCuesAreRemovedWithTheWhiteSpaceAfterThem) {
    EXPECT_EQ(apply_grok("[READ]\n- (Raciocínio interno) Leia.\n- (RACIOCÍNIO INTERNO) Pense.\n"
                         "- (Mensagem ao usuário) Diga."),
              "[READ]\n- Leia.\n- Pense.\n- (Mensagem ao usuário) Diga.\n");
    // White space after a cue includes line breaks, so the following line is pulled up onto the
    // bullet. A cue directly followed by a letter is removed just the same.
    EXPECT_EQ(apply_grok("- (internal NOTE)\n\n  next line\n(Raciocinio interno)x (Internal thought) y"),
              "- next line\nx y\n");
    // Spacing is always normalised here, so even an empty text gains a line break, unlike claude
    // and gemini, which would return it empty.
    EXPECT_EQ(apply_grok(""), "\n");
    EXPECT_EQ(apply_grok("  \n\n\n\n a \n\n\n b\n"), "a \n\n b\n");
}

// ---- llama ------------------------------------------------------------------------------

TEST(Llama, MarkersBecomeBoldNamesAfterAPreambleInTheTextsLanguage) {
    // EN_PREAMBLE cannot be used: with no text after it, its two closing line breaks are trimmed
    // down to one.
    EXPECT_EQ(apply_llama(""), "You are a helpful assistant. Follow the instructions below precisely.\n");
    EXPECT_EQ(apply_llama("Do it.\n[READ]\nRead it."), EN_PREAMBLE + "Do it.\n\n**READ**\n\nRead it.\n");
    EXPECT_EQ(apply_llama("Você lê.\n[AB C ]\nx"), PT_PREAMBLE + "Você lê.\n\n**AB C**\n\nx\n");
}

TEST(Llama, LanguageDetection) {
    struct Case {
        std::string text;
        std::string language;
    };
    // The signs must stand as whole words. Letters, digits and "_" on either side join the word,
    // so "ação", "_não" and "não1" do not count, whereas brackets and malformed bytes act as
    // boundaries.
    const std::vector<Case> cases = {
        {"Você pode", "pt"},        {"VOCÊ", "pt"},           {"isso NÃO funciona", "pt"}, {"ação ção", "pt"},
        {"ÇÕES", "pt"},            {"vocês sabem", "en"},    {"a ação", "en"},            {"informações", "en"},
        {"nãoé", "en"},            {"_não", "en"},           {"não1", "en"},              {"plain English", "en"},
        {"(não)", "pt"},           {"\xff" "não\xfe", "pt"}, {"x\xffnão", "pt"},          {"", "en"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::detect_language(c.text), c.language) << c.text;
}

// ---- spacing --------------------------------------------------------------------------------

TEST(NormalizeBlanks, SqueezesLineBreakRunsTrimsAndEndsWithOneLineBreak) {
    EXPECT_EQ(detail::normalize_blanks("a\n\n\n\nb"), "a\n\nb\n");
    // Only unbroken runs of line breaks are squeezed. The blank splits this one into runs of one
    // and two, both below the limit of three.
    EXPECT_EQ(detail::normalize_blanks("a\n \n\nb"), "a\n \n\nb\n");
    // Trimming covers Unicode white space such as U+3000 and U+2028, not just the ASCII kind.
    EXPECT_EQ(detail::normalize_blanks("\u3000\t a\n\n\n\n\n\n\n \u2028"), "a\n");
    EXPECT_EQ(detail::normalize_blanks(" \n\t"), "\n");
    EXPECT_EQ(detail::normalize_blanks(""), "\n");
}

// ---- malformed and very long input --------------------------------------------------------

TEST(MalformedInput, BytesThatAreNotUtf8PassThroughUnchanged) {
    const std::string text = "\xff intro\n[READ]\n- (Raciocínio interno) \xc3(x\n\xfe[OUTPUT]\n[OUTPUT]\xe2\x80\n";
    const auto markers = detail::find_section_markers(text);
    // Only the first marker line is intact. The two OUTPUT lines touch a malformed byte, which is
    // neither white space nor a letter, so they stay part of the READ body.
    ASSERT_EQ(names_of(markers), std::vector<std::string>{"READ"});
    EXPECT_EQ(apply_claude(text),
              "<role>\n\xff intro\n</role>\n\n<section name=\"read\">\n- (Raciocínio interno) \xc3(x\n\xfe[OUTPUT]\n"
              "[OUTPUT]\xe2\x80\n</section>\n");
    EXPECT_EQ(apply_grok(text), "\xff intro\n[READ]\n- \xc3(x\n\xfe[OUTPUT]\n[OUTPUT]\xe2\x80\n");
    EXPECT_EQ(apply_llama(text), EN_PREAMBLE + "\xff intro\n\n**READ**\n\n- (Raciocínio interno) \xc3(x\n\xfe[OUTPUT]\n"
                                               "[OUTPUT]\xe2\x80\n");
    // A malformed byte right before a line is not a line start: "\xff[READ]" is no marker,
    // and neither is a marker line followed by one.
    EXPECT_TRUE(detail::find_section_markers("a\n\xff[READ]\nb").empty());
    EXPECT_TRUE(detail::find_section_markers("a\n[READ]\xff\nb").empty());
    // The break at offset 1 ends the malformed line, so the match starts at 2 with the blank line
    // above the marker. The checked access fails the test if no marker is found.
    EXPECT_EQ(detail::find_section_markers("\xff\n\n[READ]\n\xff").at(0).start, 2u);
}

TEST(MalformedInput, LongAdversarialTextsComplete) {
    const std::size_t mb = 1 << 20;
    std::vector<std::string> texts;
    texts.push_back(std::string(mb, '\n'));
    // White space ended by a single "x" makes a scanner read the whole run before it learns that
    // no marker or trim applies; retrying from every position would take quadratic time.
    texts.push_back(std::string(mb, ' ') + "x");
    std::string blank_lines;
    while (blank_lines.size() < mb) blank_lines += " \t\u3000\n";
    texts.push_back(blank_lines + "x");
    texts.push_back(std::string(mb, '['));
    // Each fragment opens a bracket and gives 30 valid name characters but no "]", so every
    // attempt fails just short of the 31-character limit.
    std::string brackets;
    while (brackets.size() < mb) brackets += "\n [ABCDEFGHIJKLMNOPQRSTUVWXYZABCD";
    texts.push_back(brackets);
    std::string markers;
    while (markers.size() < mb) markers += "\n\n\n[READ]   \n  \n";
    texts.push_back(markers);
    std::string rules;
    while (rules.size() < mb) rules += "------------------------x\n";
    // The "x" keeps each hyphen run from being a rule. The final marker is needed, since without
    // one apply_gemini would return before looking for rules.
    texts.push_back(rules + "[READ]\n");
    // Complete cues alternate with ones that break off before the closing bracket.
    std::string cues;
    while (cues.size() < mb) cues += "(raciocínio interno)(Raciocínio interno \n";
    texts.push_back(cues);
    std::string invalid;
    while (invalid.size() < mb) invalid += "\xff\n\xc3[READ]\n\xe2\x80(Internal note) não\xf0";
    texts.push_back(invalid);
    texts.push_back(std::string(mb, '\xff'));
    // Every "ção" follows a letter, so language detection meets endless near matches and no sign
    // of Portuguese.
    std::string words;
    while (words.size() < mb) words += "açãoçãoçãoção";
    texts.push_back(words);
    for (const auto& text : texts) {
        for (const char* dialect : DIALECTS) {
            const std::string out = apply_dialect(text, dialect);
            // Allows markup to at most double a text, plus a fixed margin for the preamble and
            // similar framing. Time is not measured; scanning worse than linear would show as a
            // run that drags on.
            EXPECT_LE(out.size(), text.size() * 2 + 200) << dialect;
        }
    }
}

}  // namespace
