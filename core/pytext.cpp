/*
 * Gives Json values and UTF-8 text the forms and rules that Python has: str and repr, %-templates,
 * white space, case and truth value. Most text is read through decode_at, which moves at least one
 * byte forward and turns a bad byte into U+FFFD, so malformed input neither throws nor stalls a
 * loop. percent_format runs a Formatter over the template; it parses a conversion, takes its
 * argument and hands both to a helper by kind, and each helper ends in pad. append_str walks
 * containers recursively and leaves strings to repr_text and floats to float_repr. No changing
 * state is kept between calls, so position and argument counters live in the Formatter of a single
 * call.
 */
#include "core/pytext.hpp"

#include "core/errors.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <clocale>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <locale.h>

namespace vendrask::core::pytext {

namespace {

// Switches the calling thread to the "C" numeric rules for its lifetime, so that a
// host that set a locale with a decimal comma still gets "3.14".
class CNumericLocale {
public:
    // uselocale changes only the calling thread, where setlocale would change the whole process.
    // The "C" locale is created once and kept for the life of the program. If that fails,
    // previous_ stays null and the thread's locale is left as it is.
    CNumericLocale() {
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        if (c_locale != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(c_locale);
    }
    // Must run on the thread that created the object, since the locale it restores belongs to that
    // thread.
    ~CNumericLocale() {
        if (previous_ != static_cast<locale_t>(nullptr)) ::uselocale(previous_);
    }
    // A copy would restore the old locale twice, the first time while the original still relies on
    // the "C" rules.
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

constexpr char32_t kReplacement = 0xFFFD;

// len is what a loop adds to its position and is at least 1. valid is needed because cp alone is
// ambiguous: a correctly encoded U+FFFD in the text and a bad byte both give 0xFFFD.
struct Decoded {
    char32_t cp;
    std::size_t len;
    bool valid;
};

// Continuation bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Strict UTF-8 decoding of the code point at `pos` (no overlong forms, no surrogates,
// nothing above U+10FFFF). A bad byte decodes as U+FFFD of length 1.
Decoded decode_at(std::string_view s, std::size_t pos) {
    // The caller guarantees pos < s.size(). The cast matters because char may be signed, and bytes
    // from 0x80 up would then compare as negative.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true};
    const std::size_t left = s.size() - pos;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Example:
    // C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left >= 2 && is_cont(at(1))) return {char32_t((b0 & 0x1F) << 6 | (at(1) & 0x3F)), 2, true};
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left >= 3) {
            const unsigned char b1 = at(1);
            // After 0xE0 a second byte below 0xA0 would be an overlong form of something under
            // U+0800; after 0xED one above 0x9F would be a surrogate.
            const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
            const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
            if (b1 >= lo && b1 <= hi && is_cont(at(2)))
                return {char32_t((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (at(2) & 0x3F)), 3, true};
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left >= 4) {
            const unsigned char b1 = at(1);
            // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F
            // would pass U+10FFFF.
            const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
            const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
            if (b1 >= lo && b1 <= hi && is_cont(at(2)) && is_cont(at(3)))
                return {char32_t((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F)), 4,
                        true};
        }
    }
    // Each failed check above ends here. Only the first byte is used up, so the rest is examined
    // again: the cut-off sequence E2 82 yields two U+FFFD, not one.
    return {kReplacement, 1, false};
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Cleaning first means ICU sees only valid UTF-8, so the number of replacement characters follows
// decode_at's rule of one per bad byte.
icu::UnicodeString to_icu(std::string_view text) {
    const std::string clean = sanitize_utf8(text);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())));
}

std::string from_icu(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool is_cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) != 0; }
bool is_case_ignorable(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE) != 0;
}

// U+03A3 lowers to final sigma when a cased letter precedes it (case-ignorables
// skipped) and no cased letter follows it (case-ignorables skipped).
char32_t lower_capital_sigma(const std::u32string& s, std::size_t i) {
    std::size_t j = i;
    // The nearest character before the sigma that is not case-ignorable decides. If there is none,
    // the flag stays false, so a sigma standing alone becomes the ordinary small one.
    bool final_sigma = false;
    while (j > 0) {
        --j;
        if (!is_case_ignorable(s[j])) {
            final_sigma = is_cased(s[j]);
            break;
        }
    }
    if (final_sigma) {
        // Reaching the end of the text counts as "no cased letter follows", which is the usual end
        // of a word.
        std::size_t k = i + 1;
        while (k < s.size() && is_case_ignorable(s[k])) ++k;
        final_sigma = k == s.size() || !is_cased(s[k]);
    }
    return final_sigma ? U'\u03C2' : U'\u03C3';
}

