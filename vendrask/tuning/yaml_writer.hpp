// Writes a YAML document from a JSON value so that reading it back (with the safe reader of
// vendrask/templates/manager.hpp, or any YAML 1.1/1.2 reader) gives the same value:
//
//     dump_yaml({{"keywords", {{"Triage Agent", {"boleto", "50"}}}}})
//     // keywords:
//     //   Triage Agent:
//     //     - boleto
//     //     - "50"
//
// Rules: block style (an empty mapping or list is written "{}" / "[]"), mapping keys in the
// value's order, indent of 2, non-ASCII characters written as themselves. A text that a reader
// would take for something else (a number, a boolean, null, "~", the empty text, "0x10",
// "1:20", "2024-01-01", ...) is written double-quoted. Floats keep a fraction, before an exponent
// too ("1.0", "1.0e+20"), infinities and NaN are ".inf", "-.inf", ".nan". Invalid UTF-8 bytes are written
// as U+FFFD. The result ends with a line break.
//
// Errors: core::ValueError when the emitter refuses the value. Threads: pure; any thread.
#pragma once

#include "core/json.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vendrask::tuning::yaml_writer {

// How a file spelled its plain non-text scalars (numbers, booleans, null), by JSON pointer
// ("/keywords/Flow Agent/0"): the text as written and the value it was read as. The writer
// spells a value the same way again when it is still there unchanged, so "1.10", "007",
// "yes" or "Null" are not rewritten as "1.1", "7", "true" or "~" (the template loaders
// read text settings as written).
using Spellings = std::map<std::string, std::pair<std::string, core::Json>>;

// A YAML document read with the safe reader of vendrask/templates/manager.hpp (same
// limits and errors: templates::TemplateError naming the file, TemplateNotFoundError),
// with the spellings of its plain scalars.
struct LoadedDocument {
    core::Json data;
    Spellings spellings;
};
LoadedDocument load_yaml_file(const std::filesystem::path& file);
// The same for text already read from `file` (no size check, no parse cache).
LoadedDocument load_yaml_text(std::string_view text, const std::filesystem::path& file);

std::string dump_yaml(const core::Json& value, const Spellings* spellings = nullptr);

// True when `text`, written as a plain (unquoted) scalar, could be read back as anything
// but that same text.
bool needs_quotes(std::string_view text);

}  // namespace vendrask::tuning::yaml_writer
