#include "core/regex.hpp"

#include "core/errors.hpp"

// Must come before the include: it maps the unsuffixed pcre2_ names to the 8-bit library, whose
// code units are the bytes of a std::string. All lengths and offsets below are therefore byte
// counts.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace vendrask::core::regex {

namespace {

// Used by exec when the corresponding option is 0, so 0 means this default and not "no limit".
constexpr std::uint32_t DEFAULT_MATCH_LIMIT = 10'000'000;
constexpr std::uint32_t DEFAULT_DEPTH_LIMIT = 10'000'000;
// The JIT stack starts at 32 KiB and may grow to 2 MiB. A match needing more fails with
// PCRE2_ERROR_JIT_STACKLIMIT, which exec reports like the other backtracking limits.
constexpr std::size_t JIT_STACK_START = 32 * 1024;
constexpr std::size_t JIT_STACK_MAX = 2 * 1024 * 1024;

// On success the library returns the message length without its terminating zero, which becomes
// the string length. A negative result, for example for an unknown code, falls back to the bare
// number.
std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Backslashes are escaped along with quotes so that the quoted form stays unambiguous in error
// messages: it's becomes 'it\'s'.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// ---- pattern translation --------------------------------------------------------------

struct Translation {
    std::string text;
    std::vector<std::size_t> source_pos;  // for each byte of `text`, its offset in the source
};

// Every byte of a rewritten piece points at the one source offset it came from. For the pattern
// a\Zb the text becomes a\zb with positions 0, 1, 1, 3.
void emit(Translation& t, std::string_view piece, std::size_t src) {
    t.text.append(piece);
    t.source_pos.insert(t.source_pos.end(), piece.size(), src);
}

// Copies the half-open range [from, to) unchanged, so each byte keeps its own source offset.
void emit_copy(Translation& t, std::string_view pattern, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
        t.text += pattern[k];
        t.source_pos.push_back(k);
    }
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "\uXXXX" (4 hex digits) and "\UXXXXXXXX" (8) at p[i]: the PCRE2 form "\x{...}" and
// the length consumed, or 0 when p[i] does not start one.
std::size_t unicode_escape(std::string_view p, std::size_t i, std::string& out) {
    if (i + 1 >= p.size() || p[i] != '\\' || (p[i + 1] != 'u' && p[i + 1] != 'U')) return 0;
    const std::size_t digits = p[i + 1] == 'u' ? 4 : 8;
    // Too few characters left, or a non-hex digit in the loop below, gives 0 with out untouched;
    // the callers then copy the backslash pair as it is and leave the verdict to PCRE2.
    if (i + 2 + digits > p.size()) return 0;
    for (std::size_t k = 0; k < digits; ++k) {
        if (!is_hex(p[i + 2 + k])) return 0;
    }
    out = "\\x{" + std::string(p.substr(i + 2, digits)) + "}";
    return 2 + digits;
}

// Handles one character class starting at pattern[start] == '['; returns the offset
// just past it.
std::size_t translate_class(std::string_view p, std::size_t start, Translation& out) {
    const std::size_t n = p.size();
    std::size_t i = start + 1;
    bool negated = false;
    if (i < n && p[i] == '^') {
        negated = true;
        ++i;
    }
    std::string body;
    bool has_non_space = false;
    bool first = true;
    while (i < n) {
        char c = p[i];
        // A closing bracket in first place, also right after ^, is a literal member: []a] holds
        // the two characters ] and a. Only a later one ends the class.
        if (c == ']' && !first) break;
        first = false;
        if (c == '\\' && i + 1 < n) {
            char d = p[i + 1];
            if (d == 's') {
                // The bracketless form is needed here, since the text lands inside an existing
                // class.
                body.append(WHITESPACE_CLASS);
                i += 2;
            } else if (d == 'S') {
                // \S is left out of body and only remembered; the forms at the end of the function
                // add it back.
                has_non_space = true;
                i += 2;
            } else if (d == 'Q') {
                // Quoted text is taken whole, because a ] between \Q and \E is literal and must
                // not end the class. Without \E the quote runs to the end of the pattern, which
                // then counts as an unterminated class.
                std::size_t e = p.find("\\E", i + 2);
                std::size_t stop = e == std::string_view::npos ? n : e + 2;
                body.append(p.substr(i, stop - i));
                i = stop;
            } else if (d == 'c' && i + 2 < n) {
                // The character after \c belongs to the escape, so in \c] the bracket is consumed
                // here and does not close the class.
                body.append(p.substr(i, 3));
                i += 3;
            } else if (std::string esc; std::size_t used = unicode_escape(p, i, esc)) {
                body += esc;
                i += used;
            } else {
                body += c;
                body += d;
                i += 2;
            }
            continue;
        }
        // Items such as [:alpha:] contain a ] of their own, so they are copied through their
        // two-character terminator. If no terminator follows, the [ is an ordinary member and
        // falls through to the plain copy.
        if (c == '[' && i + 1 < n && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
            const char close[] = {p[i + 1], ']', '\0'};
            std::size_t e = p.find(close, i + 2);
            if (e != std::string_view::npos) {
                body.append(p.substr(i, e + 2 - i));
                i = e + 2;
                continue;
            }
        }
        body += c;
        ++i;
    }
    if (i >= n) {
        // Unterminated class: hand it over unchanged and let PCRE2 report it.
        emit_copy(out, p, start, n);
        return n;
    }
    // p[i] == ']'
    if (!has_non_space) {
        // The body maps to the start of the class and the bracket to its own place, so an error
        // within the members is reported at the opening bracket.
        emit(out, negated ? "[^" : "[", start);
        emit(out, body, start);
        emit(out, "]", i);
        return i + 1;
    }
    // A class holding \S cannot be written as one PCRE2 class: [X\S] is "in X or not
    // white space", [^X\S] is "white space and not in X".
    if (!body.empty() && body[0] == '^') body.insert(0, "\\");
    std::string group;
    if (!negated) {
        if (body.empty()) {
            group = std::string(NON_SPACE_CLASS);
        } else {
            // The group is non-capturing so that capture numbers do not shift, and it makes a
            // following quantifier apply to the whole alternation. [\d\S] becomes (?:[\d]|N),
            // where N is the non-space class.
            group = "(?:[" + body + "]|" + std::string(NON_SPACE_CLASS) + ")";
        }
    } else {
        if (body.empty()) {
            group = std::string(SPACE_CLASS);
        } else {
            // The lookahead rejects the listed members without consuming anything, then one
            // white-space character is taken. [^\S\n] thus matches any white space except a
            // newline.
            group = "(?:(?![" + body + "])" + std::string(SPACE_CLASS) + ")";
        }
    }
    emit(out, group, start);
    return i + 1;
}

// Reads the letters of an inline option setting "(?x)", "(?i-x:" and returns the new
// verbose state.
bool inline_verbose(std::string_view p, std::size_t i, bool verbose) {
    // p[i] == '(' and p[i + 1] == '?'
    std::size_t j = i + 2;
    while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) || p[j] == '-' || p[j] == '^')) ++j;
    // Only a run of letters ended by ) or : is an option setting. (?P<name> stops at < and (?=x)
    // stops at =, so the x in such constructs cannot switch verbose mode.
    if (j >= p.size() || (p[j] != ')' && p[j] != ':')) return verbose;
    bool on = true;
    // Letters apply in order. In (?i-x: the i has no effect here, the minus turns on to false, and
    // x then clears verbose; in (?^x) the caret clears it and x sets it again.
    for (std::size_t k = i + 2; k < j; ++k) {
        if (p[k] == '-') on = false;
        else if (p[k] == '^') verbose = false;
        else if (p[k] == 'x') verbose = on;
    }
    return verbose;
}

