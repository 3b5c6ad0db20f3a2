// The intent classifier: four hint lists searched in the lower-cased message, only at
// the word starts where one of their patterns can begin.
#include "vendrask/guardrails/internal.hpp"

#include "core/pytext.hpp"

#include <optional>

namespace vendrask::guardrails::skarvel {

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
        const detail::ClassTables& tab = detail::tables();
        const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
        const std::size_t n = subject.size();
        auto next = [&](std::size_t i) -> std::pair<char32_t, std::size_t> {
            if (i >= n) return {0, 0};
            if (p[i] < 0x80) return {p[i], 1};
            return detail::decode_multibyte(p, i, n);
        };
        auto is_word = [&](char32_t c) { return (tab.flags(c) & detail::WORD) != 0; };
        auto is_space = [&](char32_t c) { return (tab.flags(c) & detail::SPACE) != 0; };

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

bool warm_up_classifier() {
    (void)hint_patterns();
    return true;
}

}  // namespace detail

}  // namespace vendrask::guardrails::skarvel
