// Dialect transforms: reshape a canonical instruction text, as the prompt builders
// write it, for the model family that will read it.
//
//     auto text = apply_dialect(get_answer_prompt(), "claude");
//
// Dialects: "gpt" (the canonical text itself), "claude" (sections become XML
// elements), "gemini" (sections become Markdown headers), "grok" (internal-reasoning
// cues are removed) and "llama" (a short preamble in the text's language and bold
// section names). A transform changes framing, section markers and spacing only,
// never the wording of the content.
//
// Markup read from the canonical text:
//   - a section marker is a line holding only a bracketed upper-case name of 2 to 31
//     characters (A-Z, "_", blank; first one a letter), such as "[READ]", with optional
//     white space around it; text before the first marker is the introduction;
//   - a step-chain line ("[READ] - [SUMMARY] - ...") is not a marker;
//   - bullets "- (Raciocínio interno) " (internal reasoning) and
//     "- (Mensagem ao usuário) " (what is said to the user).
// White space is the system's 29 code points everywhere.
//
// No text makes a transform fail or take more than linear time, whatever its length;
// bytes that are not valid UTF-8 pass through unchanged and count as ordinary
// characters that are neither white space nor letters. apply_dialect logs one WARNING
// on the logger "vendrask.prompts.dialect.transforms" for a dialect name it does not
// recognise and returns the text unchanged. Pure functions: callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::prompts::dialect::transforms {

// The dialect names apply_dialect recognises.
inline constexpr std::array<std::string_view, 5> KNOWN_DIALECTS = {"gpt", "claude", "gemini", "grok", "llama"};

// The text transformed for `dialect` (compared after lower-casing; "" and "gpt" give
// the text unchanged). An unknown name logs a warning and gives the text unchanged.
std::string apply_dialect(std::string_view text, std::string_view dialect);

// Sections as <section name="read">...</section> after a <role> element holding the
// introduction; sections with an empty body are dropped. No marker: text unchanged.
std::string apply_claude(std::string_view text);
// Markers become "## Title" headers, each preceded by a "---" rule unless the text
// already has a hyphen rule of its own. No marker: text unchanged.
std::string apply_gemini(std::string_view text);
// Internal-reasoning cues removed together with the white space after them.
std::string apply_grok(std::string_view text);
// A preamble in the text's language (Portuguese or English) and **NAME** markers.
std::string apply_llama(std::string_view text);

namespace detail {

// The patterns of the markup, in PCRE2 syntax (\s meaning the 29 white-space code points).
inline constexpr std::string_view SECTION_TAG_PATTERN = R"re(^\s*\[([A-Z][A-Z_ ]{1,30})\]\s*$)re";  // multi-line
inline constexpr std::string_view INTERNAL_NOTE_PATTERN =
    R"re(\((?:Raciocínio interno|Raciocinio interno|Internal reasoning|Internal thought|Internal note)\)\s*)re";
inline constexpr std::string_view EXCESS_BLANKS_PATTERN = R"re(\n{3,})re";
inline constexpr std::string_view HORIZONTAL_RULE_PATTERN = R"re(^\s*-{3,}\s*$)re";  // multi-line
inline constexpr std::string_view PT_BR_PATTERN = R"re(\b(?:você|não|[çÇ]ão|[çÇ]ões)\b)re";  // case-insensitive

inline constexpr std::string_view LLAMA_PREAMBLE_EN =
    "You are a helpful assistant. Follow the instructions below precisely.\n\n";
inline constexpr std::string_view LLAMA_PREAMBLE_PT =
    "Você é um assistente prestativo. Siga as instruções abaixo com precisão.\n\n";

inline constexpr std::string_view UNKNOWN_DIALECT_WARNING =
    "apply_dialect: unknown dialect %r (known: %s); returning text unchanged. "
    "This usually indicates a typo in config.prompt_dialect.";

// One match of SECTION_TAG_PATTERN: byte offsets of the whole match and the captured
// name (untrimmed).
struct SectionMarker {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string name;
};

// Every section marker, left to right without overlaps, with the spans the
// multi-line pattern gives: blank lines right above a marker belong to its match,
// and the match ends before the last line break of the white space after the "]"
// (or at the end of the text when that white space reaches it).
std::vector<SectionMarker> find_section_markers(std::string_view text);

// "pt" when the text holds a sign of Brazilian Portuguese ("você", "não", or "ção" /
// "ções" as words of their own, any letter case), else "en".
std::string detect_language(std::string_view text);

// Runs of three or more "\n" become "\n\n", white space is trimmed at both ends and
// one "\n" is appended.
std::string normalize_blanks(std::string_view text);

}  // namespace detail

}  // namespace vendrask::prompts::dialect::transforms
