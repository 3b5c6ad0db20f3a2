#include "core/fileio.hpp"

#include "testing/child_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// ---------------------------------------------------------------------------------
// Replacing a whole file; the lock beside a file

namespace fs = std::filesystem;

class FileIoDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/fileio-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
        return out;
    }
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }

    fs::path dir;
};

using testing::in_child;

TEST_F(FileIoDir, ReplaceFileWritesANewFileOrReplacesOneWhole) {
    const fs::path target = dir / "guia.md";
    ASSERT_FALSE(replace_file(target, "primeiro\n", {.new_file_mode = 0640}));
    EXPECT_EQ(read(target), "primeiro\n");
    EXPECT_EQ(mode_of(target) & ~0640u, 0u);   // the umask may take bits away, never add

    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    ASSERT_FALSE(replace_file(target, "segundo"));
    EXPECT_EQ(read(target), "segundo");
    EXPECT_EQ(mode_of(target), 0604u);   // the replaced file's bits

    const std::array<struct timespec, 2> times{{{1000, 5}, {2000, 7}}};
    ASSERT_FALSE(replace_file(target, "terceiro", {.mode = 0600, .times = times}));
    EXPECT_EQ(mode_of(target), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_EQ(names(), (std::set<std::string>{"guia.md"}));   // no temporary left

    // A symbolic link is replaced by the file; the file it led to stays.
    write(dir / "outro", "outro");
    fs::create_symlink(dir / "outro", dir / "link");
    ASSERT_FALSE(replace_file(dir / "link", "novo"));
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read(dir / "outro"), "outro");
}

TEST_F(FileIoDir, AFailedReplaceLeavesTheTargetAndNoTemporary) {
    // A missing folder: the temporary file cannot be made.
    const FileFailure missing = replace_file(dir / "nada" / "f", "x");
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_EQ(missing.path.parent_path(), dir / "nada");
    EXPECT_FALSE(fs::exists(dir / "nada"));

    // A rename over a folder fails after the write: the temporary file goes.
    fs::create_directories(dir / "pasta" / "dentro");
    const FileFailure over_folder = replace_file(dir / "pasta", "x");
    EXPECT_EQ(over_folder.path, dir / "pasta");
    EXPECT_NE(over_folder.error, 0);
    EXPECT_EQ(names(), (std::set<std::string>{"pasta"}));

    // Past a file-size limit the write fails half-way (EFBIG): the old file stays whole.
    const fs::path target = dir / "grande";
    write(target, "antigo");
    const std::string big(64 * 1024, 'g');
    const int status = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {8192, 8192};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return replace_file(target, big).error;
    });
    EXPECT_EQ(status, EFBIG);
    EXPECT_EQ(read(target), "antigo");
    EXPECT_EQ(names(), (std::set<std::string>{"grande", "pasta"}));
}

TEST(FileIo, TemporaryNames) {
    struct Case {
        const char* name;
        bool temporary;
    };
    const Case cases[] = {
        {".gpt-4o.json.a1b2c3.tmp", true},
        {".triage_config.yaml.k3j4h5g6f7d8.tmp", true},
        {".x.y.tmp", true},
        {"gpt-4o.json.a1b2c3.tmp", false},   // not hidden
        {".gpt-4o.json.tmp", true},          // "<gpt-4o>.<json>": the form holds
        {".json.tmp", false},                // no random part
        {"..tmp", false},
        {".a.b.tmpx", false},
        {".tmp", false},
        {"tickets.json.lock", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_replace_temporary(c.name), c.temporary) << c.name;
}

// Age is judged by the change time, which no writer can set back: a temporary whose
// modification time was set to an old file's (a write keeping times, under way) is young.
TEST_F(FileIoDir, StaleTemporariesAreRemovedFreshOnesStay) {
    const auto age = [&](const char* name, std::time_t seconds_ago) {
        write(dir / name, "x");
        const struct timespec t[2] = {{std::time(nullptr) - seconds_ago, 0}, {std::time(nullptr) - seconds_ago, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), t, 0), 0);
    };
    age(".m.json.old111.tmp", 7200);
    age(".m.json.new222.tmp", 60);
    age("m.json", 7200);                  // an entry, not a temporary
    age(".outra.json.old333.tmp", 4000);
    fs::create_directory(dir / ".pasta.json.old444.tmp");   // a folder is never removed
    // Every file changed just now, whatever its modification time says.
    EXPECT_EQ(remove_stale_temporaries(dir, std::chrono::hours(1)), 0u);
    EXPECT_EQ(names().size(), 5u);
    // Once their change is older than the age asked for, the temporaries go.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(remove_stale_temporaries(dir, std::chrono::seconds(1)), 3u);
    EXPECT_EQ(names(), (std::set<std::string>{"m.json", ".pasta.json.old444.tmp"}));
    EXPECT_EQ(remove_stale_temporaries(dir / "nada", std::chrono::hours(1)), 0u);
}

TEST_F(FileIoDir, ALockWaitsForItsHolderAndLeavesNothingBehind) {
    const fs::path target = dir / "triage_config.yaml";
    TransientFileLock held;
    ASSERT_FALSE(lock_beside(target, held));
    EXPECT_TRUE(held.held());
    EXPECT_EQ(held.path(), dir / "triage_config.yaml.lock");
    EXPECT_EQ(mode_of(held.path()), 0600u);

    // Another taker (another process, or another descriptor of this one) waits.
    TransientFileLock other;
    const FileFailure busy = lock_beside(target, other, std::chrono::milliseconds(30));
    EXPECT_EQ(busy.error, ETIMEDOUT);
    EXPECT_FALSE(other.held());
    EXPECT_EQ(in_child([&] {
                  TransientFileLock elsewhere;
                  return lock_beside(target, elsewhere, std::chrono::milliseconds(30)).error;
              }),
              ETIMEDOUT);

    held.release();
    EXPECT_FALSE(held.held());
    EXPECT_TRUE(names().empty());   // the lock file went with the lock
    ASSERT_FALSE(lock_beside(target, other, std::chrono::milliseconds(30)));
    TransientFileLock moved = std::move(other);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(other.held());
}

