#include "vendrask/agents/feedback/tickets_file.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vendrask::agents::feedback::tickets_file {

using core::Json;

namespace {

// The store's logger: what happens to its file is the store's story.
core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.agents.feedback.storage");
    return log;
}

std::string quoted_path(const fs::path& path) { return core::pytext::repr_text(path.string()); }

// "line L, column C" out of a JSON parser message, without the text it quotes.
std::string json_position(const std::string& message) {
    auto at = message.find("at line ");
    if (at == std::string::npos) return "unknown position";
    std::size_t end = at + 8;
    auto digits = [&](std::size_t from) {
        std::size_t i = from;
        while (i < message.size() && message[i] >= '0' && message[i] <= '9') ++i;
        return i;
    };
    end = digits(end);
    if (message.compare(end, 9, ", column ") == 0) end = digits(end + 9);
    return message.substr(at + 3, end - at - 3);
}

// Offset of the first byte that breaks UTF-8 (the text's size when it is valid).
std::size_t first_invalid_utf8_byte(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size()) return i;
        if (!core::pytext::is_valid_utf8(text.substr(i, len))) return i;
        i += len;
    }
    return i;
}


std::string file_stamp() {
    auto now = storage::local_now();
    auto day = std::chrono::floor<std::chrono::days>(now);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(now - day)};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buffer;
}

}  // namespace

[[noreturn]] void throw_os_error(const std::string& what, const fs::path& path, int err) {
    throw core::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                        core::pytext::repr_text(path.string()) + " (" + what + ")");
}

