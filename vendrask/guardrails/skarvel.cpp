// The personal-data sweep: every pattern's matches (from the scanner), then the rules
// that keep or drop them, in sweep order. No agent runtime here: the fuzz target builds
// the detector's files with the core library alone.
#include "vendrask/guardrails/internal.hpp"

#include "core/pytext.hpp"

#include <algorithm>

namespace vendrask::guardrails::skarvel {

namespace {

constexpr std::size_t SAMPLE_LENGTH = 32;

}  // namespace

bool _luhn(std::string_view s) {
    const detail::ClassTables& tab = detail::tables();
    int values[20] = {};
    std::size_t count = 0;
    for (char32_t cp : core::pytext::to_u32(s)) {
        if (tab.flags(cp) & detail::DIGIT) {
            if (count < 20) values[count] = tab.digit_value(cp);
            ++count;
        }
    }
    return detail::luhn_values(values, count);
}

PIIReport _detect(std::string_view text) { return detail::detect_in_chunks(text, detail::SCAN_CHUNK, detail::SCAN_MARGIN); }

PIIReport detail::detect_in_chunks(std::string_view text, std::size_t chunk, std::size_t margin) {
    thread_local std::array<std::vector<detail::RawMatch>, PII_KINDS.size()> matches;
    detail::scan_matches(text, matches, chunk, margin);

    std::size_t raw = 0;
    for (const auto& list : matches) raw += list.size();
    std::vector<PIIHit> hits;
    hits.reserve(raw);
    // The spans kept under each kind, in text order (each kind's matches come left to
    // right and never overlap): a match's identical span, if kept earlier, is found by
    // walking each earlier kind's list along with the match's own.
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    std::array<Spans, PII_KINDS.size()> kept;
    // Phones inside an earlier hit are dropped. Phone matches never overlap each other,
    // so only the hits kept before the phone pass can contain one: they are sorted by
    // start with the running maximum of their ends.
    Spans before;
    for (std::size_t k = 0; k < PII_KINDS.size(); ++k) {
        const PIIKind kind = PII_KINDS[k];
        const bool phone = kind == PIIKind::phone_br;
        if (phone) {
            for (std::size_t j = 0; j < k; ++j) {
                const auto middle = static_cast<std::ptrdiff_t>(before.size());
                before.insert(before.end(), kept[j].begin(), kept[j].end());
                std::inplace_merge(before.begin(), before.begin() + middle, before.end());
            }
            for (std::size_t i = 1; i < before.size(); ++i) {
                before[i].second = std::max(before[i].second, before[i - 1].second);
            }
        }
        std::array<std::size_t, PII_KINDS.size()> at{};
        std::size_t within = 0;  // phones: the kept spans starting at or before the match
        for (const auto& m : matches[k]) {
            bool seen = false;
            for (std::size_t j = 0; j < k && !seen; ++j) {
                const Spans& earlier = kept[j];
                while (at[j] < earlier.size() && earlier[at[j]].first < m.start) ++at[j];
                seen = at[j] < earlier.size() && earlier[at[j]] == std::make_pair(m.start, m.end);
            }
            if (seen) continue;
            if (phone) {
                while (within < before.size() && before[within].first <= m.start) ++within;
                if (within > 0 && before[within - 1].second >= m.end) continue;
            }
            hits.push_back(PIIHit{kind, {m.start, m.end},
                                  detail::sample_at(text, m.start_byte, std::min(m.end - m.start, SAMPLE_LENGTH))});
            kept[k].emplace_back(m.start, m.end);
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