// Scans left to right and consumes each construct whole, so that its inner characters are not
// taken for the start of another one. Verbose mode is tracked just to recognise # comments; the
// setting itself reaches PCRE2 through PCRE2_EXTENDED or the copied inline option.
Translation translate_pattern(std::string_view p, Flags flags) {
    Translation out;
    out.text.reserve(p.size() + 16);
    bool verbose = (flags & VERBOSE) != NOFLAG;
    const std::size_t n = p.size();
    std::size_t i = 0;
    while (i < n) {
        char c = p[i];
        if (c == '\\') {
            // A lone backslash at the end is passed on unchanged, so PCRE2 produces the error with
            // the right offset.
            if (i + 1 >= n) {
                emit_copy(out, p, i, n);
                break;
            }
            char d = p[i + 1];
            if (d == 's') {
                emit(out, SPACE_CLASS, i);
                i += 2;
            } else if (d == 'S') {
                emit(out, NON_SPACE_CLASS, i);
                i += 2;
            } else if (d == 'Z') {
                // In PCRE2 \Z also matches before a final newline, while \z matches at the very
                // end of the subject and nowhere else.
                emit(out, "\\z", i);
                i += 2;
            } else if (d == 'Q') {
                std::size_t e = p.find("\\E", i + 2);
                std::size_t stop = e == std::string_view::npos ? n : e + 2;
                emit_copy(out, p, i, stop);
                i = stop;
            } else if (d == 'c' && i + 2 < n) {
                emit_copy(out, p, i, i + 3);
                i += 3;
            } else if (std::string esc; std::size_t used = unicode_escape(p, i, esc)) {
                emit(out, esc, i);
                i += used;
            } else {
                emit_copy(out, p, i, i + 2);
                i += 2;
            }
            continue;
        }
        if (c == '[') {
            i = translate_class(p, i, out);
            continue;
        }
        // Comment groups end at the first ) and are copied untranslated, because a [ inside one
        // would otherwise start a class that swallows the rest of the pattern. This test must
        // precede the option test, which also accepts the (? prefix.
        if (c == '(' && i + 2 < n && p[i + 1] == '?' && p[i + 2] == '#') {
            std::size_t e = p.find(')', i);
            std::size_t stop = e == std::string_view::npos ? n : e + 1;
            emit_copy(out, p, i, stop);
            i = stop;
            continue;
        }
        if (c == '(' && i + 1 < n && p[i + 1] == '?') {
            // Only the state changes here. The parenthesis is copied by the last step of the loop
            // and the option letters follow in later rounds.
            verbose = inline_verbose(p, i, verbose);
        }
        // A comment runs through its newline and is copied as it is, so brackets and escapes in it
        // are not rewritten. This agrees with the LF newline convention set in compile_code, which
        // decides where PCRE2 ends the same comment. Escaped # and # inside a class were consumed
        // earlier.
        if (verbose && c == '#') {
            std::size_t e = p.find('\n', i);
            std::size_t stop = e == std::string_view::npos ? n : e + 1;
            emit_copy(out, p, i, stop);
            i = stop;
            continue;
        }
        emit_copy(out, p, i, i + 1);
        ++i;
    }
    return out;
}

