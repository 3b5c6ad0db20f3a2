/*
 * Ties environment changes and a scratch directory to object lifetimes. Both environment setters
 * go through remember() before touching the process, which gives the destructor the original
 * values to replay; TempDir picks a random free name once and builds its later paths from it.
 */
#include "testing/guards.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vendrask::testing {

EnvGuard::~EnvGuard() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void EnvGuard::remember(const std::string& name) {
    // Only the first touch is recorded: with A unset, set("A", "1") then set("A", "2") keeps
    // nullopt, so A ends up unset rather than "1".
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    // Copied because a later setenv may invalidate getenv's pointer; nullopt keeps "unset" apart
    // from "set but empty".
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

TempDir::TempDir() {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        std::ostringstream name;
        name << "vendrask-test-" << std::hex << gen();
        auto candidate = base / name.str();
        // False means the directory already exists, so another name is drawn; other failures throw
        // filesystem_error.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
    // The error_code overloads report failures without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    out << content;
    return file;
}

std::string TempDir::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vendrask::testing