// Takes the whole text and an index instead of one character because the capital sigma depends on
// its neighbours.
void append_lower_char(std::string& out, const std::u32string& s, std::size_t i) {
    const char32_t c = s[i];
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (c == 0x3A3) {
        append_utf8(out, lower_capital_sigma(s, i));
    } else {
        // A string is used instead of a single-character mapping because one code point can lower
        // to several: U+0130 becomes "i" plus U+0307. toUTF8String appends to out and does not
        // replace it.
        icu::UnicodeString one(static_cast<UChar32>(c));
        one.toLower(icu::Locale::getRoot());
        one.toUTF8String(out);
    }
}

// Title case differs from upper case for some characters: the letter U+01C6 becomes U+01C5, not
// U+01C4, and U+00DF becomes "Ss".
void append_title_char(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
        return;
    }
    icu::UnicodeString one(static_cast<UChar32>(c));
    // The options make ICU treat the one-character string as a single word, convert it where it
    // stands and leave anything after the first letter alone.
    one.toTitle(nullptr, icu::Locale::getRoot(),
                U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT);
    one.toUTF8String(out);
}

// Python's str.isprintable() for one code point: not Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs
// (the ASCII blank excepted).
bool is_printable(char32_t c) {
    if (c == U' ') return true;
    // ASCII is settled here without asking ICU; only code points from 0x80 up reach the category
    // lookup.
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        // Which code points are unassigned depends on the Unicode data of the ICU in use, so repr
        // of a recently added character can change with that library.
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Writes exactly `digits` hex digits, highest first, with leading zeros: 0x0A with 2 digits gives
// "0a". Higher bits would be dropped, so the caller picks a count that fits.
void append_hex(std::string& out, std::uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (4 * i)) & 0xF]);
}

// \xNN, \uNNNN or \UNNNNNNNN, as Python writes a code point it will not show.
void append_py_escape(std::string& out, char32_t c) {
    if (c <= 0xFF) {
        out += "\\x";
        append_hex(out, c, 2);
    } else if (c <= 0xFFFF) {
        out += "\\u";
        append_hex(out, c, 4);
    } else {
        out += "\\U";
        append_hex(out, c, 8);
    }
}

std::string ascii_only(std::string_view text) {
    if (is_ascii(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        if (d.cp < 0x80)
            out.push_back(static_cast<char>(d.cp));
        else
            append_py_escape(out, d.cp);
        i += d.len;
    }
    return out;
}

void append_str(std::string& out, const Json& value, bool quoted);

// Double quotes are used only when the data holds a single quote and no double one; with both
// present, single quotes are used and escaped. The bytes are not decoded as text, so each one from
// 0x7F up is written as \xNN.
void append_bytes_repr(std::string& out, const Json::binary_t& bytes) {
    bool has_single = false, has_double = false;
    for (std::uint8_t b : bytes) {
        has_single = has_single || b == '\'';
        has_double = has_double || b == '"';
    }
    const char quote = has_single && !has_double ? '"' : '\'';
    out.push_back('b');
    out.push_back(quote);
    for (std::uint8_t b : bytes) {
        if (b == static_cast<std::uint8_t>(quote) || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b >= 0x7F) {
            out += "\\x";
            append_hex(out, b, 2);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    out.push_back(quote);
}

// `quoted` matters only for a string at the top level. Items in arrays and objects are passed on
// with true, so str of "a" is a, but str of ["a"] is ['a']. The recursion goes as deep as the
// value is nested.
void append_str(std::string& out, const Json& value, bool quoted) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "None";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Kept apart from the signed case because values above INT64_MAX would come out negative
        // through int64_t.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out += float_repr(value.get<double>());
            return;
        case Json::value_t::string:
            if (quoted)
                out += repr_text(value.get_ref<const std::string&>());
            else
                out += sanitize_utf8(value.get_ref<const std::string&>());
            return;
        case Json::value_t::binary:
            append_bytes_repr(out, value.get_binary());
            return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_str(out, item, true);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += repr_text(key);
                out += ": ";
                append_str(out, item, true);
            }
            out.push_back('}');
            return;
        }
    }
}

// ---- %-formatting ------------------------------------------------------------

// Python's class name of a value, as error messages print it.
std::string py_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "NoneType";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "int";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::string:
            return "str";
        case Json::value_t::binary:
            return "bytes";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "dict";
    }
    return "object";
}

