/*
 * Reads, writes and parses process environment values. The entry points take one mutex, and the
 * helpers ending in _locked expect it to be held already; it is not recursive, so calling get()
 * from inside a locked section would deadlock. A name the C library cannot use reads as unset,
 * makes a write throw ValueError, and is ignored by unset.
 */
#include "core/env.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace vendrask::core::env {

namespace {

// Serialises this module's own reads and writes of the environment.
std::mutex& env_mutex() {
    // Built on first use, so code that runs during static initialisation elsewhere can already
    // lock it.
    static std::mutex m;
    return m;
}

// A name the C library can look up: no '=' and no NUL byte.
bool usable_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void check_name(std::string_view name) {
    // Tested first, so a name that holds both a NUL and an '=' reports the null byte.
    if (name.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
    if (name.empty() || name.find('=') != std::string_view::npos)
        throw ValueError("illegal environment variable name");
}

std::optional<std::string> get_locked(std::string_view name) {
    if (!usable_name(name)) return std::nullopt;
    // A string_view need not end in NUL, so getenv gets a terminated copy. The value is also
    // copied before the lock is released, since a later setenv or unsetenv may invalidate the
    // pointer getenv returned.
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_locked(std::string_view name, std::string_view value) {
    check_name(name);
    if (value.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
    const std::string key(name);
    const std::string text(value);
    if (::setenv(key.c_str(), text.c_str(), 1) != 0)
        throw OSError("cannot set environment variable " + pytext::repr_text(name) + ": " + std::strerror(errno));
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
    std::lock_guard lock(env_mutex());
    return get_locked(name);
}

std::string get_or(std::string_view name, std::string_view fallback) {
    auto value = get(name);
    // A variable that is set but empty still counts as a value, so the fallback is not used for
    // it.
    return value ? std::move(*value) : std::string(fallback);
}

bool is_truthy(std::string_view value) {
    const std::string v = pytext::lower(pytext::strip(value));
    return v == "1" || v == "true" || v == "yes";
}

bool flag(std::string_view name) {
    const auto value = get(name);
    return value && is_truthy(*value);
}

void set(std::string_view name, std::string_view value) {
    std::lock_guard lock(env_mutex());
    set_locked(name, value);
}

bool set_default(std::string_view name, std::string_view value) {
    // One lock spans both the check and the write, so two threads calling this for the same name
    // cannot both find it absent and both return true.
    std::lock_guard lock(env_mutex());
    check_name(name);
    if (get_locked(name)) return false;
    set_locked(name, value);
    return true;
}

void unset(std::string_view name) {
    if (!usable_name(name)) return;  // such a name can never have been set
    std::lock_guard lock(env_mutex());
    const std::string key(name);
    ::unsetenv(key.c_str());
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text and a lone sign both end here.
    if (i == text.size()) return std::nullopt;
    // Accumulate the magnitude in unsigned arithmetic; stop growing once it passes
    // what either end of the range can hold.
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        // kLimit is 2^63, so kLimit / 10 is 922337203685477580; up to there, ten times the
        // magnitude plus 9 is at most 9223372036854775809, which fits in 64 unsigned bits. Beyond
        // it the magnitude sticks at kLimit + 1, while the loop goes on so that a later non-digit
        // still gives nullopt.
        if (magnitude > kLimit / 10)
            magnitude = kLimit + 1;
        else
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (magnitude > kLimit) magnitude = kLimit + 1;
    }
    if (negative) {
        // The lowest int64 has magnitude 2^63, which has no positive int64 counterpart, so it is
        // returned here before the cast and negation below.
        if (magnitude >= kLimit) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude >= kLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace vendrask::core::env
