/*
 * Turns log calls into records and carries them to output streams. A call that passes the logger's
 * effective level fills a record, which climbs the parent chain from logger to logger; each
 * handler met filters it by its own level, locks, formats and writes. A formatter parses its
 * format string once, at construction, then replays the pieces for each record. Named loggers live
 * in one process-wide registry, which hooks a new logger under its nearest ancestor and moves
 * existing descendants below it. Failures while logging are reported to standard error or
 * swallowed, so they don't reach the caller of a log call.
 */
#include "core/logging.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace vendrask::core::logging {

// ---- levels -------------------------------------------------------------------

std::string level_name(int level) {
    switch (level) {
        case NOTSET: return "NOTSET";
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case CRITICAL: return "CRITICAL";
        default: return "Level " + std::to_string(level);
    }
}

// Exact match only, so "info" or the "Level 15" text made by level_name gives nullopt. The aliases
// don't round-trip: "WARN" maps to 30, which level_name turns into "WARNING".
std::optional<int> level_from_name(std::string_view name) {
    if (name == "CRITICAL" || name == "FATAL") return CRITICAL;
    if (name == "ERROR") return ERROR;
    if (name == "WARNING" || name == "WARN") return WARNING;
    if (name == "INFO") return INFO;
    if (name == "DEBUG") return DEBUG;
    if (name == "NOTSET") return NOTSET;
    return std::nullopt;
}

// ---- records ------------------------------------------------------------------

namespace {

std::string valid_utf8(std::string text) {
    if (pytext::is_valid_utf8(text)) return text;
    return pytext::sanitize_utf8(text);
}

// Seconds and microseconds of a time stamp, the sub-second part rounded to the
// nearest microsecond (half to even), carrying into the seconds when it reaches one.
struct SplitTime {
    std::int64_t seconds;
    std::int64_t micros;
};

SplitTime split_time(double created) {
    // Converting NaN or infinity to an integer is undefined, so such a stamp becomes the epoch.
    if (!std::isfinite(created)) return {0, 0};
    double whole = 0;
    // modf truncates toward zero and gives both parts the sign of the input, so times before the
    // epoch arrive here with a negative fraction.
    double frac = std::modf(created, &whole);
    auto us = static_cast<std::int64_t>(std::nearbyint(frac * 1e6));
    auto secs = static_cast<std::int64_t>(whole);
    // Keeps micros within 0..999999. A fraction of 0.9999997 rounds to 1000000 and carries one
    // second up; -1.25 splits into -1 and -250000, then borrows to become -2 and 750000.
    if (us >= 1'000'000) {
        secs += 1;
        us -= 1'000'000;
    } else if (us < 0) {
        secs -= 1;
        us += 1'000'000;
    }
    return {secs, us};
}

// Stack of the calling thread, most recent call last.
std::string current_stack() {
    void* frames[64];
    // On a stack deeper than 64 frames the outermost callers are missing from the report.
    int n = ::backtrace(frames, 64);
    std::string out = "Stack (most recent call last):";
    char** symbols = ::backtrace_symbols(frames, n);
    // Skip this function and the logging frames that made the record.
    for (int i = n - 1; i >= 2; --i) {
        // backtrace puts the newest frame at index 0, so counting down prints the oldest call
        // first.
        out += "\n  ";
        out += symbols != nullptr ? symbols[i] : "?";
    }
    // One free is enough: the strings sit in the same block as the pointer array. A null result is
    // fine here too.
    std::free(symbols);  // NOLINT: allocated by backtrace_symbols
    return out;
}

// Shows the raw template instead of calling get_message, since formatting may be what failed. If
// building the text throws as well, a fixed line that needs no allocation is written, which keeps
// the noexcept promise.
void report_logging_error(const LogRecord& record, const std::exception_ptr& ep) noexcept {
    try {
        std::string text = "--- Logging error ---\n" + describe_exception(ep) + "\nMessage: " +
                           pytext::repr_text(record.msg) + "\nLogger: " + record.name + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        std::fputs("--- Logging error ---\n", stderr);
    }
}

}  // namespace

