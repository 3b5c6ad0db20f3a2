// The process-wide template manager: where the per-client YAML folders live and which
// client a loader reads when it is given none, plus the YAML reading shared by the
// loaders (vendrask/templates.hpp) and the guardrails.
//
// YAML is read as a YAML 1.1 safe loader reads it, from the events of libyaml's parser:
// one document of plain data (mappings, sequences, scalars). A stream of several documents
// is refused, and so is any tag but the standard ones, which keep their meaning: !!str
// (text), !!int, !!float, !!bool, !!null (constructed as a YAML 1.1 loader constructs
// them; a text not of that type is refused), !!seq, !!map, !!merge on a key, and the
// non-specific "!" (text). A file larger than MAX_YAML_BYTES, nested deeper than
// MAX_YAML_DEPTH (refused as the next level opens, before anything further is read) or
// expanding (through aliases) to more than MAX_YAML_NODES nodes is refused, so a hostile
// file cannot exhaust memory; so is one whose text, aliases expanded, exceeds
// MAX_YAML_EXPANDED_BYTES. The nodes of the document and the copies aliases make count;
// an anchor holds its node once, shared with its aliases until the document is complete,
// so an anchor no alias uses costs nothing. A key written twice in a mapping takes its
// last value (in the place of its first appearance).
//
// Merge keys are read as YAML 1.1 loaders read them: a plain "<<" key whose value is a
// mapping, or a list of mappings, merges their entries into the mapping that holds it; the
// mapping's own entries win over merged ones, and an earlier mapping of a list wins over a
// later one. The merged entries take the first places, then the mapping's own; a key keeps
// the place where it first appears. Any other value of "<<" is refused, naming its line. A
// quoted "<<" is an ordinary key.
//
// Parsed files are cached by the file's identity (see templates/yaml_reader.hpp), so a
// network build parses each file once and later builds parse only what changed.
//
// Threads: any thread. The manager is read and replaced whole under a lock.
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vendrask::templates::manager {

inline constexpr std::size_t MAX_YAML_BYTES = 4 * 1024 * 1024;
inline constexpr int MAX_YAML_DEPTH = 64;
inline constexpr std::size_t MAX_YAML_NODES = 200000;
// Most text (scalars and keys, aliases expanded) a document may hold once read.
inline constexpr std::size_t MAX_YAML_EXPANDED_BYTES = 4 * MAX_YAML_BYTES;

class TemplateManager {
public:
    TemplateManager() = default;
    TemplateManager(std::filesystem::path templates_root, std::string default_client);

    const std::filesystem::path& templates_root() const { return templates_root_; }
    const std::string& default_client() const { return default_client_; }

    // <root>/<client> (none: the default client); throws core::ValueError for an
    // unsafe client key.
    std::filesystem::path client_dir(const std::optional<std::string>& client = std::nullopt) const;
    // <root>/<client>/<file>
    std::filesystem::path file_path(std::string_view file, const std::optional<std::string>& client = std::nullopt) const;

private:
    std::filesystem::path templates_root_ = ".";
    std::string default_client_ = "standard";
};

// A copy of the process-wide manager (root "." and client "standard" until configured).
TemplateManager get_template_manager();
// Replaces the process-wide manager.
void set_template_manager(TemplateManager manager);

// Throws core::ValueError when `client` cannot name a folder under the root: empty,
// ".", "..", holding "/", "\", a NUL or another control character (C0, DEL, C1), or
// beginning or ending with white space.
void validate_client_key(std::string_view client);

// Reads a YAML file as JSON: mappings become objects in file order (keys as text),
// sequences arrays; a plain scalar takes its YAML 1.1 type: null ("", "~", "null", "Null",
// "NULL"), a boolean (true/false, yes/no, on/off in three cases), an integer (010 octal,
// 0b101, 0x1F, 1_000), a float (a dot needed: "1.5", ".5", "1.0e+3", ".inf", ".nan") or
// text ("08", "1e3", and times and dates such as "18:00" and "2024-01-01", kept as text);
// an integer beyond 64 bits is refused naming its key. A quoted scalar is always text; a
// tagged one takes its tag's type. An empty file reads as an empty object.
// Missing file: templates::TemplateNotFoundError; anything else that fails (unreadable,
// not YAML, over the limits): templates::TemplateError naming the file.
core::Json read_yaml_file(const std::filesystem::path& file);

}  // namespace vendrask::templates::manager
