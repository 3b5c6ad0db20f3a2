// Text rules the system relies on, written once.
//
// White space is the 29 code points U+0009..U+000D, U+001C..U+001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// All functions take and return UTF-8. Invalid UTF-8 never throws: the functions
// that must decode treat each bad byte as U+FFFD.
#pragma once

#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vendrask::core::pytext {

// ---- white space -----------------------------------------------------------
bool is_space(char32_t cp);
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// Splits on runs of white space, dropping empty pieces (str.split() with no argument).
std::vector<std::string> split_ws(std::string_view text);
// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// ---- case (full Unicode mappings through ICU) ------------------------------
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::string title(std::string_view text);     // str.title(): each cased run starts upper
std::string casefold(std::string_view text);

// ---- UTF-8 -----------------------------------------------------------------
bool is_valid_utf8(std::string_view text);
// Copy with each invalid byte replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);
std::u32string to_u32(std::string_view text);       // invalid bytes become U+FFFD
std::string from_u32(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);
std::size_t code_point_count(std::string_view text);

// ---- the "is set" rule -----------------------------------------------------
// Nothing (null), false, zero, an empty text, list or mapping are not set;
// anything else is (a text of blanks is set).
bool is_set(const Json& value);

// ---- text forms of values ---------------------------------------------------
// str(): text as it stands, None, True/False, integers, Python float text,
// lists "['a', 1]" and mappings "{'k': 'v'}" (elements in their quoted form).
std::string str(const Json& value);
// repr(): the quoted form: 'text' (Python's quoting and escapes), the rest as str().
std::string repr(const Json& value);
std::string repr_text(std::string_view text);
// Python's shortest round-trip float text: 1.0, 0.1, 1e+16, 1.5e-07, nan, inf, -inf.
std::string float_repr(double value);

// ---- printf-style templates -------------------------------------------------
// Python's `template % args`: %s (str form, absent value "None"), %r (quoted form),
// %d / %i (integer; floats truncated; bools as 1/0; a text, even of digits, is a
// TypeError as in Python), %f %e %g %x %o %c, %% and the flags, width and precision of
// the %-operator. Throws core::TypeError when the arguments do not fit the template (too
// few, too many, wrong kind for %d).
std::string percent_format(std::string_view tmpl, const std::vector<Json>& args);

}  // namespace vendrask::core::pytext
