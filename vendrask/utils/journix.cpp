/*
 * Sets up process-wide logging to stderr and formats log records as JSON, one object per record.
 * configure_logging() reads format and level from the environment, then attaches a single marked
 * handler to the root logger; the mark is how later calls see that the work is done.
 * remove_marked_handlers() undoes the attachment under the same mutex, after which
 * configure_logging() can run afresh.
 */
#include "vendrask/utils/journix.hpp"

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/pytext.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

namespace vendrask::utils::journix {

namespace logging = core::logging;

namespace {

// Serialises the check-and-attach of configure_logging() (and the test reset).
std::mutex& setup_mutex() {
    // A local static is built on first use, and thread-safely, so the mutex is ready even for a
    // call made during static initialisation.
    static std::mutex m;
    return m;
}

// A JSON string: quotation mark, backslash and control characters escaped, every
// other character (non-ASCII included) written as itself in UTF-8, each invalid byte
// as U+FFFD.
void append_json_string(std::string& out, std::string_view raw) { core::append_string(out, raw, false); }

}  // namespace

namespace detail {

std::string utc_timestamp(double created) {
    // NaN and infinity cannot be converted to an integer, so they are shown as the epoch.
    if (!std::isfinite(created)) created = 0;
    double whole = 0;
    const double frac = std::modf(created, &whole);
    // Nearest microsecond, half to even (the default rounding mode).
    auto micros = static_cast<std::int64_t>(std::nearbyint(frac * 1e6));
    auto seconds = static_cast<std::int64_t>(whole);
    // Rounding can reach a full second: 5.9999996 gives 1000000 microseconds, which carries over
    // to second 6 with no fraction.
    if (micros >= 1'000'000) {
        seconds += 1;
        micros -= 1'000'000;
    } else if (micros < 0) {
        // modf() keeps the sign in both parts. For -0.25 the -250000 microseconds become second -1
        // plus 750000, printed as 23:59:59.750000 on the last day of 1969.
        seconds -= 1;
        micros += 1'000'000;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) tm = std::tm{};
    char buf[64];
    // The fraction is left out when it is zero, so timestamps come in two lengths.
    if (micros == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
    }
    return buf;
}

int remove_marked_handlers() {
    // The mutex is not recursive: this must not be called by code that already holds it.
    std::lock_guard lock(setup_mutex());
    logging::Logger& root = logging::root_logger();
    int removed = 0;
    for (const auto& h : root.handlers()) {
        if (h->mark(std::string(HANDLER_ATTR))) {
            root.remove_handler(h);
            ++removed;
        }
    }
    return removed;
}

}  // namespace detail

JSONFormatter::JSONFormatter() = default;

// Builds the object by hand with a fixed key order. Line breaks inside a message or exception are
// escaped, so a record stays on one line.
std::string JSONFormatter::format(const logging::LogRecord& record) const {
    std::string out = "{\"ts\": ";
    append_json_string(out, detail::utc_timestamp(record.created));
    out += ", \"level\": ";
    append_json_string(out, record.levelname);
    out += ", \"logger\": ";
    append_json_string(out, record.name);
    out += ", \"msg\": ";
    append_json_string(out, record.get_message());
    // exc_info can be present and still hold no exception, so both are tested before the value is
    // used.
    if (record.exc_info && *record.exc_info) {
        out += ", \"exception\": ";
        append_json_string(out, format_exception(*record.exc_info));
    }
    out += '}';
    return out;
}

void configure_logging() {
    try {
        // Blanks and case are ignored: " JSON " selects JSON. Any value other than "json" gives
        // the text format.
        const std::string format =
            core::pytext::lower(core::pytext::strip(core::env::get_or("VENDRASK_LOG_FORMAT", "text")));
        const std::string level =
            core::pytext::upper(core::pytext::strip(core::env::get_or("VENDRASK_LOG_LEVEL", "INFO")));
        logging::Logger& root = logging::root_logger();

        std::lock_guard lock(setup_mutex());
        for (const auto& h : root.handlers()) {
            // The first call wins. Later ones return before the level is touched, so changed
            // variables have no effect while the marked handler is attached.
            if (h->mark(std::string(detail::HANDLER_ATTR))) return;
        }
        auto handler = std::make_shared<logging::StreamHandler>(stderr);
        if (format == "json") {
            handler->set_formatter(std::make_shared<JSONFormatter>());
        } else {
            handler->set_formatter(std::make_shared<logging::Formatter>(std::string(detail::TEXT_FORMAT)));
        }
        // Without the mark, a second call would attach another handler and records would be
        // printed twice.
        handler->set_mark(std::string(detail::HANDLER_ATTR), true);
        root.add_handler(handler);
        // An unknown level name falls back to INFO. The level is set on the root logger, not on
        // this handler.
        root.set_level(logging::level_from_name(level).value_or(logging::INFO));
    } catch (...) {
        // Set-up never fails the host; only allocation can throw here.
    }
}

}  // namespace vendrask::utils::journix