std::uint32_t system_random_bits() {
    std::uint32_t value = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof(value)) {
        ssize_t n = ::getrandom(out + got, sizeof(value) - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw core::OSError(std::string("getrandom failed: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return value;
}

// ---- reading the file ------------------------------------------------------------------

namespace {

// Walks a file in exactly the layout document_text writes (either layout), finding the
// text of each ticket without building the document. Any other shape (other spacing, a
// key with an escape, a repeated key, a value that is not an object, trailing text) makes
// it give up, and the file is then read through the JSON parser.
class LayoutScanner {
public:
    struct Span {
        std::string key;
        std::string_view text;   // the ticket's object as the file holds it
        std::size_t blanks;      // the indent document_text added to its lines
    };

    // How deep core::loads lets a document nest (objects and arrays), counted from the
    // top of the file: a ticket is read on its own, yet the file must be no deeper than
    // a whole read of it accepts.
    static constexpr std::size_t kDocumentDepth = 1000;
    struct Bucket {
        std::string tenant;
        std::vector<Span> tickets;
    };

    explicit LayoutScanner(std::string_view text) : text_(text) {}

    bool scan(bool& tenants_layout, std::vector<Bucket>& out) {
        if (literal("{\n  \"tickets\": ")) {
            tenants_layout = false;
            out.push_back(Bucket{std::string(storage::detail::DEFAULT_TENANT_KEY), {}});
            if (!bucket(1, out.back())) return false;
        } else if (literal("{\n  \"version\": 2,\n  \"tenants\": ")) {
            tenants_layout = true;
            if (!literal("{}")) {
                if (!literal("{")) return false;
                std::set<std::string_view> seen;
                bool first = true;
                do {
                    if (!literal(first ? "\n    " : ",\n    ")) return false;
                    first = false;
                    std::string_view tenant;
                    if (!plain_key(tenant) || !seen.insert(tenant).second || !literal(": ")) return false;
                    out.push_back(Bucket{std::string(tenant), {}});
                    if (!bucket(2, out.back())) return false;
                } while (text_.substr(pos_, 2) == ",\n");
                if (!literal("\n  }")) return false;
            }
        } else {
            return false;
        }
        return literal("\n}") && pos_ == text_.size();
    }

private:
    bool literal(std::string_view expected) {
        if (text_.substr(pos_, expected.size()) != expected) return false;
        pos_ += expected.size();
        return true;
    }

    bool blanks(std::size_t count) {
        if (text_.size() - pos_ < count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (text_[pos_ + i] != ' ') return false;
        }
        pos_ += count;
        return true;
    }

    // A key without escapes or control characters: its text is the key itself.
    bool plain_key(std::string_view& key) {
        if (!literal("\"")) return false;
        const std::size_t start = pos_;
        for (; pos_ < text_.size(); ++pos_) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                key = text_.substr(start, pos_ - start);
                ++pos_;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
        }
        return false;
    }

    // An object, to its closing brace (strings skipped with their escapes); `deepest` is
    // its nesting depth (the object itself is 1).
    bool object(std::string_view& span, std::size_t& deepest) {
        if (pos_ >= text_.size() || text_[pos_] != '{') return false;
        const std::size_t start = pos_;
        std::size_t depth = 0;
        deepest = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') {
                bool closed = false;
                while (pos_ < text_.size()) {
                    const auto d = static_cast<unsigned char>(text_[pos_++]);
                    if (d == '\\') {
                        ++pos_;
                    } else if (d == '"') {
                        closed = true;
                        break;
                    } else if (d < 0x20) {
                        return false;
                    }
                }
                if (!closed || pos_ > text_.size()) return false;
            } else if (c == '{' || c == '[') {
                deepest = std::max(deepest, ++depth);
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    span = text_.substr(start, pos_ - start);
                    return true;
                }
            }
        }
        return false;
    }

    // A bucket's object, its members `level` levels deep.
    bool bucket(std::size_t level, Bucket& into) {
        if (literal("{}")) return true;
        if (!literal("{")) return false;
        const std::size_t inner = 2 * (level + 1);
        std::set<std::string_view> seen;
        bool first = true;
        do {
            if (!literal(first ? "\n" : ",\n") || !blanks(inner)) return false;
            first = false;
            std::string_view key;
            std::string_view span;
            std::size_t deepest = 0;
            if (!plain_key(key) || !seen.insert(key).second || !literal(": ") || !object(span, deepest)) return false;
            if (level + 1 + deepest > kDocumentDepth) return false;   // the whole read reports it
            into.tickets.push_back(Span{std::string(key), span, inner});
        } while (text_.substr(pos_, 2) == ",\n");
        return literal("\n") && blanks(inner - 2) && literal("}");
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The digest ticket_digest gives for the ticket whose text in the file is `span`, its
// lines after the first indented by `blanks` more; none when the lines are not indented
// so (the text is then not one document_text wrote).
std::optional<std::size_t> span_digest(std::string_view span, std::size_t blanks) {
    thread_local std::string scratch;
    scratch.clear();
    std::size_t from = 0;
    for (;;) {
        const std::size_t nl = span.find('\n', from);
        if (nl == std::string_view::npos) {
            scratch.append(span.substr(from));
            break;
        }
        scratch.append(span.substr(from, nl + 1 - from));
        from = nl + 1;
        if (span.size() - from < blanks) return std::nullopt;
        for (std::size_t i = 0; i < blanks; ++i) {
            if (span[from + i] != ' ') return std::nullopt;
        }
        from += blanks;
    }
    const std::size_t digest = std::hash<std::string_view>{}(scratch);
    if (scratch.capacity() > 65536) std::string().swap(scratch);   // keep no large buffer per thread
    return digest;
}

// The store's bucket a bucket of the file fills: the empty tenant id is the default one.
std::string store_bucket(const std::string& tenant) {
    return tenant.empty() ? std::string(storage::detail::DEFAULT_TENANT_KEY) : tenant;
}

// The number a member's key stands for in the store (its upper-cased form).
std::string number_key(std::string_view key) { return core::pytext::upper(key); }

// Whether upper-casing leaves the key as it is (most keys: the writer upper-cases them),
// told without converting an ASCII key.
bool upper_case_key(std::string_view key) {
    bool ascii = true;
    for (const char c : key) {
        if (c >= 'a' && c <= 'z') return false;
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    }
    return ascii || number_key(key) == key;
}

// The (store bucket, number) pairs that more than one member of the file stands for: keys
// that differ only in letter case. Two such keys cannot both be upper-case (the scanner
// refused a repeated key), so a file whose keys all are has none.
std::set<std::pair<std::string, std::string>> shared_keys(const std::vector<LayoutScanner::Bucket>& scanned) {
    std::set<std::pair<std::string, std::string>> seen, shared;
    bool any = false;
    for (const auto& bucket : scanned) {
        for (const auto& span : bucket.tickets) any = any || !upper_case_key(span.key);
    }
    // Two buckets of the file fill one of the store ("" and "_default"): their keys may
    // coincide exactly.
    std::size_t default_buckets = 0;
    for (const auto& bucket : scanned) {
        if (store_bucket(bucket.tenant) == storage::detail::DEFAULT_TENANT_KEY) ++default_buckets;
    }
    if (!any && default_buckets < 2) return shared;
    for (const auto& bucket : scanned) {
        const std::string into = store_bucket(bucket.tenant);
        for (const auto& span : bucket.tickets) {
            std::pair<std::string, std::string> id{into, number_key(span.key)};
            if (!seen.insert(id).second) shared.insert(std::move(id));
        }
    }
    return shared;
}

// Reads the file through LayoutScanner: only the tickets `held` does not already hold are
// parsed, each on its own. False (and `out` untouched) when the text is not in the
// expected layout or a ticket's text cannot be read: the caller then reads it whole.
bool read_by_layout(std::string_view text, const HeldTicket& held, FileContent& out) {
    bool tenants_layout = false;
    std::vector<LayoutScanner::Bucket> scanned;
    if (!LayoutScanner(text).scan(tenants_layout, scanned)) return false;
    const std::set<std::pair<std::string, std::string>> shared = shared_keys(scanned);
    std::vector<FileBucket> buckets;
    buckets.reserve(scanned.size());
    try {
        for (auto& scanned_bucket : scanned) {
            buckets.push_back(FileBucket{std::move(scanned_bucket.tenant), {}});
            FileBucket& bucket = buckets.back();
            for (auto& span : scanned_bucket.tickets) {
                // A member that shares its number with another is listed in any case, so
                // that the later of them wins as in a whole read.
                if (held && (shared.empty() || !shared.count({store_bucket(bucket.tenant), number_key(span.key)}))) {
                    const std::optional<std::size_t> digest = span_digest(span.text, span.blanks);
                    if (digest && held(bucket.tenant, span.key, *digest)) continue;
                }
                bucket.tickets.emplace_back(std::move(span.key), storage::_ticket_from_dict(core::loads(span.text)));
            }
        }
    } catch (...) {
        return false;   // the whole read reports the fault
    }
    out.layout_known = true;
    out.tenants_layout = tenants_layout;
    out.buckets = std::move(buckets);
    return true;
}

}  // namespace

FileContent read_file_content(const fs::path& path, const HeldTicket& held) {
    FileContent out;
    core::FileRead read = core::read_file(path);
    if (read.open_error == ENOENT) return out;
    if (read.not_regular) {
        throw core::OSError("the tickets file " + quoted_path(path) +
                            " is not a regular file (a FIFO, a device or a folder); it was not read");
    }
    if (read.open_error != 0) throw_os_error("opening the tickets file", path, read.open_error);
    out.exists = true;
    out.identity = read.identity;
    if (read.read_error != 0) throw_os_error("reading the tickets file", path, read.read_error);
    std::string text = std::move(read.text);
    try {
        if (!core::pytext::is_valid_utf8(text)) {
            throw core::ValueError("the tickets file " + quoted_path(path) + " is not valid UTF-8 (byte " +
                                   std::to_string(first_invalid_utf8_byte(text)) + ")");
        }
        if (read_by_layout(text, held, out)) return out;
        Json data;
        try {
            data = core::loads(text);
        } catch (const std::exception& e) {
            throw core::ValueError("the tickets file " + quoted_path(path) + " is not valid JSON (" +
                                   json_position(e.what()) + ")");
        }
        std::string().swap(text);   // the text is not needed past this point
        if (!data.is_object()) {
            throw core::TypeError("the tickets file " + quoted_path(path) + " must hold a JSON object, got " +
                                  data.type_name());
        }
        auto fill = [&](FileBucket& bucket, const Json& tickets, std::size_t bucket_number) {
            if (!tickets.is_object()) {
                throw core::TypeError("the tickets file " + quoted_path(path) + ": bucket " +
                                      std::to_string(bucket_number) + " must be a JSON object, got " +
                                      tickets.type_name());
            }
            std::size_t number = 0;
            for (const auto& [protocolo, ticket_data] : tickets.items()) {
                ++number;
                try {
                    bucket.tickets.emplace_back(protocolo, storage::_ticket_from_dict(ticket_data));
                } catch (const core::Error& e) {
                    throw core::ValueError("the tickets file " + quoted_path(path) + ": ticket " +
                                           std::to_string(number) + " of bucket " + std::to_string(bucket_number) +
                                           " could not be read (" + e.type_name() + ")");
                }
            }
        };
        if (data.contains("tenants")) {
            const Json& tenants = data["tenants"];
            if (!tenants.is_object()) {
                throw core::TypeError("the tickets file " + quoted_path(path) +
                                      ": \"tenants\" must be a JSON object, got " + tenants.type_name());
            }
            out.layout_known = true;
            out.tenants_layout = true;
            std::size_t number = 0;
            for (const auto& [tenant, tickets] : tenants.items()) {
                out.buckets.push_back(FileBucket{tenant, {}});
                fill(out.buckets.back(), tickets, ++number);
            }
        } else {
            out.layout_known = true;
            out.buckets.push_back(FileBucket{std::string(storage::detail::DEFAULT_TENANT_KEY), {}});
            if (data.contains("tickets")) fill(out.buckets.back(), data["tickets"], 1);
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

// ---- temporaries left by killed saves ---------------------------------------------------

// Removes the temporary files of this tickets file: under its lock (which every save
// holds from creating its temporary to renaming or removing it) none is in use, so each
// was left by a save whose process was killed (nothing else cleans up after it; each is
// a copy of every ticket). Nothing is asked about the process that made it: its id may
// name another process here, or none, when it ran in another PID namespace.
void remove_left_temporaries(const fs::path& path, const QueuedFileLock&) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string prefix = "." + path.filename().string() + ".tmp-";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // ".<name>.tmp-<pid>-<random>", as atomic_write names them.
        std::size_t pos = prefix.size();
        std::size_t digits = 0;
        while (pos < name.size() && name[pos] >= '0' && name[pos] <= '9') {
            ++pos;
            ++digits;
        }
        if (digits == 0 || pos + 1 >= name.size() || name[pos] != '-') continue;
        std::error_code st_ec;
        if (!fs::is_regular_file(fs::symlink_status(it->path(), st_ec))) continue;
        if (::unlink(it->path().c_str()) == 0) {
            logger().info("Removed %s, a temporary file left by an interrupted save.", it->path().string());
        }
    }
}

// ---- the lock ----------------------------------------------------------------------------

// What flock promises, and what it does not: a released lock goes to whichever contender
// takes it first. Blocked waiters are woken together and race with each other and with
// any process that merely tries (LOCK_NB) at that moment; a blocked waiter has no
// precedence, and the kernel keeps no arrival order. So within this process the threads
// wait for one file in a line of their own (first come, first served), only the head of
// that line contends with the other processes, and at most one thread of this process
// is ever blocked in flock for one file: a head that gives up leaves that waiting helper
// for the next head to adopt, and a helper that gets the lock when nobody wants it any
// more releases it and ends.
//
// The threads of this process take the lock of one file in arrival order: a thread whose
// wait ends leaves the line without holding up the ones behind it. A thread that already
// holds this file's lock (a save that first writes the store's previous file holds
// another one) passes. Each file has a line of its own, so a waiter for one file never
// holds up a waiter for another.
struct LockHelper;

class Turnstile {
public:
    // True once this thread is at the head of the line; false when `deadline` (if any)
    // came first.
    bool enter(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        const std::uint64_t mine = next_++;
        auto served = [&] { return serving_ == mine; };
        if (!deadline) {
            cv_.wait(lock, served);
            return true;
        }
        if (cv_.wait_until(lock, *deadline, served)) return true;
        if (serving_ == mine) return true;   // served as the wait ended
        given_up_.insert(mine);
        return false;
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            ++serving_;
            while (given_up_.erase(serving_) != 0) ++serving_;
        }
        cv_.notify_all();
    }

    // The helper of this file now blocked in flock, if any (set and read by heads only).
    std::shared_ptr<LockHelper> waiting;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> given_up_;
};

namespace {

// The line of each lock file, kept while anyone stands in it, holds the lock, or a helper
// of it waits.
struct Lines {
    std::mutex mutex;
    std::map<std::string, std::pair<std::shared_ptr<Turnstile>, std::size_t>> by_file;   // line, users

    std::shared_ptr<Turnstile> join(const std::string& file) {
        std::lock_guard lock(mutex);
        auto& entry = by_file[file];
        if (!entry.first) entry.first = std::make_shared<Turnstile>();
        ++entry.second;
        return entry.first;
    }
    void part(const std::string& file) {
        std::lock_guard lock(mutex);
        auto it = by_file.find(file);
        if (it != by_file.end() && --it->second.second == 0) by_file.erase(it);
    }
};

// Replaced in a forked child (see forget_locks_after_fork): the lines of the parent's
// threads mean nothing there. Never destroyed: helper threads may outlive main.
std::atomic<Lines*> current_lines{new Lines};

Lines& lines() { return *current_lines.load(); }

// The lock files this thread holds (a save may write the store's previous file while it
// holds the lock of the new one, and re-entering one file's line would wait for itself).
thread_local std::vector<std::string> held_by_thread;

// Every descriptor of a lock file this process holds or waits with, so that a forked
// child can close its copies: the lock belongs to the open file description, which the
// child shares, so a copy left open there would keep the parent's lock held after the
// parent lets go. Closing a copy never releases the lock the parent holds (only the last
// descriptor of the description does; flock(LOCK_UN) would, and is never used).
struct LockDescriptors {
    std::mutex mutex;
    std::set<int> fds;
    std::uint64_t generation = 0;   // counts the forks this process was made by
};

LockDescriptors& lock_descriptors() {
    static auto* d = new LockDescriptors;   // never destroyed: helper threads may outlive main
    return *d;
}

void keep_descriptor(int fd) {
    auto& d = lock_descriptors();
    std::lock_guard lock(d.mutex);
    d.fds.insert(fd);
}

// Closes a lock descriptor (releasing the lock when it is held) unless the process is a
// child forked since the descriptor was opened: the child closed its copy already.
void close_descriptor(int fd, std::uint64_t generation) {
    auto& d = lock_descriptors();
    std::lock_guard lock(d.mutex);
    if (d.generation != generation) return;
    d.fds.erase(fd);
    ::close(fd);
}

std::uint64_t descriptor_generation() {
    auto& d = lock_descriptors();
    std::lock_guard lock(d.mutex);
    return d.generation;
}

void before_fork() { lock_descriptors().mutex.lock(); }
void after_fork_in_parent() { lock_descriptors().mutex.unlock(); }
void forget_locks_after_fork() {
    auto& d = lock_descriptors();   // locked by before_fork
    for (int fd : d.fds) ::close(fd);
    d.fds.clear();
    ++d.generation;
    d.mutex.unlock();
    current_lines.store(new Lines);   // the old one may be locked by a thread that is gone
    held_by_thread.clear();
}

}  // namespace

void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_in_parent, forget_locks_after_fork); });
}

