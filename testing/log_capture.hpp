// Log capture for tests.
//
//     vendrask::testing::LogCapture logs;            // every level from here on
//     run_the_code();
//     auto warnings = logs.records("vendrask.utils.hopcap", core::logging::WARNING);
//     EXPECT_EQ(warnings.at(0).message, "...");
//
// While it lives, a capture handler hangs from the root logger and the root level is
// set to the level given (NOTSET by default: everything that reaches the root is
// kept). On destruction the root logger's level and handler list are put back as they
// were at construction (handlers added meanwhile are removed). Records are copied
// when they are made, with the message already substituted. Thread-safe.
#pragma once

#include "core/json.hpp"
#include "core/logging.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::testing {

struct CapturedRecord {
    std::string name;            // logger name ("root" for the root logger)
    int levelno = 0;
    std::string levelname;
    std::string message;         // template with its arguments substituted
    std::string msg;             // the template as given
    std::vector<core::Json> args;
    bool has_args = false;
    bool exc_info_requested = false;    // exception information was asked for
    std::exception_ptr exception;       // the attached exception (null when none)
    std::string exception_report;       // core::format_exception of it, empty when none
    std::optional<std::string> stack_info;
    core::Json extra = core::Json::object();
    double created = 0;

    bool has_exception() const { return exception != nullptr; }
};

class LogCapture {
public:
    explicit LogCapture(int level = core::logging::NOTSET);
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    // Every record captured so far, in order.
    std::vector<CapturedRecord> records() const;
    // Records of the logger `name` and the loggers below it ("a" matches "a" and "a.b",
    // not "ab"), optionally only those at exactly `levelno`.
    std::vector<CapturedRecord> records(std::string_view name, std::optional<int> levelno = std::nullopt) const;
    // Records at exactly this level, from any logger.
    std::vector<CapturedRecord> at_level(int levelno) const;
    // Records at this level or above, from any logger.
    std::vector<CapturedRecord> at_least(int levelno) const;
    // Substituted messages of every record, in order.
    std::vector<std::string> messages() const;
    // Substituted messages of the records of `name` (and below), optionally at one level.
    std::vector<std::string> messages(std::string_view name, std::optional<int> levelno = std::nullopt) const;
    // True when any captured message contains `text`.
    bool contains(std::string_view text) const;
    std::size_t size() const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    int saved_level_;
    std::vector<std::shared_ptr<core::logging::Handler>> saved_handlers_;
};

}  // namespace vendrask::testing
