// Regular expressions (PCRE2, 8-bit code units, UTF-8 text).
//
// Every pattern is compiled in UTF mode with Unicode properties for \w, \d, \b and
// POSIX classes (so \w matches "ação" whole), case folding is Unicode-aware, and every
// pattern is JIT-compiled: the interpreter is quadratic on some inputs, so a platform
// without JIT support makes compile() fail with core::RuntimeError instead of silently
// running slowly.
//
// Pattern syntax is PCRE2's, with these rewrites so that patterns behave as the rest of
// the system expects:
//   * \s and \S (outside and inside character classes) stand for the system's 29
//     white-space code points (WHITESPACE_CLASS), not PCRE2's own set (which lacks
//     U+001C..U+001F and includes U+180E);
//   * \Z matches only at the very end of the subject (as \z does), not before a final
//     line break;
//   * \uXXXX and \UXXXXXXXX name a code point (as \x{XXXX} does);
//   * (?P<name>...), (?P=name) and (?P>name) work as PCRE2 reads them.
// (POSIX [[:space:]] keeps PCRE2's own meaning.)
// Line breaks are "\n" only ('.' matches anything but "\n"; '$' matches at the end and
// before a final "\n", or before every "\n" with MULTILINE).
//
// Subjects are validated as UTF-8 once per call; matching then runs with PCRE2's UTF
// check switched off. Invalid UTF-8 either raises core::ValueError (the default), or,
// with `Options::invalid_utf8 = InvalidUtf8::REPLACE`, each bad byte is replaced by
// U+FFFD first and matching runs on that cleaned copy: callers that process arbitrary
// user text use that never-failing path. All offsets then refer to the cleaned copy.
//
// A match that exceeds the match or depth limit (catastrophic backtracking) raises
// core::RuntimeError; it never crashes and never returns a partial result.
//
// A compiled Pattern is immutable and cheap to copy (it shares its compiled code);
// one Pattern may be used by any number of threads at once. Results (Match) own a
// shared copy of the subject, so they stay valid after the caller's text is gone.
//
// The API follows the usual search / match / fullmatch / finditer / findall / sub /
// split shape, with byte offsets and code-point offsets both available.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::core::regex {

// The 29 white-space code points, as the body of a character class (no brackets):
// U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
inline constexpr std::string_view WHITESPACE_CLASS =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

// The bracketed classes that \s and \S are rewritten to.
inline constexpr std::string_view SPACE_CLASS =
    "[\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}]";
inline constexpr std::string_view NON_SPACE_CLASS =
    "[^\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}]";

// Compile flags; combine with |.
enum Flags : unsigned {
    NOFLAG = 0,
    IGNORECASE = 1u << 0,  // Unicode case folding
    MULTILINE = 1u << 1,   // ^ and $ also at line starts / ends
    DOTALL = 1u << 2,      // '.' also matches "\n"
    VERBOSE = 1u << 3,     // white space outside classes ignored, '#' starts a comment
};
constexpr Flags operator|(Flags a, Flags b) { return static_cast<Flags>(unsigned(a) | unsigned(b)); }
constexpr Flags operator&(Flags a, Flags b) { return static_cast<Flags>(unsigned(a) & unsigned(b)); }

// What to do with a subject that is not valid UTF-8.
enum class InvalidUtf8 {
    RAISE,    // core::ValueError naming the offset of the first bad byte
    REPLACE,  // replace each bad byte by U+FFFD and match on the cleaned copy
};

struct Options {
    Flags flags = NOFLAG;
    InvalidUtf8 invalid_utf8 = InvalidUtf8::RAISE;
    // Limits of one match attempt; 0 keeps the defaults (10,000,000 match steps,
    // depth 10,000,000). Exceeding one raises core::RuntimeError.
    std::uint32_t match_limit = 0;
    std::uint32_t depth_limit = 0;
};

namespace detail {
struct PatternImpl;
struct CodePointIndex;
}

// One successful match. Group 0 is the whole match; groups 1..group_count() are the
// capturing groups. An unmatched group gives std::nullopt from group() and -1 from
// start()/end(). A group index out of range or an unknown group name raises
// core::LookupError ("no such group").
class Match {
public:
    // The whole match (group 0).
    std::string str() const;

    std::optional<std::string> group(std::size_t index = 0) const;
    std::optional<std::string> group(std::string_view name) const;
    // The text of a group, or `fallback` when it did not take part in the match.
    std::string group_or(std::size_t index, std::string_view fallback = {}) const;
    std::string group_or(std::string_view name, std::string_view fallback = {}) const;
    // Groups 1..n in order.
    std::vector<std::optional<std::string>> groups() const;
    // Named groups in group-number order: (name, text or nullopt).
    std::vector<std::pair<std::string, std::optional<std::string>>> groupdict() const;
    std::size_t group_count() const;

    // Byte offsets into the subject; -1 for a group that did not take part.
    std::ptrdiff_t start(std::size_t index = 0) const;
    std::ptrdiff_t end(std::size_t index = 0) const;
    std::pair<std::ptrdiff_t, std::ptrdiff_t> span(std::size_t index = 0) const;
    std::ptrdiff_t start(std::string_view name) const;
    std::ptrdiff_t end(std::string_view name) const;