// -1 in width or prec means "not given". For prec this differs from 0: "%f" shows six decimals and
// "%.0f" none.
struct Spec {
    bool ljust = false;
    bool sign = false;   // '+'
    bool blank = false;  // ' '
    bool alt = false;    // '#'
    bool zero = false;   // '0'
    int width = -1;
    int prec = -1;
    char32_t conv = 0;
};

// An integer as sign + magnitude digits.
struct IntValue {
    bool negative = false;
    std::uint64_t magnitude = 0;  // valid when `big` is empty
    std::string big;              // decimal digits of a float beyond the 64-bit range
};

bool is_integer_like(const Json& v) { return v.is_number_integer() || v.is_boolean(); }

// Expects a value that passed is_integer_like; anything else would silently give 0.
IntValue int_of(const Json& v) {
    IntValue r;
    if (v.is_boolean()) {
        r.magnitude = v.get<bool>() ? 1 : 0;
    } else if (v.is_number_unsigned()) {
        r.magnitude = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        r.negative = i < 0;
        // Negating in unsigned arithmetic avoids signed overflow: INT64_MIN gives 2^63, and -5
        // gives 5.
        r.magnitude = i < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    }
    return r;
}

IntValue int_of_float(double d) {
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
    IntValue r;
    const double t = std::trunc(d);
    // Truncation goes towards zero, so -3.9 gives -3. -0.5 gives -0.0, which is not below 0, so
    // the result carries no minus.
    r.negative = t < 0;
    const double mag = std::fabs(t);
    // The constant is 2^64. Below it the cast is defined; from there on the cast would be
    // undefined, so the exact decimal digits are written as text instead.
    if (mag < 18446744073709551616.0) {
        r.magnitude = static_cast<std::uint64_t>(mag);
    } else {
        // The largest double has 309 digits before the point, so 400 bytes are enough.
        char buf[400];
        const auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::fixed, 0);
        r.big.assign(buf, res.ptr);
    }
    if (r.big.empty() && r.magnitude == 0) r.negative = false;
    return r;
}

std::string digits_of(const IntValue& v, int base, bool upper) {
    // `big` holds decimal digits and ignores the base. That is sound because only decimal_text
    // creates such values, and it formats in base 10.
    if (!v.big.empty()) return v.big;
    char buf[72];
    auto res = std::to_chars(buf, buf + sizeof buf, v.magnitude, base);
    std::string s(buf, res.ptr);
    if (upper)
        for (char& c : s)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
    return s;
}

// Pads `body` (already holding sign and prefix in `lead`) to the width.
std::string pad(const Spec& spec, std::string_view lead, std::string_view body, bool zero_ok) {
    // Lengths are in code points, not bytes, so a two-byte letter in a width of 3 gets two blanks.
    const std::size_t len = code_point_count(lead) + code_point_count(body);
    std::string out;
    const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    if (len >= width) {
        out.reserve(lead.size() + body.size());
        out.append(lead).append(body);
        return out;
    }
    const std::size_t fill = width - len;
    // Left-justifying comes first and so wins over zero filling; zeros after the digits would
    // change the number.
    if (spec.ljust) {
        out.append(lead).append(body).append(fill, ' ');
    } else if (spec.zero && zero_ok) {
        // Zeros go between lead and body: -5 in width 5 is "-0005", and 255 under "%#06x" is
        // "0x00ff". Text conversions pass zero_ok as false and get blanks instead.
        out.append(lead).append(fill, '0').append(body);
    } else {
        out.append(fill, ' ').append(lead).append(body);
    }
    return out;
}

// The order sets the priority: a minus sign beats '+', and '+' beats ' ' when both flags are
// given.
std::string sign_text(const Spec& spec, bool negative) {
    if (negative) return "-";
    if (spec.sign) return "+";
    if (spec.blank) return " ";
    return "";
}

std::string format_int(const Spec& spec, const IntValue& v) {
    int base = 10;
    std::string prefix;
    // The '#' flag adds a prefix for hex and octal only; for decimal conversions it has no effect.
    switch (spec.conv) {
        case U'x':
            base = 16;
            if (spec.alt) prefix = "0x";
            break;
        case U'X':
            base = 16;
            if (spec.alt) prefix = "0X";
            break;
        case U'o':
            base = 8;
            if (spec.alt) prefix = "0o";
            break;
        default:
            break;
    }
    std::string digits = digits_of(v, base, spec.conv == U'X');
    // Precision is a minimum number of digits, filled before the width is applied. For 5 under
    // "%+06.3d" the digits become "005", and pad then adds two more zeros after the sign:
    // "+00005".
    if (spec.prec > 0 && digits.size() < static_cast<std::size_t>(spec.prec))
        digits.insert(0, static_cast<std::size_t>(spec.prec) - digits.size(), '0');
    return pad(spec, sign_text(spec, v.negative) + prefix, digits, true);
}