// ---- UTF-8 validation through PCRE2's own checker --------------------------------------

// PCRE2's notion of valid UTF-8 is what matters for PCRE2_NO_UTF_CHECK, so the check is
// PCRE2's: an empty pattern matched at offset 0 validates the whole subject first.
struct Utf8Checker {
    pcre2_code* code = nullptr;
    Utf8Checker() {
        int err = 0;
        PCRE2_SIZE off = 0;
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(""), 0, PCRE2_UTF, &err, &off, nullptr);
    }
    ~Utf8Checker() { pcre2_code_free(code); }
    Utf8Checker(const Utf8Checker&) = delete;
    Utf8Checker& operator=(const Utf8Checker&) = delete;
};

struct Utf8Fault {
    int code;
    std::size_t offset;
};

std::optional<Utf8Fault> check_utf8(std::string_view text) {
    // Fast path: pure ASCII needs no check.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::nullopt;
    }
    // Initialised once, on the first text that is not pure ASCII. Threads can share the compiled
    // code because matching does not modify it; the match data below is made separately for each
    // call.
    static const Utf8Checker checker;
    if (checker.code == nullptr) throw RuntimeError("regular expression engine could not be initialised");
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    if (md == nullptr) throw std::bad_alloc();
    int rc = pcre2_match(checker.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    std::optional<Utf8Fault> fault;
    // The UTF-8 error codes are negative and run downwards from ERR1 to ERR21, so the upper bound
    // is ERR1. For these errors the start character holds the byte offset of the bad sequence.
    if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) {
        fault = Utf8Fault{rc, static_cast<std::size_t>(pcre2_get_startchar(md))};
    }
    pcre2_match_data_free(md);
    return fault;
}

