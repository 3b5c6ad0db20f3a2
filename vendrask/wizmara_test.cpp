/*
 * Runs the guide writer against real temporary folders and checks the returned path, the printed
 * line and the bytes left on disk. The fixture gives its tests a guide and an empty working
 * directory; since the working directory and the guide override belong to the whole process, both
 * are put back after the test. Steps that lower the file-size limit or end the process run in a
 * child, which reports its outcome as an exit status while the parent inspects the folder
 * afterwards.
 */
#include "vendrask/wizmara.hpp"

#include "core/errors.hpp"
#include "testing/child_process.hpp"
#include "testing/guards.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace vendrask::wizmara {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The dash takes three bytes in UTF-8, so comparing files with this text also shows that non-ASCII
// bytes come through unchanged.
const std::string kGuide = "# Guia\n\nConfigure o projeto — passo a passo.\n";

// A guide well past the file-size limit the tests set.
std::string big_guide() {
    // Stops at the first size of at least 65536 bytes: 14 for the title plus 1490 lines of 44
    // makes 65574, about eight times the 8192-byte limit used below.
    std::string big = "# Guia grande\n";
    while (big.size() < 64 * 1024) big += "Passo: configure o projeto conforme o guia.\n";
    return big;
}

// Lowers the hard limit along with the soft one, which an unprivileged process cannot raise again,
// so call it only in a child that is about to end.
void limit_file_size(rlim_t bytes) {
    struct rlimit limit {};
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// The folder a death test of the "threadsafe" style shares with its child, which re-runs
// the test from its start: the parent makes it (and writes `files` into it), the child
// finds it through the environment variable `var`.
fs::path death_test_dir(const char* var, std::optional<testing::TempDir>& dir, testing::EnvGuard& env,
                        const std::vector<std::pair<std::string, std::string>>& files) {
    // The variable is unset only in the parent; the child inherits it and skips this block,
    // leaving `dir` empty and the parent's files as they are.
    if (std::getenv(var) == nullptr) {  // the parent
        // The folder is held by the caller's optional, so it outlives this function and is still
        // there when the parent checks the results.
        dir.emplace();
        for (const auto& [name, content] : files) dir->write(name, content);
        env.set(var, dir->path().string());
    }
    return std::getenv(var);
}

// Runs the test in a fresh working directory with a guide of its own; restores both.
class WizmaraTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_cwd = fs::current_path();
        // The guide sits beside "projeto", not inside it, so a test that lists the working
        // directory sees only what setup() left there.
        guide = dir.write("pacote/wizmara.md", kGuide);
        detail::set_guide_path(guide);
        fs::create_directory(dir / "projeto");
        fs::current_path(dir / "projeto");
    }
    void TearDown() override {
        // Leave the temporary folder first: `dir` is destroyed after TearDown, and the working
        // directory should not be inside it by then.
        fs::current_path(previous_cwd);
        detail::set_guide_path(std::nullopt);
    }

    // setup() with its printed line.
    std::pair<std::string, std::string> setup_captured(const std::optional<fs::path>& path) {
        ::testing::internal::CaptureStdout();
        std::string result;
        // The capture has to end on the failing path too: GoogleTest aborts if a second capture
        // starts while one is active, and one test below calls this six times in a row.
        try {
            result = setup(path);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return {result, ::testing::internal::GetCapturedStdout()};
    }

    static std::string line_for(const std::string& path) {
        return "Arquivo criado: " + path +
               ". Compartilhe este arquivo com o Copilot para configurar o projeto conforme o guia.\n";
    }

    testing::TempDir dir;
    fs::path guide;
    fs::path previous_cwd;
};

TEST_F(WizmaraTest, DefaultDestinationInTheWorkingDirectory) {
    auto [result, printed] = setup_captured(std::nullopt);
    // The temporary folder may itself be reached through a symbolic link, so the expected path is
    // resolved the way setup() resolves its result.
    const fs::path expected = fs::canonical(dir / "projeto") / "vendrask_wizmara.md";
    EXPECT_EQ(result, expected.string());
    EXPECT_EQ(printed, line_for(expected.string()));
    EXPECT_EQ(testing::TempDir::read(expected), kGuide);
}

