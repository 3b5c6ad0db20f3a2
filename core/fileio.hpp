// Small pieces of POSIX file work shared by the modules that keep files: a file's
// identity (to notice that another process replaced it), whole reads and writes on a
// descriptor that retry interrupted and partial transfers, and the read of a whole file
// by path. Errors come back as errno values, so each caller reports them in its own words.
#pragma once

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

// What reading a whole file by path gave.
struct FileRead {
    int open_error = 0;   // errno of a failed open (ENOENT: no such file); nothing was read
    int read_error = 0;   // errno of a failed read; `text` holds what came before it
    std::string text;
    std::optional<FileIdentity> identity;   // of the file that was opened
    bool ok() const { return open_error == 0 && read_error == 0; }
};

// Opens the file read-only (close-on-exec), notes its identity, reads it to the end and
// closes it. Never throws for an error of the system; see FileRead.
FileRead read_file(const std::filesystem::path& path);

}  // namespace vendrask::core