// Checks the remaining text, copies the valid part, writes U+FFFD and skips one byte, until no
// fault is left. For a, 0xFF, b the fault is at 1, so the output is a, U+FFFD, b. A cut-off
// sequence E2 82 yields two replacements, as its second byte then fails as a stray continuation.
// The result can be longer than the input, which shifts later offsets.
std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto fault = check_utf8(text.substr(pos));
        if (!fault) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, fault->offset));
        out.append("\xEF\xBF\xBD");
        pos += fault->offset + 1;
    }
    return out;
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which equals the number of
// characters in valid UTF-8. An end beyond the text is clipped.
std::size_t count_code_points(std::string_view text, std::size_t end) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < end && k < text.size(); ++k) {
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Used for octal escapes in templates, which stay at or below 0377. The value 233 from \351
// becomes C3 A9: 0xC0 | 3 and 0x80 | 0x29.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---- per-thread match state -----------------------------------------------------------

struct ThreadState {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* data = nullptr;
    std::uint32_t data_pairs = 0;

    ThreadState() {
        context = pcre2_match_context_create(nullptr);
        jit_stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
        if (context == nullptr || jit_stack == nullptr) throw std::bad_alloc();
        pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~ThreadState() {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    // Returns a block with room for at least the given number of offset pairs. It grows but does
    // not shrink, and its contents last until the next match on this thread. If allocation fails,
    // data stays null and the next call tries again.
    pcre2_match_data* match_data(std::uint32_t pairs) {
        if (data == nullptr || data_pairs < pairs) {
            pcre2_match_data_free(data);
            data = pcre2_match_data_create(pairs, nullptr);
            if (data == nullptr) throw std::bad_alloc();
            data_pairs = pairs;
        }
        return data;
    }
};

ThreadState& thread_state() {
    thread_local ThreadState state;
    return state;
}

// ---- replacement templates ------------------------------------------------------------

struct TemplatePiece {
    std::string literal;
    std::ptrdiff_t group = -1;  // >= 0: insert this group instead of the literal
};

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ---- the compiled pattern ---------------------------------------------------------------

namespace detail {

// Code points before every BLOCK-th byte of one subject, built once (thread-safe) at
// the first look-up: a look-up then counts at most BLOCK - 1 bytes.
struct CodePointIndex {
    static constexpr std::size_t BLOCK = 512;
    // Shared ownership keeps the text alive for as long as a Match from the loop still holds this
    // index.
    std::shared_ptr<const std::string> subject;
    mutable std::once_flag once;
    mutable std::vector<std::size_t> before_block;

    explicit CodePointIndex(std::shared_ptr<const std::string> s) : subject(std::move(s)) {}

    std::size_t code_points_before(std::size_t offset) const {
        const std::string& text = *subject;
        // Entry k is the number of characters starting before byte k * 512. The work is put off to
        // the first look-up, so callers who never ask for character positions do not pay for it.
        std::call_once(once, [&] {
            before_block.reserve(text.size() / BLOCK + 1);
            std::size_t n = 0;
            for (std::size_t at = 0; at < text.size(); at += BLOCK) {
                before_block.push_back(n);
                n += count_code_points(std::string_view(text).substr(at, BLOCK), BLOCK);
            }
            before_block.push_back(n);  // the whole subject: an offset at its end has a block
        });
        // Offset 1300 gives block 2, which starts at byte 1024, leaving 276 bytes to count. With a
        // text of exactly 1024 bytes, offset 1024 also gives block 2, the extra entry pushed after
        // the loop.
        offset = std::min(offset, text.size());
        const std::size_t block = offset / BLOCK;
        const std::size_t from = block * BLOCK;
        return before_block[block] + count_code_points(std::string_view(text).substr(from), offset - from);
    }
};

// Immutable after build except for the two lazily compiled codes, which are guarded by their once
// flags and so can be filled in through a const object. The three raw code pointers are owned
// here, so a copy would free them twice. Fields must be set before compile_code runs, as it reads
// source, translated and compile_options.
struct PatternImpl {
    std::string source;
    Options options;
    std::string translated;
    std::uint32_t compile_options = 0;
    pcre2_code* search_code = nullptr;
    mutable pcre2_code* anchored_code = nullptr;
    mutable pcre2_code* full_code = nullptr;
    mutable std::once_flag anchored_once;
    mutable std::once_flag full_once;
    std::size_t capture_count = 0;
    std::vector<std::pair<std::string, std::size_t>> names;

    PatternImpl() = default;
    PatternImpl(const PatternImpl&) = delete;
    PatternImpl& operator=(const PatternImpl&) = delete;
    ~PatternImpl() {
        pcre2_code_free(search_code);
        pcre2_code_free(anchored_code);
        pcre2_code_free(full_code);
    }

    // Compiles the translated text with the common options plus extra, and returns code the caller
    // must store to be freed. The build step passes source_pos for user-facing offsets; the later
    // anchored compiles pass null, and an error offset then refers to the translated text.
    pcre2_code* compile_code(std::uint32_t extra, const std::vector<std::size_t>* source_pos) const {
        pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
        if (cc == nullptr) throw std::bad_alloc();
        // Fixes the newline to LF, whatever default the library was built with. This governs the
        // dot, ^ and $ in multiline mode, and the end of verbose comments.
        pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
        int err = 0;
        PCRE2_SIZE err_off = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                         compile_options | extra, &err, &err_off, cc);
        pcre2_compile_context_free(cc);
        if (code == nullptr) {
            std::size_t at = err_off;
            if (source_pos != nullptr) {
                // An offset at the end of the translated text has no entry and maps to the end of
                // the source. Otherwise the table gives the position: in a\Zb, translated offset 3
                // is source offset 3.
                at = err_off < source_pos->size() ? (*source_pos)[err_off] : source.size();
            }
            throw ValueError("bad regular expression " + quoted(source) + ": " + pcre2_message(err) +
                             " at offset " + std::to_string(at));
        }
        int rc = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        if (rc != 0) {
            // The code has no owner yet, so it must be freed before throwing.
            pcre2_code_free(code);
            throw RuntimeError("regular expression " + quoted(source) +
                               " could not be JIT-compiled: " + pcre2_message(rc));
        }
        return code;
    }

    pcre2_code* anchored() const {
        // Anchoring is compiled in because the match-time form of the option is not supported by
        // JIT code. If compilation throws, the once flag stays unset and a later call tries again.
        std::call_once(anchored_once, [this] { anchored_code = compile_code(PCRE2_ANCHORED, nullptr); });
        return anchored_code;
    }
    pcre2_code* full() const {
        // Both ends are part of the compiled pattern, so the engine backtracks to reach the end:
        // a|ab matches all of ab here, while the anchored form stops after a.
        std::call_once(full_once,
                       [this] { full_code = compile_code(PCRE2_ANCHORED | PCRE2_ENDANCHORED, nullptr); });
        return full_code;
    }

    // Names are sorted by group number, so if a pattern allows a name twice, the lowest numbered
    // group is returned.
    std::size_t group_index(std::string_view name) const {
        for (const auto& [n, idx] : names) {
            if (n == name) return idx;
        }
        throw LookupError("no such group: " + quoted(name));
    }

    // The subject copy matches run on (validated, or cleaned under REPLACE).
    std::shared_ptr<const std::string> prepare(std::string_view subject) const {
        auto fault = check_utf8(subject);
        if (!fault) return std::make_shared<const std::string>(subject);
        if (options.invalid_utf8 == InvalidUtf8::REPLACE) {
            return std::make_shared<const std::string>(replace_invalid_utf8(subject));
        }
        throw ValueError("invalid UTF-8 in regular expression subject at byte " + std::to_string(fault->offset) +
                         ": " + pcre2_message(fault->code));
    }

    void check_offset(const std::string& subject, std::size_t pos) const {
        // Matching runs with PCRE2_NO_UTF_CHECK, under which a start in the middle of a character
        // is undefined behaviour. A position at the end of the subject is accepted; the callers
        // have already turned away larger ones.
        if (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) {
            throw ValueError("regular expression start offset " + std::to_string(pos) +
                             " is inside a UTF-8 character");
        }
    }

    // One match attempt; nullopt on no match.
    std::optional<Match> exec(pcre2_code* code, const std::shared_ptr<const PatternImpl>& self,
                              const std::shared_ptr<const std::string>& subject, std::size_t pos,
                              std::uint32_t match_options) const {
        ThreadState& ts = thread_state();
        // One pair for the whole match and one per group, so the block is large enough and the
        // engine need not return 0 for lack of room.
        pcre2_match_data* md = ts.match_data(static_cast<std::uint32_t>(capture_count + 1));
        pcre2_set_match_limit(ts.context, options.match_limit ? options.match_limit : DEFAULT_MATCH_LIMIT);
        pcre2_set_depth_limit(ts.context, options.depth_limit ? options.depth_limit : DEFAULT_DEPTH_LIMIT);
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject->data()), subject->size(), pos,
                             match_options | PCRE2_NO_UTF_CHECK, md, ts.context);
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
            rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            throw RuntimeError("regular expression " + quoted(source) +
                               " exceeded its backtracking limit: " + pcre2_message(rc));
        }
        if (rc < 0) {
            throw RuntimeError("regular expression " + quoted(source) + " failed: " + pcre2_message(rc));
        }
        // The offsets are copied out of the thread's buffer before returning. That is what lets a
        // replacement callback run another match on this thread without disturbing the current
        // one.
        Match m;
        m.pattern_ = self;
        m.subject_ = subject;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const std::size_t pairs = capture_count + 1;
        m.offsets_.resize(pairs * 2);
        for (std::size_t k = 0; k < pairs * 2; ++k) {
            // Pairs beyond rc did not take part in the match.
            bool set = k / 2 < static_cast<std::size_t>(rc) && ov[k] != PCRE2_UNSET;
            m.offsets_[k] = set ? static_cast<std::ptrdiff_t>(ov[k]) : -1;
        }
        return m;
    }

    // Every match left to right with the empty-match rule; `visit` returns false to stop.
    template <typename Visit>
    void iterate(const std::shared_ptr<const PatternImpl>& self, const std::shared_ptr<const std::string>& subject,
                 std::size_t limit, Visit&& visit) const {
        std::size_t pos = 0;
        bool must_advance = false;
        std::size_t found = 0;
        const auto index = std::make_shared<const CodePointIndex>(subject);
        // The end of the subject is still tried, since an empty match may be found there.
        while (pos <= subject->size() && (limit == 0 || found < limit)) {
            auto m = exec(search_code, self, subject, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0);
            if (!m) break;
            m->cp_index_ = index;
            ++found;
            const std::size_t s = static_cast<std::size_t>(m->offsets_[0]);
            const std::size_t e = static_cast<std::size_t>(m->offsets_[1]);
            must_advance = s == e;
            if (!visit(*m)) break;
            if (e < pos) break;  // cannot happen without \K tricks; never loop forever
            pos = e;
        }
    }

    // Turns a template into pieces once, so that one parse serves many matches. Adjacent literals
    // are gathered into one piece, and group numbers are checked here against the pattern, so
    // apply_template does not meet one out of range.
    std::vector<TemplatePiece> parse_template(std::string_view t) const {
        std::vector<TemplatePiece> pieces;
        std::string literal;
        auto flush = [&] {
            if (!literal.empty()) {
                pieces.push_back({std::move(literal), -1});
                // A moved-from string has an unspecified value, so it is cleared before more text
                // is added.
                literal.clear();
            }
        };
        auto add_group = [&](std::size_t index) {
            if (index > capture_count) throw ValueError("invalid group reference " + std::to_string(index));
            flush();
            pieces.push_back({{}, static_cast<std::ptrdiff_t>(index)});
        };
        const std::size_t n = t.size();
        std::size_t i = 0;
        while (i < n) {
            char c = t[i];
            if (c != '\\') {
                literal += c;
                ++i;
                continue;
            }
            if (i + 1 >= n) throw ValueError("bad escape (end of pattern) in replacement template");
            char d = t[i + 1];
            if (d == 'g') {
                if (i + 2 >= n || t[i + 2] != '<') throw ValueError("missing < after \\g in replacement template");
                std::size_t close = t.find('>', i + 3);
                if (close == std::string_view::npos) throw ValueError("missing >, unterminated name in replacement template");
                std::string_view name = t.substr(i + 3, close - (i + 3));
                if (name.empty()) throw ValueError("missing group name in replacement template");
                if (std::all_of(name.begin(), name.end(), is_digit)) {
                    // Nine digits at most keeps the conversion within range; the bound check in
                    // add_group then rejects numbers above the capture count.
                    if (name.size() > 9) throw ValueError("invalid group reference " + std::string(name));
                    add_group(static_cast<std::size_t>(std::stoull(std::string(name))));
                } else {
                    bool found = false;
                    for (const auto& [nm, idx] : names) {
                        if (nm == name) {
                            add_group(idx);
                            found = true;
                            break;
                        }
                    }
                    if (!found) throw ValueError("unknown group name " + quoted(name) + " in replacement template");
                }
                i = close + 1;
                continue;
            }
            // Must come before the digit branch: \0 is a character, and the whole match is written
            // \g<0>. At most two more octal digits are read, so the value cannot exceed 63.
            if (d == '0') {
                // Octal escape: \0, \0o, \0oo.
                std::uint32_t value = 0;
                std::size_t j = i + 2;
                while (j < n && j < i + 4 && is_octal(t[j])) value = value * 8 + static_cast<std::uint32_t>(t[j++] - '0');
                append_utf8(literal, value);
                i = j;
                continue;
            }
            if (is_digit(d)) {
                // Three octal digits form a character; otherwise one or two digits form a
                // group number.
                if (i + 3 < n && is_octal(d) && is_octal(t[i + 2]) && is_octal(t[i + 3])) {
                    std::uint32_t value = static_cast<std::uint32_t>((d - '0') * 64 + (t[i + 2] - '0') * 8 + (t[i + 3] - '0'));
                    if (value > 0377) throw ValueError("octal escape value \\" + std::string(t.substr(i + 1, 3)) + " outside of range 0-0o377");
                    append_utf8(literal, value);
                    i += 4;
                    continue;
                }
                std::size_t index = static_cast<std::size_t>(d - '0');
                std::size_t j = i + 2;
                if (j < n && is_digit(t[j])) {
                    index = index * 10 + static_cast<std::size_t>(t[j] - '0');
                    ++j;
                }
                add_group(index);
                i = j;
                continue;
            }
            switch (d) {
                case 'n': literal += '\n'; break;
                case 'r': literal += '\r'; break;
                case 't': literal += '\t'; break;
                case 'f': literal += '\f'; break;
                case 'v': literal += '\v'; break;
                case 'a': literal += '\a'; break;
                case 'b': literal += '\b'; break;
                case '\\': literal += '\\'; break;
                default:
                    // Unknown letters are errors, while other characters keep their backslash: \.
                    // inserts both the backslash and the dot.
                    if (is_ascii_letter(d)) {
                        throw ValueError(std::string("bad escape \\") + d + " in replacement template");
                    }
                    literal += '\\';
                    literal += d;
            }
            i += 2;
        }
        flush();
        return pieces;
    }
};

}  // namespace detail

