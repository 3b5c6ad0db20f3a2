// JSON values and the two text forms the system writes.
//
// Json keeps object members in insertion order. `dumps` reproduces the compact
// one-line form with ", " and ": " separators, ASCII escapes (\uXXXX, surrogate
// pairs above the BMP), Python's shortest float text ("1.0", "1e+16", "NaN",
// "Infinity", "-Infinity"). `dumps_indented` is the indented form (default indent 2,
// "," line ends, ": " after keys, non-ASCII kept as UTF-8). Invalid UTF-8 in a string
// never throws: each bad byte is written as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace vendrask::core {

using Json = nlohmann::ordered_json;

struct DumpOptions {
    bool ensure_ascii = true;   // escape every non-ASCII character as \uXXXX
    bool sort_keys = false;
};

// Compact one-line form: {"a": 1, "b": [1, 2]}.
std::string dumps(const Json& value, DumpOptions options = {});

// Indented form: newline + `indent` blanks per level, non-ASCII kept by default.
std::string dumps_indented(const Json& value, int indent = 2, DumpOptions options = {.ensure_ascii = false});

// Appends the indented form of `value` to `out` as it stands `level` levels deep in a
// larger document: its inner lines are indented by `indent` x (level + 1) blanks, its
// closing bracket by `indent` x level (the first line is not indented).
void append_indented(std::string& out, const Json& value, int level, int indent = 2,
                     DumpOptions options = {.ensure_ascii = false});

// Appends `text` as a JSON string (quotes and escapes as the writers above).
void append_string(std::string& out, std::string_view text, bool ensure_ascii);

// Parses JSON text (NaN, Infinity and -Infinity accepted as Python does).
// Throws core::ValueError with the position of the first fault.
Json loads(std::string_view text);

// Builds an object from members whose keys are known to differ, in the order added,
// without the key search (and regrowth) of adding them one by one with operator[]:
//     Json message = JsonObject(2).add("role", "tool").add("content", text).done();
class JsonObject {
public:
    explicit JsonObject(std::size_t members) { members_.reserve(members); }
    JsonObject& add(std::string key, Json value) {
        members_.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    Json done() { return Json(std::move(members_)); }

private:
    Json::object_t members_;
};

}  // namespace vendrask::core