// A blocking flock taken on a helper thread for the heads of one file's line, one after
// another: the head waits for it until its bound; the next head adopts it. Once it has
// the lock it hands the descriptor to the head waiting then, or, with nobody waiting,
// releases the lock at once and ends.
struct LockHelper {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool wanted = false;   // a head waits for it now
    int error = 0;
    int fd = -1;
    std::uint64_t generation = 0;
};

namespace {

void blocking_lock(const std::shared_ptr<LockHelper>& helper, const std::string& file) {
    ::pthread_setname_np(::pthread_self(), "tickets-lock");
    int rc;
    do {
        rc = ::flock(helper->fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    const int err = rc == 0 ? 0 : errno;
    std::unique_lock lock(helper->mutex);
    helper->done = true;
    helper->error = err;
    if (helper->wanted) {
        lock.unlock();
        helper->cv.notify_all();   // the head takes the descriptor
    } else {
        // Nobody waits for it any more: let the next one have the lock. The next head
        // sees `done` without `wanted` and forgets this helper.
        close_descriptor(helper->fd, helper->generation);
        lock.unlock();
    }
    lines().part(file);
}

// Opens (creating) the lock file beside `target`, shared as the tickets file is (see
// core::open_shared_lock_file).
int open_lock_file(const fs::path& target, const fs::path& path) {
    const int fd = core::open_shared_lock_file(target, path);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err == EINVAL) throw core::OSError("the lock file " + quoted_path(path) + " is not a regular file");
    throw_os_error("opening the lock file", path, err);
}

}  // namespace

std::exception_ptr lock_wait_given_up(const fs::path& target, std::chrono::milliseconds wait) {
    logger().warning("Gave up waiting for the lock of the tickets file %s after %d ms: other saves held it.",
                     target.string(), static_cast<std::int64_t>(wait.count()));
    return std::make_exception_ptr(storage::TicketsFileBusy(target, wait));
}

QueuedFileLock::QueuedFileLock(const fs::path& target, std::chrono::milliseconds wait) {
    watch_forks();
    const bool bounded = wait != unbounded;
    const auto now = std::chrono::steady_clock::now();
    const std::optional<std::chrono::steady_clock::time_point> deadline =
        bounded ? std::optional(now + std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0),
                                                                          std::chrono::hours(24 * 365 * 100)))
                : std::nullopt;
    fs::path path = target;
    path += ".lock";
    file_ = path.string();
    if (std::find(held_by_thread.begin(), held_by_thread.end(), file_) != held_by_thread.end()) {
        throw core::RuntimeError("the tickets file lock " + quoted_path(path) + " is already held by this thread");
    }
    generation_ = descriptor_generation();
    line_ = lines().join(file_);
    if (!line_->enter(deadline)) {
        lines().part(file_);
        std::rethrow_exception(lock_wait_given_up(target, wait));
    }
    try {
        take(target, path, deadline, wait);
    } catch (...) {
        line_->leave();
        lines().part(file_);
        throw;
    }
    held_by_thread.push_back(file_);
}