namespace {

// A group that took no part in the match has a start of -1 and adds nothing to the output.
void apply_template(std::string& out, const std::vector<TemplatePiece>& pieces, const Match& m) {
    for (const auto& p : pieces) {
        if (p.group < 0) {
            out += p.literal;
        } else {
            auto s = m.start(static_cast<std::size_t>(p.group));
            auto e = m.end(static_cast<std::size_t>(p.group));
            if (s >= 0 && e >= s) out.append(m.subject().substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s)));
        }
    }
}

// Compiles the search form first, so a bad pattern throws here and not at the first match, and
// because the capture and name details are read from that compiled code. If anything throws, the
// destructor frees what was made so far.
std::shared_ptr<const detail::PatternImpl> build(std::string_view pattern, Options options) {
    std::uint32_t jit = 0;
    if (pcre2_config(PCRE2_CONFIG_JIT, &jit) < 0 || jit == 0) {
        throw RuntimeError("the PCRE2 library was built without JIT support; regular expressions are unavailable");
    }
    auto impl = std::make_shared<detail::PatternImpl>();
    impl->source = std::string(pattern);
    impl->options = options;
    Translation t = translate_pattern(pattern, options.flags);
    impl->translated = std::move(t.text);
    std::uint32_t opts = PCRE2_UTF | PCRE2_UCP;
    if ((options.flags & IGNORECASE) != NOFLAG) opts |= PCRE2_CASELESS;
    if ((options.flags & MULTILINE) != NOFLAG) opts |= PCRE2_MULTILINE;
    if ((options.flags & DOTALL) != NOFLAG) opts |= PCRE2_DOTALL;
    if ((options.flags & VERBOSE) != NOFLAG) opts |= PCRE2_EXTENDED;
    impl->compile_options = opts;
    impl->search_code = impl->compile_code(0, &t.source_pos);

    std::uint32_t captures = 0;
    pcre2_pattern_info(impl->search_code, PCRE2_INFO_CAPTURECOUNT, &captures);
    impl->capture_count = captures;
    std::uint32_t name_count = 0;
    std::uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(impl->search_code, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(impl->search_code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl->search_code, PCRE2_INFO_NAMETABLE, &table);
    for (std::uint32_t k = 0; k < name_count; ++k) {
        PCRE2_SPTR entry = table + static_cast<std::size_t>(k) * entry_size;
        // Each table entry starts with the group number in two bytes, high byte first, followed by
        // the zero-terminated name. Bytes 1 and 2 give 258.
        std::size_t index = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        impl->names.emplace_back(std::string(reinterpret_cast<const char*>(entry + 2)), index);
    }
    // PCRE2 lists names alphabetically; the callers of group_names and groupdict get them in group
    // order.
    std::sort(impl->names.begin(), impl->names.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    return impl;
}

}  // namespace

// ---- Match --------------------------------------------------------------------------------

std::ptrdiff_t Match::offset_at(std::size_t index, bool end_side) const {
    if (index * 2 + 1 >= offsets_.size()) throw LookupError("no such group: " + std::to_string(index));
    return offsets_[index * 2 + (end_side ? 1 : 0)];
}

std::string Match::str() const { return *group(0); }

std::optional<std::string> Match::group(std::size_t index) const {
    auto s = offset_at(index, false);
    auto e = offset_at(index, true);
    // An unset group gives nullopt, while a group that matched the empty string gives an empty
    // string. The second test also stops a reversed span from becoming a huge length.
    if (s < 0 || e < s) return std::nullopt;
    return subject_->substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s));
}

