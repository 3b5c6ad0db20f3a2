// The personal-data sweep: every pattern's matches (from the scanner), then the rules
// that keep or drop them, in sweep order. No agent runtime here: the fuzz target builds
// the detector's files with the core library alone.
#include "vendrask/guardrails/internal.hpp"

#include "core/pytext.hpp"

#include <algorithm>

namespace vendrask::guardrails::skarvel {

namespace {

// The spans kept so far: open addressing over (start, end) pairs, no span being empty.
class SpanSet {
public:
    bool contains(std::size_t start, std::size_t end) const {
        if (slots_.empty()) return false;
        for (std::size_t i = hash(start, end);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].end == 0) return false;
            if (slots_[i].start == start && slots_[i].end == end + 1) return true;
        }
    }
    void insert(std::size_t start, std::size_t end) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(Slot{start, end + 1});
        ++count_;
    }

private:
    struct Slot {
        std::size_t start = 0;
        std::size_t end = 0;  // end + 1; 0 marks a free slot
    };
    std::size_t hash(std::size_t start, std::size_t end) const {
        const std::uint64_t k = (static_cast<std::uint64_t>(start) * 0x9E3779B97F4A7C15ull) ^
                                (static_cast<std::uint64_t>(end) * 0xC2B2AE3D27D4EB4Full);
        return static_cast<std::size_t>(k >> 20) & (slots_.size() - 1);
    }
    void place(Slot s) {
        std::size_t i = hash(s.start, s.end - 1);
        while (slots_[i].end != 0 && !(slots_[i].start == s.start && slots_[i].end == s.end)) {
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = s;
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        for (const Slot& s : old) {
            if (s.end != 0) place(s);
        }
    }
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

constexpr std::size_t SAMPLE_LENGTH = 32;

}  // namespace

bool _luhn(std::string_view s) {
    const detail::ClassTables& tab = detail::tables();
    int values[20];
    std::size_t count = 0;
    for (char32_t cp : core::pytext::to_u32(s)) {
        if (tab.flags(cp) & detail::DIGIT) {
            if (count < 20) values[count] = tab.digit_value(cp);
            ++count;
        }
    }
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

PIIReport _detect(std::string_view text) { return detail::detect_in_chunks(text, detail::SCAN_CHUNK, detail::SCAN_MARGIN); }

PIIReport detail::detect_in_chunks(std::string_view text, std::size_t chunk, std::size_t margin) {
    thread_local std::array<std::vector<detail::RawMatch>, PII_KINDS.size()> matches;
    detail::scan_matches(text, matches, chunk, margin);

    std::vector<PIIHit> hits;
    SpanSet kept;
    auto keep = [&](PIIKind kind, const detail::RawMatch& m) {
        hits.push_back(PIIHit{kind, {m.start, m.end},
                              detail::sample_at(text, m.start_byte, std::min(m.end - m.start, SAMPLE_LENGTH))});
        kept.insert(m.start, m.end);
    };
    // Phones inside an earlier hit are dropped. Phone matches never overlap each other,
    // so only the hits kept before the phone pass can contain one: they are sorted by
    // start with the running maximum of their ends.
    std::vector<std::pair<std::size_t, std::size_t>> before;
    for (PIIKind kind : PII_KINDS) {
        const auto& list = matches[static_cast<std::size_t>(kind)];
        if (kind == PIIKind::phone_br) {
            before.reserve(hits.size());
            for (const auto& h : hits) before.push_back(h.span);
            std::sort(before.begin(), before.end());
            for (std::size_t i = 1; i < before.size(); ++i) {
                before[i].second = std::max(before[i].second, before[i - 1].second);
            }
        }
        for (const auto& m : list) {
            if (kept.contains(m.start, m.end)) continue;
            if (kind == PIIKind::phone_br) {
                auto it = std::upper_bound(before.begin(), before.end(), std::make_pair(m.start, SIZE_MAX));
                if (it != before.begin() && std::prev(it)->second >= m.end) continue;
            }
            keep(kind, m);
        }
    }
    // A thread's lists of one huge message are not kept for its next ones.
    for (auto& list : matches) {
        if (list.capacity() > (1u << 16)) std::vector<detail::RawMatch>().swap(list);
    }
    PIIReport report{.found = !hits.empty(), .hits = std::move(hits)};
    report.summary = detail::summarize(report.hits);
    return report;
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

bool warm_up() noexcept {
    try {
        (void)tables();
        return warm_up_classifier();
    } catch (...) {
        return false;
    }
}

}  // namespace detail

}  // namespace vendrask::guardrails::skarvel
