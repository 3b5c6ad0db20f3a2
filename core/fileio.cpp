#include "core/fileio.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

namespace vendrask::core {

int read_to_end(int fd, std::string& out) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// ---------------------------------------------------------------------------------
// Replacing a whole file

namespace {

namespace fs = std::filesystem;

// Twelve random characters for a temporary file name.
std::string random_part() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        // No kernel randomness: the exclusive creation still keeps writers apart.
        std::uint64_t seed = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                             static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (auto& b : bytes) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            b = static_cast<unsigned char>(seed);
        }
    }
    std::string out;
    for (unsigned char b : bytes) out += ALPHABET[b % (sizeof ALPHABET - 1)];
    return out;
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);   // the rename has happened; this only adds durability
        ::close(fd);
    }
}

}  // namespace

FileFailure replace_file(const fs::path& target, std::string_view data, const ReplaceFileOptions& options) {
    const fs::path folder = target.parent_path();
    std::optional<mode_t> mode = options.mode;
    if (!mode) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }
    // Created with no more access than the file will have, and given its exact bits before
    // anything is written, so the text is never readable by more than it should be.
    const mode_t create_mode = mode ? (*mode & 0777) : options.new_file_mode;
    int fd = -1;
    fs::path tmp;
    for (int attempt = 0; fd < 0; ++attempt) {
        tmp = folder / ("." + target.filename().string() + "." + random_part() + ".tmp");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) return {errno, tmp};
    }
    auto fail = [&](int error, const fs::path& path) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return FileFailure{error, path};
    };
    if (mode && ::fchmod(fd, *mode) != 0) return fail(errno, tmp);
    if (const int err = write_all(fd, data); err != 0) return fail(err, tmp);
    if (options.times && ::futimens(fd, options.times->data()) != 0) return fail(errno, tmp);
    if (::fsync(fd) != 0) return fail(errno, tmp);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno, tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno, target);
    if (options.sync_folder) sync_folder(folder);
    return {};
}

bool is_replace_temporary(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (name.size() < 1 + 1 + 1 + 1 + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return false;
    const std::string_view inner = name.substr(1, name.size() - 1 - suffix.size());   // "<name>.<random>"
    const std::size_t dot = inner.rfind('.');
    return dot != std::string_view::npos && dot > 0 && dot + 1 < inner.size();
}

std::size_t remove_stale_temporaries(const fs::path& folder, std::chrono::seconds age) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t limit = timespec_ns(now) - static_cast<std::int64_t>(age.count()) * 1'000'000'000;
    std::size_t removed = 0;
    const int dfd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!is_replace_temporary(name)) continue;
        struct stat st {};
        if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // The change time, not the modification time: a writer that keeps the old file's
        // times sets an old modification time on its temporary before renaming it.
        if (timespec_ns(st.st_ctim) >= limit) continue;
        if (::unlinkat(dfd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

// ---------------------------------------------------------------------------------
// Files shared by a group

std::optional<gid_t> shared_folder_group(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.empty() ? "." : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    if ((st.st_mode & S_ISGID) == 0) return std::nullopt;
    return st.st_gid;
}

// ---------------------------------------------------------------------------------
// An exclusive lock beside a file

int open_shared_lock_file(const fs::path& target, const fs::path& path) {
    mode_t mode = 0600;
    struct stat target_st {};
    const bool have_target = ::stat(target.c_str(), &target_st) == 0 && S_ISREG(target_st.st_mode);
    // The group the lock file is for: the target's; before there is a target, that of a
    // folder shared with a group (the target will be made for that group too).
    std::optional<gid_t> group;
    if (have_target) {
        mode |= target_st.st_mode & 0060;
        group = target_st.st_gid;
    } else if ((group = shared_folder_group(path.parent_path()))) {
        mode |= 0060;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (group && st.st_uid == ::geteuid()) {
        // Created (or last made) by us: give it the shared file's group and group bits,
        // which the umask may have taken away. Group bits only with that group: when it
        // cannot be had, the lock stays owner-only.
        if (st.st_gid != *group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0) mode &= ~mode_t{0070};
        if ((st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
    }
    return fd;
}

TransientFileLock::TransientFileLock(TransientFileLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

TransientFileLock& TransientFileLock::operator=(TransientFileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

void TransientFileLock::release() noexcept {
    if (fd_ < 0) return;
    // Removed while still held, so that nobody locks this file once it is gone from the
    // folder: a waiter on it sees the name lead elsewhere and tries again.
    (void)::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

FileFailure lock_beside(const fs::path& target, TransientFileLock& lock, std::optional<std::chrono::milliseconds> timeout) {
    lock.release();
    fs::path path = target;
    path += ".lock";
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const int fd = open_shared_lock_file(target, path);
        if (fd < 0) return {errno, path};
        int rc;
        for (;;) {
            rc = ::flock(fd, timeout ? LOCK_EX | LOCK_NB : LOCK_EX);
            if (rc == 0 || errno == EINTR) {
                if (rc == 0) break;
                continue;
            }
            if (errno != EWOULDBLOCK || !timeout) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                errno = ETIMEDOUT;
                break;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(25));
        }
        if (rc != 0) {
            const int err = errno;
            ::close(fd);
            return {err, path};
        }
        // The name must still lead to the file locked: a holder that released it in the
        // meantime removed it, and the next holder locks a new one.
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) != 0 || (::lstat(path.c_str(), &named) != 0 && errno != ENOENT)) {
            const int err = errno;
            ::close(fd);
            return {err, path};
        }
        if (named.st_nlink > 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            lock.fd_ = fd;
            lock.path_ = std::move(path);
            return {};
        }
        ::close(fd);
    }
}

FileRead read_file(const std::filesystem::path& path) {
    FileRead out;
    // Non-blocking, so that opening a FIFO or a device never waits for a peer; anything
    // but a regular file is refused before a byte is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        out.open_error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.open_error = errno;
        ::close(fd);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.open_error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        out.not_regular = true;
        ::close(fd);
        return out;
    }
    out.identity = file_identity(st);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Room for the whole file at once: growing the text as it arrives copies it
    // several times over into freshly mapped memory.
    if (st.st_size > 0) out.text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    out.read_error = read_to_end(fd, out.text);
    ::close(fd);
    return out;
}

}  // namespace vendrask::core