std::optional<std::string> Match::group(std::string_view name) const { return group(pattern_->group_index(name)); }

// The fallback replaces an unset group only; an empty capture is returned as empty.
std::string Match::group_or(std::size_t index, std::string_view fallback) const {
    auto g = group(index);
    return g ? *g : std::string(fallback);
}

std::string Match::group_or(std::string_view name, std::string_view fallback) const {
    return group_or(pattern_->group_index(name), fallback);
}

std::vector<std::optional<std::string>> Match::groups() const {
    std::vector<std::optional<std::string>> out;
    // Starts at 1, so group k is at index k - 1 of the result and the whole match is left out.
    for (std::size_t k = 1; k < offsets_.size() / 2; ++k) out.push_back(group(k));
    return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> Match::groupdict() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const auto& [name, index] : pattern_->names) out.emplace_back(name, group(index));
    return out;
}

std::size_t Match::group_count() const { return offsets_.size() / 2 - 1; }

std::ptrdiff_t Match::start(std::size_t index) const { return offset_at(index, false); }
std::ptrdiff_t Match::end(std::size_t index) const { return offset_at(index, true); }
std::pair<std::ptrdiff_t, std::ptrdiff_t> Match::span(std::size_t index) const { return {start(index), end(index)}; }
std::ptrdiff_t Match::start(std::string_view name) const { return start(pattern_->group_index(name)); }
std::ptrdiff_t Match::end(std::string_view name) const { return end(pattern_->group_index(name)); }