// Tries three results in turn: the substituted template, the template followed by its argument
// list, then the template alone. Without arguments the template is never scanned, so a text such
// as "100%" comes out as it is.
std::string LogRecord::get_message() const {
    if (!has_args) return valid_utf8(msg);
    try {
        return valid_utf8(pytext::percent_format(msg, args));
    } catch (...) {
        // The template does not fit its arguments: keep both, readable.
    }
    try {
        return valid_utf8(msg + " " + pytext::repr(Json(args)));
    } catch (...) {
        return valid_utf8(msg);
    }
}

// ---- formatter ----------------------------------------------------------------

namespace {

template <class Piece>
std::vector<Piece> parse_format(std::string_view fmt) {
    std::vector<Piece> pieces;
    std::string literal;
    auto flush = [&] {
        if (!literal.empty()) pieces.push_back({false, std::move(literal), {}});
        // A moved-from string has an unspecified value, so it is cleared before collecting the
        // next literal.
        literal.clear();
    };
    std::size_t i = 0;
    while (i < fmt.size()) {
        char c = fmt[i];
        if (c != '%') {
            literal += c;
            ++i;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            literal += '%';
            i += 2;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '(') {
            std::size_t close = fmt.find(')', i + 2);
            if (close != std::string_view::npos) {
                // From here j walks over flags, width and precision to the conversion letter. For
                // "%(levelno)03d" it stops on the "d", the key is "levelno" and the spec is "03d".
                // Key names aren't checked at this point; an unknown one throws only when a record
                // is formatted.
                std::size_t j = close + 1;
                while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) ++j;
                while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
                if (j < fmt.size() && fmt[j] == '.') {
                    ++j;
                    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') ++j;
                }
                if (j < fmt.size() && std::string_view("diouxXeEfFgGcrsa").find(fmt[j]) != std::string_view::npos) {
                    flush();
                    pieces.push_back({true, std::string(fmt.substr(i + 2, close - i - 2)),
                                      std::string(fmt.substr(close + 1, j - close))});
                    i = j + 1;
                    continue;
                }
            }
        }
        // A lone '%' that starts no field stays as written.
        literal += c;
        // Only the '%' is consumed, so a field further on is still found: in "%(x)!%(name)s" the
        // text "%(x)!" stays literal and the name field is parsed.
        ++i;
    }
    flush();
    return pieces;
}

// Plain "%s" on a string skips the general formatter. Other specs are rebuilt with their '%' and
// applied to the single value.
template <class Piece>
std::string format_piece(const Piece& piece, const Json& value) {
    if (piece.spec == "s" && value.is_string()) return value.get<std::string>();
    return pytext::percent_format("%" + piece.spec, {value});
}

}  // namespace

// Parses fmt_, not the parameter, which has been moved from by then. This relies on fmt_ being
// declared before pieces_ in the class.
Formatter::Formatter(std::string fmt) : fmt_(std::move(fmt)), pieces_(parse_format<Piece>(fmt_)) {}

std::string Formatter::format_time(const LogRecord& record) const {
    SplitTime t = split_time(record.created);
    std::time_t secs = static_cast<std::time_t>(t.seconds);
    std::tm tm{};
    if (::localtime_r(&secs, &tm) == nullptr) return "?";
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char ms[8];
    // split_time keeps micros below 1000000, so the quotient is at most 999 and the text always
    // fits: 999999 gives ",999", with no carry into the seconds already printed.
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(t.micros / 1000));
    return std::string(buf, n) + ms;
}

std::string Formatter::format_exception(const std::exception_ptr& ep) const {
    return core::format_exception(ep);
}

std::string Formatter::format(const LogRecord& record) const {
    std::string message = record.get_message();
    std::string out;
    for (const Piece& piece : pieces_) {
        if (!piece.field) {
            out += piece.text;
            continue;
        }
        const std::string& key = piece.text;
        Json value;
        if (key == "message") {
            value = message;
        } else if (key == "asctime") {
            value = format_time(record);
        } else if (key == "levelname") {
            value = record.levelname;
        } else if (key == "levelno") {
            value = record.levelno;
        } else if (key == "name") {
            value = record.name;
        } else if (key == "created") {
            value = record.created;
        } else if (key == "msecs") {
            value = static_cast<double>(split_time(record.created).micros / 1000);
        } else if (key == "msg") {
            value = record.msg;
        } else if (key == "process") {
            value = static_cast<std::int64_t>(::getpid());
        } else {
            // Thrown for each record that meets the unknown key; when called through
            // Handler::handle it ends up in the error report instead of the log line.
            throw KeyError("'" + key + "'");
        }
        out += format_piece(piece, value);
    }
    // Both tests matter: exc_info may be present yet null, when it was requested with no exception
    // in flight, and then nothing is appended.
    if (record.exc_info && *record.exc_info) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += format_exception(*record.exc_info);
    }
    if (record.stack_info) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += *record.stack_info;
    }
    return out;
}