// At the head of the line: the lock at once, or from the helper already waiting for it
// (started when there is none), until the deadline.
void QueuedFileLock::take(const fs::path& target, const fs::path& path,
                          std::optional<std::chrono::steady_clock::time_point> deadline,
                          std::chrono::milliseconds wait) {
    for (;;) {
        std::shared_ptr<LockHelper> helper = line_->waiting;
        if (!helper) {
            const int fd = open_lock_file(target, path);
            keep_descriptor(fd);
            int rc;
            do {
                rc = ::flock(fd, LOCK_EX | (deadline ? LOCK_NB : 0));
            } while (rc != 0 && errno == EINTR);
            if (rc == 0) {
                fd_ = fd;
                return;
            }
            const int err = errno;
            const bool over = deadline && std::chrono::steady_clock::now() >= *deadline;
            if (err != EWOULDBLOCK || !deadline || over) close_descriptor(fd, generation_);
            if (err != EWOULDBLOCK || !deadline) throw_os_error("locking the tickets file", path, err);
            // Busy: a zero wait (or one already over) ends here, without a helper.
            if (over) std::rethrow_exception(lock_wait_given_up(target, wait));
            helper = std::make_shared<LockHelper>();
            helper->fd = fd;
            helper->generation = generation_;
            helper->wanted = true;
            lines().join(file_);   // the helper keeps the line (and so itself) known
            bool started = true;
            try {
                std::thread(blocking_lock, helper, file_).detach();
            } catch (...) {
                started = false;
            }
            if (!started) {
                lines().part(file_);
                close_descriptor(helper->fd, generation_);
                throw core::OSError("could not start a thread to wait for the tickets file lock");
            }
            line_->waiting = helper;
        }
        std::unique_lock lock(helper->mutex);
        if (helper->done && !helper->wanted) {
            // It got the lock when nobody waited and let it go.
            lock.unlock();
            line_->waiting.reset();
            continue;
        }
        helper->wanted = true;
        const auto got = [&] { return helper->done; };
        if (!deadline) {
            helper->cv.wait(lock, got);
        } else if (!helper->cv.wait_until(lock, *deadline, got)) {
            helper->wanted = false;   // it stays waiting, for the next head to adopt
            lock.unlock();
            std::rethrow_exception(lock_wait_given_up(target, wait));
        }
        lock.unlock();
        line_->waiting.reset();
        if (helper->error != 0) {
            close_descriptor(helper->fd, generation_);
            throw_os_error("locking the tickets file", path, helper->error);
        }
        fd_ = helper->fd;
        return;
    }
}

