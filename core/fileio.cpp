#include "core/fileio.hpp"

#include <cerrno>

#include <fcntl.h>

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

FileRead read_file(const std::filesystem::path& path) {
    FileRead out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.open_error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) out.identity = file_identity(st);
    out.read_error = read_to_end(fd, out.text);
    ::close(fd);
    return out;
}

}  // namespace vendrask::core
