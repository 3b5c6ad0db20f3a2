#include "vendrask/prompts/dialect/transforms.hpp"

#include "core/logging.hpp"
#include "core/pytext.hpp"
#include "core/regex.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::prompts::dialect::transforms {
namespace {

namespace regex = core::regex;
namespace pytext = core::pytext;

core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.prompts.dialect.transforms");
    return log;
}

// White space without "\n", as the body of a character class.
constexpr std::string_view LINE_SPACE =
    R"re(\x{9}\x{b}-\x{d}\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})re";

// A backtracking engine needs time quadratic in the length of a run of blank lines to
// search the multi-line patterns as written ("^\s*" is retried from every line start
// inside the run). So the marker and rule lines are searched with white space that
// stays on its line, and the blank lines a marker match takes around it are added by
// find_section_markers; both give the spans of the patterns as written.
const regex::Pattern& marker_line_re() {
    static const regex::Pattern p(std::string("^[") + std::string(LINE_SPACE) + R"re(]*\[([A-Z][A-Z_ ]{1,30})\][)re" +
                                      std::string(LINE_SPACE) + "]*$",
                                  regex::MULTILINE);
    return p;
}

const regex::Pattern& rule_line_re() {
    static const regex::Pattern p(
        std::string("^[") + std::string(LINE_SPACE) + "]*-{3,}[" + std::string(LINE_SPACE) + "]*$", regex::MULTILINE);
    return p;
}

const regex::Pattern& internal_note_re() {
    static const regex::Pattern p(detail::INTERNAL_NOTE_PATTERN, regex::IGNORECASE);
    return p;
}

const regex::Pattern& excess_blanks_re() {
    static const regex::Pattern p(detail::EXCESS_BLANKS_PATTERN);
    return p;
}

const regex::Pattern& pt_br_re() {
    static const regex::Pattern p(detail::PT_BR_PATTERN, regex::IGNORECASE);
    return p;
}

// ---- UTF-8 -------------------------------------------------------------------

constexpr char32_t NOT_A_CHAR = 0xFFFFFFFF;

bool continuation(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; }

// Length of the well-formed UTF-8 sequence at `i`, 0 when the byte there starts none.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) -> unsigned char { return i + k < s.size() ? s[i + k] : 0; };
    const unsigned char c = at(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return continuation(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return continuation(at(1), lo, hi) && continuation(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return continuation(at(1), lo, hi) && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
    }
    return 0;
}

// The code point at `i` and its length; a byte that starts no well-formed sequence
// is one unit of its own that is no character.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const std::size_t len = sequence_length(s, i);
    const auto b = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 1: return {b(0), 1};
        case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
        case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
        case 4: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
        default: return {NOT_A_CHAR, 1};
    }
}

// Length of the white-space character that ends right before `i`, 0 when there is
// none. Every white-space character starts with a byte that never continues another
// sequence, so reading backwards agrees with reading forwards.
std::size_t space_length_before(std::string_view s, std::size_t i) {
    for (std::size_t len = 1; len <= 3 && len <= i; ++len) {
        if (sequence_length(s, i - len) == len && pytext::is_space(decode_at(s, i - len).first)) return len;
    }
    return 0;
}

// End of the well-formed stretch that starts at `i`.
std::size_t valid_run_end(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        const std::size_t len = sequence_length(s, i);
        if (len == 0) break;
        i += len;
    }
    return i;
}

// ---- searching over text that may hold malformed bytes ----------------------------

struct Hit {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t group_start = std::string_view::npos;  // group 1, when the pattern has one
    std::size_t group_end = std::string_view::npos;
};