QueuedFileLock::~QueuedFileLock() {
    if (descriptor_generation() != generation_) return;   // a forked child: the parent's lock and line
    close_descriptor(fd_, generation_);                    // closing releases the lock
    line_->leave();
    lines().part(file_);
    auto it = std::find(held_by_thread.begin(), held_by_thread.end(), file_);
    if (it != held_by_thread.end()) held_by_thread.erase(it);
}

// ---- writing the file ------------------------------------------------------------------

Json build_document(const storage::TenantBuckets& buckets) {
    auto bucket_object = [](const storage::Bucket& bucket) {
        // The bucket's keys differ: members are added in order without a key search.
        Json::object_t members;
        members.reserve(bucket.size());
        for (const auto& [key, ticket] : bucket.items()) members.emplace_back(key, storage::_ticket_to_dict(*ticket));
        return Json(std::move(members));
    };
    const bool tenants = std::any_of(buckets.begin(), buckets.end(), [](const auto& entry) {
        return entry.first != storage::detail::DEFAULT_TENANT_KEY;
    });
    Json doc = Json::object();
    if (tenants) {
        doc["version"] = 2;
        Json all = Json::object();
        for (const auto& [key, bucket] : buckets) all[key] = bucket_object(*bucket);
        doc["tenants"] = std::move(all);
    } else {
        doc["tickets"] = buckets.empty() ? Json::object() : bucket_object(*buckets.front().second);
    }
    return doc;
}

