/*
 * Turns YAML into a JSON value and back while keeping the written form of plain scalars that have
 * not changed. Loading parses the document, converts it, then walks the node tree and the value
 * side by side to note scalar texts under their JSON pointers. Dumping walks the value, rebuilds
 * the pointers and reuses a noted text while the value there is still the same; other texts get
 * quotes when a reader could take them for another type. Both walks must build pointers in the
 * same way, or the noted spellings are not found.
 */
#include "vendrask/tuning/yaml_writer.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "vendrask/templates/yaml_reader.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cmath>

namespace vendrask::tuning::yaml_writer {

using core::Json;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A token without blanks that starts like a number (after an optional sign, a digit or a dot
// and a digit): integers, floats, hex/octal/binary forms, 1_000, 1:20 and dates.
bool looks_numeric(std::string_view s) {
    std::string_view v = s;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) v.remove_prefix(1);
    // A lone sign is not a number, and front() below needs at least one character.
    if (v.empty()) return false;
    if (v == ".inf" || v == ".Inf" || v == ".INF" || v == ".nan" || v == ".NaN" || v == ".NAN") return true;
    bool starts = is_digit(v.front()) || (v.size() > 1 && v.front() == '.' && is_digit(v[1]));
    if (!starts) return false;
    // This accepts more than real numbers: "7up" passes too and merely gets quotes. A blank or
    // comma ends the match, so "50 reais" is not numeric.
    for (char c : v) {
        bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' ||
                  c == ':' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

void emit_text(YAML::Emitter& out, const std::string& raw) {
    // Invalid bytes are replaced first, so that the quoting decision is made on the text that is
    // really written.
    std::string text = core::pytext::is_valid_utf8(raw) ? raw : core::pytext::sanitize_utf8(raw);
    if (needs_quotes(text)) {
        out << YAML::DoubleQuoted << text;
    } else {
        // needs_quotes() covers texts that would change type. For one that breaks the plain
        // syntax, such as "- item", the emitter chooses the quotes itself.
        out << text;
    }
}

std::string float_text(double value) {
    if (std::isnan(value)) return ".nan";
    if (std::isinf(value)) return value > 0 ? ".inf" : "-.inf";
    std::string text = core::pytext::float_repr(value);  // always holds a dot or an exponent
    // YAML 1.1 reads a number with an exponent but no dot ("1e+20") as a text: give it one.
    if (text.find('.') == std::string::npos) {
        // "1e-07" becomes "1.0e-07", while "1.5e-07" already has its dot and does not get here.
        const std::size_t e = text.find('e');
        if (e != std::string::npos) text.insert(e, ".0");
    }
    return text;
}

// Adds one escaped step to a JSON pointer: key "a/b" under "/x" gives "/x/a~1b". Unescaped, it
// would share "/x/a/b" with a key "b" inside a mapping "a", and one spelling would overwrite the
// other.
std::string pointer_step(const std::string& pointer, std::string_view key) {
    std::string out = pointer + "/";
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// Descends only where node and value have the same shape, and collects the plain scalars on the
// way. Mapping children are found by key and list items by index.
void record(const templates::detail::YamlNode& node, const Json& value, const std::string& pointer, Spellings& out) {
    using Kind = templates::detail::YamlNode::Kind;
    if (node.kind == Kind::Scalar) {
        // A quoted scalar is left out, so '50' goes through needs_quotes() on writing and gets its
        // quotes back.
        if (node.plain && !node.scalar.empty()) out[pointer] = {node.scalar, value};
    } else if (node.kind == Kind::Map && value.is_object()) {
        for (const auto& [key, child] : node.entries) {
            auto it = value.find(key);
            if (it != value.end()) record(child, *it, pointer_step(pointer, key), out);
        }
    } else if (node.kind == Kind::Sequence && value.is_array()) {
        for (std::size_t i = 0; i < node.items.size() && i < value.size(); ++i) {
            record(node.items[i], value[i], pointer + "/" + std::to_string(i), out);
        }
    }
}

// The text a scalar was written with, when it is still the value it was read as.
const std::string* spelling(const Spellings* spellings, const std::string& pointer, const Json& value) {
    if (spellings == nullptr) return nullptr;
    auto it = spellings->find(pointer);
    // The types are compared as well because JSON numbers can be equal across types: with 1
    // replaced by 1.0, the old spelling "1" would be read back as an integer.
    if (it == spellings->end() || it->second.second.type() != value.type() || it->second.second != value) return nullptr;
    return &it->second.first;
}

// Pointers go by position. If the first item of [1.50, 2.50] is removed, 2.5 moves to index 0,
// where 1.5 was noted, so it is written as "2.5".
void emit(YAML::Emitter& out, const Json& value, const Spellings* spellings, const std::string& pointer) {
    // A plain scalar still holding what it was read as is written as it was spelled: the
    // reader gives the same value back from the same text.
    if (value.is_primitive()) {
        if (const std::string* text = spelling(spellings, pointer, value)) {
            // This bypasses emit_text(), which would quote "007" and so turn the number into a
            // text.
            out << *text;
            return;
        }
    }
    switch (value.type()) {
        case Json::value_t::object:
            if (value.empty()) {
                out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
                return;
            }
            out << YAML::Block << YAML::BeginMap;
            for (const auto& [key, item] : value.items()) {
                out << YAML::Key;
                // Keys follow the quoting rules of values, so a text key "50" is not read back as
                // a number.
                emit_text(out, key);
                out << YAML::Value;
                emit(out, item, spellings, pointer_step(pointer, key));
            }
            out << YAML::EndMap;
            return;
        case Json::value_t::array:
            if (value.empty()) {
                out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
                return;
            }
            out << YAML::Block << YAML::BeginSeq;
            for (std::size_t i = 0; i < value.size(); ++i) {
                emit(out, value[i], spellings, pointer + "/" + std::to_string(i));
            }
            out << YAML::EndSeq;
            return;
        case Json::value_t::string:
            emit_text(out, value.get_ref<const std::string&>());
            return;
        case Json::value_t::boolean:
            out << value.get<bool>();
            return;
        case Json::value_t::number_integer:
            out << value.get<std::int64_t>();
            return;
        case Json::value_t::number_unsigned:
            // Values above the int64_t maximum need this unsigned branch.
            out << value.get<std::uint64_t>();
            return;
        case Json::value_t::number_float:
            out << float_text(value.get<double>());
            return;
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::binary:
            out << YAML::Null;
            return;
    }
}

}  // namespace

bool needs_quotes(std::string_view text) {
    // Words that YAML 1.1 gives a meaning of their own: null, the booleans, "=" and the merge key
    // "<<". The comparison is case-sensitive, so "yEs" does not match.
    static constexpr std::array<std::string_view, 28> words{
        "~",     "null",  "Null",  "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
        "yes",   "Yes",   "YES",   "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
        "Off",   "OFF",   "y",     "Y",    "n",    "N",    "=",    "<<"};
    if (text.empty()) return true;
    for (std::string_view w : words) {
        if (text == w) return true;
    }
    return looks_numeric(text);
}

namespace {

LoadedDocument loaded(const templates::detail::YamlDocumentPtr& parsed, const std::filesystem::path& file) {
    LoadedDocument doc;
    // An empty document becomes an empty mapping rather than null, with no spellings to keep.
    if (parsed->root.kind == templates::detail::YamlNode::Kind::Null) {
        doc.data = Json::object();
        return doc;
    }
    doc.data = templates::detail::yaml_to_json(parsed->root, file, "");
    record(parsed->root, doc.data, "", doc.spellings);
    return doc;
}

}  // namespace

LoadedDocument load_yaml_file(const std::filesystem::path& file) {
    return loaded(templates::detail::parse_yaml_file(file), file);
}

LoadedDocument load_yaml_text(std::string_view text, const std::filesystem::path& file) {
    return loaded(templates::detail::parse_yaml_text(text, file), file);
}

std::string dump_yaml(const Json& value, const Spellings* spellings) {
    YAML::Emitter out;
    out.SetOutputCharset(YAML::EmitNonAscii);
    out.SetIndent(2);
    out.SetMapFormat(YAML::Block);
    out.SetSeqFormat(YAML::Block);
    out.SetNullFormat(YAML::TildeNull);
    // The three calls set separate aspects of one format: true/false instead of yes/no or on/off,
    // lower case, and whole words instead of one letter.
    out.SetBoolFormat(YAML::TrueFalseBool);
    out.SetBoolFormat(YAML::LowerCase);
    out.SetBoolFormat(YAML::LongBool);
    emit(out, value, spellings, "");
    // The emitter reports misuse through its state instead of throwing, so without this check an
    // incomplete text could be returned as a result.
    if (!out.good()) throw core::ValueError("cannot write the YAML document: " + out.GetLastError());
    std::string text = out.c_str();
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    return text;
}

}  // namespace vendrask::tuning::yaml_writer
