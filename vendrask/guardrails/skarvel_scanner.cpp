// The scanner of the personal-data sweep: the character tables, the decoding of the
// text in bounded chunks, and one hand-written matcher per pattern that reproduces the
// engine's leftmost, first-alternative-wins result (no agent runtime here: the fuzz
// target builds this file with the core library alone).
#include "vendrask/guardrails/internal.hpp"

#include "core/pytext.hpp"
#include "core/regex.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace vendrask::guardrails::skarvel::detail {

// ---- character classes -----------------------------------------------------------------

namespace {

bool in_ranges(const Ranges& ranges, char32_t cp) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t c, const std::pair<char32_t, char32_t>& r) { return c < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->second;
}

char32_t decode_valid(std::string_view s, std::size_t i) {
    auto u = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    char32_t c = u(i);
    if (c < 0x80) return c;
    if (c < 0xE0) return ((c & 0x1F) << 6) | (u(i + 1) & 0x3F);
    if (c < 0xF0) return ((c & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
    return ((c & 0x07) << 18) | ((u(i + 1) & 0x3F) << 12) | ((u(i + 2) & 0x3F) << 6) | (u(i + 3) & 0x3F);
}

// Every code point once, in order (surrogates left out), written straight into one buffer.
std::string all_code_points() {
    std::string all(4 * 0x110000, '\0');
    char* w = all.data();
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp < 0x80) {
            *w++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
            *w++ = static_cast<char>(0xC0 | (cp >> 6));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *w++ = static_cast<char>(0xE0 | (cp >> 12));
            *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *w++ = static_cast<char>(0xF0 | (cp >> 18));
            *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    all.resize(static_cast<std::size_t>(w - all.data()));
    return all;
}

}  // namespace

// One pass of the engine over every code point: runs of digits, and runs of word
// characters that are not digits (\d is part of \w).
ClassTables::ClassTables() {
    const std::string all = all_code_points();
    Ranges word_ranges;
    core::regex::Pattern p(R"((\d+)|[^\W\d]+)");
    for (const auto& m : p.finditer(all)) {
        auto b = static_cast<std::size_t>(m.start());
        auto e = static_cast<std::size_t>(m.end());
        std::size_t last = e - 1;
        while ((static_cast<unsigned char>(all[last]) & 0xC0) == 0x80) --last;
        const std::pair<char32_t, char32_t> range{decode_valid(all, b), decode_valid(all, last)};
        if (m.start(1) >= 0) digits.push_back(range);
        word_ranges.push_back(range);
    }
    for (char32_t cp = 0; cp < TABLE_LIMIT; ++cp) {
        std::uint8_t f = 0;
        if (in_ranges(digits, cp)) f |= DIGIT;
        if (in_ranges(word_ranges, cp)) f |= WORD;
        if (core::pytext::is_space(cp)) f |= SPACE;
        low[cp] = f;
    }
    for (const auto& r : word_ranges) {
        if (r.second < TABLE_LIMIT) continue;
        words.emplace_back(std::max(r.first, TABLE_LIMIT), r.second);
    }
}

std::uint8_t ClassTables::flags_high(char32_t cp) const {
    std::uint8_t f = 0;
    if (in_ranges(digits, cp)) f |= DIGIT | WORD;
    else if (in_ranges(words, cp)) f |= WORD;
    if (core::pytext::is_space(cp)) f |= SPACE;
    return f;
}

// Digits come in runs of ten starting at a zero.
int ClassTables::digit_value(char32_t cp) const {
    if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
    auto it = std::upper_bound(digits.begin(), digits.end(), cp,
                               [](char32_t c, const std::pair<char32_t, char32_t>& r) { return c < r.first; });
    if (it == digits.begin() || cp > std::prev(it)->second) return -1;
    return static_cast<int>((cp - std::prev(it)->first) % 10);
}

const ClassTables& tables() {
    static const ClassTables t;
    return t;
}


namespace {

// ---- the decoded window ------------------------------------------------------------------

// A decoded stretch of the text: its code points, their classes and byte offsets.
struct Window {
    std::size_t lo = 0;  // text position of the first code point held
    std::size_t hi = 0;  // one past the last
    std::size_t hi_byte = 0;
    bool at_end = false;  // hi is the end of the text
    std::vector<char32_t> cp;
    std::vector<std::uint8_t> fl;
    std::vector<std::size_t> bo;  // byte offset in the text, per code point

    std::size_t byte_at(std::size_t pos) const { return pos < hi ? bo[pos - lo] : hi_byte; }
};

// Text positions in increasing order: the first `count` entries of `room`, which is
// sized for the most a chunk can hold (so they are written without growing).
struct Positions {
    std::vector<std::size_t> room;
    std::size_t count = 0;
    const std::size_t* begin() const { return room.data(); }
    const std::size_t* end() const { return room.data() + count; }
};

// One chunk of the text and its margins, and the positions in the chunk where a match
// of each pattern family can begin or (phones) end; `far` serves the reads of a long
// run past the margins. A thread keeps one buffer and reuses it.
struct Buffer : Window {
    Positions digit_starts;  // digit after a non-word character (or at 0)
    Positions ats;           // "@"
    Positions uppers;        // A-Z after a non-word character
    Positions mc_starts;     // m/M/c/C after a non-word character
    Positions digit_ends;    // after a digit, before a non-word character or the end
    Window far;
};

// Code points decoded at once for reads past a chunk's margins.
constexpr std::size_t FAR_WINDOW = 4096;

// The boundary of the code point before the one at byte `b` (> 0).
std::size_t step_back(const unsigned char* p, std::size_t n, std::size_t b) {
    if (p[b - 1] < 0x80) return b - 1;  // an ASCII byte is a code point of its own
    for (std::size_t len = 2; len <= 4 && len <= b; ++len) {
        const std::size_t s = b - len;
        if (p[s] >= 0xC2 && decode_multibyte(p, s, n).second == len) return s;
    }
    return b - 1;
}

// Decodes from byte `from_byte` (text position `lo`) up to text position `want_hi` or the
// end of the text. Each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
void decode_window(const unsigned char* p, std::size_t n, std::size_t lo, std::size_t from_byte, std::size_t want_hi,
                   Window& b) {
    const ClassTables& tab = tables();
    // No more code points than bytes left.
    const std::size_t count = std::min(want_hi - lo, n - std::min(from_byte, n));
    if (b.cp.size() < count) {
        b.cp.resize(count);
        b.fl.resize(count);
        b.bo.resize(count);
    }
    char32_t* cp = b.cp.data();
    std::uint8_t* fl = b.fl.data();
    std::size_t* bo = b.bo.data();
    std::size_t i = from_byte;
    std::size_t k = 0;
    while (k < count && i < n) {
        // A run of ASCII bytes, one code point each: bounded by the code points wanted
        // and the bytes left, so the loop has one bound.
        const std::size_t run_end = k + std::min(count - k, n - i);
        const std::size_t delta = i - k;
        while (k < run_end && p[k + delta] < 0x80) {
            const unsigned char c = p[k + delta];
            bo[k] = k + delta;
            cp[k] = c;
            fl[k] = tab.low[c];
            ++k;
        }
        i = k + delta;
        if (k == run_end) continue;
        bo[k] = i;
        const auto [code, len] = decode_multibyte(p, i, n);
        cp[k] = code;
        fl[k] = tab.flags(code);
        i += len;
        ++k;
    }
    b.lo = lo;
    b.hi = lo + k;
    b.hi_byte = i;
    b.at_end = i >= n;
}

// The candidate positions of the chunk [cs, ce); a phone end at ce belongs to it too
// (and one at cs to the chunk before). Written through raw pointers into lists sized for
// the most a chunk can hold, one branch per class of character.
void find_candidates(Buffer& b, std::size_t cs, std::size_t ce) {
    // Starts and ends never stand next to each other (a start follows a non-word
    // character, an end a digit), so those lists hold at most every other position.
    const std::size_t len = ce - cs;
    if (b.ats.room.size() < len) b.ats.room.resize(len);
    for (Positions* list : {&b.digit_starts, &b.uppers, &b.mc_starts, &b.digit_ends}) {
        if (list->room.size() < len / 2 + 2) list->room.resize(len / 2 + 2);
    }
    std::size_t* ds = b.digit_starts.room.data();
    std::size_t* at = b.ats.room.data();
    std::size_t* up = b.uppers.room.data();
    std::size_t* mc = b.mc_starts.room.data();
    std::size_t* de = b.digit_ends.room.data();
    const char32_t* cp = b.cp.data();
    const std::uint8_t* fl = b.fl.data();
    const std::size_t lo = b.lo;
    bool prev_word = cs > 0 && (fl[cs - 1 - lo] & WORD);
    bool prev_digit = false;
    for (std::size_t k = cs - lo; k < ce - lo; ++k) {
        const std::uint8_t f = fl[k];
        if (f & WORD) {
            if (!prev_word) {
                if (f & DIGIT) {
                    *ds++ = k + lo;
                } else {
                    const char32_t c = cp[k];
                    if (c >= 'A' && c <= 'Z') {
                        *up++ = k + lo;
                        if (c == 'M' || c == 'C') *mc++ = k + lo;
                    } else if (c == 'm' || c == 'c') {
                        *mc++ = k + lo;
                    }
                }
                prev_word = true;
            }
            prev_digit = (f & DIGIT) != 0;
        } else {
            // "@" is not a word character.
            if (prev_digit) *de++ = k + lo;
            if (cp[k] == '@') *at++ = k + lo;
            prev_word = false;
            prev_digit = false;
        }
    }
    if (prev_digit && ce > cs && (ce == b.hi ? b.at_end : !(fl[ce - lo] & WORD))) *de++ = ce;
    b.digit_starts.count = static_cast<std::size_t>(ds - b.digit_starts.room.data());
    b.ats.count = static_cast<std::size_t>(at - b.ats.room.data());
    b.uppers.count = static_cast<std::size_t>(up - b.uppers.room.data());
    b.mc_starts.count = static_cast<std::size_t>(mc - b.mc_starts.room.data());
    b.digit_ends.count = static_cast<std::size_t>(de - b.digit_ends.room.data());
}

// ---- matchers ----------------------------------------------------------------------------

// Each matcher reproduces PCRE2's result for a match attempt at one start position:
// the end of the first successful path in the engine's priority order, or none.
// Where the comment says "forced", an optional element is taken exactly when its
// character is present: leaving it out would need a digit (or letter) where that
// character stands, so the engine's other branch always fails.
//
// Positions are those of the whole text. The scanner reads the window the buffer holds;
// a read outside it (a long e-mail address or white-space run reaching past the chunk's
// margins) is served by a second, small window decoded from the text itself around the
// position, next to the windows already known, so a long run is walked once, forwards
// or backwards, without a larger buffer.
class Scanner {
public:
    Scanner(Buffer& b, std::string_view text)
        : cp_(b.cp.data()),
          fl_(b.fl.data()),
          bo_(b.bo.data()),
          lo_(b.lo),
          n_(b.hi - b.lo),
          lo_byte_(b.lo < b.hi ? b.bo[0] : b.hi_byte),
          hi_byte_(b.hi_byte),
          far_(&b.far),
          text_(reinterpret_cast<const unsigned char*>(text.data())),
          size_(text.size()) {}

    using End = std::optional<std::size_t>;

    [[gnu::always_inline]] std::uint8_t flags(std::size_t i) const {
        const std::size_t k = i - lo_;
        if (k < n_) [[likely]] return fl_[k];
        return far_flags(i);
    }
    // The character at i; 0 (which no matcher looks for) past the end of the text.
    [[gnu::always_inline]] char32_t ch(std::size_t i) const {
        const std::size_t k = i - lo_;
        if (k < n_) [[likely]] return cp_[k];
        return far_ch(i);
    }
    // The byte offset of the character at i (i inside the text).
    std::size_t byte_of(std::size_t i) const {
        const std::size_t k = i - lo_;
        if (k < n_) return bo_[k];
        return reach(i) ? far_->bo[i - far_->lo] : size_;
    }

    bool D(std::size_t i) const { return (flags(i) & DIGIT) != 0; }
    bool W(std::size_t i) const { return (flags(i) & WORD) != 0; }
    bool S(std::size_t i) const { return (flags(i) & SPACE) != 0; }
    bool is(std::size_t i, char32_t c) const { return ch(i) == c; }
    bool B(std::size_t i) const { return (i > 0 && W(i - 1)) != W(i); }
    // `count` digits from i (1 to 8): inside the window, the classes of eight positions
    // are read at once and their digit bits compared.
    bool digits(std::size_t i, std::size_t count) const {
        const std::size_t k = i - lo_;
        if constexpr (std::endian::native == std::endian::little) {
            if (k < n_ && n_ - k >= 8 && count >= 1 && count <= 8) [[likely]] {
                std::uint64_t w;
                std::memcpy(&w, fl_ + k, 8);
                const std::uint64_t want = std::uint64_t{0x0101010101010101} >> (8 * (8 - count));
                static_assert(DIGIT == 1);
                return (w & want) == want;
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            if (!D(i + j)) return false;
        }
        return true;
    }
    // Case-insensitive letter (the letters of the minor_data pattern): ASCII case, and
    // the long s and the c cedilla as PCRE2 folds them.
    bool ci(std::size_t i, char32_t lower) const {
        char32_t c = ch(i);
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        else if (c == 0x17F) c = 's';
        else if (c == 0xC7) c = 0xE7;
        return c == lower;
    }
    bool ci_word(std::size_t i, std::u32string_view lower) const {
        for (std::size_t k = 0; k < lower.size(); ++k) {
            if (!ci(i + k, lower[k])) return false;
        }
        return true;
    }
    // End of the white-space run at i.
    std::size_t spaces(std::size_t i) const {
        while (S(i)) ++i;
        return i;
    }

    // \b\d{3}\.?\d{3}\.?\d{3}-?\d{2}\b, at a digit with a boundary before it.
    [[gnu::always_inline]] End cpf(std::size_t s) const {
        std::size_t i = s;
        if (!digits(i, 3)) return {};
        i += 3;
        if (is(i, '.')) ++i;  // forced
        if (!digits(i, 3)) return {};
        i += 3;
        if (is(i, '.')) ++i;
        if (!digits(i, 3)) return {};
        i += 3;
        if (is(i, '-')) ++i;
        if (!digits(i, 2)) return {};
        i += 2;
        if (W(i)) return {};
        return i;
    }

    // \b\d{1,2}\.?\d{3}\.?\d{3}-?[\dxX]\b: two leading digits first, then one.
    [[gnu::always_inline]] End rg(std::size_t s) const {
        // Two leading digits are tried only when the second character is a digit.
        for (std::size_t lead = D(s + 1) ? 2 : 1; lead >= 1; --lead) {
            std::size_t i = s;
            if (!digits(i, lead)) continue;
            i += lead;
            if (is(i, '.')) ++i;
            if (!digits(i, 3)) continue;
            i += 3;
            if (is(i, '.')) ++i;
            if (!digits(i, 3)) continue;
            i += 3;
            if (is(i, '-')) ++i;
            if (!(D(i) || is(i, 'x') || is(i, 'X'))) continue;
            ++i;
            if (W(i)) continue;
            return i;
        }
        return {};
    }

    // \b\d{2}\.?\d{3}\.?\d{3}/?\d{4}-?\d{2}\b
    [[gnu::always_inline]] End cnpj(std::size_t s) const {
        std::size_t i = s;
        if (!digits(i, 2)) return {};
        i += 2;
        if (is(i, '.')) ++i;
        if (!digits(i, 3)) return {};
        i += 3;
        if (is(i, '.')) ++i;
        if (!digits(i, 3)) return {};
        i += 3;
        if (is(i, '/')) ++i;
        if (!digits(i, 4)) return {};
        i += 4;
        if (is(i, '-')) ++i;
        if (!digits(i, 2)) return {};
        i += 2;
        if (W(i)) return {};
        return i;
    }

    // \b(?:\d[ -]?){12,18}\d\b: the chain of digits, each joined to the next by at
    // most one blank or hyphen (forced), read up to 19 digits; the most repetitions
    // whose closing digit stands before a non-word character win.
    End credit_card(std::size_t s) const {
        std::array<std::size_t, 19> chain;  // only the first m entries are read
        std::size_t m = 0;
        chain[m++] = s;
        while (m < chain.size()) {
            const std::size_t next = chain[m - 1] + 1;
            if (D(next)) {
                chain[m++] = next;
            } else if ((is(next, ' ') || is(next, '-')) && D(next + 1)) {
                chain[m++] = next + 1;
            } else {
                break;
            }
        }
        if (m < 13) return {};
        for (std::size_t k = std::min<std::size_t>(18, m - 1); k >= 12; --k) {
            if (!W(chain[k] + 1)) return chain[k] + 1;
        }
        return {};
    }

    // \d{5}-?\d{3}\b
    [[gnu::always_inline]] End cep(std::size_t s) const {
        std::size_t i = s;
        if (!digits(i, 5)) return {};
        i += 5;
        if (is(i, '-')) ++i;
        if (!digits(i, 3)) return {};
        i += 3;
        if (W(i)) return {};
        return i;
    }

    // 9?\d{4}[- ]?\d{4}\b
    End phone_tail(std::size_t i) const {
        for (bool nine : {true, false}) {
            std::size_t j = i;
            if (nine) {
                if (!is(j, '9')) continue;
                ++j;
            }
            if (!digits(j, 4)) continue;
            j += 4;
            for (bool sep : {true, false}) {
                std::size_t k = j;
                if (sep) {
                    if (!(is(k, '-') || is(k, ' '))) continue;
                    ++k;
                }
                if (digits(k, 4) && !W(k + 4)) return k + 4;
            }
        }
        return {};
    }

    // (?:\(?\d{2}\)?[ -]?)?9?\d{4}[- ]?\d{4}\b
    End phone_area(std::size_t i) const {
        for (bool open : {true, false}) {
            std::size_t j = i;
            if (open) {
                if (!is(j, '(')) continue;
                ++j;
            }
            if (!digits(j, 2)) continue;
            j += 2;
            for (bool close : {true, false}) {
                std::size_t k = j;
                if (close) {
                    if (!is(k, ')')) continue;
                    ++k;
                }
                for (bool sep : {true, false}) {
                    std::size_t l = k;
                    if (sep) {
                        if (!(is(l, ' ') || is(l, '-'))) continue;
                        ++l;
                    }
                    if (End e = phone_tail(l)) return e;
                }
            }
        }
        return phone_tail(i);
    }

    // (?:\+?55[ -]?)?(?:\(?\d{2}\)?[ -]?)?9?\d{4}[- ]?\d{4}\b, every branch in the
    // engine's order (at most a few dozen short paths).
    End phone(std::size_t s) const {
        for (bool plus : {true, false}) {
            std::size_t j = s;
            if (plus) {
                if (!is(j, '+')) continue;
                ++j;
            }
            if (!(is(j, '5') && is(j + 1, '5'))) continue;
            j += 2;
            for (bool sep : {true, false}) {
                std::size_t k = j;
                if (sep) {
                    if (!(is(k, ' ') || is(k, '-'))) continue;
                    ++k;
                }
                if (End e = phone_area(k)) return e;
            }
        }
        return phone_area(s);
    }

    // [A-Z]\d{2}(?:\.\d{1,2})?\b
    End cid_code(std::size_t i) const {
        const char32_t c = ch(i);
        if (!(c >= 'A' && c <= 'Z')) return {};
        ++i;
        if (!digits(i, 2)) return {};
        i += 2;
        if (is(i, '.') && D(i + 1)) {
            if (D(i + 2) && !W(i + 3)) return i + 3;
            if (!W(i + 2)) return i + 2;
        }
        if (W(i)) return {};
        return i;
    }

    // \b(?:CID[- ]?)?[A-Z]\d{2}(?:\.\d{1,2})?\b, at an upper-case letter after a
    // non-word character.
    End cid(std::size_t s) const {
        if (is(s, 'C') && is(s + 1, 'I') && is(s + 2, 'D')) {
            std::size_t j = s + 3;
            if (is(j, '-') || is(j, ' ')) {
                if (End e = cid_code(j + 1)) return e;
            }
            if (End e = cid_code(j)) return e;
        }
        return cid_code(s);
    }

    // \d{1,2}\s+anos?\b
    End minor_age(std::size_t i) const {
        for (std::size_t count : {2, 1}) {
            if (!digits(i, count)) continue;
            const std::size_t k = i + count;
            const std::size_t m = spaces(k);
            if (m == k || !ci_word(m, U"ano")) continue;
            const std::size_t e = m + 3;
            if (ci(e, 's') && !W(e + 1)) return e + 1;
            if (!W(e)) return e;
        }
        return {};
    }

    // \b(?:minha?\s+filh[ao]|meu\s+filho|criança|menor)\s+(?:de\s+)?\d{1,2}\s+anos?\b
    // (case-insensitive), at m/c after a non-word character. At most one keyword can
    // match at a position; every white-space run is taken whole (a shorter one would
    // leave white space where a letter or digit is needed).
    End minor(std::size_t s) const {
        std::size_t kw = 0;
        if (ci_word(s, U"minh")) {
            std::size_t j = s + 4;
            if (ci(j, 'a')) ++j;  // forced
            const std::size_t k = spaces(j);
            if (k == j || !ci_word(k, U"filh") || !(ci(k + 4, 'a') || ci(k + 4, 'o'))) return {};
            kw = k + 5;
        } else if (ci_word(s, U"meu")) {
            const std::size_t k = spaces(s + 3);
            if (k == s + 3 || !ci_word(k, U"filho")) return {};
            kw = k + 5;
        } else if (ci_word(s, U"criança")) {
            kw = s + 7;
        } else if (ci_word(s, U"menor")) {
            kw = s + 5;
        } else {
            return {};
        }
        const std::size_t j = spaces(kw);
        if (j == kw) return {};
        if (ci(j, 'd') && ci(j + 1, 'e')) {
            const std::size_t k = spaces(j + 2);
            if (k > j + 2) {
                if (End e = minor_age(k)) return e;
            }
        }
        return minor_age(j);
    }

    // \b[\w.+-]+@[\w.-]+\.\w{2,}\b, the domain part after the "@" at `at`: the last
    // "." of the domain run (not its first character) followed by two word
    // characters; the match ends where that word run ends.
    End email_domain(std::size_t at) const {
        auto domain_char = [&](std::size_t i) { return W(i) || is(i, '.') || is(i, '-'); };
        std::size_t e = at + 1;
        while (domain_char(e)) ++e;
        for (std::size_t j = e; j-- > at + 2;) {
            if (ch(j) == '.' && W(j + 1) && W(j + 2)) {
                std::size_t t = j + 1;
                while (W(t)) ++t;
                return t;
            }
        }
        return {};
    }

    bool local_char(std::size_t i) const { return W(i) || is(i, '.') || is(i, '+') || is(i, '-'); }

private:
    // A run walked through the far window reads it one position after the other: the
    // position is checked against it before anything else.
    [[gnu::noinline]] std::uint8_t far_flags(std::size_t i) const {
        const std::size_t k = i - far_lo_;
        if (k < far_n_) return far_->fl[k];
        return reach(i) ? far_->fl[i - far_->lo] : 0;
    }
    [[gnu::noinline]] char32_t far_ch(std::size_t i) const {
        const std::size_t k = i - far_lo_;
        if (k < far_n_) return far_->cp[k];
        return reach(i) ? far_->cp[i - far_->lo] : 0;
    }

    // Makes the far window hold position i, decoded from the nearest position whose byte
    // offset is known (the ends of the two windows): a window from i when that position
    // lies before i, one ending at i when it lies after. False when i is past the end.
    bool reach(std::size_t i) const {
        Window& f = *far_;
        if (far_valid_ && i >= f.lo && i < f.hi) return true;
        struct Anchor {
            std::size_t pos;
            std::size_t byte;
        };
        std::array<Anchor, 4> anchors{Anchor{lo_, lo_byte_}, Anchor{lo_ + n_, hi_byte_}, Anchor{}, Anchor{}};
        std::size_t count = 2;
        if (far_valid_) {
            anchors[count++] = Anchor{f.lo, f.byte_at(f.lo)};
            anchors[count++] = Anchor{f.hi, f.hi_byte};
        }
        auto distance = [i](const Anchor& a) { return a.pos > i ? a.pos - i : i - a.pos; };
        Anchor a = anchors[0];
        for (std::size_t k = 1; k < count; ++k) {
            if (distance(anchors[k]) < distance(a)) a = anchors[k];
        }
        if (a.pos <= i) {
            while (a.pos < i && a.byte < size_) {
                a.byte += decode_one(text_, a.byte, size_).second;
                ++a.pos;
            }
            if (a.byte >= size_) return false;
            decode_window(text_, size_, i, a.byte, i + FAR_WINDOW, f);
        } else {
            const std::size_t lo = i + 1 - std::min(FAR_WINDOW, i + 1);
            while (a.pos > lo) {
                // An ASCII byte is a code point of its own.
                a.byte = text_[a.byte - 1] < 0x80 ? a.byte - 1 : step_back(text_, size_, a.byte);
                --a.pos;
            }
            decode_window(text_, size_, lo, a.byte, i + 1, f);
        }
        far_valid_ = true;
        far_lo_ = f.lo;
        far_n_ = f.hi - f.lo;
        return i >= f.lo && i < f.hi;
    }

    const char32_t* cp_;
    const std::uint8_t* fl_;
    const std::size_t* bo_;
    std::size_t lo_;
    std::size_t n_;
    std::size_t lo_byte_;
    std::size_t hi_byte_;
    Window* far_;
    mutable bool far_valid_ = false;
    mutable std::size_t far_lo_ = 0;  // the far window's positions, once valid
    mutable std::size_t far_n_ = 0;
    const unsigned char* text_;
    std::size_t size_;
};

struct Span {
    std::size_t start;
    std::size_t end;
};

// Where each kind's left-to-right search stands, carried from chunk to chunk.
struct SearchState {
    std::array<std::size_t, PII_KINDS.size()> pos{};
    std::size_t phone_tried = 0;
};

constexpr std::size_t index_of(PIIKind kind) { return static_cast<std::size_t>(kind); }

// Non-overlapping matches from left to right over sorted candidate starts.
template <class Match, class Emit>
void scan(const Positions& candidates, std::size_t& pos, Match match, Emit emit) {
    for (std::size_t c : candidates) {
        if (c < pos) continue;
        if (auto e = match(c)) {
            emit(Span{c, *e});
            pos = *e;
        }
    }
}

template <class Emit>
void scan_email(const Buffer& b, const Scanner& sc, std::size_t& pos, Emit emit) {
    for (std::size_t at : b.ats) {
        if (at <= pos) continue;
        auto end = sc.email_domain(at);
        if (!end) continue;
        // The local run before the "@" (never reaching back before `pos`); the match
        // starts at its first word boundary.
        std::size_t r = at;
        while (r > pos && sc.local_char(r - 1)) --r;
        std::size_t s = r;
        while (s < at && !sc.B(s)) ++s;
        if (s == at) continue;
        emit(Span{s, *end});
        pos = *end;
    }
}

// A phone match ends right after a digit that a non-word character follows, at most
// 19 characters after its start: only the 19 positions before such an end are tried.
template <class Emit>
void scan_phone(const Buffer& b, const Scanner& sc, std::size_t& pos, std::size_t& tried, Emit emit) {
    constexpr std::size_t MAX_LENGTH = 19;
    for (std::size_t end : b.digit_ends) {
        // Every phone match ends with \d{4}[- ]?\d{4}: ends of another shape are passed over.
        if (end < 8 || !sc.digits(end - 4, 4)) continue;
        const bool joined = sc.digits(end - 8, 4);
        const bool separated = end >= 9 && (sc.is(end - 5, '-') || sc.is(end - 5, ' ')) && sc.digits(end - 9, 4);
        if (!joined && !separated) continue;
        std::size_t s = std::max({pos, tried, end >= MAX_LENGTH ? end - MAX_LENGTH : std::size_t{0}});
        while (s < end) {
            const char32_t c = sc.ch(s);
            if (c == '+' || c == '(' || sc.D(s)) {
                if (auto e = sc.phone(s)) {
                    emit(Span{s, *e});
                    pos = *e;
                    s = *e;
                    continue;
                }
            }
            ++s;
        }
        tried = std::max(tried, end);
    }
}

// Digit values, at most 20 kept (more than 19 fails the check anyway).
struct Digits {
    std::array<int, 20> value{};
    std::size_t count = 0;
    void add(int d) {
        if (count < value.size()) value[count] = d;
        ++count;
    }
};

bool luhn_span(const Scanner& sc, Span sp) {
    const ClassTables& tab = tables();
    Digits digits;
    for (std::size_t i = sp.start; i < sp.end; ++i) {
        if (sc.D(i)) digits.add(tab.digit_value(sc.ch(i)));
    }
    return luhn_values(digits.value.data(), digits.count);
}

// The five searches that start at a digit, in one pass over the digit starts (each
// keeps its own position, so they are as independent as five passes). Each of them
// first needs a run of digits of a given length (CPF 3, CNPJ 2, postal code 5; an
// identity card 2, or 1 and a "."), read once per start.
template <class Emit>
void scan_digit_starts(const Buffer& b, const Scanner& sc, SearchState& st, Emit cpf, Emit rg, Emit cnpj, Emit card,
                       Emit cep) {
    std::size_t& cpf_pos = st.pos[index_of(PIIKind::cpf)];
    std::size_t& rg_pos = st.pos[index_of(PIIKind::rg)];
    std::size_t& cnpj_pos = st.pos[index_of(PIIKind::cnpj)];
    std::size_t& card_pos = st.pos[index_of(PIIKind::credit_card)];
    std::size_t& cep_pos = st.pos[index_of(PIIKind::cep)];
    auto attempt = [](std::size_t s, std::size_t& pos, auto end, auto& emit) {
        if (end) {
            emit(Span{s, *end});
            pos = *end;
        }
    };
    for (std::size_t s : b.digit_starts) {
        if (s < cpf_pos && s < rg_pos && s < cnpj_pos && s < card_pos && s < cep_pos) continue;
        std::size_t run = 1;  // s holds a digit
        while (run < 5 && sc.D(s + run)) ++run;
        if (s >= cpf_pos && run >= 3) attempt(s, cpf_pos, sc.cpf(s), cpf);
        if (s >= rg_pos && (run >= 2 || sc.is(s + 1, '.'))) attempt(s, rg_pos, sc.rg(s), rg);
        if (s >= cnpj_pos && run >= 2) attempt(s, cnpj_pos, sc.cnpj(s), cnpj);
        if (s >= card_pos) {
            if (auto e = sc.credit_card(s)) {
                // A match failing the checksum is still the search's match: it moves on
                // past it.
                if (luhn_span(sc, Span{s, *e})) card(Span{s, *e});
                card_pos = *e;
            }
        }
        if (s >= cep_pos && run >= 5) attempt(s, cep_pos, sc.cep(s), cep);
    }
}

// The nine searches over one chunk.
void scan_chunk(const Buffer& b, const Scanner& sc, SearchState& st, MatchLists& out) {
    auto to = [&](PIIKind kind) {
        return [&sc, &list = out[index_of(kind)]](Span sp) {
            list.push_back(RawMatch{sp.start, sp.end, sc.byte_of(sp.start)});
        };
    };
    auto& pos = st.pos;
    scan_digit_starts(b, sc, st, to(PIIKind::cpf), to(PIIKind::rg), to(PIIKind::cnpj), to(PIIKind::credit_card),
                      to(PIIKind::cep));
    scan_email(b, sc, pos[index_of(PIIKind::email)], to(PIIKind::email));
    scan_phone(b, sc, pos[index_of(PIIKind::phone_br)], st.phone_tried, to(PIIKind::phone_br));
    scan(b.uppers, pos[index_of(PIIKind::cid_diagnosis)], [&](std::size_t s) { return sc.cid(s); },
         to(PIIKind::cid_diagnosis));
    scan(b.mc_starts, pos[index_of(PIIKind::minor_data)], [&](std::size_t s) { return sc.minor(s); },
         to(PIIKind::minor_data));
}

Buffer& thread_buffer() {
    thread_local Buffer buffer;
    return buffer;
}

}  // namespace

std::pair<char32_t, std::size_t> decode_multibyte(const unsigned char* p, std::size_t i, std::size_t n) {
    const unsigned b0 = p[i];
    auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (cont(1)) return {((b0 & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu), 2};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (cont(1) && cont(2)) {
            const unsigned b1 = p[i + 1];
            const bool ok = (b0 == 0xE0) ? b1 >= 0xA0 : (b0 == 0xED) ? b1 < 0xA0 : true;
            if (ok) return {((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu), 3};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (cont(1) && cont(2) && cont(3)) {
            const unsigned b1 = p[i + 1];
            const bool ok = (b0 == 0xF0) ? b1 >= 0x90 : (b0 == 0xF4) ? b1 < 0x90 : true;
            if (ok) {
                return {((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu),
                        4};
            }
        }
    }
    return {REPLACEMENT, 1};
}

bool luhn_values(const int* values, std::size_t count) {
    if (count < 13 || count > 19) return false;
    const std::size_t parity = count % 2;
    int sum = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        int d = values[i];
        if (i % 2 == parity) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    return (sum + values[count - 1]) % 10 == 0;
}

void MatchList::next_block() {
    if (used_ == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<RawMatch[]>(BLOCK));
    current_ = blocks_[used_++].get();
    peak_ = std::max(peak_, used_);
    fill_ = 0;
}

void scan_matches(std::string_view text, MatchLists& out, std::size_t chunk, std::size_t margin) {
    // A text holds no more code points than bytes: larger sizes change nothing.
    chunk = std::clamp<std::size_t>(chunk, 1, std::max<std::size_t>(text.size(), 1));
    margin = std::clamp<std::size_t>(margin, 1, std::max<std::size_t>(text.size(), 1));
    for (auto& list : out) list.rewind();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    Buffer& b = thread_buffer();
    SearchState st;
    std::size_t cs = 0;       // the chunk's first text position
    std::size_t cs_byte = 0;  // and its byte offset
    for (;;) {
        // The window: the margin before the chunk (stepped back over the bytes), the
        // chunk, the margin after it.
        const std::size_t lo = cs - std::min(margin, cs);
        std::size_t lo_byte = cs_byte;
        for (std::size_t k = lo; k < cs; ++k) lo_byte = step_back(p, n, lo_byte);
        decode_window(p, n, lo, lo_byte, cs + chunk + margin, b);
        const std::size_t ce = b.at_end ? std::min(cs + chunk, b.hi) : cs + chunk;
        find_candidates(b, cs, ce);
        const Scanner sc(b, text);
        scan_chunk(b, sc, st, out);
        if (b.at_end && ce == b.hi) break;
        cs_byte = b.byte_at(ce);
        cs = ce;
    }
    // A window larger than the default (a caller's own chunk size) is not kept.
    constexpr std::size_t KEEP = SCAN_CHUNK + 2 * SCAN_MARGIN;
    if (b.cp.capacity() > KEEP) b = Buffer{};
}

}  // namespace vendrask::guardrails::skarvel::detail
