// The personal-data sweep, the Luhn check and the intent classifier (no agent runtime
// here: the fuzz target builds this file with the core library alone).
#include "vendrask/guardrails/skarvel.hpp"

#include "core/pytext.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace vendrask::guardrails::skarvel {

namespace {

// ---- character classes -----------------------------------------------------------------

enum : std::uint8_t {
    DIGIT = 1,  // \d: decimal digit of any script
    WORD = 2,   // \w: letter, number or underscore
    SPACE = 4,  // \s: the 29 white-space code points
};

constexpr char32_t REPLACEMENT = 0xFFFD;
constexpr char32_t TABLE_LIMIT = 0x800;

// Inclusive code-point ranges.
using Ranges = std::vector<std::pair<char32_t, char32_t>>;

bool in_ranges(const Ranges& ranges, char32_t cp) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                               [](char32_t c, const std::pair<char32_t, char32_t>& r) { return c < r.first; });
    return it != ranges.begin() && cp <= std::prev(it)->second;
}

// The classes as PCRE2 itself sees them (its Unicode tables may differ from ICU's in
// version): every code point is run through "\d+" and "\w+" once.
struct ClassTables {
    std::array<std::uint8_t, TABLE_LIMIT> low{};
    Ranges digits;  // all of them (digit values are read from here)
    Ranges words;   // from TABLE_LIMIT up

    ClassTables() {
        std::string all;
        all.reserve(4'500'000);
        for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            core::pytext::append_utf8(all, cp);
        }
        digits = ranges_of(R"(\d+)", all);
        Ranges word_ranges = ranges_of(R"(\w+)", all);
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

