#include "core/json.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::core {

namespace {

// Deepest nesting that loads() accepts; deeper text is refused with a ValueError
// rather than producing values that the recursive writers cannot walk safely.
constexpr int kMaxDepth = 1000;

void append_u_escape(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out.push_back('"');
    const std::u32string cps = pytext::to_u32(text);  // each bad byte becomes U+FFFD
    for (char32_t c : cps) {
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
            if (c > 0xFFFF) {
                const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
                append_u_escape(out, 0xD800 | (v >> 10));
                append_u_escape(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_u_escape(out, static_cast<std::uint32_t>(c));
            }
        } else {
            pytext::append_utf8(out, c);
        }
    }
    out.push_back('"');
}

void write_float(std::string& out, double d) {
    if (std::isnan(d))
        out += "NaN";
    else if (std::isinf(d))
        out += d < 0 ? "-Infinity" : "Infinity";
    else
        out += pytext::float_repr(d);
}

struct Writer {
    DumpOptions options;
    int indent = -1;  // < 0: one line
    std::string out;

    void newline(int level) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
    }

    void separator(int level, bool first) {
        if (indent < 0) {
            if (!first) out += ", ";
        } else {
            if (!first) out.push_back(',');
            newline(level);
        }
    }

    void write(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::null:
            case Json::value_t::discarded:
                out += "null";
                return;
            case Json::value_t::boolean:
                out += v.get<bool>() ? "true" : "false";
                return;
            case Json::value_t::number_integer:
                out += std::to_string(v.get<std::int64_t>());
                return;
            case Json::value_t::number_unsigned:
                out += std::to_string(v.get<std::uint64_t>());
                return;
            case Json::value_t::number_float:
                write_float(out, v.get<double>());
                return;
            case Json::value_t::string:
                write_string(out, v.get_ref<const std::string&>(), options.ensure_ascii);
                return;
            case Json::value_t::binary:
                throw TypeError("Object of type bytes is not JSON serializable");
            case Json::value_t::array: {
                if (v.empty()) {
                    out += "[]";
                    return;
                }
                out.push_back('[');
                bool first = true;
                for (const auto& item : v) {
                    separator(level + 1, first);
                    first = false;
                    write(item, level + 1);
                }
                if (indent >= 0) newline(level);
                out.push_back(']');
                return;
            }
            case Json::value_t::object: {
                if (v.empty()) {
                    out += "{}";
                    return;
                }
                out.push_back('{');
                std::vector<std::pair<const std::string*, const Json*>> members;
                members.reserve(v.size());
                for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
                if (options.sort_keys)
                    std::stable_sort(members.begin(), members.end(),
                                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
                bool first = true;
                for (const auto& [key, item] : members) {
                    separator(level + 1, first);
                    first = false;
                    write_string(out, *key, options.ensure_ascii);
                    out += ": ";
                    write(*item, level + 1);
                }
                if (indent >= 0) newline(level);
                out.push_back('}');
                return;
            }
        }
    }
};

// Where the number tokens of a JSON text stand, and which of them are Python's
// NaN / Infinity / -Infinity (replaced in the copy handed to the parser by "0" and
// blanks of the same length, so error positions stay where they were).
struct Prepared {
    std::string text;
    std::vector<double> specials;  // per number token: 0 for ordinary, else the value
    bool any_special = false;
};

bool starts_with_at(std::string_view s, std::size_t pos, std::string_view word) {
    return s.substr(pos, word.size()) == word;
}

bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The index just past the string whose opening quote is at `i` (escapes skipped).
std::size_t past_string(std::string_view t, std::size_t i) {
    ++i;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    return i + 1;
}

