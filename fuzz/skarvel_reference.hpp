// The straightforward form of the personal-data sweep and of the intent classifier:
// every pattern run by PCRE2 (core::regex) over the whole text, every hint pattern
// searched on its own. Slow on crafted text, and meant only for short inputs: the fuzz
// target and the unit tests compare the real sweep and classifier with it.
#pragma once

#include "core/pytext.hpp"
#include "core/regex.hpp"
#include "vendrask/guardrails/skarvel.hpp"

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::guardrails::skarvel::reference {

// Runs the patterns one after another over the whole text, so their order decides ties: the first
// kind to claim a span keeps it. Hits come out grouped by pattern, in match order within each, and
// are not sorted by position.
inline PIIReport detect(std::string_view text) {
    std::vector<PIIHit> hits;
    std::set<std::pair<std::size_t, std::size_t>> kept;
    for (const auto& [kind, pattern] : detail::compiled_pii_patterns()) {
        for (const auto& m : pattern.finditer(text)) {
            const auto [s, e] = m.span_cp();
            const std::pair<std::size_t, std::size_t> span{static_cast<std::size_t>(s), static_cast<std::size_t>(e)};
            // Only an identical span is dropped here; for kinds other than phone_br, overlapping
            // or nested spans are both reported.
            if (kept.count(span) != 0) continue;
            // A number that fails the Luhn check is skipped before its span enters kept, so a
            // later pattern can still claim the same digits.
            if (kind == PIIKind::credit_card && !_luhn(m.str())) continue;
            if (kind == PIIKind::phone_br) {
                bool inside = false;
                // Containment includes equal edges: with (5, 20) kept, a phone match at (8, 20) is
                // dropped, while one at (8, 21) stays.
                for (const auto& k : kept) inside = inside || (k.first <= span.first && k.second >= span.second);
                if (inside) continue;
            }
            std::u32string chars = core::pytext::to_u32(m.str());
            // The cut counts code points, so it can't split a multi-byte character. It comes
            // before the strip, so a sample may end up shorter than 32.
            if (chars.size() > 32) chars.resize(32);
            std::string sample(core::pytext::strip(core::pytext::from_u32(chars)));
            hits.push_back(PIIHit{kind, span, std::move(sample)});
            kept.insert(span);
        }
    }
    PIIReport report{.found = !hits.empty(), .hits = hits};
    if (hits.empty()) {
        report.summary = "no PII";
    } else {
        // Python's quoted form of the sample.
        for (const auto& h : hits) {
            if (!report.summary.empty()) report.summary += ", ";
            report.summary += std::string(to_string(h.kind)) + "=" + core::pytext::repr_text(h.sample);
        }
    }
    return report;
}

template <std::size_t N>
std::vector<core::regex::Pattern> compile_all(const std::array<std::string_view, N>& patterns) {
    std::vector<core::regex::Pattern> out;
    for (std::string_view p : patterns) {
        out.emplace_back(p, core::regex::Options{.flags = core::regex::IGNORECASE,
                                                 .invalid_utf8 = core::regex::InvalidUtf8::REPLACE});
    }
    return out;
}

inline bool any_found(const std::vector<core::regex::Pattern>& patterns, const std::string& lowered) {
    for (const auto& p : patterns) {
        if (p.search(lowered)) return true;
    }
    return false;
}

inline Intent classify(std::string_view text) {
    const std::string lowered = core::pytext::lower(core::pytext::sanitize_utf8(text));
    // Function-local statics compile each pattern list once, on the first call, and later calls
    // reuse it.
    static const auto handoff_patterns = compile_all(detail::HUMAN_HANDOFF_PATTERNS);
    static const auto in_scope_patterns = compile_all(detail::IN_SCOPE_HINTS);
    static const auto courtesy_patterns = compile_all(detail::COURTESY_HINTS);
    static const auto off_topic_patterns = compile_all(detail::OFF_TOPIC_HINTS);
    const bool handoff = any_found(handoff_patterns, lowered);
    const bool in_scope = any_found(in_scope_patterns, lowered);
    const bool courtesy = any_found(courtesy_patterns, lowered);
    const bool off_topic = any_found(off_topic_patterns, lowered);
    // This test must come before the plain handoff one, which would otherwise take every mixed
    // message.
    if (handoff && in_scope) return Intent::mixed_in_scope_and_handoff;
    if (handoff) return Intent::escalate_human;
    // An in-scope hint outweighs an off-topic one, but courtesy doesn't: a greeting followed by an
    // off-topic question is off_topic.
    if (off_topic && !in_scope) return Intent::off_topic;
    if (in_scope || courtesy) return Intent::in_scope;
    return Intent::ambiguous;
}

}  // namespace vendrask::guardrails::skarvel::reference