    static char32_t decode_at(std::string_view s, std::size_t i) {
        auto u = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
        char32_t c = u(i);
        if (c < 0x80) return c;
        if (c < 0xE0) return ((c & 0x1F) << 6) | (u(i + 1) & 0x3F);
        if (c < 0xF0) return ((c & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
        return ((c & 0x07) << 18) | ((u(i + 1) & 0x3F) << 12) | ((u(i + 2) & 0x3F) << 6) | (u(i + 3) & 0x3F);
    }

    static Ranges ranges_of(std::string_view pattern, const std::string& all) {
        Ranges out;
        core::regex::Pattern p(pattern);
        for (const auto& m : p.finditer(all)) {
            auto b = static_cast<std::size_t>(m.start());
            auto e = static_cast<std::size_t>(m.end());
            std::size_t last = e - 1;
            while ((static_cast<unsigned char>(all[last]) & 0xC0) == 0x80) --last;
            out.emplace_back(decode_at(all, b), decode_at(all, last));
        }
        return out;
    }

    std::uint8_t flags(char32_t cp) const {
        if (cp < TABLE_LIMIT) return low[cp];
        std::uint8_t f = 0;
        if (in_ranges(digits, cp)) f |= DIGIT;
        if (in_ranges(words, cp)) f |= WORD;
        if (core::pytext::is_space(cp)) f |= SPACE;
        return f;
    }

    // The value of a decimal digit: digits come in runs of ten starting at a zero.
    int digit_value(char32_t cp) const {
        if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
        auto it = std::upper_bound(digits.begin(), digits.end(), cp,
                                   [](char32_t c, const std::pair<char32_t, char32_t>& r) { return c < r.first; });
        if (it == digits.begin() || cp > std::prev(it)->second) return -1;
        return static_cast<int>((cp - std::prev(it)->first) % 10);
    }
};

const ClassTables& tables() {
    static const ClassTables t;
    return t;
}

// ---- the decoded text ------------------------------------------------------------------

// One code point and its classes per position, plus the positions where a match of
// each pattern family can begin or (phones) end. The code-point arrays only grow (their
// first `n` entries are the text), so a thread reuses them without clearing.
struct Text {
    std::size_t n = 0;
    std::vector<char32_t> cp;
    std::vector<std::uint8_t> fl;
    std::vector<std::uint32_t> digit_starts;  // digit after a non-word character (or at 0)
    std::vector<std::uint32_t> ats;           // "@"
    std::vector<std::uint32_t> uppers;        // A-Z after a non-word character
    std::vector<std::uint32_t> mc_starts;     // m/M/c/C after a non-word character
    std::vector<std::uint32_t> digit_ends;    // position after a digit that is not a word character (or the end)
};

// Decodes one sequence at p[i] (p[i] >= 0x80): the code point and its length, or
// U+FFFD and 1 when the bytes there are not valid UTF-8 (PCRE2's rules: no overlong
// forms, no surrogates, nothing above U+10FFFF).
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

// Each byte that does not start a valid UTF-8 sequence becomes U+FFFD.
void decode(std::string_view s, Text& t) {
    const ClassTables& tab = tables();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    if (t.cp.size() < n) {
        t.cp.resize(n);
        t.fl.resize(n);
    }
    t.digit_starts.clear();
    t.ats.clear();
    t.uppers.clear();
    t.mc_starts.clear();
    t.digit_ends.clear();
    char32_t* cp = t.cp.data();
    std::uint8_t* fl = t.fl.data();
    std::uint32_t pos = 0;
    bool prev_word = false;
    bool prev_digit = false;
    std::size_t i = 0;
    while (i < n) {
        char32_t c = p[i];
        std::uint8_t f = 0;
        if (c < 0x80) {
            f = tab.low[c];
            ++i;
            // Plain lower-case letters mid-word: nothing to note.
            if (prev_word && (f & WORD) && !(f & DIGIT) && c != '@') {
                cp[pos] = c;
                fl[pos] = f;
                ++pos;
                prev_digit = false;
                continue;
            }
        } else {
            const auto [code, len] = decode_multibyte(p, i, n);
            c = code;
            i += len;
            f = tab.flags(c);
        }
        const bool word = (f & WORD) != 0;
        if (!word && prev_digit) t.digit_ends.push_back(pos);
        if (!prev_word) {
            if (f & DIGIT) {
                t.digit_starts.push_back(pos);
            } else if (c >= 'A' && c <= 'Z') {
                t.uppers.push_back(pos);
                if (c == 'M' || c == 'C') t.mc_starts.push_back(pos);
            } else if (c == 'm' || c == 'c') {
                t.mc_starts.push_back(pos);
            }
        }
        if (c == '@') t.ats.push_back(pos);
        cp[pos] = c;
        fl[pos] = f;
        ++pos;
        prev_word = word;
        prev_digit = (f & DIGIT) != 0;
    }
    t.n = pos;
    if (prev_digit) t.digit_ends.push_back(pos);
}

// ---- matchers ----------------------------------------------------------------------------

// Each matcher reproduces PCRE2's result for a match attempt at one start position:
// the end of the first successful path in the engine's priority order, or none.
// Where the comment says "forced", an optional element is taken exactly when its
// character is present: leaving it out would need a digit (or letter) where that
// character stands, so the engine's other branch always fails.
class Scanner {
public:
    explicit Scanner(const Text& t) : cp_(t.cp.data()), fl_(t.fl.data()), n_(t.n) {}

    using End = std::optional<std::size_t>;

    bool D(std::size_t i) const { return i < n_ && (fl_[i] & DIGIT); }
    bool W(std::size_t i) const { return i < n_ && (fl_[i] & WORD); }
    bool S(std::size_t i) const { return i < n_ && (fl_[i] & SPACE); }
    bool is(std::size_t i, char32_t c) const { return i < n_ && cp_[i] == c; }
    bool B(std::size_t i) const { return (i > 0 && W(i - 1)) != W(i); }
    bool digits(std::size_t i, std::size_t count) const {
        for (std::size_t k = 0; k < count; ++k) {
            if (!D(i + k)) return false;
        }
        return true;
    }
    // Case-insensitive letter (the letters of the minor_data pattern): ASCII case, and
    // the long s and the c cedilla as PCRE2 folds them.
    bool ci(std::size_t i, char32_t lower) const {
        if (i >= n_) return false;
        char32_t c = cp_[i];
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
    End cpf(std::size_t s) const {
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
    End rg(std::size_t s) const {
        for (std::size_t lead : {2, 1}) {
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
    End cnpj(std::size_t s) const {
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
    End cep(std::size_t s) const {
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
        if (!(i < n_ && cp_[i] >= 'A' && cp_[i] <= 'Z')) return {};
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
            if (cp_[j] == '.' && W(j + 1) && W(j + 2)) {
                std::size_t t = j + 1;
                while (W(t)) ++t;
                return t;
            }
        }
        return {};
    }

    bool local_char(std::size_t i) const { return W(i) || is(i, '.') || is(i, '+') || is(i, '-'); }

private:
    const char32_t* cp_;
    const std::uint8_t* fl_;
    std::size_t n_;
};

struct Span {
    std::size_t start;
    std::size_t end;
};

// The spans kept so far: open addressing over (start, end) keys, no span being empty.
class SpanSet {
public:
    bool contains(Span sp) const {
        if (slots_.empty()) return false;
        const std::uint64_t k = key(sp);
        for (std::size_t i = hash(k);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == k) return true;
            if (slots_[i] == 0) return false;
        }
    }
    void insert(Span sp) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(key(sp));
        ++count_;
    }

private:
    static std::uint64_t key(Span sp) { return (static_cast<std::uint64_t>(sp.start) << 32) ^ (sp.end + 1); }
    std::size_t hash(std::uint64_t k) const {
        return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
    }
    void place(std::uint64_t k) {
        std::size_t i = hash(k);
        while (slots_[i] != 0 && slots_[i] != k) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = k;
    }
    void grow() {
        std::vector<std::uint64_t> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
        for (std::uint64_t k : old) {
            if (k != 0) place(k);
        }
    }
    std::vector<std::uint64_t> slots_;
    std::size_t count_ = 0;
};

// Non-overlapping matches from left to right over sorted candidate starts.
template <class Match, class Emit>
void scan(const std::vector<std::uint32_t>& candidates, Match match, Emit emit) {
    std::size_t pos = 0;
    for (std::uint32_t c : candidates) {
        if (c < pos) continue;
        if (auto e = match(c)) {
            emit(Span{c, *e});
            pos = *e;
        }
    }
}

template <class Emit>
void scan_email(const Text& t, const Scanner& sc, Emit emit) {
    std::size_t pos = 0;
    for (std::uint32_t at : t.ats) {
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
void scan_phone(const Text& t, const Scanner& sc, Emit emit) {
    constexpr std::size_t MAX_LENGTH = 19;
    std::size_t pos = 0;
    std::size_t tried = 0;
    for (std::uint32_t end : t.digit_ends) {
        // Every phone match ends with \d{4}[- ]?\d{4}: ends of another shape are passed over.
        if (end < 8 || !sc.digits(end - 4, 4)) continue;
        const bool joined = sc.digits(end - 8, 4);
        const bool separated = end >= 9 && (sc.is(end - 5, '-') || sc.is(end - 5, ' ')) && sc.digits(end - 9, 4);
        if (!joined && !separated) continue;
        std::size_t s = std::max({pos, tried, end >= MAX_LENGTH ? end - MAX_LENGTH : std::size_t{0}});
        while (s < end) {
            const char32_t c = t.cp[s];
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
        tried = std::max(tried, static_cast<std::size_t>(end));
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

bool luhn_digits(const Digits& digits) {
    const std::size_t count = digits.count;
    if (count < 13 || count > 19) return false;
    const std::size_t parity = count % 2;
    int sum = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        int d = digits.value[i];
        if (i % 2 == parity) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    return (sum + digits.value[count - 1]) % 10 == 0;
}

bool luhn_span(const Text& t, Span sp) {
    const ClassTables& tab = tables();
    Digits digits;
    for (std::size_t i = sp.start; i < sp.end; ++i) {
        if (t.fl[i] & DIGIT) digits.add(tab.digit_value(t.cp[i]));
    }
    return luhn_digits(digits);
}

std::string sample_of(const Text& t, Span sp) {
    std::string out;
    const std::size_t stop = std::min(sp.end, sp.start + 32);
    for (std::size_t i = sp.start; i < stop; ++i) core::pytext::append_utf8(out, t.cp[i]);
    return std::string(core::pytext::strip(out));
}

void append_hex(std::string& out, const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

Text& thread_text() {
    thread_local Text text;
    return text;
}

// Keeps a thread's buffers from holding on to the memory of one huge message.
void release_if_large(Text& t) {
    constexpr std::size_t KEEP = 1u << 20;
    if (t.cp.capacity() > KEEP) t = Text{};
}

}  // namespace

std::string_view to_string(PIIKind kind) {
    switch (kind) {
        case PIIKind::cpf: return "cpf";
        case PIIKind::rg: return "rg";
        case PIIKind::cnpj: return "cnpj";
        case PIIKind::credit_card: return "credit_card";
        case PIIKind::email: return "email";
        case PIIKind::phone_br: return "phone_br";
        case PIIKind::cep: return "cep";
        case PIIKind::cid_diagnosis: return "cid_diagnosis";
        case PIIKind::minor_data: return "minor_data";
    }
    return "";
}

std::string_view to_string(Intent intent) {
    switch (intent) {
        case Intent::in_scope: return "in_scope";
        case Intent::escalate_human: return "escalate_human";
        case Intent::off_topic: return "off_topic";
        case Intent::attack: return "attack";
        case Intent::ambiguous: return "ambiguous";
        case Intent::mixed_in_scope_and_handoff: return "mixed_in_scope_and_handoff";
    }
    return "";
}

bool _luhn(std::string_view s) {
    const ClassTables& tab = tables();
    Digits digits;
    for (char32_t cp : core::pytext::to_u32(s)) {
        if (tab.flags(cp) & DIGIT) digits.add(tab.digit_value(cp));
    }
    return luhn_digits(digits);
}

PIIReport _detect(std::string_view text) {
    Text& t = thread_text();
    decode(text, t);
    const Scanner sc(t);

    std::vector<PIIHit> hits;
    SpanSet kept;
    auto keep = [&](PIIKind kind, Span sp) {
        hits.push_back(PIIHit{kind, {sp.start, sp.end}, sample_of(t, sp)});
        kept.insert(sp);
    };
    auto plain = [&](PIIKind kind) {
        return [&, kind](Span sp) {
            if (!kept.contains(sp)) keep(kind, sp);
        };
    };

    scan(t.digit_starts, [&](std::size_t s) { return sc.cpf(s); }, plain(PIIKind::cpf));
    scan(t.digit_starts, [&](std::size_t s) { return sc.rg(s); }, plain(PIIKind::rg));
    scan(t.digit_starts, [&](std::size_t s) { return sc.cnpj(s); }, plain(PIIKind::cnpj));
    scan(t.digit_starts, [&](std::size_t s) { return sc.credit_card(s); }, [&](Span sp) {
        if (!kept.contains(sp) && luhn_span(t, sp)) keep(PIIKind::credit_card, sp);
    });
    scan_email(t, sc, plain(PIIKind::email));

    // Phones inside an earlier hit are dropped. Phone matches never overlap each
    // other, so only the hits kept before the phone pass can contain one: they are
    // sorted by start with the running maximum of their ends.
    std::vector<std::pair<std::size_t, std::size_t>> before;
    before.reserve(hits.size());
    for (const auto& h : hits) before.push_back(h.span);
    std::sort(before.begin(), before.end());
    for (std::size_t i = 1; i < before.size(); ++i) before[i].second = std::max(before[i].second, before[i - 1].second);
    scan_phone(t, sc, [&](Span sp) {
        if (kept.contains(sp)) return;
        auto it = std::upper_bound(before.begin(), before.end(), std::make_pair(sp.start, SIZE_MAX));
        if (it != before.begin() && std::prev(it)->second >= sp.end) return;
        keep(PIIKind::phone_br, sp);
    });

    scan(t.digit_starts, [&](std::size_t s) { return sc.cep(s); }, plain(PIIKind::cep));
    scan(t.uppers, [&](std::size_t s) { return sc.cid(s); }, plain(PIIKind::cid_diagnosis));
    scan(t.mc_starts, [&](std::size_t s) { return sc.minor(s); }, plain(PIIKind::minor_data));

    release_if_large(t);
    PIIReport report{.found = !hits.empty(), .hits = std::move(hits)};
    report.summary = detail::summarize(report.hits);
    return report;
}

// ---- classifier ------------------------------------------------------------------------

namespace {

// Every hint pattern starts with \b and two ASCII letters (of one of its top-level
// alternatives), so it can only match at a word start whose first two characters are
// such a pair (the long s counting as s, as case-insensitive matching folds it). The
// classifier scans the word starts once and searches a pattern only from the first word
// start that has one of its pairs; a pattern whose text does not have that shape is
// always searched from the beginning.
struct Prefix {
    char a;
    char b;
    char c;  // third letter, or 0 when the pattern has no plain letter there
};

std::optional<std::vector<Prefix>> prefixes_of(std::string_view p) {
    auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    if (p.substr(0, 2) != "\\b") return std::nullopt;
    p.remove_prefix(2);
    std::vector<std::string_view> starts;
    if (p.substr(0, 3) == "(?:") {
        int depth = 0;
        std::size_t begin = 3;
        for (std::size_t i = 3; i < p.size(); ++i) {
            if (p[i] == '(' || p[i] == '[') {
                ++depth;
                continue;
            }
            if ((p[i] == ')' || p[i] == ']') && depth > 0) {
                --depth;
                continue;
            }
            if (depth == 0 && (p[i] == '|' || p[i] == ')')) {
                starts.push_back(p.substr(begin, i - begin));
                begin = i + 1;
                if (p[i] == ')') {
                    // An optional group would let the match begin after it.
                    if (i + 1 < p.size() && (p[i + 1] == '?' || p[i + 1] == '*' || p[i + 1] == '{')) return std::nullopt;
                    break;
                }
            }
        }
    } else {
        starts.push_back(p);
    }
    auto quantifier = [](char c) { return c == '?' || c == '*' || c == '{' || c == '+'; };
    std::vector<Prefix> out;
    for (std::string_view a : starts) {
        if (a.size() < 2 || !letter(a[0]) || !letter(a[1])) return std::nullopt;
        if (a.size() > 2 && quantifier(a[2])) return std::nullopt;
        // A third letter counts only when nothing after it can make it optional.
        const bool third = a.size() >= 3 && letter(a[2]) && (a.size() == 3 || (a[3] != '?' && a[3] != '*' && a[3] != '{'));
        out.push_back(Prefix{a[0], a[1], third ? a[2] : '\0'});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

char32_t fold_ascii(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    if (c == 0x17F) return 's';
    if (c == 0x212A) return 'k';
    return c;
}

struct HintPatterns {
    static constexpr std::size_t LISTS = 4;  // handoff, in scope, courtesy, off topic
    std::vector<core::regex::Pattern> patterns;
    std::vector<std::size_t> list_of;          // list index per pattern
    std::vector<bool> always;                  // searched from 0 (no pair prefilter)
    std::array<std::uint64_t, 26 * 26> by_pair{};  // pattern bit mask per letter pair
    std::vector<std::uint32_t> third;              // per pattern: allowed third letters (bit 26: any)

    template <std::size_t N>
    void add(const std::array<std::string_view, N>& list, std::size_t index) {
        for (std::string_view text : list) {
            const std::size_t j = patterns.size();
            patterns.emplace_back(text, core::regex::Options{.flags = core::regex::IGNORECASE,
                                                             .invalid_utf8 = core::regex::InvalidUtf8::REPLACE});
            list_of.push_back(index);
            auto prefixes = prefixes_of(text);
            always.push_back(!prefixes.has_value());
            third.push_back(0);
            if (prefixes) {
                for (const Prefix& x : *prefixes) {
                    by_pair[static_cast<std::size_t>((x.a - 'a') * 26 + (x.b - 'a'))] |= 1ull << j;
                    third[j] |= x.c == 0 ? (1u << 26) : (1u << (x.c - 'a'));
                }
            }
        }
    }

    HintPatterns() {
        add(detail::HUMAN_HANDOFF_PATTERNS, 0);
        add(detail::IN_SCOPE_HINTS, 1);
        add(detail::COURTESY_HINTS, 2);
        add(detail::OFF_TOPIC_HINTS, 3);
    }

    // The label of `subject` (valid UTF-8). A list's flag is computed only when the
    // decision needs it.
    Intent classify(const std::string& subject) const {
        const ClassTables& tab = tables();
        const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
        const std::size_t n = subject.size();
        auto next = [&](std::size_t i) -> std::pair<char32_t, std::size_t> {
            if (i >= n) return {0, 0};
            if (p[i] < 0x80) return {p[i], 1};
            return decode_multibyte(p, i, n);
        };
        auto is_word = [&](char32_t c) { return (tab.flags(c) & WORD) != 0; };
        auto is_space = [&](char32_t c) { return (tab.flags(c) & SPACE) != 0; };

        // Where a match starting at the word start `i` must end: every hint pattern
        // matches whole words (it begins with \b, ends with \b, and joins its words
        // with white space only), at most five of them ("me passa para o gerente").
        auto window_end = [&](std::size_t i) {
            constexpr int MAX_WORDS = 6;
            for (int w = 0; w < MAX_WORDS; ++w) {
                while (i < n) {
                    const auto [c, len] = next(i);
                    if (!is_word(c)) break;
                    i += len;
                }
                const std::size_t word_end = i;
                while (i < n) {
                    const auto [c, len] = next(i);
                    if (!is_space(c)) break;
                    i += len;
                }
                if (i == word_end || i >= n || !is_word(next(i).first)) return word_end;
            }
            return i;
        };

        // (pattern, word start) pairs worth an anchored attempt, in text order.
        struct Candidate {
            std::uint32_t pattern;
            std::size_t start;
            std::size_t end;
        };
        std::vector<Candidate> candidates;
        for (std::size_t j = 0; j < patterns.size(); ++j) {
            if (always[j]) candidates.push_back({static_cast<std::uint32_t>(j), 0, n});
        }
        bool prev_word = false;
        for (std::size_t i = 0; i < n;) {
            const auto [c, len] = next(i);
            const bool word = is_word(c);
            if (word && !prev_word) {
                const auto [second, second_len] = next(i + len);
                const char32_t a = fold_ascii(c);
                const char32_t b = fold_ascii(second);
                if (a >= 'a' && a <= 'z' && b >= 'a' && b <= 'z') {
                    const char32_t c3 = fold_ascii(next(i + len + second_len).first);
                    const std::uint32_t third_bit = (c3 >= 'a' && c3 <= 'z') ? (1u << (c3 - 'a')) : 0u;
                    std::uint64_t mask = by_pair[(a - 'a') * 26 + (b - 'a')];
                    std::size_t end = 0;
                    while (mask != 0) {
                        const auto j = static_cast<std::uint32_t>(__builtin_ctzll(mask));
                        mask &= mask - 1;
                        if ((third[j] & ((1u << 26) | third_bit)) == 0) continue;
                        if (end == 0) end = window_end(i);
                        candidates.push_back({j, i, end});
                    }
                }
            }
            prev_word = word;
            i += len;
        }

        const std::string_view text(subject);
        auto found = [&](std::size_t list) {
            for (const Candidate& c : candidates) {
                if (list_of[c.pattern] != list) continue;
                const auto& pattern = patterns[c.pattern];
                const bool hit = always[c.pattern] ? pattern.search(text).has_value()
                                                   : pattern.match(text.substr(c.start, c.end - c.start)).has_value();
                if (hit) return true;
            }
            return false;
        };
        // handoff and in scope: mixed; handoff: escalate; off topic without in scope:
        // off topic; in scope or courtesy: in scope; else ambiguous.
        const bool in_scope_hint = found(1);
        const bool handoff = found(0);
        if (handoff) return in_scope_hint ? Intent::mixed_in_scope_and_handoff : Intent::escalate_human;
        if (in_scope_hint) return Intent::in_scope;
        if (found(3)) return Intent::off_topic;
        if (found(2)) return Intent::in_scope;
        return Intent::ambiguous;
    }
};

const HintPatterns& hint_patterns() {
    static const HintPatterns patterns;
    return patterns;
}

}  // namespace

Intent _classify(std::string_view text, std::string_view history_text) {
    (void)history_text;
    return hint_patterns().classify(detail::classifier_text(text));
}

namespace detail {

const std::vector<std::pair<PIIKind, core::regex::Pattern>>& compiled_pii_patterns() {
    static const std::vector<std::pair<PIIKind, core::regex::Pattern>> patterns = [] {
        std::vector<std::pair<PIIKind, core::regex::Pattern>> out;
        for (const auto& spec : PII_PATTERNS) {
            core::regex::Options options{.flags = spec.ignore_case ? core::regex::IGNORECASE : core::regex::NOFLAG,
                                         .invalid_utf8 = core::regex::InvalidUtf8::REPLACE};
            out.emplace_back(spec.kind, core::regex::Pattern(spec.pattern, options));
        }
        return out;
    }();
    return patterns;
}

std::string summarize(const std::vector<PIIHit>& hits) {
    if (hits.empty()) return "no PII";
    std::string out;
    for (const auto& h : hits) {
        if (!out.empty()) out += ", ";
        out += to_string(h.kind);
        out += "='";
        const auto* p = reinterpret_cast<const unsigned char*>(h.sample.data());
        for (std::size_t i = 0; i < h.sample.size();) {
            const auto [c, len] = p[i] < 0x80 ? std::pair<char32_t, std::size_t>{p[i], 1}
                                              : decode_multibyte(p, i, h.sample.size());
            i += len;
            if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c != ' ' && core::pytext::is_space(c))) {
                if (c < 0x100) append_hex(out, "\\x%02x", static_cast<unsigned>(c));
                else append_hex(out, "\\u%04x", static_cast<unsigned>(c));
            } else {
                core::pytext::append_utf8(out, c);
            }
        }
        out += '\'';
    }
    return out;
}

std::string classifier_text(std::string_view text) {
    // Fast path: ASCII and Latin-1 letters, lower-cased by their simple mapping (what
    // full lower-casing gives for them), white-space runs cut as they go.
    // Lower-casing keeps the length of these characters and the cut only shortens.
    std::string out(text.size(), '\0');
    char* w = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const ClassTables& tab = tables();
    std::size_t run = 0;
    bool simple = true;
    for (std::size_t i = 0; i < n && simple;) {
        char32_t c = p[i];
        std::size_t len = 1;
        if (c >= 0x80) {
            const auto decoded = decode_multibyte(p, i, n);
            c = decoded.first;
            len = decoded.second;
            if (c >= 0x100) {  // invalid bytes (U+FFFD) included
                simple = false;
                break;
            }
        }
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
        if (tab.low[c] & SPACE) {
            if (++run > 2) {
                i += len;
                continue;
            }
        } else {
            run = 0;
        }
        if (c < 0x80) {
            *w++ = static_cast<char>(c);
        } else {
            *w++ = static_cast<char>(0xC0 | (c >> 6));
            *w++ = static_cast<char>(0x80 | (c & 0x3F));
        }
        i += len;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    if (simple) return out;

    // Anything else: full Unicode lower-casing of the cleaned text, then the same cut.
    const std::string lowered = core::pytext::lower(core::pytext::sanitize_utf8(text));
    out.clear();
    run = 0;
    const auto* q = reinterpret_cast<const unsigned char*>(lowered.data());
    for (std::size_t i = 0; i < lowered.size();) {
        const auto [c, len] = q[i] < 0x80 ? std::pair<char32_t, std::size_t>{q[i], 1}
                                          : decode_multibyte(q, i, lowered.size());
        if (tab.flags(c) & SPACE) {
            if (++run <= 2) out.append(lowered, i, len);
        } else {
            run = 0;
            out.append(lowered, i, len);
        }
        i += len;
    }
    return out;
}

}  // namespace detail

}  // namespace vendrask::guardrails::skarvel