std::ptrdiff_t Match::code_points_before(std::ptrdiff_t byte_offset) const {
    // Passes the -1 of an unset group through. Matches from the find-all loop use the shared
    // index, while those from a single search count from the start of the subject each time.
    if (byte_offset < 0) return -1;
    const auto at = static_cast<std::size_t>(byte_offset);
    return static_cast<std::ptrdiff_t>(cp_index_ ? cp_index_->code_points_before(at) : count_code_points(*subject_, at));
}

std::ptrdiff_t Match::start_cp(std::size_t index) const { return code_points_before(start(index)); }

std::ptrdiff_t Match::end_cp(std::size_t index) const { return code_points_before(end(index)); }

std::pair<std::ptrdiff_t, std::ptrdiff_t> Match::span_cp(std::size_t index) const {
    return {start_cp(index), end_cp(index)};
}

std::size_t Match::group_index(std::string_view name) const { return pattern_->group_index(name); }

// Parses the template on every call and throws ValueError if it is malformed. For many matches,
// the template form of subn parses once.
std::string Match::expand(std::string_view tmpl) const {
    std::string out;
    apply_template(out, pattern_->parse_template(tmpl), *this);
    return out;
}

// The view points into the shared subject copy, so it must not outlive the last Match that holds
// it.
std::string_view Match::subject() const { return *subject_; }

// ---- Pattern ------------------------------------------------------------------------------

Pattern::Pattern(std::string_view pattern, Options options) : impl_(build(pattern, options)) {}

const std::string& Pattern::pattern() const { return impl_->source; }
const Options& Pattern::options() const { return impl_->options; }
std::size_t Pattern::group_count() const { return impl_->capture_count; }
const std::vector<std::pair<std::string, std::size_t>>& Pattern::group_names() const { return impl_->names; }

// The subject is checked before the position, so bad UTF-8 is reported even when pos is past the
// end, which otherwise gives nullopt. A later start does not cut the text: lookbehinds see what
// precedes pos, and ^ does not match there merely because the search begins there.
std::optional<Match> Pattern::search(std::string_view subject, std::size_t pos) const {
    auto text = impl_->prepare(subject);
    if (pos > text->size()) return std::nullopt;
    impl_->check_offset(*text, pos);
    return impl_->exec(impl_->search_code, impl_, text, pos, 0);
}

std::optional<Match> Pattern::match(std::string_view subject, std::size_t pos) const {
    auto text = impl_->prepare(subject);
    if (pos > text->size()) return std::nullopt;
    impl_->check_offset(*text, pos);
    return impl_->exec(impl_->anchored(), impl_, text, pos, 0);
}

