// Logging set-up of the process.
//
// Every module logs through its own logger named after its module path; those loggers
// keep no handler of their own, so records reach the root logger. The host calls
// configure_logging() once at start: it attaches one handler writing to standard error
// to the root logger and sets the root level, both from the environment:
//
//   VENDRASK_LOG_FORMAT  "json" (trimmed, any case) gives one JSON object per line;
//                        anything else, or unset, gives text lines.
//   VENDRASK_LOG_LEVEL   NOTSET, DEBUG, INFO, WARNING/WARN, ERROR, CRITICAL/FATAL
//                        (trimmed, any case); anything else, or unset, gives INFO.
//
// Text lines read "2024-05-01 13:45:12,345 INFO vendrask.x: message" (local time,
// milliseconds truncated), followed by the exception report and the stack text on
// lines of their own when the record carries them. JSON lines are
//   {"ts": "2024-05-01T16:45:12.345678+00:00", "level": "INFO", "logger": "vendrask.x",
//    "msg": "message", "exception": "..."}
// with `exception` present only when an exception is attached. Extra fields are
// written in neither format.
//
// The handler carries the mark "_vendrask_logging"; while a handler with that mark
// hangs from the root logger, later calls change nothing.
#pragma once

#include "core/logging.hpp"

#include <string>
#include <string_view>

namespace vendrask::utils::journix {

class JSONFormatter : public core::logging::Formatter {
public:
    JSONFormatter();
    // The record as one line of JSON (no line break at the end).
    std::string format(const core::logging::LogRecord& record) const override;
};

// Attaches the standard-error handler to the root logger and sets the root level,
// unless a marked handler is already attached. Never throws.
void configure_logging();

namespace detail {

// Name of the mark set on the handler configure_logging() creates.
inline constexpr std::string_view HANDLER_ATTR = "_vendrask_logging";

// Format string of the text lines.
inline constexpr std::string_view TEXT_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s";

// "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00" for a time stamp (sub-second part rounded to
// the nearest microsecond; no fraction when it is zero).
std::string utc_timestamp(double created);

// For tests: removes every handler carrying the mark from the root logger, so that
// the next configure_logging() sets up again. Returns how many were removed.
int remove_marked_handlers();

}  // namespace detail

}  // namespace vendrask::utils::journix
