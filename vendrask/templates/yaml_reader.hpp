// Internal to the vendrask library: typed reading of a parsed YAML document with error
// messages that name the file and the key. Needs yaml-cpp (a private dependency of the
// library): never include it from a public header.
#pragma once

#include "core/json.hpp"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::templates::detail {

// Parses a YAML file within the manager's limits (see manager.hpp). Missing file:
// TemplateNotFoundError; otherwise TemplateError naming the file. A file whose
// document is empty gives a Null node.
YAML::Node parse_yaml_file(const std::filesystem::path& file);

// The JSON form of a node, scalars typed as manager::read_yaml_file describes.
core::Json yaml_to_json(const YAML::Node& node, const std::filesystem::path& file, const std::string& path);

// A node of a document together with where it is: the file and the dotted key path.
class YamlValue {
public:
    YamlValue(YAML::Node node, std::shared_ptr<const std::filesystem::path> file, std::string path = {});
    YamlValue(const YamlValue&) = default;
    // Rebinds (YAML::Node's own assignment would overwrite the referenced node).
    YamlValue& operator=(const YamlValue& other) {
        if (this != &other) {
            node_.reset(other.node_);
            file_ = other.file_;
            path_ = other.path_;
        }
        return *this;
    }

    bool present() const;      // defined and not null
    bool is_map() const;
    bool is_list() const;
    bool is_scalar() const;
    const std::string& path() const { return path_; }
    const std::filesystem::path& file() const { return *file_; }
    const YAML::Node& node() const { return node_; }

    // The entry `key` of a mapping (absent: a value for which present() is false).
    // Throws TemplateError when this value is present and not a mapping.
    YamlValue get(std::string_view key) const;

    // This value as ...; absent/null gives the default. A wrong shape throws
    // TemplateError "<file>: '<path>' must be <what>".
    std::string text(std::string_view fallback = {}) const;   // any scalar, as written
    std::optional<std::string> optional_text() const;
    bool flag(bool fallback) const;                           // true/false/yes/no/on/off
    long long integer(long long fallback) const;
    std::optional<long long> optional_integer() const;
    double number(double fallback) const;
    std::vector<std::string> text_list() const;               // a list of scalars (or one scalar)
    core::Json json() const;                                  // any shape
    // Entries of a mapping in file order.
    std::vector<std::pair<std::string, YamlValue>> entries() const;
    // Items of a list in order.
    std::vector<YamlValue> items() const;

    // Convenience: get(key).text(fallback) etc.
    std::string text(std::string_view key, std::string_view fallback) const { return get(key).text(fallback); }

    [[noreturn]] void fail(std::string_view what) const;

private:
    YAML::Node node_;
    std::shared_ptr<const std::filesystem::path> file_;
    std::string path_;
};

}  // namespace vendrask::templates::detail