std::string format_float(const Spec& spec, double d) {
    const bool upper = spec.conv == U'F' || spec.conv == U'E' || spec.conv == U'G';
    // Written by hand so that the sign flags and letter case are under control here. Zero filling
    // still applies, so infinity under "%05f" is "00inf".
    if (!std::isfinite(d)) {
        std::string body = std::isnan(d) ? "nan" : "inf";
        if (upper)
            for (char& c : body) c = static_cast<char>(c - 32);
        return pad(spec, sign_text(spec, std::isinf(d) && d < 0), body, true);
    }
    // The rebuilt C template leaves out width and the zero flag, because pad handles both.
    // Precision goes in as an argument through ".*".
    std::string f = "%";
    if (spec.sign) f += '+';
    if (spec.blank) f += ' ';
    if (spec.alt) f += '#';
    f += ".*";
    f += static_cast<char>(spec.conv);
    const int prec = spec.prec < 0 ? 6 : spec.prec;
    // Has to stay alive for both snprintf calls: the second writes into a buffer measured by the
    // first, so both need the same decimal point.
    const CNumericLocale c_numeric;
    const int n = std::snprintf(nullptr, 0, f.c_str(), prec, d);
    if (n < 0) throw ValueError("cannot format float");
    // One extra byte for the terminator that snprintf writes; the resize below drops it again.
    std::string body(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(body.data(), body.size(), f.c_str(), prec, d);
    body.resize(static_cast<std::size_t>(n));
    std::string lead;
    // The sign is split off so that zeros land behind it: 3.14159 under "%+08.2f" gives "+3.14",
    // then "+0003.14".
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
        lead = body.substr(0, 1);
        body.erase(0, 1);
    }
    return pad(spec, lead, body, true);
}

// Cuts after `prec` code points, never inside one. With prec 2, a two-byte letter followed by "t"
// and more text is cut at byte 3. A negative prec means no limit.
std::string truncate_cp(std::string text, int prec) {
    if (prec < 0) return text;
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (count == static_cast<std::size_t>(prec)) {
            text.resize(i);
            return text;
        }
        i += decode_at(text, i).len;
        ++count;
    }
    return text;
}

// %d, %i, %u: a float is truncated towards zero.
std::string decimal_text(const Spec& spec, const Json& v) {
    if (v.is_number_float()) return format_int(spec, int_of_float(v.get<double>()));
    // Booleans count as integers here, so true is written as 1.
    if (is_integer_like(v)) return format_int(spec, int_of(v));
    throw TypeError("%" + std::string(1, static_cast<char>(spec.conv)) + " format: a real number is required, not " +
                    py_type_name(v));
}

// %x, %X, %o: integers only.
std::string based_text(const Spec& spec, const Json& v) {
    // A float is refused even when it is whole, such as 16.0. Negative integers keep sign and
    // magnitude, so -255 under "%x" is "-ff" and not a two's complement pattern.
    if (!is_integer_like(v))
        throw TypeError("%" + std::string(1, static_cast<char>(spec.conv)) + " format: an integer is required, not " +
                        py_type_name(v));
    return format_int(spec, int_of(v));
}

// %e, %E, %f, %F, %g, %G: a number or a boolean.
std::string float_text(const Spec& spec, const Json& v) {
    if (!v.is_number() && !v.is_boolean()) throw TypeError("must be real number, not " + py_type_name(v));
    // Integers are converted to double, so beyond 2^53 the last digits may be rounded.
    const double x = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
    return format_float(spec, x);
}

// %c: a code point given as an integer, or a one-character text.
std::string char_text(const Spec& spec, const Json& v) {
    std::string ch;
    if (is_integer_like(v)) {
        const IntValue iv = int_of(v);
        // The range is checked on the 64-bit magnitude before the cast to char32_t, which could
        // otherwise wrap a huge value into range. Surrogate numbers pass the check, and
        // append_utf8 writes them as U+FFFD.
        if (iv.negative || iv.magnitude > 0x10FFFF) throw ValueError("%c arg not in range(0x110000)");
        append_utf8(ch, static_cast<char32_t>(iv.magnitude));
    } else if (v.is_string() && code_point_count(v.get_ref<const std::string&>()) == 1) {
        ch = sanitize_utf8(v.get_ref<const std::string&>());
    } else {
        throw TypeError("%c requires int or char");
    }
    return pad(spec, "", ch, false);
}

