// Internal to the vendrask library: the parsed form of a client's YAML file, shared and
// read-only, and typed reading of it with error messages that name the file and the key.
// Never include it from a public header.
//
// A document is parsed once into a YamlDocument (an immutable tree of YamlNode) and kept
// in a process-wide cache keyed by the file's identity (device, inode, size, modification
// and change times); every loader of every thread reads the same tree without copying it.
// A file changed since it was parsed is parsed again on its next read (see parse_yaml_file).
//
// Threads: any thread. A YamlDocument never changes once built (its JSON form is made
// once, under a once-flag); the cache is guarded.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::templates::detail {

// One node of a parsed document. Mappings keep their keys in file order; a key written
// twice keeps its first place and its last value (as YAML readers conventionally do).
struct YamlNode {
    enum class Kind : unsigned char { Null, Scalar, Sequence, Map };
    Kind kind = Kind::Null;
    // Scalar: written without quotes and without a tag (then "true", "12", "~" ... are
    // typed when read as JSON); a quoted scalar, or one tagged !!str or "!", is text.
    bool plain = true;
    // Scalar: the type a standard tag gives it (then `plain` is false). Its text was
    // checked against that type when it was read.
    enum class Tagged : unsigned char { None, Int, Float, Bool, Null };
    Tagged tagged = Tagged::None;
    // Map: some key is not a plain text (a sequence or mapping used as key); such entries
    // are left out, and reading the whole mapping fails.
    bool complex_key = false;
    std::string scalar;
    std::vector<YamlNode> items;                                // Sequence
    std::vector<std::pair<std::string, YamlNode>> entries;      // Map

    // The value under `key`, or nullptr (Map only).
    const YamlNode* find(std::string_view key) const;
};

struct YamlDocument {
    YamlNode root;   // Null for an empty document

    // The root as JSON (yaml_to_json), made on the first call and kept; throws what
    // yaml_to_json throws (and again on the next call).
    const core::Json& json(const std::filesystem::path& file) const;

private:
    mutable std::once_flag json_once_;
    mutable core::Json json_;
};

using YamlDocumentPtr = std::shared_ptr<const YamlDocument>;

// Parses a YAML file within the manager's limits (see manager.hpp), or returns the cached
// tree when the file has not changed since it was parsed. Missing file:
// TemplateNotFoundError; otherwise TemplateError naming the file. Failures are not
// cached. A file is taken from the cache without reading it when its identity is unchanged
// and it was last modified well before it was parsed; otherwise its bytes are read and
// compared with those that were parsed, so an edit is never missed, even within one tick
// of the file system's clock.
YamlDocumentPtr parse_yaml_file(const std::filesystem::path& file);

// Parses YAML text (no cache). `file` names the source in error messages.
YamlDocumentPtr parse_yaml_text(std::string_view text, const std::filesystem::path& file);

// Counters of the parse cache, for tests and diagnostics.
struct YamlCacheStats {
    std::size_t entries = 0;    // files held
    std::uint64_t parses = 0;   // documents parsed from file since start (or clear)
    std::uint64_t hits = 0;     // reads answered from the cache
};
YamlCacheStats yaml_cache_stats();
// Drops every cached document and zeroes the counters.
void clear_yaml_cache();
// Most files the cache holds; the least recently used goes first.
inline constexpr std::size_t YAML_CACHE_CAPACITY = 512;

// The JSON form of a node, scalars typed as manager::read_yaml_file describes.
core::Json yaml_to_json(const YamlNode& node, const std::filesystem::path& file, const std::string& path);

// A node of a document together with where it is: the file and the dotted key path. Keeps
// its document alive.
class YamlValue {
public:
    // The document's root.
    YamlValue(YamlDocumentPtr document, std::shared_ptr<const std::filesystem::path> file);
    // A node of `document` (nullptr: absent).
    YamlValue(YamlDocumentPtr document, const YamlNode* node, std::shared_ptr<const std::filesystem::path> file,
              std::string path);

    bool present() const;      // present and not null
    bool is_map() const;
    bool is_list() const;
    bool is_scalar() const;
    const std::string& path() const { return path_; }
    const std::filesystem::path& file() const { return *file_; }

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
    // This scalar's number (integer or float), or none; fails for an integer beyond 64 bits.
    std::optional<core::Json> read_number() const;
    YamlValue child(const YamlNode* node, std::string path) const { return YamlValue(document_, node, file_, std::move(path)); }

    YamlDocumentPtr document_;
    const YamlNode* node_ = nullptr;
    std::shared_ptr<const std::filesystem::path> file_;
    std::string path_;
};

}  // namespace vendrask::templates::detail
