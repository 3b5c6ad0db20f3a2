#include "vendrask/wizmara.hpp"

#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/pytext.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

void write_text(const fs::path& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw_os("Não foi possível escrever", path, errno);
    if (const int err = core::write_all(fd, text); err != 0) {
        ::close(fd);
        throw_os("Não foi possível escrever", path, err);
    }
    if (::close(fd) != 0) throw_os("Não foi possível escrever", path, errno);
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
    fs::path destination;
    if (!path) {
        destination = fs::current_path() / std::string(DEFAULT_OUTPUT);
    } else {
        destination = path->empty() ? fs::path(".") : *path;
        const fs::path parent = destination.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) {
                throw core::OSError("Não foi possível criar a pasta " + parent.string() + ": " + ec.message());
            }
        }
    }
    write_text(destination, text);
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
    int status = run(argc, argv, std::cout, std::cerr);
    std::cout.flush();
    std::exit(status);
}

}  // namespace vendrask::wizmara