// Good for one run: pos_ and next_ only move forward and are not reset. It refers to the caller's
// template and arguments, so both must outlive it.
class Formatter {
public:
    Formatter(std::string_view tmpl, const std::vector<Json>& args) : t_(tmpl), args_(args) {
        // A single object argument switches on "%(key)s" lookups. It also remains args[0], so a
        // plain "%s" prints the whole mapping.
        if (args.size() == 1 && args[0].is_object()) dict_ = &args[0];
    }

    std::string run() {
        std::string out;
        out.reserve(t_.size() + 16);
        std::size_t literal_start = 0;
        while (pos_ < t_.size()) {
            // Searching byte by byte is sound, because in UTF-8 the byte of '%' does not occur
            // inside a longer sequence.
            if (t_[pos_] != '%') {
                ++pos_;
                continue;
            }
            out += sanitize_utf8(t_.substr(literal_start, pos_ - literal_start));
            ++pos_;
            // Leaves pos_ just past the conversion, and that is where the next literal piece
            // starts.
            one(out);
            literal_start = pos_;
        }
        out += sanitize_utf8(t_.substr(literal_start));
        // Unused arguments are an error unless the only argument is a mapping, which a template
        // may use in part or not at all.
        if (next_ < args_.size() && !dict_) throw TypeError("not all arguments converted during string formatting");
        return out;
    }

private:
    bool at_end() const { return pos_ >= t_.size(); }
    char peek() const { return t_[pos_]; }

    const Json& next_arg() {
        if (next_ >= args_.size()) throw TypeError("not enough arguments for format string");
        return args_[next_++];
    }

