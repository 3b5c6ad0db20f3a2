// Small pieces of POSIX file work shared by the modules that keep files: a file's
// identity (to notice that another process replaced it), whole reads and writes on a
// descriptor that retry interrupted and partial transfers, the read of a whole file by
// path, the replacement of a whole file through a temporary file beside it, and an
// exclusive lock beside a file shared by processes. Errors come back as errno values, so
// each caller reports them in its own words.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace vendrask::core {

// What identifies a file's content without reading it: a file renamed into place, or
// changed, differs in inode, size, modification or change time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Nanoseconds of a file time stamp.
inline std::int64_t timespec_ns(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline FileIdentity file_identity(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, timespec_ns(st.st_mtim), timespec_ns(st.st_ctim)};
}

// Appends everything left to read from `fd` to `out`. Returns 0 at end of file, or the
// errno of a failed read (what was read before it stays in `out`). Leaves `fd` open.
int read_to_end(int fd, std::string& out);

// Writes all of `data` to `fd`. Returns 0, or the errno of a failed write. Leaves `fd`
// open.
int write_all(int fd, std::string_view data);

// ---------------------------------------------------------------------------------
// Replacing a whole file

// A failed file operation: the errno and the path it concerns. Empty (false) on success.
struct FileFailure {
    int error = 0;
    std::filesystem::path path;
    explicit operator bool() const { return error != 0; }
};

struct ReplaceFileOptions {
    // Permission bits of the new file. None: those of the file it replaces, when there is
    // one, else `new_file_mode` less the process's umask.
    std::optional<mode_t> mode;
    mode_t new_file_mode = 0666;
    // Access and modification times of the new file (none: the time of the write).
    std::optional<std::array<struct timespec, 2>> times;
    // Flush the folder after the rename, so the new name survives a power loss too.
    bool sync_folder = true;
};

// Puts `data` in the place of `target` so that a reader, in any process, sees either the
// old file or the whole new one: writes it to a new temporary file beside `target`
// (".<target name>.<random>.tmp", created exclusively, so writers never share one),
// flushes it to disk, renames it over `target` in one step and then flushes the folder.
// On failure the temporary file is removed and `target` is as it was; a process killed on
// the way leaves at most its own temporary file (see remove_stale_temporaries).
// A `target` that is a symbolic link is replaced by the file, not written through.
FileFailure replace_file(const std::filesystem::path& target, std::string_view data,
                         const ReplaceFileOptions& options = {});

// Whether `name` has the form of replace_file's temporary files: ".<name>.<random>.tmp".
bool is_replace_temporary(std::string_view name);

// Removes the temporary files of replace_file (is_replace_temporary) in `folder` whose
// status last changed more than `age` ago (the change time: a write that keeps the old
// file's times gives its temporary an old modification time): leftovers of writers that
// were killed. Younger ones may belong to a write under way and stay. Returns how many were removed; errors (a
// folder that cannot be listed, a file removed meanwhile) are ignored.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age);

// ---------------------------------------------------------------------------------
// Files shared by a group

// The group of `folder` when the folder is shared with it: its set-group-ID bit is set,
// so what is made in it takes its group, and the group's users work on its files. None
// for any other folder (or one that cannot be examined). An empty path is the working
// directory.
std::optional<gid_t> shared_folder_group(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------
// An exclusive lock beside a file

// Opens (creating when missing) the lock file `path` that guards `target`: owner-only plus
// the target's group bits, in the target's group, so every user of a file shared by a
// group can lock it. While there is no target yet, a lock file made in a folder shared
// with a group (shared_folder_group) takes that group with group read and write, as the
// target will; elsewhere it is owner-only. Opened read-only (all flock needs) and without
// blocking, so a FIFO put in its place cannot hold the caller up. Returns the descriptor,
// or -1 with errno set; a lock path that is not a regular file gives EINVAL.
int open_shared_lock_file(const std::filesystem::path& target, const std::filesystem::path& path);

// Holds an exclusive advisory lock (flock) on the lock file "<target>.lock" beside a file:
// every other holder, in this process or another, waits until it is released. Releasing
// removes the lock file (a waiter then finds that the name no longer leads to the file it
// locked and locks the new one), so nothing is left beside the target: the lock file
// lives only as long as the lock.
class TransientFileLock {
public:
    TransientFileLock() = default;
    TransientFileLock(TransientFileLock&& other) noexcept;
    TransientFileLock& operator=(TransientFileLock&& other) noexcept;
    TransientFileLock(const TransientFileLock&) = delete;
    TransientFileLock& operator=(const TransientFileLock&) = delete;
    ~TransientFileLock() { release(); }

    bool held() const { return fd_ >= 0; }
    const std::filesystem::path& path() const { return path_; }
    void release() noexcept;

private:
    friend FileFailure lock_beside(const std::filesystem::path&, TransientFileLock&, std::optional<std::chrono::milliseconds>);
    int fd_ = -1;
    std::filesystem::path path_;
};

// Takes the lock of `target` into `lock` (releasing what `lock` held), waiting as long as
// another holder keeps it, or at most `timeout` (then ETIMEDOUT). Creates the lock file
// when it is missing, shared as open_shared_lock_file says (the target's group and group
// bits, or a group folder's group), so that the users of a file shared by a group can all
// lock it; it is opened read-only, which is all flock needs. A lock path that is not a
// regular file gives EINVAL.
FileFailure lock_beside(const std::filesystem::path& target, TransientFileLock& lock,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// What reading a whole file by path gave.
struct FileRead {
    int open_error = 0;   // errno of a failed open (ENOENT: no such file); nothing was read
    // The path names something other than a regular file (a FIFO, a device, a folder:
    // open_error is then EISDIR or EINVAL); it was refused without reading or waiting.
    bool not_regular = false;
    int read_error = 0;   // errno of a failed read; `text` holds what came before it
    std::string text;
    std::optional<FileIdentity> identity;   // of the file that was opened
    bool ok() const { return open_error == 0 && read_error == 0; }
};

// Opens the file read-only (close-on-exec, without waiting: a FIFO or a device is
// refused, see FileRead::not_regular), notes its identity, reads it to the end and
// closes it. Never throws for an error of the system; see FileRead.
FileRead read_file(const std::filesystem::path& path);

}  // namespace vendrask::core