// ---- handlers -----------------------------------------------------------------

void Handler::handle(const LogRecord& record) {
    // A record exactly at the handler's level passes. This level is independent of the logger's,
    // which was checked before the record was made.
    if (record.levelno < level()) return;
    try {
        std::lock_guard lock(mutex_);
        emit(record);
    } catch (...) {
        // The lock is already released here, as unwinding destroyed the guard before the catch
        // block was entered.
        report_logging_error(record, std::current_exception());
    }
}

std::string Handler::format(const LogRecord& record) const {
    // Holding a shared_ptr copy keeps this formatter alive even if another thread calls
    // set_formatter while the record is being formatted.
    std::shared_ptr<const Formatter> f = formatter();
    if (f) return f->format(record);
    static const Formatter default_formatter;
    return default_formatter.format(record);
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
    std::lock_guard lock(attr_mutex_);
    formatter_ = std::move(formatter);
}

std::shared_ptr<const Formatter> Handler::formatter() const {
    std::lock_guard lock(attr_mutex_);
    return formatter_;
}

void Handler::set_mark(const std::string& name, bool value) {
    std::lock_guard lock(attr_mutex_);
    marks_[name] = value;
}

bool Handler::mark(const std::string& name) const {
    std::lock_guard lock(attr_mutex_);
    auto it = marks_.find(name);
    return it != marks_.end() && it->second;
}

// The stream is borrowed: it is never closed here and must stay open as long as records may
// arrive.
StreamHandler::StreamHandler(std::FILE* stream) : stream_(stream) {}

void StreamHandler::emit(const LogRecord& record) {
    std::string line = format(record);
    line += '\n';
    // One write per record so that lines of concurrent records never interleave.
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
}

// ---- loggers ------------------------------------------------------------------

namespace {

// WARNING and above, message only, to standard error, for records that meet no handler.
Handler& last_resort() {
    static const std::shared_ptr<StreamHandler> handler = [] {
        auto h = std::make_shared<StreamHandler>(stderr);
        h->set_formatter(std::make_shared<Formatter>("%(message)s"));
        h->set_level(WARNING);
        return h;
    }();
    return *handler;
}

}  // namespace

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::set_level(int level) { level_.store(level, std::memory_order_relaxed); }

int Logger::level() const { return level_.load(std::memory_order_relaxed); }

// The first level other than NOTSET wins, starting with this logger itself. With "a.b" at NOTSET
// and "a" at 20, "a.b" gets 20. NOTSET comes back only if the root has it too.
int Logger::effective_level() const {
    for (const Logger* l = this; l != nullptr; l = l->parent()) {
        int lv = l->level();
        if (lv != NOTSET) return lv;
    }
    return NOTSET;
}

bool Logger::is_enabled_for(int level) const { return level >= effective_level(); }

void Logger::set_propagate(bool propagate) { propagate_.store(propagate, std::memory_order_relaxed); }

bool Logger::propagate() const { return propagate_.load(std::memory_order_relaxed); }

// Null is ignored, and so is a handler already on this logger, compared by pointer. The same
// handler on both a logger and its ancestor still receives a propagated record twice.
void Logger::add_handler(std::shared_ptr<Handler> handler) {
    if (!handler) return;
    std::lock_guard lock(mutex_);
    for (const auto& h : handlers_) {
        if (h == handler) return;
    }
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
}