    // Reads a '*' width or precision from the arguments, in order, before the value it applies to.
    // "%*d" with 5 and 42 gives three blanks and 42.
    int star_arg() {
        const Json& v = next_arg();
        if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
        if (!v.is_number_integer()) throw TypeError("* wants int");
        if (v.is_number_unsigned()) {
            // Compared as unsigned before narrowing, so a huge value is refused and not wrapped.
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX)) throw ValueError("width too big");
            return static_cast<int>(v.get<std::uint64_t>());
        }
        const auto i = v.get<std::int64_t>();
        // The lower bound is -INT_MAX, not INT_MIN, because read_width negates a negative width
        // and -INT_MIN does not fit in an int.
        if (i > INT_MAX || i < -INT_MAX) throw ValueError("width too big");
        return static_cast<int>(i);
    }

    // The limit is tested after each digit, so n is at most INT_MAX before it is multiplied and
    // cannot overflow long long. With no digits the result is 0, which makes "%.f" mean precision
    // 0.
    int number(const char* too_big) {
        long long n = 0;
        while (!at_end() && peek() >= '0' && peek() <= '9') {
            n = n * 10 + (peek() - '0');
            if (n > INT_MAX) throw ValueError(too_big);
            ++pos_;
        }
        return static_cast<int>(n);
    }

    // One conversion after a '%': "%%", or [(key)] [flags] [width] [.precision] [length]
    // conversion character, with its value appended to `out`.
    void one(std::string& out) {
        if (at_end()) throw ValueError("incomplete format");
        // Only a '%' straight after the first one is a literal percent sign. In "%5%" the second
        // '%' is read as a conversion character and rejected.
        if (peek() == '%') {
            ++pos_;
            out.push_back('%');
            return;
        }
        const Json* keyed = peek() == '(' ? mapping_value() : nullptr;
        // The parts are read in the fixed order of the syntax, and '*' takes its arguments along
        // the way, so reordering these calls would hand values to the wrong place.
        Spec spec;
        read_flags(spec);
        read_width(spec);
        read_precision(spec);
        const std::size_t conv_pos = read_conversion(spec);
        if (spec.ljust) spec.zero = false;

        // The value is taken before the conversion is checked, as Python does; a value
        // found by key stands for the whole mapping, so no positional value is left.
        const Json& v = keyed ? *keyed : next_arg();
        if (keyed) next_ = args_.size();
        out += convert(spec, v, conv_pos);
    }

    // "(key)": the mapping's value under the key, parentheses nesting inside it.
    const Json* mapping_value() {
        // Called with pos_ on the '('. The returned pointer leads into the caller's argument and
        // stays valid as long as that does.
        if (!dict_) throw TypeError("format requires a mapping");
        ++pos_;
        const std::size_t start = pos_;
        int depth = 1;
        while (!at_end()) {
            // Counting the depth lets a key hold balanced brackets: "%(a(b))s" looks up "a(b)".
            if (peek() == '(') ++depth;
            if (peek() == ')' && --depth == 0) break;
            ++pos_;
        }
        if (at_end()) throw ValueError("incomplete format key");
        const std::string key(t_.substr(start, pos_ - start));
        ++pos_;
        const auto it = dict_->find(key);
        if (it == dict_->end()) throw KeyError(repr_text(key));
        return &*it;
    }

    // Flags may come in any order and may repeat. A '0' is taken as a flag here, so "%05d" reads
    // as the zero flag plus width 5.
    void read_flags(Spec& spec) {
        for (bool more = true; more && !at_end();) {
            switch (peek()) {
                case '-': spec.ljust = true; break;
                case '+': spec.sign = true; break;
                case ' ': spec.blank = true; break;
                case '#': spec.alt = true; break;
                case '0': spec.zero = true; break;
                // `continue` leaves the switch without the ++pos_ below, so the first character
                // that is not a flag is kept for read_width.
                default: more = false; continue;
            }
            ++pos_;
        }
    }

    // Digits, or '*' for the next argument (a negative one left-justifies).
    void read_width(Spec& spec) {
        if (!at_end() && peek() == '*') {
            ++pos_;
            spec.width = star_arg();
            if (spec.width < 0) {
                spec.ljust = true;
                spec.width = -spec.width;
            }
        } else if (!at_end() && peek() >= '0' && peek() <= '9') {
            spec.width = number("width too big");
        }
    }

    // '.' then digits, or '*' for the next argument (a negative one counts as 0).
    void read_precision(Spec& spec) {
        if (at_end() || peek() != '.') return;
        ++pos_;
        if (!at_end() && peek() == '*') {
            ++pos_;
            spec.prec = star_arg();
            if (spec.prec < 0) spec.prec = 0;
        } else {
            spec.prec = number("precision too big");
        }
    }

    // Skips a length modifier and reads the conversion character; returns its position.
    std::size_t read_conversion(Spec& spec) {
        // One length letter is accepted and ignored, so "%ld" equals "%d". In "%lld" the second
        // 'l' becomes the conversion character and is rejected.
        if (!at_end() && (peek() == 'h' || peek() == 'l' || peek() == 'L')) ++pos_;
        if (at_end()) throw ValueError("incomplete format");
        const std::size_t conv_pos = pos_;
        // Decoded as a code point so that a multi-byte character is stepped over whole and can be
        // named in the error message.
        const Decoded d = decode_at(t_, pos_);
        pos_ += d.len;
        spec.conv = d.cp;
        return conv_pos;
    }

    // For text conversions the precision cuts the finished form, quotes and escapes included:
    // "abc" under "%.3r" gives 'ab with no closing quote.
    std::string convert(const Spec& spec, const Json& v, std::size_t conv_pos) const {
        switch (spec.conv) {
            case U's': return pad(spec, "", truncate_cp(str(v), spec.prec), false);
            case U'r': return pad(spec, "", truncate_cp(repr(v), spec.prec), false);
            case U'a': return pad(spec, "", truncate_cp(ascii_only(repr(v)), spec.prec), false);
            case U'd':
            case U'i':
            case U'u': return decimal_text(spec, v);
            case U'x':
            case U'X':
            case U'o': return based_text(spec, v);
            case U'e':
            case U'E':
            case U'f':
            case U'F':
            case U'g':
            case U'G': return float_text(spec, v);
            case U'c': return char_text(spec, v);
            default: throw unsupported(spec.conv, conv_pos);
        }
    }

    ValueError unsupported(char32_t conv, std::size_t conv_pos) const {
        // Python shows the character itself only when it is printable ASCII.
        const std::string shown(1, conv >= 0x1F && conv <= 0x7E ? static_cast<char>(conv) : '?');
        // 16 bytes hold the at most eight hex digits of a 32-bit value and the terminator.
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(conv));
        // The index counts code points from the start of the template. "%y" with one argument
        // reports 'y' (0x79) at index 1.
        return ValueError("unsupported format character '" + shown + "' (0x" + hex + ") at index " +
                          std::to_string(code_point_count(t_.substr(0, conv_pos))));
    }

    std::string_view t_;
    // A reference, not a copy: next_arg and mapping_value hand out references into it.
    const std::vector<Json>& args_;
    // Non-null only when the sole argument is an object.
    const Json* dict_ = nullptr;
    // Byte offset of the next unread character in the template.
    std::size_t pos_ = 0;
    // Index of the next positional argument; a keyed conversion moves it to the end.
    std::size_t next_ = 0;
};

}  // namespace

