#include "core/fileio.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

namespace vendrask::core {
namespace {

// Through a pipe, whose reads and writes move at most a pipe buffer at a time: the whole
// text arrives, in order.
TEST(FileIo, WholeWritesAndReadsThroughPartialTransfers) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string text;
    for (int i = 0; i < 200'000; ++i) text += static_cast<char>('a' + i % 26);
    std::string received = "prefixo:";
    int read_error = -1;
    std::thread reader([&] {
        read_error = read_to_end(fds[0], received);
        ::close(fds[0]);
    });
    EXPECT_EQ(write_all(fds[1], text), 0);
    ::close(fds[1]);
    reader.join();
    EXPECT_EQ(read_error, 0);
    EXPECT_EQ(received, "prefixo:" + text);
}

TEST(FileIo, FailuresComeBackAsErrno) {
    std::string out = "kept";
    EXPECT_EQ(read_to_end(-1, out), EBADF);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(write_all(-1, "x"), EBADF);
    EXPECT_EQ(write_all(-1, ""), 0);   // nothing to write, nothing tried
}

TEST(FileIo, IdentityChangesWithTheFile) {
    struct stat a {};
    a.st_ino = 7;
    a.st_size = 10;
    a.st_mtim = {.tv_sec = 2, .tv_nsec = 5};
    struct stat b = a;
    EXPECT_EQ(file_identity(a), file_identity(b));
    EXPECT_EQ(file_identity(a).mtime_ns, 2'000'000'005);
    b.st_ctim.tv_nsec = 1;
    EXPECT_NE(file_identity(a), file_identity(b));
}

TEST(FileIo, ReadingAWholeFileByPath) {
    const auto dir = std::filesystem::temp_directory_path() / ("fileio-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "texto.txt";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("conteúdo\n", f);
    std::fclose(f);

    FileRead read = read_file(file);
    EXPECT_TRUE(read.ok());
    EXPECT_EQ(read.text, "conteúdo\n");
    ASSERT_TRUE(read.identity.has_value());
    EXPECT_EQ(read.identity->size, static_cast<off_t>(read.text.size()));

    FileRead missing = read_file(dir / "nada.txt");
    EXPECT_EQ(missing.open_error, ENOENT);
    EXPECT_FALSE(missing.ok());
    EXPECT_FALSE(missing.identity.has_value());
    EXPECT_EQ(read_file(file / "abaixo").open_error, ENOTDIR);
    FileRead directory = read_file(dir);   // opens, but cannot be read
    EXPECT_EQ(directory.open_error, 0);
    EXPECT_EQ(directory.read_error, EISDIR);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vendrask::core
