// The setup assistant: writes the setup guide that is installed with the library into a
// user's project, where an AI coding assistant follows it to add vendrask to the project.
//
//     auto written = wizmara::setup();                       // ./vendrask_wizmara.md
//     auto other = wizmara::setup("docs/guias/setup.md");    // parent folders created
//
// The command `vendrask-setup [output]` (apps/vendrask_setup.cpp) calls wizmara::main.
//
// Where the guide is found: "wizmara.md" in the data folder installed beside the library
// (<prefix>/share/vendrask/wizmara.md, found relative to the loaded library, so a moved
// installation still works), else the copy in the build tree the library was built in.
//
// Errors: core::FileNotFoundError when the guide is missing (nothing is written or printed);
//   core::OSError when the guide cannot be read or the destination cannot be created or
//   written (nothing is printed); core::ValueError when the guide is not valid UTF-8.
// Threads: synchronous, blocking file I/O on the calling thread; writes one line to
//   standard output. Logging: none.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vendrask::wizmara {

inline constexpr std::string_view GUIDE_FILENAME = "wizmara.md";
inline constexpr std::string_view DEFAULT_OUTPUT = "vendrask_wizmara.md";

// Writes the guide's text, unchanged, to `path` (none: "vendrask_wizmara.md" in the current
// working directory; otherwise parent folders are created as needed, and a relative path
// counts from the working directory), replacing any earlier contents. All or nothing: the
// text goes to a temporary file beside the destination, flushed, then renamed over it, so
// a failed write (a full disk, a file-size limit) leaves the earlier file as it was, and
// removes the folders it created; a destination that names a folder (ending in "/", or an
// existing folder) is refused before anything is created. A destination that is a symbolic
// link has the file it leads to replaced. Prints
// "Arquivo criado: <absolute path>. Compartilhe este arquivo com o Copilot para configurar o
// projeto conforme o guia." and returns the absolute path (symbolic links and dot steps
// resolved). An empty path names the working directory itself and fails.
std::string setup(const std::optional<std::filesystem::path>& path = std::nullopt);

// The whole text of the installed guide (the errors of setup's reading step).
std::string read_guide();

// Where the guide is looked up first (whether or not it is there).
std::filesystem::path guide_path();

// The command line of `vendrask-setup [-h] [output]`: writes the guide and returns 0; prints
// the help to `out` and returns 0 for -h/--help; prints the usage and an error to `err` and
// returns 2 for a surplus or unknown argument. Errors of setup() are thrown unchanged.
int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The entry point of the command: run() on the process's arguments and standard streams,
// then ends the process with its status. An error of setup() propagates (the process does
// not exit with status 0). Ignores SIGXFSZ first, so that a file-size limit ends the write
// with an error instead of killing the process.
[[noreturn]] void main(int argc, const char* const* argv);

namespace detail {
// For tests: look the guide up at `path` instead (none: the normal lookup).
void set_guide_path(std::optional<std::filesystem::path> path);
}  // namespace detail

}  // namespace vendrask::wizmara