namespace {

constexpr int kIndent = 2;

void append_member(std::string& out, std::string_view name, std::string_view text) {
    out += ",\n  \"";
    out += name;
    out += "\": ";
    core::append_string(out, text, false);
}

void append_optional_member(std::string& out, std::string_view name, const std::optional<std::string>& text) {
    if (text) {
        append_member(out, name, std::string_view(*text));
        return;
    }
    out += ",\n  \"";
    out += name;
    out += "\": null";
}

// The ticket's object in the file's indented form, as it stands at the top level
// (what dumps_indented writes for _ticket_to_dict(ticket)).
void append_ticket(std::string& out, const storage::Ticket& t) {
    out += "{\n  \"protocolo\": ";
    core::append_string(out, t.protocolo, false);
    append_member(out, "tipo", t.tipo);
    append_member(out, "descricao", t.descricao);
    append_member(out, "email_usuario", t.email_usuario);
    append_member(out, "nome_usuario", t.nome_usuario);
    append_member(out, "telefone_usuario", t.telefone_usuario);
    append_member(out, "prioridade", t.prioridade);
    append_member(out, "status", t.status);
    append_member(out, "categoria", t.categoria);
    append_member(out, "data_criacao", storage::format_datetime(t.data_criacao));
    append_member(out, "data_atualizacao", storage::format_datetime(t.data_atualizacao));
    append_optional_member(out, "resposta", t.resposta);
    append_optional_member(out, "atendente", t.atendente);
    if (t.historico.empty()) {
        out += ",\n  \"historico\": []\n}";
        return;
    }
    out += ",\n  \"historico\": [";
    bool first = true;
    for (const auto& entry : t.historico) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        core::append_indented(out, entry, 2, kIndent);
    }
    out += "\n  ]\n}";
}

// Appends `text` with every line after the first indented by `blanks` more (the text's
// strings are escaped, so a line break in it is always a line of the layout).
void append_shifted(std::string& out, std::string_view text, std::size_t blanks) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', from);
        if (nl == std::string_view::npos) {
            out.append(text.substr(from));
            return;
        }
        out.append(text.substr(from, nl + 1 - from));
        out.append(blanks, ' ');
        from = nl + 1;
    }
}

}  // namespace

std::size_t ticket_digest(const storage::Ticket& ticket) {
    thread_local std::string scratch;
    scratch.clear();
    append_ticket(scratch, ticket);
    std::size_t digest = std::hash<std::string_view>{}(scratch);
    if (scratch.capacity() > 65536) std::string().swap(scratch);   // keep no large buffer per thread
    return digest;
}

// ---- versions of a ticket ---------------------------------------------------------------

namespace {

std::size_t optional_digest(const std::optional<std::string>& text) {
    return text ? std::hash<std::string>{}(*text) * 31 + 1 : 0;   // none differs from ""
}

std::size_t time_digest(storage::DateTime value) {
    return std::hash<std::int64_t>{}(static_cast<std::int64_t>(value.time_since_epoch().count()));
}

std::size_t entry_digest(const Json& entry) { return std::hash<Json>{}(entry); }

// The digests of the thirteen single fields, in field order.
std::array<std::size_t, 13> field_digests(const storage::Ticket& t) {
    const std::hash<std::string> text;
    return {text(t.protocolo),        text(t.tipo),       text(t.descricao),
            text(t.email_usuario),    text(t.nome_usuario), text(t.telefone_usuario),
            text(t.prioridade),       text(t.status),     text(t.categoria),
            time_digest(t.data_criacao), time_digest(t.data_atualizacao), optional_digest(t.resposta),
            optional_digest(t.atendente)};
}

// When a history entry was made: its "data", when that is date-time text.
std::optional<storage::DateTime> entry_time(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("data");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    try {
        return storage::parse_datetime(it->get_ref<const std::string&>());
    } catch (const core::ValueError&) {
        return std::nullopt;
    }
}

}  // namespace

std::shared_ptr<const TicketBase> ticket_base(const storage::Ticket& ticket, std::optional<std::size_t> digest) {
    auto base = std::make_shared<TicketBase>();
    base->digest = digest ? *digest : ticket_digest(ticket);
    base->fields = field_digests(ticket);
    base->history.reserve(ticket.historico.size());
    for (const auto& entry : ticket.historico) base->history.push_back(entry_digest(entry));
    return base;
}