Prepared prepare(std::string_view in) {
    Prepared p;
    p.text.assign(in);
    std::string& t = p.text;
    auto replace = [&](std::size_t pos, std::size_t len, double value) {
        // A blank in front keeps the marker from gluing onto a preceding token.
        t.replace(pos, len, std::string(len, ' '));
        t[pos + 1] = '0';
        p.specials.push_back(value);
        p.any_special = true;
    };
    std::size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"') {
            i = past_string(t, i);
        } else if (starts_with_at(t, i, "NaN")) {
            replace(i, 3, std::nan(""));
            i += 3;
        } else if (starts_with_at(t, i, "Infinity")) {
            replace(i, 8, HUGE_VAL);
            i += 8;
        } else if (starts_with_at(t, i, "-Infinity")) {
            replace(i, 9, -HUGE_VAL);
            i += 9;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            p.specials.push_back(0);
            while (i < t.size() && number_char(t[i])) ++i;
        } else {
            ++i;
        }
    }
    return p;
}

// Whether a JSON text holds one of Python's NaN / Infinity / -Infinity tokens outside
// its strings (the same scan as prepare(), without copying the text).
bool has_special_tokens(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"') {
            i = past_string(t, i);
        } else if (c == 'N' || c == 'I' || c == '-') {
            if (starts_with_at(t, i, "NaN") || starts_with_at(t, i, "Infinity") || starts_with_at(t, i, "-Infinity")) {
                return true;
            }
            ++i;
        } else {
            ++i;
        }
    }
    return false;
}

[[noreturn]] void throw_too_deep() {
    throw ValueError("JSON text nested deeper than " + std::to_string(kMaxDepth) + " levels");
}

// Builds the value like the parser's own DOM builder and refuses nesting deeper than
// kMaxDepth as soon as it opens (the same limit as the callback of the slow path).
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(Json& result) : dom_(result, true) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        if (depth_ >= kMaxDepth) throw_too_deep();
        ++depth_;
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) {
        if (depth_ >= kMaxDepth) throw_too_deep();
        ++depth_;
        return dom_.start_array(n);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        return dom_.parse_error(position, token, ex);
    }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;
};

std::string position_message(std::string what) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
        const auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return pytext::sanitize_utf8(what);
}

}  // namespace

std::string dumps(const Json& value, DumpOptions options) {
    Writer w{.options = options, .indent = -1, .out = {}};
    w.write(value, 0);
    return std::move(w.out);
}

std::string dumps_indented(const Json& value, int indent, DumpOptions options) {
    Writer w{.options = options, .indent = std::max(indent, 0), .out = {}};
    w.write(value, 0);
    return std::move(w.out);
}

namespace {

// Text without NaN/Infinity or NUL: parsed where it lies.
Json parse_in_place(std::string_view text) {
    Json value;
    DepthLimitedBuilder builder(value);
    Json::sax_parse(text, &builder);
    return value;
}

// Any other text: parsed from a copy with Python's non-finite numbers rewritten, which
// are put back as they are read.
Json parse_prepared(std::string_view text) {
    const Prepared prepared = prepare(text);
    std::size_t number_index = 0;
    const Json::parser_callback_t callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
            if (depth >= kMaxDepth) throw_too_deep();
        } else if (event == Json::parse_event_t::value && parsed.is_number() && prepared.any_special) {
            if (number_index < prepared.specials.size() && prepared.specials[number_index] != 0)
                parsed = prepared.specials[number_index];
            ++number_index;
        }
        return true;
    };
    // The parser takes a NUL byte for the end of the text, so whatever follows one would
    // be dropped unseen. A raw NUL is never valid JSON (inside strings it must be
    // escaped): parse what precedes it, so its own faults are reported first, then refuse.
    const std::string_view whole(prepared.text);
    const std::size_t nul = whole.find('\0');
    Json value = Json::parse(whole.substr(0, nul), callback);
    if (nul != std::string_view::npos) {
        const std::string_view before = whole.substr(0, nul);
        const std::size_t line_start = before.rfind('\n');
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
        throw ValueError("invalid JSON: parse error at line " + std::to_string(line) + ", column " +
                         std::to_string(column) + ": unexpected NUL byte; expected end of input");
    }
    return value;
}

}  // namespace

Json loads(std::string_view text) {
    try {
        if (text.find('\0') == std::string_view::npos && !has_special_tokens(text)) return parse_in_place(text);
        return parse_prepared(text);
    } catch (const Json::exception& e) {
        throw ValueError("invalid JSON: " + position_message(e.what()));
    }
}

}  // namespace vendrask::core