TEST_F(WizmaraTest, CreatesMissingFoldersAndReplacesEarlierContents) {
    auto [first, printed] = setup_captured(fs::path("docs/guias/setup.md"));
    const fs::path expected = fs::canonical(dir / "projeto") / "docs" / "guias" / "setup.md";
    EXPECT_EQ(first, expected.string());
    // These 80 bytes are longer than the 47-byte guide, so overwriting without truncation would
    // leave 33 old bytes at the end. The unnamed stream closes at the end of the statement, before
    // setup() runs again.
    std::ofstream(expected) << "texto antigo bem mais longo do que o guia inteiro, para ver se sobra algo no fim";
    auto [second, again] = setup_captured(fs::path("./docs/../docs/guias/setup.md"));
    EXPECT_EQ(second, first);
    EXPECT_EQ(testing::TempDir::read(expected), kGuide);
}

TEST_F(WizmaraTest, SymbolicLinksAreResolved) {
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "projeto" / "atalho");
    auto [result, printed] = setup_captured(fs::path("atalho/guia.md"));
    EXPECT_EQ(result, (fs::canonical(dir / "real") / "guia.md").string());
}

TEST_F(WizmaraTest, FileSystemFailuresReachTheCaller) {
    dir.write("projeto/arquivo", "x");
    fs::create_directory(dir / "projeto" / "existente");
    // In turn: an empty path, a parent that is a regular file, three spellings that name a folder
    // not yet there, and a folder that exists.
    for (const fs::path& bad : {fs::path(""), fs::path("arquivo/dentro.md"), fs::path("docs_dir/"),
                                fs::path("novo/pasta/"), fs::path("novo/pasta/."), fs::path("existente")}) {
        SCOPED_TRACE(bad.string());
        EXPECT_THROW(setup_captured(bad), core::OSError);
    }
    // A path naming a folder fails before anything is created.
    EXPECT_FALSE(fs::exists(dir / "projeto" / "docs_dir"));
    EXPECT_FALSE(fs::exists(dir / "projeto" / "novo"));
    EXPECT_TRUE(fs::is_empty(dir / "projeto" / "existente"));
}

TEST_F(WizmaraTest, ALinkAsDestinationHasItsFileReplaced) {
    dir.write("real.md", "antigo");
    fs::create_symlink(dir / "real.md", dir / "projeto" / "guia.md");
    auto [result, printed] = setup_captured(fs::path("guia.md"));
    EXPECT_EQ(result, (fs::canonical(dir / "real.md")).string());
    // A rename straight onto the link's own name would turn it into a regular file; it must stay a
    // link.
    EXPECT_TRUE(fs::is_symlink(dir / "projeto" / "guia.md"));
    EXPECT_EQ(testing::TempDir::read(dir / "real.md"), kGuide);
}

// Past a file-size limit the write fails half-way: the earlier file stays byte for byte,
// and neither a temporary file nor a folder made for the file is left.
TEST_F(WizmaraTest, AFailedWriteIsAllOrNothing) {
    detail::set_guide_path(dir.write("pacote/grande.md", big_guide()));
    dir.write("projeto/guia.md", "guia antigo\n");
    const auto setup_limited = [](const fs::path& path) {
        // Each call gets its own child, so the ignored signal and the lowered limit do not carry
        // over to the next call or to the test process.
        return testing::in_child([&] {
            // setup() is called directly here, without main() to ignore the signal, whose default
            // action would kill the child before any error could be thrown.
            std::signal(SIGXFSZ, SIG_IGN);
            limit_file_size(8192);
            try {
                setup(path);
            } catch (const core::OSError& e) {
                // Status 3 means the size limit caused the error, 4 some other OSError, and 1 that
                // setup() returned normally.
                return std::string(e.what()).find("File too large") != std::string::npos ? 3 : 4;
            }
            return 1;
        });
    };
    EXPECT_EQ(setup_limited("guia.md"), 3);
    EXPECT_EQ(testing::TempDir::read(dir / "projeto" / "guia.md"), "guia antigo\n");
    EXPECT_EQ(setup_limited("novas/pastas/guia.md"), 3);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "projeto")) names.push_back(e.path().filename().string());
    // One comparison covers both calls: a leftover temporary file or the folder "novas" would add
    // a name.
    EXPECT_EQ(names, std::vector<std::string>{"guia.md"});
}

