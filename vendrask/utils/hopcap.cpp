#include "vendrask/utils/hopcap.hpp"

#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"

#include <string>
#include <string_view>

namespace vendrask::utils::hopcap {

namespace {

core::logging::Logger& log() {
    static core::logging::Logger& logger = core::logging::get_logger("vendrask.utils.hopcap");
    return logger;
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
            log().warning("VENDRASK_HOPCAP=%d must be positive — falling back to %d.", *value, DEFAULT_HOPCAP);
            return DEFAULT_HOPCAP;
        }
        return *value;
    } catch (...) {
        // Reading the environment can only fail on allocation; the default stands.
        return DEFAULT_HOPCAP;
    }
}

}  // namespace vendrask::utils::hopcap
