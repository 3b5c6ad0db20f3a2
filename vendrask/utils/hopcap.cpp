#include "vendrask/utils/hopcap.hpp"

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vendrask::utils::hopcap {

namespace {

core::logging::Logger& log() {
    static core::logging::Logger& logger = core::logging::get_logger("vendrask.utils.hopcap");
    return logger;
}

// Decimal text of an integer written with an optional sign: no '+', no leading zeros,
// "-0" as "0" (the text is known to parse).
std::string canonical_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const std::size_t first = text.find_first_not_of('0');
    if (first == std::string_view::npos) return "0";
    return (negative ? "-" : "") + std::string(text.substr(first));
}

}  // namespace

std::int64_t get_default_hopcap() {
    try {
        const std::string raw = core::env::get_or("VENDRASK_HOPCAP", "");
        const std::string_view text = core::pytext::strip(raw);
        if (text.empty()) return DEFAULT_HOPCAP;
        const std::optional<std::int64_t> value = core::env::parse_int(text);
        if (!value) {
            log().warning("VENDRASK_HOPCAP=%r is not an integer — falling back to %d.", text, DEFAULT_HOPCAP);
            return DEFAULT_HOPCAP;
        }
        if (*value <= 0) {
            // The warning shows the value the text holds. One beyond 64 bits (parse_int
            // saturates it) has no integer to give %d: it goes in as its decimal text,
            // through %s, and reads the same.
            if (*value == std::numeric_limits<std::int64_t>::min()) {
                log().warning("VENDRASK_HOPCAP=%s must be positive — falling back to %d.", canonical_decimal(text),
                              DEFAULT_HOPCAP);
            } else {
                log().warning("VENDRASK_HOPCAP=%d must be positive — falling back to %d.", *value, DEFAULT_HOPCAP);
            }
            return DEFAULT_HOPCAP;
        }
        return *value;
    } catch (...) {
        // Reading the environment can only fail on allocation; the default stands.
        return DEFAULT_HOPCAP;
    }
}

}  // namespace vendrask::utils::hopcap