TEST_F(WizmaraTest, MissingGuideWritesAndPrintsNothing) {
    detail::set_guide_path(dir / "nada" / "wizmara.md");
    ::testing::internal::CaptureStdout();
    try {
        setup(fs::path("sub/guia.md"));
        ADD_FAILURE() << "no error";
    } catch (const core::FileNotFoundError& e) {
        EXPECT_THAT(e.what(), HasSubstr("wizmara.md"));
        EXPECT_THAT(e.what(), HasSubstr("cmake --install"));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The guide has to be read before the destination is touched, otherwise "sub" would already
    // exist.
    EXPECT_FALSE(fs::exists(dir / "projeto" / "sub"));
}

TEST_F(WizmaraTest, CommandLine) {
    struct Case {
        std::vector<const char*> args;
        int status;
        std::string out_has;
        std::string err_has;
    };
    const Case cases[] = {
        {{"vendrask-setup", "-h"}, 0, "Gera o guia de setup do Copilot no projeto.", ""},
        {{"vendrask-setup", "--help"}, 0, "Caminho do arquivo de saída (padrão: vendrask_wizmara.md no diretório atual)", ""},
        {{"vendrask-setup", "a.md", "b.md"}, 2, "", "unrecognized arguments: b.md"},
        {{"vendrask-setup", "--force"}, 2, "", "usage: vendrask-setup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::ostringstream out, err;
        // The argument vectors have no null pointer at the end, so run() must go by the count
        // alone.
        EXPECT_EQ(run(static_cast<int>(c.args.size()), c.args.data(), out, err), c.status);
        EXPECT_THAT(out.str(), HasSubstr(c.out_has));
        EXPECT_THAT(err.str(), HasSubstr(c.err_has));
    }
    // The surplus argument is refused before the first one is acted on, though "a.md" alone would
    // be a good destination.
    EXPECT_FALSE(fs::exists("a.md"));

    std::ostringstream out, err;
    // After "--" a leading dash no longer marks an option, so "-guia.md" is taken as the file
    // name.
    const char* args[] = {"vendrask-setup", "--", "-guia.md"};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run(3, args, out, err), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::TempDir::read(dir / "projeto" / "-guia.md"), kGuide);
}

// main() ends the process: run in a fresh process of its own (the "threadsafe" style
// re-runs this test from the start in the child, which finds the folder through the
// environment), so no thread of another test is forked with it.
TEST(WizmaraMain, EndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::optional<testing::TempDir> dir;
    testing::EnvGuard env;
    const fs::path base = death_test_dir("VENDRASK_WIZMARA_TEST_DIR", dir, env, {{"pacote/wizmara.md", kGuide}});
    const std::string output = (base / "saida" / "guia.md").string();
    const char* args[] = {"vendrask-setup", output.c_str()};
    // The block runs only in the child, so the guide override is set there and the parent's lookup
    // stays untouched.
    EXPECT_EXIT(
        {
            detail::set_guide_path(base / "pacote" / "wizmara.md");
            main(2, args);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(testing::TempDir::read(base / "saida" / "guia.md"), kGuide);
}

// The command under a file-size limit (ulimit -f): the write ends with an error, not with
// the signal that would otherwise kill the process half-way, and the earlier file stays.
TEST(WizmaraMain, AFileSizeLimitEndsWithAnErrorAndTheOldFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::optional<testing::TempDir> dir;
    testing::EnvGuard env;
    const fs::path base = death_test_dir("VENDRASK_WIZMARA_LIMIT_TEST_DIR", dir, env,
                                         {{"pacote/wizmara.md", big_guide()}, {"saida/guia.md", "guia antigo\n"}});
    const std::string output = (base / "saida" / "guia.md").string();
    const char* args[] = {"vendrask-setup", output.c_str()};
    // SIGXFSZ is deliberately left alone here, since main() has to ignore it itself; a child
    // killed by the signal would not match the expected exit status.
    EXPECT_EXIT(
        {
            detail::set_guide_path(base / "pacote" / "wizmara.md");
            limit_file_size(8192);
            try {
                main(2, args);
            } catch (const core::OSError&) {
                // An exception leaving the block would fail the death test, so the expected error
                // is turned into a status that main() does not use for success.
                std::_Exit(3);
            }
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(testing::TempDir::read(base / "saida" / "guia.md"), "guia antigo\n");
    // The old guide must be the only entry, which rules out a temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "saida"), fs::directory_iterator()), 1);
}

TEST(WizmaraGuide, TheBuiltGuideIsFoundBesideTheLibrary) {
    // Clears any override so that the real lookup is tested; the text found must then equal the
    // guide in the source tree byte for byte.
    detail::set_guide_path(std::nullopt);
    const fs::path path = guide_path();
    EXPECT_EQ(path.filename(), "wizmara.md");
    const std::string text = read_guide();
    EXPECT_EQ(text, testing::TempDir::read(fs::path(VENDRASK_SOURCE_DIR) / "share" / "wizmara.md"));
}

}  // namespace
}  // namespace vendrask::wizmara