// ---- white space -----------------------------------------------------------

bool is_space(char32_t cp) {
    // Besides the blank, tab and line characters, the separators 0x1C to 0x1F count as space, as
    // in Python; the C function isspace leaves them out.
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
    switch (cp) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // U+2000 to U+200A are spaces of various widths. The zero-width U+200B comes right
            // after them and is not white space.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Returns a view into the caller's text, so that text must outlive the result. A bad byte is no
// space and stops the loop.
std::string_view lstrip(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode_at(text, i);
        if (!d.valid || !is_space(d.cp)) break;
        i += d.len;
    }
    return text.substr(i);
}

std::string_view rstrip(std::string_view text) {
    // From the end, one code point at a time. A code point starts at a byte that is not a
    // continuation byte, and no sequence read from further left can run across such a
    // byte, so the last code point read backwards is the one a forward read ends with.
    // A trailing byte that is not a whole valid code point is a bad byte (not space).
    std::size_t end = text.size();
    while (end > 0) {
        const auto last = static_cast<unsigned char>(text[end - 1]);
        if (last < 0x80) {
            if (!is_space(last)) break;
            --end;
            continue;
        }
        std::size_t start = end - 1;
        // At most three steps back, because the longest sequence has four bytes.
        for (int back = 0; back < 3 && start > 0 && is_cont(static_cast<unsigned char>(text[start])); ++back) --start;
        // The text is cut at `end` so that the decoder cannot use bytes that were already
        // stripped.
        const Decoded d = decode_at(text.substr(0, end), start);
        // The sequence must end exactly at `end`. In E2 80 80 80 the first three bytes are the
        // space U+2000, but the last is a stray byte, so nothing is removed.
        if (!d.valid || start + d.len != end || !is_space(d.cp)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

std::vector<std::string> split_ws(std::string_view text) {
    std::vector<std::string> parts;
    // npos means "not inside a word"; otherwise this is the byte where the current word began.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        // Runs of space, and space at either end, give no empty parts: " a  b" becomes "a" and
        // "b". A bad byte belongs to a word and is replaced only when the word is stored.
        const bool space = d.valid && is_space(d.cp);
        if (space && start != std::string_view::npos) {
            parts.push_back(sanitize_utf8(text.substr(start, i - start)));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = i;
        }
        i += d.len;
    }
    // A word that runs to the end of the text has no space after it to close it, so it is stored
    // here.
    if (start != std::string_view::npos) parts.push_back(sanitize_utf8(text.substr(start)));
    return parts;
}

// Empty text counts as blank too.
bool is_blank(std::string_view text) { return lstrip(text).empty(); }

// ---- case --------------------------------------------------------------------

std::string lower(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    // The whole text goes to ICU at once, so rules that look at neighbours, such as the final
    // sigma, work. The root locale keeps the result independent of the host's language, for
    // instance of the Turkish dotless i.
    icu::UnicodeString s = to_icu(text);
    s.toLower(icu::Locale::getRoot());
    return from_icu(s);
}

std::string upper(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    // The result can be longer than the input: U+00DF becomes "SS".
    icu::UnicodeString s = to_icu(text);
    s.toUpper(icu::Locale::getRoot());
    return from_icu(s);
}

std::string title(std::string_view text) {
    // Code points are unpacked into an array so that append_lower_char can look at neighbours on
    // both sides by index.
    const std::u32string s = to_u32(text);
    std::string out;
    out.reserve(text.size());
    bool previous_is_cased = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        // A letter is title-cased when the character before it is not cased. An apostrophe is not
        // cased, so "it's" becomes "It'S", as in Python.
        if (previous_is_cased)
            append_lower_char(out, s, i);
        else
            append_title_char(out, c);
        // c | 0x20 maps A-Z onto a-z, so one range test covers both cases for ASCII.
        previous_is_cased = c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : is_cased(c);
    }
    return out;
}

std::string casefold(std::string_view text) {
    // For ASCII, folding and lowering are the same, so the quick path is shared.
    if (is_ascii(text)) return lower(text);
    icu::UnicodeString s = to_icu(text);
    // Folding goes further than lowering and is meant for comparing: U+00DF becomes "ss", so it
    // matches a text spelled with two s.
    s.foldCase(U_FOLD_CASE_DEFAULT);
    return from_icu(s);
}

// ---- UTF-8 -------------------------------------------------------------------

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            // memcpy reads the eight bytes without needing an aligned address.
            std::memcpy(&word, text.data() + i, 8);
            // The mask picks the top bit of each byte, so the test does not depend on byte order.
            // On a hit, the code below steps singly up to the byte that is not ASCII and decodes
            // from there.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= text.size()) break;
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode_at(text, i);
        // Tests the flag and not the code point, so a correctly encoded U+FFFD is accepted.
        if (!d.valid) return false;
        i += d.len;
    }
    return true;
}

