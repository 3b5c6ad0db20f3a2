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
// "1:20", "2024-01-01", ...) is written double-quoted. Floats keep a fraction or an exponent
// ("1.0"), infinities and NaN are ".inf", "-.inf", ".nan". Invalid UTF-8 bytes are written
// as U+FFFD. The result ends with a line break.
//
// Errors: core::ValueError when the emitter refuses the value. Threads: pure; any thread.
#pragma once

#include "core/json.hpp"

#include <string>
#include <string_view>

namespace vendrask::tuning::yaml_writer {

std::string dump_yaml(const core::Json& value);

// True when `text`, written as a plain (unquoted) scalar, could be read back as anything
// but that same text.
bool needs_quotes(std::string_view text);

}  // namespace vendrask::tuning::yaml_writer
