// The logging facility.
//
// Named loggers form a dotted hierarchy ("vendrask.utils.hopcap" -> "vendrask.utils"
// -> "vendrask" -> root). A record made on a logger goes to that logger's handlers
// and, while `propagate` is true, to every ancestor's handlers up to the root. A
// logger whose level is NOTSET takes the effective level of its nearest ancestor
// that has one. When no handler at all is reached, WARNING and above go to standard
// error through a last-resort handler (message only).
//
// Log calls take a printf-style template and its arguments:
//     log.warning("VENDRASK_HOPCAP=%r is not an integer — falling back to %d.", text, 16);
// Substitution happens only when arguments were passed, and lazily when a handler
// formats the record. Arguments are converted to core::Json (text, numbers, bools,
// nullptr / std::nullopt for None, vectors, maps, Json). A template that does not
// fit its arguments never throws out of a log call: the message then reads
// "<template> <args as a list>". Invalid UTF-8 never throws either.
#pragma once

#include "core/json.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vendrask::core::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ... ; "Level N" for other numbers.
std::string level_name(int level);
// Severity of a level name (case-sensitive upper-case names incl. WARN and FATAL), or nullopt.
std::optional<int> level_from_name(std::string_view name);

struct LogRecord {
    double created = 0;            // seconds since the epoch, with a sub-second part
    int levelno = 0;
    std::string levelname;
    std::string name;              // logger name ("root" for the root logger)
    std::string msg;               // the template
    std::vector<Json> args;
    bool has_args = false;
    // Exception information: absent when not requested; present but null when it was
    // requested while no exception was being handled.
    std::optional<std::exception_ptr> exc_info;
    std::optional<std::string> stack_info;
    Json extra = Json::object();   // caller's extra fields

    // The template with its arguments substituted (unchanged when there are none).
    std::string get_message() const;
};

class Formatter {
public:
    // Format string with %(name)s fields: asctime, levelname, levelno, name, message,
    // created, msecs. The default is "%(levelname)s:%(name)s:%(message)s".
    explicit Formatter(std::string fmt = "%(levelname)s:%(name)s:%(message)s");
    virtual ~Formatter() = default;
    virtual std::string format(const LogRecord& record) const;
    // Local time "YYYY-MM-DD HH:MM:SS,mmm" (milliseconds truncated).
    virtual std::string format_time(const LogRecord& record) const;
    // Report of an exception (core::format_exception), no trailing line break.
    virtual std::string format_exception(const std::exception_ptr& ep) const;

private:
    // The format string parsed once: literal text, or a %(key)... field with its
    // conversion spec ("s", "03d", "f", ...).
    struct Piece {
        bool field = false;
        std::string text;  // literal text, or the field key
        std::string spec;  // conversion spec without the leading '%'
    };
    std::string fmt_;
    std::vector<Piece> pieces_;
};

class Handler {
public:
    virtual ~Handler() = default;
    // Filters by the handler's own level, then emits under the handler's lock.
    void handle(const LogRecord& record);
    virtual void emit(const LogRecord& record) = 0;
    // Formats with the handler's formatter (a default Formatter when none is set).
    std::string format(const LogRecord& record) const;

    void set_formatter(std::shared_ptr<const Formatter> formatter);
    std::shared_ptr<const Formatter> formatter() const;
    void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }

    // Named boolean marks on a handler (attributes set by whoever created it).
    void set_mark(const std::string& name, bool value);
    bool mark(const std::string& name) const;  // false when absent

protected:
    // Held while a record is emitted.
    mutable std::mutex mutex_;

private:
    std::atomic<int> level_{NOTSET};
    // Guards the formatter and the marks (separate from mutex_ so that emit() may
    // call format() while the emit lock is held).
    mutable std::mutex attr_mutex_;
    std::shared_ptr<const Formatter> formatter_;
    std::map<std::string, bool> marks_;
};

// Writes each formatted record plus "\n" to a stdio stream (stderr by default) and
// flushes; one write per record so lines never interleave.
class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::FILE* stream = stderr);
    void emit(const LogRecord& record) override;

private:
    std::FILE* stream_;
};