// A second user of a shared file's group waits for the lock like anyone (it is not refused
// the lock file): the lock file takes the file's group and group bits and flock needs
// only a read-only descriptor. Needs root to take on another user id.
TEST_F(FileIoDir, ASecondUserOfTheFilesGroupSharesItsLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user id";
    constexpr gid_t kGroup = 4242;
    constexpr uid_t kOther = 65534;
    const fs::path target = dir / "triage_config.yaml";
    write(target, "a: 1\n");
    ASSERT_EQ(::chown(target.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0660), 0);
    ASSERT_EQ(::chown(dir.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);

    TransientFileLock held;
    ASSERT_FALSE(lock_beside(target, held));
    struct stat st {};
    ASSERT_EQ(::stat(held.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, kGroup);
    const auto as_other = [&](std::chrono::milliseconds wait) {
        return in_child([&] {
            const gid_t groups[] = {kGroup};
            if (::setgroups(1, groups) != 0 || ::setgid(kGroup) != 0 || ::setuid(kOther) != 0) return 90;
            TransientFileLock lock;
            return lock_beside(target, lock, wait).error;
        });
    };
    EXPECT_EQ(as_other(std::chrono::milliseconds(50)), ETIMEDOUT);   // waits: not EACCES
    held.release();
    EXPECT_EQ(as_other(std::chrono::milliseconds(50)), 0);
}

// Before the file it guards exists, a lock file made in a folder shared with a group (its
// set-group-ID bit set) takes the folder's group with group read and write, so the
// group's other users wait for it instead of being refused it; in a folder without that
// bit it is owner-only. Needs root to take on another user id.
TEST_F(FileIoDir, ALockBesideAFileNotYetMadeInAGroupFolderIsTheGroups) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user id";
    constexpr gid_t kGroup = 4246;
    constexpr uid_t kOther = 65534;
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    for (const mode_t folder_mode : {mode_t{02770}, mode_t{0770}}) {
        SCOPED_TRACE(folder_mode);
        const fs::path folder = dir / std::to_string(folder_mode);
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, kGroup), 0);
        ASSERT_EQ(::chmod(folder.c_str(), folder_mode), 0);
        const bool shared = (folder_mode & S_ISGID) != 0;
        EXPECT_EQ(shared_folder_group(folder), shared ? std::optional<gid_t>(kGroup) : std::nullopt);
        const fs::path target = folder / "escalation_config.yaml";   // not there yet

        TransientFileLock held;
        ASSERT_FALSE(lock_beside(target, held));
        EXPECT_EQ(mode_of(held.path()), shared ? 0660u : 0600u);
        struct stat st {};
        ASSERT_EQ(::stat(held.path().c_str(), &st), 0);
        if (shared) {
            EXPECT_EQ(st.st_gid, kGroup);
        }
        const int rc = in_child([&] {
            const gid_t groups[] = {kGroup};
            if (::setgroups(1, groups) != 0 || ::setgid(kGroup) != 0 || ::setuid(kOther) != 0) return 90;
            TransientFileLock lock;
            return lock_beside(target, lock, std::chrono::milliseconds(50)).error;
        });
        EXPECT_EQ(rc, shared ? ETIMEDOUT : EACCES);
    }
    EXPECT_EQ(shared_folder_group(dir / "nada"), std::nullopt);
}

// Processes that each add one to a counter file many times, each read-modify-write under
// the lock: no increment is lost, also while holders remove the lock file as they go.
TEST_F(FileIoDir, LockHoldersInSeveralProcessesTakeTurns) {
    const fs::path counter = dir / "contador";
    write(counter, "0");
    constexpr int kProcesses = 4;
    constexpr int kRounds = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            for (int i = 0; i < kRounds && rc == 0; ++i) {
                TransientFileLock lock;
                if (lock_beside(counter, lock)) {
                    rc = 1;
                    break;
                }
                const int value = std::stoi(read(counter));
                write(counter, std::to_string(value + 1));
            }
            ::_exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read(counter), std::to_string(kProcesses * kRounds));
    EXPECT_EQ(names(), (std::set<std::string>{"contador"}));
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
    FileRead directory = read_file(dir);   // not a regular file: refused before reading
    EXPECT_EQ(directory.open_error, EISDIR);
    EXPECT_TRUE(directory.not_regular);
    EXPECT_FALSE(directory.ok());
    std::filesystem::remove_all(dir);
}

// A FIFO with no writer, or a device, would make a plain open or read wait for ever (or
// read without end): each is refused at once. The reads run in a child with an alarm,
// so a regression fails instead of hanging the tests.
TEST(FileIo, APathThatIsNotARegularFileIsRefusedWithoutWaiting) {
    const auto dir = std::filesystem::temp_directory_path() / ("fileio-fifo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto fifo = dir / "fila";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::filesystem::path path;
        int error;
    };
    for (const Case& c : {Case{"fifo", fifo, EINVAL}, Case{"device", "/dev/zero", EINVAL},
                          Case{"folder", dir, EISDIR}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::in_child([&] {
                      ::alarm(10);
                      const FileRead read = read_file(c.path);
                      if (!read.not_regular) return 1;
                      if (read.open_error != c.error) return 2;
                      if (!read.text.empty() || read.identity) return 3;
                      return 0;
                  }),
                  0);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vendrask::core
