// Test guards: environment changes undone at scope exit, and a temporary directory
// removed at scope exit.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vendrask::testing {

// Records the original value of every variable it touches and restores it
// (or unsets it) when destroyed.
class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard();

    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory under the system temp dir, removed recursively at scope exit.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // Writes a file (parents created) and returns its path.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;
    // Whole content of a file; throws std::runtime_error when it cannot be read.
    static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

}  // namespace vendrask::testing
