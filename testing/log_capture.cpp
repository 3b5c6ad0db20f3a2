/*
 * Collects log records by hanging a shared sink on the root logger for the lifetime of a
 * LogCapture. Each record is copied into a CapturedRecord as it is emitted, and queries then
 * filter or search a snapshot of that list, so they hold no lock while they work. The constructor
 * saves the root's level and handlers before changing them, and the destructor relies on those
 * saved values.
 */
#include "testing/log_capture.hpp"

#include "core/errors.hpp"

#include <mutex>

namespace vendrask::testing {

namespace logging = core::logging;

class LogCapture::Sink : public logging::Handler {
public:
    void emit(const logging::LogRecord& record) override {
        CapturedRecord c;
        c.name = record.name;
        c.levelno = record.levelno;
        c.levelname = record.levelname;
        c.message = record.get_message();
        c.msg = record.msg;
        c.args = record.args;
        c.has_args = record.has_args;
        c.exc_info_requested = record.exc_info.has_value();
        // Two levels: exc_info may be present yet hold a null pointer, in which case
        // exc_info_requested is true while exception and its report stay empty.
        if (record.exc_info && *record.exc_info) {
            c.exception = *record.exc_info;
            c.exception_report = core::format_exception(c.exception);
        }
        c.stack_info = record.stack_info;
        c.extra = record.extra;
        c.created = record.created;
        // Locked only for the append; the message and exception report are built beforehand,
        // outside the lock.
        std::lock_guard lock(records_mutex_);
        records_.push_back(std::move(c));
    }

    std::vector<CapturedRecord> snapshot() const {
        std::lock_guard lock(records_mutex_);
        return records_;
    }

    void clear() {
        std::lock_guard lock(records_mutex_);
        records_.clear();
    }

private:
    mutable std::mutex records_mutex_;
    std::vector<CapturedRecord> records_;
};

namespace {

// The size test keeps name[prefix.size()] in range. For prefix "a.b", "a.b.c" has '.' at index 3
// and matches, while "a.bc" has 'c' there and does not.
bool is_under(std::string_view name, std::string_view prefix) {
    return name == prefix || (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.');
}

}  // namespace

LogCapture::LogCapture(int level) : sink_(std::make_shared<Sink>()) {
    logging::Logger& root = logging::root_logger();
    saved_level_ = root.level();
    // Taken before the sink is added, so the saved list does not contain this capture's own sink.
    saved_handlers_ = root.handlers();
    root.add_handler(sink_);
    root.set_level(level);
}

// Nested captures must end in reverse order: an inner one saved the outer's sink and puts it back
// on the root.
LogCapture::~LogCapture() {
    logging::Logger& root = logging::root_logger();
    for (const auto& h : root.handlers()) root.remove_handler(h);
    for (const auto& h : saved_handlers_) root.add_handler(h);
    root.set_level(saved_level_);
}

std::vector<CapturedRecord> LogCapture::records() const { return sink_->snapshot(); }

std::vector<CapturedRecord> LogCapture::records(std::string_view name, std::optional<int> levelno) const {
    std::vector<CapturedRecord> out;
    // Moving out of r is harmless because the loop owns a temporary copy; the sink keeps its
    // records.
    for (auto& r : sink_->snapshot()) {
        if (is_under(r.name, name) && (!levelno || r.levelno == *levelno)) out.push_back(std::move(r));
    }
    return out;
}

std::vector<CapturedRecord> LogCapture::at_level(int levelno) const {
    std::vector<CapturedRecord> out;
    for (auto& r : sink_->snapshot()) {
        if (r.levelno == levelno) out.push_back(std::move(r));
    }
    return out;
}

std::vector<CapturedRecord> LogCapture::at_least(int levelno) const {
    std::vector<CapturedRecord> out;
    for (auto& r : sink_->snapshot()) {
        if (r.levelno >= levelno) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (auto& r : sink_->snapshot()) out.push_back(std::move(r.message));
    return out;
}

std::vector<std::string> LogCapture::messages(std::string_view name, std::optional<int> levelno) const {
    std::vector<std::string> out;
    for (auto& r : records(name, levelno)) out.push_back(std::move(r.message));
    return out;
}

bool LogCapture::contains(std::string_view text) const {
    for (const auto& r : sink_->snapshot()) {
        if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

std::size_t LogCapture::size() const { return sink_->snapshot().size(); }

void LogCapture::clear() { sink_->clear(); }

}  // namespace vendrask::testing