// Calls `f` with every match of `pattern` in `text`, left to right. A malformed byte is
// a character that no pattern here can match, that is not a line break and not a word
// character, so no match spans one: each well-formed stretch is searched on its own,
// fenced by a neutral control character so that its edges are neither line starts nor
// line ends. Stretches without `needle` cannot hold a match and are skipped.
template <class F>
void for_each_hit(const regex::Pattern& pattern, std::string_view text, std::string_view needle, F&& f) {
    const auto report = [&](const regex::Match& m, std::size_t base, std::size_t shift) {
        Hit hit{base + static_cast<std::size_t>(m.start()) - shift, base + static_cast<std::size_t>(m.end()) - shift};
        if (pattern.group_count() >= 1 && m.start(1) >= 0) {
            hit.group_start = base + static_cast<std::size_t>(m.start(1)) - shift;
            hit.group_end = base + static_cast<std::size_t>(m.end(1)) - shift;
        }
        f(hit);
    };
    if (valid_run_end(text, 0) == text.size()) {
        if (text.find(needle) == std::string_view::npos) return;
        for (const auto& m : pattern.finditer(text)) report(m, 0, 0);
        return;
    }
    std::size_t i = 0;
    std::string fenced;
    while (i < text.size()) {
        const std::size_t stop = valid_run_end(text, i);
        if (stop == i) {
            ++i;  // a malformed byte
            continue;
        }
        const std::string_view stretch = text.substr(i, stop - i);
        if (stretch.find(needle) != std::string_view::npos) {
            const bool lead = i > 0;
            fenced.assign(lead ? "\x01" : "");
            fenced += stretch;
            if (stop < text.size()) fenced += '\x01';
            for (const auto& m : pattern.finditer(fenced)) report(m, i, lead ? 1 : 0);
        }
        i = stop;
    }
}

bool has_horizontal_rule(std::string_view text) {
    bool found = false;
    for_each_hit(rule_line_re(), text, "---", [&](const Hit&) { found = true; });
    return found;
}

std::string trimmed(std::string_view text) { return std::string(pytext::strip(text)); }

// Replaces every marker match by what `replacement` gives for its name.
template <class F>
std::string replace_markers(std::string_view text, const std::vector<detail::SectionMarker>& markers, F&& replacement) {
    std::string out;
    out.reserve(text.size() + markers.size() * 16);
    std::size_t pos = 0;
    for (const auto& marker : markers) {
        out.append(text.substr(pos, marker.start - pos));
        out += replacement(marker.name);
        pos = marker.end;
    }
    out.append(text.substr(pos));
    return out;
}

using Transform = std::string (*)(std::string_view);

struct DispatchEntry {
    std::string_view name;
    Transform transform;
};

constexpr DispatchEntry DISPATCH[] = {
    {"claude", &apply_claude},
    {"gemini", &apply_gemini},
    {"grok", &apply_grok},
    {"llama", &apply_llama},
};

}  // namespace

namespace detail {

std::vector<SectionMarker> find_section_markers(std::string_view text) {
    std::vector<SectionMarker> markers;
    std::size_t previous_end = 0;
    for_each_hit(marker_line_re(), text, "[", [&](const Hit& hit) {
        // After the "]": the run of white space, up to its last line break unless it
        // reaches the end of the text.
        const std::size_t after_bracket = hit.group_end + 1;
        std::size_t run_end = after_bracket;
        std::size_t last_newline = std::string_view::npos;
        while (run_end < text.size()) {
            const auto [cp, len] = decode_at(text, run_end);
            if (cp == NOT_A_CHAR || !pytext::is_space(cp)) break;
            if (cp == U'\n') last_newline = run_end;
            run_end += len;
        }
        const std::size_t end = run_end == text.size() ? run_end : last_newline;

        // Before the marker line: the blank lines above it, back to the end of the
        // previous match; the match starts at the first line start among them.
        std::size_t back = hit.start;
        while (back > previous_end) {
            const std::size_t len = space_length_before(text, back);
            if (len == 0) break;
            back -= len;
        }
        std::size_t start = back;
        if (start != 0 && text[start - 1] != '\n') start = text.find('\n', back) + 1;

        markers.push_back({start, end, std::string(text.substr(hit.group_start, hit.group_end - hit.group_start))});
        previous_end = end;
    });
    return markers;
}

std::string detect_language(std::string_view text) {
    bool found = false;
    // Every sign holds a non-ASCII letter (ê, ã, õ), whose UTF-8 form starts with 0xC3.
    for_each_hit(pt_br_re(), text, "\xC3", [&](const Hit&) { found = true; });
    return found ? "pt" : "en";
}

std::string normalize_blanks(std::string_view text) {
    std::string squeezed;
    squeezed.reserve(text.size() + 1);
    std::size_t pos = 0;
    for_each_hit(excess_blanks_re(), text, "\n\n\n", [&](const Hit& hit) {
        squeezed.append(text.substr(pos, hit.start - pos));
        squeezed += "\n\n";
        pos = hit.end;
    });
    squeezed.append(text.substr(pos));
    std::string out(pytext::strip(squeezed));
    out += '\n';
    return out;
}

}  // namespace detail