// Returns a copy so that call_handlers_ can run handlers without holding this lock, while the
// shared_ptrs keep them alive if they are removed meanwhile.
std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void Logger::log(int level, std::string_view tmpl, std::vector<Json> args, bool has_args, LogOptions options) {
    try {
        // Checked again although emit_ did so, because log can also be called directly.
        if (!is_enabled_for(level)) return;
        LogRecord record;
        record.created = core::clock().time();
        record.levelno = level;
        record.levelname = level_name(level);
        record.name = name_;
        record.msg = std::string(tmpl);
        record.args = std::move(args);
        record.has_args = has_args;
        // An explicitly given exception wins over exc_info.
        if (options.exception) {
            record.exc_info = options.exception;
        } else if (options.exc_info) {
            record.exc_info = std::current_exception();
        }
        if (options.stack_info) record.stack_info = current_stack();
        // Null, the default, leaves the record's empty object in place; other non-object values
        // are dropped.
        if (options.extra.is_object()) record.extra = std::move(options.extra);
        call_handlers_(record);
    } catch (...) {
        // A log call never throws.
    }
}

// Ancestors contribute only their handlers; their logger levels aren't consulted again. The
// propagate flag is read after a logger's own handlers have run, so turning it off cuts off just
// the ancestors. A handler counts as found even if its level rejects the record, which keeps the
// last resort silent.
void Logger::call_handlers_(const LogRecord& record) const {
    bool found = false;
    for (const Logger* l = this; l != nullptr; l = l->parent()) {
        for (const auto& h : l->handlers()) {
            found = true;
            h->handle(record);
        }
        if (!l->propagate()) break;
    }
    if (!found) last_resort().handle(record);
}

// ---- registry -----------------------------------------------------------------

namespace {

// Owns the loggers. The root stays outside the map. The map must remain ordered, since get_logger
// scans a contiguous run of names sharing a prefix, and std::less<> allows lookups by string_view.
struct Registry {
    std::mutex mutex;
    Logger root{"root", nullptr};
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;

    Registry() { root.set_level(WARNING); }

    // Nearest existing ancestor by dotted name, the root when there is none.
    Logger* find_parent(std::string_view name) {
        // Strips one trailing part at a time: "a.b.c" looks up "a.b", then "a", then settles for
        // the root. Reads the map without locking, so the caller must hold the registry mutex.
        std::size_t i = name.rfind('.');
        while (i != std::string_view::npos && i > 0) {
            auto it = loggers.find(name.substr(0, i));
            if (it != loggers.end()) return it->second.get();
            i = i >= 2 ? name.rfind('.', i - 2) : std::string_view::npos;
        }
        return &root;
    }
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: loggers outlive every static
    return *r;
}

// The dot test keeps "a.bc" from counting as below "a.b". The strict size test makes the index
// valid and means a name is not below itself.
bool starts_with_dotted(std::string_view name, std::string_view prefix) {
    return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.';
}

}  // namespace

Logger& get_logger(std::string_view name) {
    Registry& r = registry();
    if (name.empty() || name == "root") return r.root;
    // Held from lookup to insertion, so two threads asking for the same new name get the same
    // logger.
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return *it->second;

    auto logger = std::make_unique<Logger>(std::string(name), r.find_parent(name));
    Logger* created = logger.get();
    // Loggers created earlier below this name now hang from it, unless one of their
    // ancestors already sits between them and it.
    std::string prefix = std::string(name) + ".";
    // Creating "a.b" starts at "a.b.": an "a.b.c.d" hanging from the root moves under "a.b", while
    // "a.b.c.d.e", whose parent is "a.b.c.d", stays put.
    for (auto child = r.loggers.lower_bound(prefix);
         child != r.loggers.end() && child->first.starts_with(prefix); ++child) {
        Logger* parent = child->second->parent();
        if (parent == nullptr || !(parent->name() == name || starts_with_dotted(parent->name(), name))) {
            // Other threads may be walking parent links without the registry lock. The new logger
            // already has its own parent, so a walk through it still reaches the root.
            child->second->reparent(created);
        }
    }
    // Moving the unique_ptr doesn't move the Logger, so created and the links just set stay valid.
    r.loggers.emplace(std::string(name), std::move(logger));
    return *created;
}

Logger& root_logger() { return registry().root; }

}  // namespace vendrask::core::logging