storage::Ticket merge_ticket(const TicketBase& base, const storage::Ticket& ours, const storage::Ticket& theirs) {
    storage::Ticket out = theirs;
    const std::array<std::size_t, 13> mine = field_digests(ours);
    std::size_t field = 0;
    auto take = [&](auto member) {
        if (mine[field] != base.fields[field]) out.*member = ours.*member;
        ++field;
    };
    using storage::Ticket;
    take(&Ticket::protocolo);
    take(&Ticket::tipo);
    take(&Ticket::descricao);
    take(&Ticket::email_usuario);
    take(&Ticket::nome_usuario);
    take(&Ticket::telefone_usuario);
    take(&Ticket::prioridade);
    take(&Ticket::status);
    take(&Ticket::categoria);
    take(&Ticket::data_criacao);
    // When both sides changed the ticket, it was last changed at the later of their times.
    if (mine[field] != base.fields[field] && time_digest(theirs.data_atualizacao) != base.fields[field]) {
        out.data_atualizacao = std::max(ours.data_atualizacao, theirs.data_atualizacao);
        ++field;
    } else {
        take(&Ticket::data_atualizacao);
    }
    take(&Ticket::resposta);
    take(&Ticket::atendente);

    // History entries are told apart by their digests, and counted: an entry may stand
    // more than once.
    std::unordered_map<std::size_t, long> in_base, in_ours, in_theirs;
    for (std::size_t h : base.history) ++in_base[h];
    std::vector<std::size_t> our_digests, their_digests;
    our_digests.reserve(ours.historico.size());
    their_digests.reserve(theirs.historico.size());
    for (const auto& entry : ours.historico) ++in_ours[our_digests.emplace_back(entry_digest(entry))];
    for (const auto& entry : theirs.historico) ++in_theirs[their_digests.emplace_back(entry_digest(entry))];
    auto count = [](const std::unordered_map<std::size_t, long>& counts, std::size_t h) {
        auto it = counts.find(h);
        return it == counts.end() ? 0L : it->second;
    };

    // Theirs, less the entries of the base that ours removed (their first occurrences).
    std::unordered_map<std::size_t, long> to_remove;
    for (const auto& [h, n] : in_base) {
        if (const long gone = n - count(in_ours, h); gone > 0) to_remove[h] = gone;
    }
    std::vector<const Json*> kept;
    kept.reserve(theirs.historico.size());
    for (std::size_t i = 0; i < theirs.historico.size(); ++i) {
        auto it = to_remove.find(their_digests[i]);
        if (it != to_remove.end() && it->second > 0) {
            --it->second;
            continue;
        }
        kept.push_back(&theirs.historico[i]);
    }
    // The entries ours added (its last occurrences beyond the base's), less those theirs
    // added too.
    std::unordered_map<std::size_t, long> to_add;
    for (const auto& [h, n] : in_ours) {
        const long added = n - count(in_base, h);
        const long also_theirs = std::max(0L, count(in_theirs, h) - count(in_base, h));
        if (added - also_theirs > 0) to_add[h] = added - also_theirs;
    }
    std::vector<const Json*> added;
    for (std::size_t i = ours.historico.size(); i-- > 0;) {
        auto it = to_add.find(our_digests[i]);
        if (it != to_add.end() && it->second > 0) {
            --it->second;
            added.push_back(&ours.historico[i]);
        }
    }
    std::reverse(added.begin(), added.end());

    // Both lists keep their order; an added entry goes before the first kept one made
    // after it.
    std::vector<std::optional<storage::DateTime>> kept_times, added_times;
    for (const Json* entry : kept) kept_times.push_back(entry_time(*entry));
    for (const Json* entry : added) added_times.push_back(entry_time(*entry));
    std::vector<Json> history;
    history.reserve(kept.size() + added.size());
    std::size_t k = 0, a = 0;
    while (k < kept.size() || a < added.size()) {
        const bool added_first = a < added.size() &&
                                 (k == kept.size() || (added_times[a] && kept_times[k] && *added_times[a] < *kept_times[k]));
        history.push_back(added_first ? *added[a++] : *kept[k++]);
    }
    out.historico = std::move(history);
    return out;
}

std::string document_text(const storage::TenantBuckets& buckets, const TicketWritten& written) {
    const bool tenants = std::any_of(buckets.begin(), buckets.end(), [](const auto& entry) {
        return entry.first != storage::detail::DEFAULT_TENANT_KEY;
    });
    std::size_t tickets = 0;
    for (const auto& entry : buckets) tickets += entry.second->size();
    std::string out;
    out.reserve(tickets * 1024 + 64);
    std::string scratch;
    // A bucket's object, its members `level` levels deep.
    auto bucket_object = [&](const std::string& tenant, const storage::Bucket& bucket, int level) {
        if (bucket.empty()) {
            out += "{}";
            return;
        }
        const std::size_t inner = static_cast<std::size_t>(kIndent * (level + 1));
        out.push_back('{');
        bool first = true;
        for (const auto& [key, ticket] : bucket.items()) {
            out += first ? "\n" : ",\n";
            first = false;
            out.append(inner, ' ');
            core::append_string(out, key, false);
            out += ": ";
            scratch.clear();
            append_ticket(scratch, *ticket);
            if (written) written(tenant, key, std::hash<std::string_view>{}(scratch));
            append_shifted(out, scratch, inner);
        }
        out.push_back('\n');
        out.append(inner - kIndent, ' ');
        out.push_back('}');
    };
    if (tenants) {
        out += "{\n  \"version\": 2,\n  \"tenants\": ";
        if (buckets.empty()) {
            out += "{}";
        } else {
            out += "{";
            bool first = true;
            for (const auto& [tenant, bucket] : buckets) {
                out += first ? "\n    " : ",\n    ";
                first = false;
                core::append_string(out, tenant, false);
                out += ": ";
                bucket_object(tenant, *bucket, 2);
            }
            out += "\n  }";
        }
        out += "\n}";
    } else {
        out += "{\n  \"tickets\": ";
        if (buckets.empty()) out += "{}";
        else bucket_object(buckets.front().first, *buckets.front().second, 1);
        out += "\n}";
    }
    return out;
}