std::optional<Match> Pattern::fullmatch(std::string_view subject, std::size_t pos) const {
    auto text = impl_->prepare(subject);
    if (pos > text->size()) return std::nullopt;
    impl_->check_offset(*text, pos);
    return impl_->exec(impl_->full(), impl_, text, pos, 0);
}

std::vector<Match> Pattern::finditer(std::string_view subject) const {
    auto text = impl_->prepare(subject);
    std::vector<Match> out;
    // Each copy shares the subject and the index, so storing many matches does not duplicate the
    // text.
    impl_->iterate(impl_, text, 0, [&](const Match& m) {
        out.push_back(m);
        return true;
    });
    return out;
}

std::vector<std::string> Pattern::findall(std::string_view subject) const {
    // Rejected before the subject is looked at, since one string per match cannot hold several
    // groups. With one group the list holds that group, with none the whole match.
    if (impl_->capture_count > 1) {
        throw ValueError("findall() on a pattern with " + std::to_string(impl_->capture_count) +
                         " groups: use findall_groups()");
    }
    auto text = impl_->prepare(subject);
    std::vector<std::string> out;
    const std::size_t g = impl_->capture_count == 1 ? 1 : 0;
    impl_->iterate(impl_, text, 0, [&](const Match& m) {
        out.push_back(m.group_or(g));
        return true;
    });
    return out;
}

std::vector<std::vector<std::string>> Pattern::findall_groups(std::string_view subject) const {
    auto text = impl_->prepare(subject);
    std::vector<std::vector<std::string>> out;
    impl_->iterate(impl_, text, 0, [&](const Match& m) {
        std::vector<std::string> row;
        // Every row has at least one entry: the whole match without groups, otherwise one string
        // per group with unset ones filled by the fallback.
        if (impl_->capture_count == 0) {
            row.push_back(m.str());
        } else {
            for (std::size_t k = 1; k <= impl_->capture_count; ++k) row.push_back(m.group_or(k));
        }
        out.push_back(std::move(row));
        return true;
    });
    return out;
}

std::pair<std::string, std::size_t> Pattern::subn(const std::function<std::string(const Match&)>& replace,
                                                  std::string_view subject, std::size_t count) const {
    auto text = impl_->prepare(subject);
    std::string out;
    out.reserve(text->size());
    std::size_t last = 0;
    std::size_t n = 0;
    impl_->iterate(impl_, text, count, [&](const Match& m) {
        const auto s = static_cast<std::size_t>(m.start());
        const auto e = static_cast<std::size_t>(m.end());
        // Copies the untouched text between the previous match and this one. Replacing - by + in
        // a-b appends a, then +, and leaves last at 2, so the step after the loop adds b.
        if (s > last) out.append(*text, last, s - last);
        out += replace(m);
        // The position does not move backwards, so text already replaced is not copied again.
        last = std::max(last, e);
        ++n;
        return true;
    });
    if (last < text->size()) out.append(*text, last, std::string::npos);
    return {std::move(out), n};
}

std::pair<std::string, std::size_t> Pattern::subn(std::string_view tmpl, std::string_view subject,
                                                  std::size_t count) const {
    // Parsed before any matching, so a faulty template throws even if the subject has no match.
    // The lambda borrows pieces, which outlives the call.
    auto pieces = impl_->parse_template(tmpl);
    return subn([&pieces](const Match& m) {
        std::string out;
        apply_template(out, pieces, m);
        return out;
    }, subject, count);
}

std::string Pattern::sub(std::string_view tmpl, std::string_view subject, std::size_t count) const {
    return subn(tmpl, subject, count).first;
}

std::string Pattern::sub(const std::function<std::string(const Match&)>& replace, std::string_view subject,
                         std::size_t count) const {
    return subn(replace, subject, count).first;
}

std::vector<std::string> Pattern::split(std::string_view subject, std::size_t maxsplit) const {
    auto text = impl_->prepare(subject);
    std::vector<std::string> out;
    std::size_t last = 0;
    impl_->iterate(impl_, text, maxsplit, [&](const Match& m) {
        const auto s = static_cast<std::size_t>(m.start());
        const auto e = static_cast<std::size_t>(m.end());
        // Adds the text before the match, then the groups, so splitting a,b by (,) gives a, the
        // comma and b. Empty matches split too: x* on axb gives an empty string, a, an empty
        // string, b, and an empty string.
        out.push_back(s > last ? text->substr(last, s - last) : std::string());
        for (std::size_t k = 1; k <= impl_->capture_count; ++k) out.push_back(m.group_or(k));
        last = std::max(last, e);
        return true;
    });
    // The tail is added even when empty. The result therefore has one more element than matches
    // times (1 + groups), and a subject without a match comes back whole.
    out.push_back(last < text->size() ? text->substr(last) : std::string());
    return out;
}

// ---- free functions -----------------------------------------------------------------------

Pattern compile(std::string_view pattern, Options options) { return Pattern(pattern, options); }
Pattern compile(std::string_view pattern, Flags flags) { return Pattern(pattern, Options{.flags = flags}); }

std::string translate(std::string_view pattern, Flags flags) { return translate_pattern(pattern, flags).text; }

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!plain) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace vendrask::core::regex
