// Process environment helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendrask::core::env {

// Value of the variable, or nullopt when unset.
std::optional<std::string> get(std::string_view name);

// Value of the variable, or `fallback` when unset.
std::string get_or(std::string_view name, std::string_view fallback);

// The flag rule: set when the value, trimmed (29 white-space code points) and
// lower-cased, is "1", "true" or "yes".
bool flag(std::string_view name);

// Same rule applied to a value already read.
bool is_truthy(std::string_view value);

// setenv / unsetenv wrappers (overwrite=true). `set_default` writes only when absent
// and returns whether it wrote.
void set(std::string_view name, std::string_view value);
bool set_default(std::string_view name, std::string_view value);
void unset(std::string_view name);

// Parses an optional sign followed by decimal digits (no blanks, no other characters);
// nullopt otherwise. Values beyond the int64 range saturate at its ends.
std::optional<std::int64_t> parse_int(std::string_view text);

}  // namespace vendrask::core::env