    // The same offsets counted in code points (what callers show to users or hand to
    // code that indexes by character); -1 for a group that did not take part. The
    // matches of one finditer() (and of the callbacks of sub(), split(), ...) share an
    // index of the subject built at the first such call, so asking every match of a
    // sequence costs time linear in the subject plus a small constant per call; a
    // match from search() / match() / fullmatch() counts from the subject's start.
    std::ptrdiff_t start_cp(std::size_t index = 0) const;
    std::ptrdiff_t end_cp(std::size_t index = 0) const;
    std::pair<std::ptrdiff_t, std::ptrdiff_t> span_cp(std::size_t index = 0) const;

    // Index of a named group (core::LookupError when the pattern has no such name).
    std::size_t group_index(std::string_view name) const;

    // The replacement template applied to this match (see Pattern::sub).
    std::string expand(std::string_view tmpl) const;

    // The subject that was searched (the cleaned copy under InvalidUtf8::REPLACE).
    std::string_view subject() const;

private:
    friend struct detail::PatternImpl;
    friend class Pattern;
    std::shared_ptr<const detail::PatternImpl> pattern_;
    std::shared_ptr<const std::string> subject_;
    std::vector<std::ptrdiff_t> offsets_;  // 2 per group, group 0 first; -1 = unset
    std::shared_ptr<const detail::CodePointIndex> cp_index_;  // shared by a sequence's matches, or null
    std::ptrdiff_t offset_at(std::size_t index, bool end_side) const;
    std::ptrdiff_t code_points_before(std::ptrdiff_t byte_offset) const;
};

class Pattern {
public:
    // Compiles `pattern` (see compile() below). Raises core::ValueError on a bad
    // pattern with PCRE2's message and the offset, core::RuntimeError without JIT.
    explicit Pattern(std::string_view pattern, Options options = {});
    Pattern(std::string_view pattern, Flags flags) : Pattern(pattern, Options{.flags = flags}) {}

    // The pattern text as given (before the \s rewrite) and its options.
    const std::string& pattern() const;
    const Options& options() const;
    Flags flags() const { return options().flags; }
    // Number of capturing groups.
    std::size_t group_count() const;
    // Named groups in group-number order: (name, index).
    const std::vector<std::pair<std::string, std::size_t>>& group_names() const;

    // First match anywhere at or after byte offset `pos`.
    std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
    // Match that starts exactly at `pos` (anchored).
    std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
    // Match that spans the whole subject from `pos` to its end.
    std::optional<Match> fullmatch(std::string_view subject, std::size_t pos = 0) const;

    // Every non-overlapping match from left to right. An empty match is allowed right
    // after a non-empty one, and after an empty match the next one must not be empty
    // at the same place (so "x*" over "abxd" matches at 0, 1, 2..3, 3 and 4).
    std::vector<Match> finditer(std::string_view subject) const;
    // The matched texts: group 0 when the pattern has no group, group 1 when it has
    // exactly one (empty when unmatched). With several groups use findall_groups();
    // findall() then raises core::ValueError.
    std::vector<std::string> findall(std::string_view subject) const;
    // One row per match holding groups 1..n (empty text for an unmatched group);
    // a pattern without groups gives one-element rows with the whole match.
    std::vector<std::vector<std::string>> findall_groups(std::string_view subject) const;

    // Replaces matches (all when count is 0, else at most `count`), left to right, with
    // the same empty-match rule as finditer(). The template may hold \1..\99 and
    // \g<number> / \g<name> (an unmatched group gives empty text), the escapes \n \r
    // \t \f \v \a \b \\ and octal \0 / \ooo; a backslash before any other non-letter
    // stays as it is; a backslash before another ASCII letter, a reference to a missing
    // group or a malformed \g<...> raises core::ValueError before anything is replaced.
    std::string sub(std::string_view tmpl, std::string_view subject, std::size_t count = 0) const;
    // Replaces each match by what the callback returns for it.
    std::string sub(const std::function<std::string(const Match&)>& replace, std::string_view subject,
                    std::size_t count = 0) const;
    // Same, also giving the number of replacements made.
    std::pair<std::string, std::size_t> subn(std::string_view tmpl, std::string_view subject,
                                             std::size_t count = 0) const;
    std::pair<std::string, std::size_t> subn(const std::function<std::string(const Match&)>& replace,
                                             std::string_view subject, std::size_t count = 0) const;

    // Splits at the matches (at most `maxsplit` splits when not 0). The texts of the
    // pattern's groups are inserted between the pieces (empty text for an unmatched
    // group). Empty matches split too: "x*" splits "axbc" into "", "a", "", "b", "c", "".
    std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;

private:
    std::shared_ptr<const detail::PatternImpl> impl_;
};

// compile("a+", IGNORECASE) / compile("a+", {.flags = ..., .invalid_utf8 = ...}).
Pattern compile(std::string_view pattern, Options options = {});
Pattern compile(std::string_view pattern, Flags flags);

// The pattern text as handed to PCRE2 after the \s / \S / \Z rewrites (for diagnostics
// and tests).
std::string translate(std::string_view pattern, Flags flags = NOFLAG);

// Escapes every character that has a meaning in a pattern so that the text matches
// itself literally.
std::string escape(std::string_view text);

}  // namespace vendrask::core::regex