// Moves an unreadable tickets file out of the way under a name no file has yet; the copy
// is made owner-only, or keeps its group bits in a folder shared with a group.
fs::path set_aside(const fs::path& path, FileRights* rights) {
    struct stat before {};
    const bool known = ::stat(path.c_str(), &before) == 0;
    if (rights && known) *rights = FileRights{before.st_gid, static_cast<mode_t>(before.st_mode & 07777)};
    const mode_t aside_mode =
        known && core::shared_folder_group(path.parent_path()) ? (before.st_mode & 0060) | 0600 : 0600;
    const std::string base = path.filename().string() + ".unreadable-" + file_stamp();
    for (int n = 0; n < 1000; ++n) {
        fs::path candidate = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
        bool moved = false;
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            moved = true;
        } else {
            int err = errno;
            if (err == EEXIST) continue;
            if (err != EINVAL && err != ENOSYS) throw_os_error("setting the unreadable file aside", path, err);
            // File system without RENAME_NOREPLACE: a hard link never replaces either.
            if (::link(path.c_str(), candidate.c_str()) != 0) {
                if (errno == EEXIST) continue;
                throw_os_error("setting the unreadable file aside", path, errno);
            }
            if (::unlink(path.c_str()) != 0) throw_os_error("setting the unreadable file aside", path, errno);
            moved = true;
        }
        if (moved) {
            (void)::chmod(candidate.c_str(), aside_mode);
            return candidate;
        }
    }
    throw core::OSError("no free name to set the unreadable tickets file aside: " + quoted_path(path));
}

namespace {

void write_part(int fd, const char* data, std::size_t size, const fs::path& path) {
    if (const int err = core::write_all(fd, std::string_view(data, size)); err != 0) {
        throw_os_error("writing", path, err);
    }
}

}  // namespace

// Replaces the file at `path` with `text`: temporary file beside it (created owner-only,
// then given the rights the file is to have), fsync, rename, directory fsync. On failure
// before the rename the temporary file is removed and the target untouched. Once the
// rename is done the new content is in place: a failed flush of the directory only
// weakens durability across a power loss, and is logged as a WARNING instead of failing
// the save.
void atomic_write(const fs::path& path, const std::string& text, const FaultHook& fault,
                  const std::optional<FileRights>& replaced) {
    auto fault_point = [&](std::string_view step) {
        if (fault) fault(step);
    };
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(system_random_bits()));
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + suffix);

    fault_point("open");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw_os_error("creating the temporary file", tmp, errno);
    try {
        // Keep the group and the owner and group permissions the file had (so the users of
        // a group sharing it can all read it); a new file in a folder shared with a group
        // is that group's. Never give others access.
        std::optional<FileRights> rights;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            rights = FileRights{st.st_gid, static_cast<mode_t>(st.st_mode & 07777)};
        } else if (replaced) {
            rights = replaced;
        } else if (const auto group = core::shared_folder_group(dir)) {
            rights = FileRights{*group, 0660};
        }
        if (rights) {
            mode_t mode = (rights->mode & 0770) | S_IRUSR | S_IWUSR;
            struct stat made {};
            if (::fstat(fd, &made) == 0 && made.st_gid != rights->group &&
                ::fchown(fd, static_cast<uid_t>(-1), rights->group) != 0) {
                mode &= ~mode_t{0070};   // the group bits were for that group only
            }
            (void)::fchmod(fd, mode);
        }
        std::size_t half = text.size() / 2;
        write_part(fd, text.data(), half, tmp);
        fault_point("write");
        write_part(fd, text.data() + half, text.size() - half, tmp);
        fault_point("fsync");
        if (::fsync(fd) != 0) throw_os_error("flushing", tmp, errno);
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0) throw_os_error("closing", tmp, errno);
        fault_point("rename");
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw_os_error("replacing the tickets file", path, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    try {
        fault_point("dirsync");
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) throw_os_error("opening the directory", dir, errno);
        int rc = ::fsync(dfd);
        int err = errno;
        ::close(dfd);
        if (rc != 0 && err != EINVAL) throw_os_error("flushing the directory", dir, err);
    } catch (const std::exception& e) {
        logger().warning("Tickets file %s was saved, but its directory could not be flushed to disk: %s",
                         path.string(), e.what());
    }
}

}  // namespace vendrask::agents::feedback::tickets_file