// Valid text comes back unchanged, which also makes a second pass harmless. Each bad byte grows to
// the three bytes of U+FFFD, so the reserved size is only a starting point.
std::string sanitize_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        if (d.valid)
            out.append(text.substr(i, d.len));
        else
            append_utf8(out, kReplacement);
        i += d.len;
    }
    return out;
}

// Yields one element per code_point_count step. Bad bytes become U+FFFD, so from_u32 does not
// bring back the original bytes.
std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

std::string from_u32(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values beyond U+10FFFF have no UTF-8 form.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    // The thresholds choose the shortest form, as UTF-8 requires. Example: U+20AC takes the
    // three-byte branch and gives E2 82 AC.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Each bad byte counts as one, in line with the single replacement character that sanitize_utf8
// writes for it.
std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).len;
    return n;
}

// ---- the "is set" rule -------------------------------------------------------

bool is_set(const Json& value) {
    // Follows Python's truth value: zero, empty text and empty containers are not set. The content
    // of a text is not looked at, so "0" and "false" are set.
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;  // NaN is set, as in Python
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::binary:
            return !value.get_binary().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
    }
    return false;
}

// ---- text forms ----------------------------------------------------------------

std::string str(const Json& value) {
    std::string out;
    append_str(out, value, false);
    return out;
}

std::string repr(const Json& value) {
    std::string out;
    append_str(out, value, true);
    return out;
}

std::string repr_text(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Same choice of quote as in append_bytes_repr: it's is shown in double quotes with no escape,
    // while text holding both kinds is shown in single quotes with the single ones escaped.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        const char32_t c = d.cp;
        // Only the chosen quote and the backslash need escaping; the other kind of quote is copied
        // as it is.
        if (c == static_cast<char32_t>(quote) || c == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c < 0x80 && is_printable(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x80 && is_printable(c)) {
            if (d.valid)
                out.append(text.substr(i, d.len));
            else
                append_utf8(out, c);
        } else {
            append_py_escape(out, c);
        }
        i += d.len;
    }
    out.push_back(quote);
    return out;
}

std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double, so
    // 0.1 stays "0.1". Only the layout is left to do below.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    // The test is on the text and not on value < 0, so that negative zero keeps its sign and gives
    // "-0.0".
    if (!sci.empty() && sci[0] == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    // sci is "d[.ddd]e[+-]xx": gather the digits and the decimal exponent.
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    // Exponent form starts where Python's does: 1e15 is written out as "1000000000000000.0" but
    // 1e16 is "1e+16", and 0.0001 stays while 0.00001 becomes "1e-05".
    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        const int mag = exponent < 0 ? -exponent : exponent;
        // The exponent has at least two digits.
        if (mag < 10) out.push_back('0');
        out += std::to_string(mag);
        return out;
    }
    const int point = exponent + 1;  // digits before the decimal point
    // For 0.00012 the digits are "12" and the exponent is -4, so point is -3: "0." plus three
    // zeros plus "12".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) < digits.size()) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    } else {
        // For 1500 the digits are "15" and point is 4: two zeros are filled in. The closing ".0"
        // keeps the text recognisable as a float.
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    }
    return out;
}

// ---- printf-style templates ------------------------------------------------------

std::string percent_format(std::string_view tmpl, const std::vector<Json>& args) {
    // The Formatter lives only for this expression, so its references to tmpl and args stay valid.
    // "%s=%05.1f" with "x" and 2.5 gives "x=002.5". A TypeError, ValueError or KeyError leaves no
    // partial text behind.
    return Formatter(tmpl, args).run();
}

}  // namespace vendrask::core::pytext
