// The personal-data sweep: every pattern's matches (from the scanner), then the rules
// that keep or drop them, in sweep order. No agent runtime here: the fuzz target builds
// the detector's files with the core library alone.
#include "vendrask/guardrails/internal.hpp"

#include "core/pytext.hpp"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>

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
    thread_local detail::MatchLists matches;
    detail::scan_matches(text, matches, chunk, margin);

    // First the rules, on the matches themselves: each kind's list is cut down in place
    // to the matches it keeps, so the report is sized once, exactly. Each list stays in
    // text order (a kind's matches come left to right and never overlap). A match's
    // identical span, if kept earlier under another kind, is found by walking that
    // kind's kept list along with the match's own; so is, for a phone, the one kept
    // match of each earlier kind that can contain it (the last one starting at or
    // before it: within a kind the ends grow with the starts). Every match is read a
    // bounded number of times per kind: the rules cost time linear in the matches.
    std::size_t total = 0;
    for (std::size_t k = 0; k < PII_KINDS.size(); ++k) {
        const bool phone = PII_KINDS[k] == PIIKind::phone_br;
        detail::MatchList& list = matches[k];
        std::array<std::size_t, PII_KINDS.size()> at{};
        const std::size_t count = list.size();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const detail::RawMatch m = list[i];
            bool drop = false;
            for (std::size_t j = 0; j < k && !drop; ++j) {
                const detail::MatchList& earlier = matches[j];
                const std::size_t n = earlier.size();
                std::size_t& a = at[j];
                while (a < n && earlier[a].start < m.start) ++a;
                if (a < n && earlier[a].start == m.start) {
                    drop = earlier[a].end == m.end || (phone && earlier[a].end >= m.end);
                } else {
                    drop = phone && a > 0 && earlier[a - 1].end >= m.end;
                }
            }
            if (!drop) list[kept++] = m;
        }
        list.truncate(kept);
        total += kept;
    }
    std::vector<PIIHit> hits;
    hits.reserve(total);
    detail::advise_large_block(hits.data(), hits.capacity() * sizeof(PIIHit));
    for (std::size_t k = 0; k < PII_KINDS.size(); ++k) {
        const PIIKind kind = PII_KINDS[k];
        matches[k].for_each([&](const detail::RawMatch& m) {
            hits.push_back(PIIHit{kind, {m.start, m.end},
                                  detail::sample_at(text, m.start_byte, std::min(m.end - m.start, SAMPLE_LENGTH))});
        });
    }
    for (auto& list : matches) list.clear();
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

void advise_large_block(const void* data, std::size_t bytes) noexcept {
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
    if (bytes < 4 * HUGE_PAGE) return;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t end = (at + bytes) & ~(HUGE_PAGE - 1);
#ifdef MADV_HUGEPAGE
    // Advice only: a kernel that refuses it leaves the block as it was.
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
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
