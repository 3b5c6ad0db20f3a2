#include "vendrask/wizmara.hpp"

#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/pytext.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

#ifndef VENDRASK_WIZMARA_RELPATH
#define VENDRASK_WIZMARA_RELPATH "../share/vendrask/wizmara.md"
#endif

namespace vendrask::wizmara {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DESCRIPTION = "Gera o guia de setup do Copilot no projeto.";
constexpr std::string_view OUTPUT_HELP =
    "Caminho do arquivo de saída (padrão: vendrask_wizmara.md no diretório atual)";
constexpr std::string_view USAGE = "usage: vendrask-setup [-h] [output]";

std::mutex& override_mutex() {
    static std::mutex m;
    return m;
}

std::optional<fs::path>& guide_override() {
    static std::optional<fs::path> path;
    return path;
}

// The candidates, in order: beside the loaded library, then the build tree's copy.
std::vector<fs::path> candidates() {
    {
        std::lock_guard lock(override_mutex());
        if (guide_override()) return {*guide_override()};
    }
    std::vector<fs::path> out;
    fs::path library_dir;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&guide_path), &info) != 0 && info.dli_fname != nullptr) {
        std::error_code ec;
        fs::path library = fs::weakly_canonical(fs::path(info.dli_fname), ec);
        if (ec) library = fs::path(info.dli_fname);
        library_dir = library.parent_path();
        out.push_back((library_dir / VENDRASK_WIZMARA_RELPATH).lexically_normal());
    }
#if defined(VENDRASK_WIZMARA_BUILD_PATH) && defined(VENDRASK_WIZMARA_BUILD_LIBDIR)
    // The build tree's copy, only for the library as built (never for an installed one).
    std::error_code ec;
    if (library_dir.empty() || fs::equivalent(library_dir, fs::path(VENDRASK_WIZMARA_BUILD_LIBDIR), ec)) {
        out.emplace_back(VENDRASK_WIZMARA_BUILD_PATH);
    }
#endif
    return out;
}

[[noreturn]] void throw_os(const std::string& what, const fs::path& path, int err) {
    throw core::OSError(what + " " + path.string() + ": " + std::strerror(err));
}

// The file a write to `path` lands in: `path` itself, or, when it is a symbolic link,
// the file the link leads to (so the guide replaces that file, not the link).
fs::path write_target(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return path;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path;
}

// Refuses, before anything is created, a destination that names a folder: one ending in
// "/" (or "/.", "/.."), the empty path (the working directory) or an existing folder.
void refuse_folder(const fs::path& destination) {
    const fs::path name = destination.filename();
    std::error_code ec;
    if (name.empty() || name == "." || name == ".." || fs::is_directory(destination, ec)) {
        throw_os("Não foi possível escrever", destination, EISDIR);
    }
}

// Creates the folders missing on the way to `folder`; returns those it created, outermost
// first.
// Removes folders this command created, deepest first, each only when still empty.
void remove_created(const std::vector<fs::path>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
}

std::vector<fs::path> create_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.insert(missing.begin(), p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(folder, ec);
    if (ec) {
        remove_created(missing);   // those made before the failure
        throw core::OSError("Não foi possível criar a pasta " + folder.string() + ": " + ec.message());
    }
    return missing;
}

// Puts the guide in place whole: a temporary file beside the destination, flushed, then
// renamed over it. A failed write (a full disk, a file-size limit) leaves the earlier file
// as it was and no temporary file.
void write_text(const fs::path& destination, std::string_view text) {
    const fs::path target = write_target(destination);
    if (const core::FileFailure failure = core::replace_file(target, text)) {
        throw_os("Não foi possível escrever", destination, failure.error);
    }
}

}  // namespace

namespace detail {
void set_guide_path(std::optional<fs::path> path) {
    std::lock_guard lock(override_mutex());
    guide_override() = std::move(path);
}
}  // namespace detail

fs::path guide_path() {
    auto all = candidates();
    for (const auto& p : all) {
        std::error_code ec;
        if (fs::exists(p, ec)) return p;
    }
    return all.empty() ? fs::path(GUIDE_FILENAME) : all.front();
}

std::string read_guide() {
    const fs::path path = guide_path();
    core::FileRead read = core::read_file(path);
    if (read.open_error == ENOENT || read.open_error == ENOTDIR) {
        throw core::FileNotFoundError(
            "Recurso \"wizmara.md\" não encontrado no pacote vendrask. Reinstale o pacote: "
            "cmake --build <build> && cmake --install <build> --prefix <prefixo>");
    }
    if (!read.ok()) throw_os("Não foi possível ler o guia", path, read.open_error ? read.open_error : read.read_error);
    std::string text = std::move(read.text);
    if (!core::pytext::is_valid_utf8(text)) {
        throw core::ValueError("O guia " + path.string() + " não é um texto UTF-8 válido.");
    }
    return text;
}

std::string setup(const std::optional<fs::path>& path) {
    const std::string text = read_guide();  // before touching the destination
    const fs::path destination =
        !path ? fs::current_path() / std::string(DEFAULT_OUTPUT) : path->empty() ? fs::path(".") : *path;
    refuse_folder(destination);
    std::vector<fs::path> created;
    if (path && !destination.parent_path().empty()) created = create_folders(destination.parent_path());
    try {
        write_text(destination, text);
    } catch (...) {
        remove_created(created);   // all or nothing: the folders made for this file go too
        throw;
    }
    std::error_code ec;
    fs::path absolute = fs::canonical(destination, ec);
    if (ec) absolute = fs::absolute(destination).lexically_normal();
    std::cout << "Arquivo criado: " << absolute.string()
              << ". Compartilhe este arquivo com o Copilot para configurar o projeto conforme o guia." << std::endl;
    return absolute.string();
}

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    std::optional<fs::path> output;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] == nullptr ? std::string_view() : std::string_view(argv[i]);
        if (!options_done && (arg == "-h" || arg == "--help")) {
            out << USAGE << "\n\n"
                << DESCRIPTION << "\n\n"
                << "positional arguments:\n"
                << "  output      " << OUTPUT_HELP << "\n\n"
                << "options:\n"
                << "  -h, --help  mostra esta ajuda e sai\n";
            return 0;
        }
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && arg.size() > 1 && arg.front() == '-') {
            err << USAGE << "\nvendrask-setup: error: unrecognized arguments: " << arg << "\n";
            return 2;
        }
        if (output) {
            err << USAGE << "\nvendrask-setup: error: unrecognized arguments: " << arg << "\n";
            return 2;
        }
        output = fs::path(std::string(arg));
    }
    setup(output);
    return 0;
}

void main(int argc, const char* const* argv) {
    // Past a file-size limit (ulimit -f) a write then fails with EFBIG, which setup reports
    // after removing its temporary file, instead of the signal ending the command mid-write.
    std::signal(SIGXFSZ, SIG_IGN);
    int status = run(argc, argv, std::cout, std::cerr);
    std::cout.flush();
    std::exit(status);
}

}  // namespace vendrask::wizmara