struct LogOptions {
    // Attach the exception being handled (std::current_exception()), or a given one.
    bool exc_info = false;
    std::exception_ptr exception = nullptr;
    bool stack_info = false;
    // Extra fields of the record; null (the default, which allocates nothing) for none.
    Json extra;
};

class Logger {
public:
    const std::string& name() const { return name_; }
    // Parent links are made lazily: a logger created before its ancestor is moved
    // under that ancestor when the ancestor is created.
    Logger* parent() const { return parent_.load(std::memory_order_acquire); }

    void set_level(int level);
    int level() const;
    int effective_level() const;
    bool is_enabled_for(int level) const;
    void set_propagate(bool propagate);
    bool propagate() const;

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    std::vector<std::shared_ptr<Handler>> handlers() const;

    // Makes and dispatches a record (no-op below the effective level).
    void log(int level, std::string_view tmpl, std::vector<Json> args, bool has_args, LogOptions options = {});

    // Below the effective level a call costs the level check only: the default options
    // allocate nothing and no argument values are made.
    template <class... A>
    void debug(std::string_view tmpl, A&&... args) { emit_(DEBUG, tmpl, LogOptions{}, std::forward<A>(args)...); }
    template <class... A>
    void info(std::string_view tmpl, A&&... args) { emit_(INFO, tmpl, LogOptions{}, std::forward<A>(args)...); }
    template <class... A>
    void warning(std::string_view tmpl, A&&... args) { emit_(WARNING, tmpl, LogOptions{}, std::forward<A>(args)...); }
    template <class... A>
    void error(std::string_view tmpl, A&&... args) { emit_(ERROR, tmpl, LogOptions{}, std::forward<A>(args)...); }
    template <class... A>
    void critical(std::string_view tmpl, A&&... args) { emit_(CRITICAL, tmpl, LogOptions{}, std::forward<A>(args)...); }
    // ERROR with the exception being handled attached (call inside a catch block, or
    // use log_with for an exception_ptr captured earlier).
    template <class... A>
    void exception(std::string_view tmpl, A&&... args) {
        emit_(ERROR, tmpl, LogOptions{.exc_info = true}, std::forward<A>(args)...);
    }
    // Any level with options (exception, extra fields, stack info).
    template <class... A>
    void log_with(int level, LogOptions options, std::string_view tmpl, A&&... args) {
        emit_(level, tmpl, std::move(options), std::forward<A>(args)...);
    }

    // Used by the registry only.
    Logger(std::string name, Logger* parent);
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Used by the registry only (re-parenting when an ancestor appears).
    void reparent(Logger* parent) { parent_.store(parent, std::memory_order_release); }

private:
    template <class... A>
    void emit_(int level, std::string_view tmpl, LogOptions options, A&&... args) {
        if (!is_enabled_for(level)) return;
        try {
            std::vector<Json> v;
            v.reserve(sizeof...(A));
            (v.push_back(to_arg(std::forward<A>(args))), ...);
            log(level, tmpl, std::move(v), sizeof...(A) > 0, std::move(options));
        } catch (...) {
            // A log call never throws (only allocation can fail here).
        }
    }

    template <class T>
    static Json to_arg(T&& value) {
        using U = std::remove_cvref_t<T>;
        if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
            return Json(nullptr);
        } else if constexpr (requires { typename U::value_type; value.has_value(); *value; }) {
            return value.has_value() ? to_arg(*value) : Json(nullptr);
        } else if constexpr (std::is_convertible_v<U, std::string_view> && !std::is_same_v<U, Json>) {
            return Json(std::string(std::string_view(value)));
        } else {
            return Json(std::forward<T>(value));
        }
    }

    // Sends the record to the handlers of this logger and its ancestors (while
    // propagate is true), or to the last-resort handler when none is found.
    void call_handlers_(const LogRecord& record) const;

    std::string name_;
    std::atomic<Logger*> parent_;
    std::atomic<int> level_{NOTSET};
    std::atomic<bool> propagate_{true};
    std::vector<std::shared_ptr<Handler>> handlers_;
    mutable std::mutex mutex_;
};

// The logger with this dotted name ("" or "root" give the root logger). Loggers live
// until the process ends; the reference stays valid.
Logger& get_logger(std::string_view name);
Logger& root_logger();

}  // namespace vendrask::core::logging