std::string apply_dialect(std::string_view text, std::string_view dialect) {
    const std::string name = pytext::lower(dialect);
    if (name.empty() || name == "gpt") return std::string(text);
    for (const auto& entry : DISPATCH) {
        if (entry.name == name) return entry.transform(text);
    }
    std::vector<std::string> known(KNOWN_DIALECTS.begin(), KNOWN_DIALECTS.end());
    std::sort(known.begin(), known.end());
    logger().warning(detail::UNKNOWN_DIALECT_WARNING, dialect, known);
    return std::string(text);
}

std::string apply_claude(std::string_view text) {
    const auto markers = detail::find_section_markers(text);
    if (markers.empty()) return std::string(text);
    std::vector<std::string> elements;
    const std::string role = trimmed(text.substr(0, markers.front().start));
    if (!role.empty()) elements.push_back("<role>\n" + role + "\n</role>");
    for (std::size_t i = 0; i < markers.size(); ++i) {
        std::string name = pytext::lower(pytext::strip(markers[i].name));
        std::replace(name.begin(), name.end(), ' ', '_');
        const std::size_t body_end = i + 1 < markers.size() ? markers[i + 1].start : text.size();
        const std::string body = trimmed(text.substr(markers[i].end, body_end - markers[i].end));
        if (!body.empty()) elements.push_back("<section name=\"" + name + "\">\n" + body + "\n</section>");
    }
    std::string joined;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) joined += "\n\n";
        joined += elements[i];
    }
    return detail::normalize_blanks(joined);
}

std::string apply_gemini(std::string_view text) {
    const auto markers = detail::find_section_markers(text);
    if (markers.empty()) return std::string(text);
    const std::string_view separator = has_horizontal_rule(text) ? "\n" : "\n---\n";
    const std::string replaced = replace_markers(text, markers, [&](const std::string& name) {
        std::string title = pytext::title(pytext::strip(name));
        std::replace(title.begin(), title.end(), '_', ' ');
        return std::string(separator) + "## " + title + "\n";
    });
    return detail::normalize_blanks(replaced);
}

std::string apply_grok(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t pos = 0;
    for_each_hit(internal_note_re(), text, "(", [&](const Hit& hit) {
        kept.append(text.substr(pos, hit.start - pos));
        pos = hit.end;
    });
    kept.append(text.substr(pos));
    return detail::normalize_blanks(kept);
}

std::string apply_llama(std::string_view text) {
    const std::string_view preamble =
        detail::detect_language(text) == "pt" ? detail::LLAMA_PREAMBLE_PT : detail::LLAMA_PREAMBLE_EN;
    const auto markers = detail::find_section_markers(text);
    std::string out(preamble);
    out += replace_markers(text, markers,
                           [](const std::string& name) { return "\n**" + std::string(pytext::strip(name)) + "**\n"; });
    return detail::normalize_blanks(out);
}

}  // namespace vendrask::prompts::dialect::transforms
