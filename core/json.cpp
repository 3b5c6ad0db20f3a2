#include "core/json.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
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

// Bytes written as they are inside a JSON string: printable ASCII other than the quote
// and the backslash; DEL as well when non-ASCII is kept.
struct PlainBytes {
    bool ascii[256] = {};
    bool kept[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x7F; ++c) ascii[c] = kept[c] = c != '"' && c != '\\';
        kept[0x7F] = true;
    }
};
constexpr PlainBytes kPlain;

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out.push_back('"');
    const bool* plain = ensure_ascii ? kPlain.ascii : kPlain.kept;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end && plain[static_cast<unsigned char>(*p)]) ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            ++p;
            switch (c) {
                case '"': out += "\\\""; continue;
                case '\\': out += "\\\\"; continue;
                case '\n': out += "\\n"; continue;
                case '\r': out += "\\r"; continue;
                case '\t': out += "\\t"; continue;
                case '\b': out += "\\b"; continue;
                case '\f': out += "\\f"; continue;
                default: append_u_escape(out, c); continue;   // other controls, and DEL
            }
        }
        // A run of non-ASCII bytes (an ASCII byte never continues a UTF-8 sequence, so
        // the run decodes as it would within the whole text).
        const char* q = p;
        while (q < end && static_cast<unsigned char>(*q) >= 0x80) ++q;
        const std::string_view chunk(p, static_cast<std::size_t>(q - p));
        p = q;
        if (!ensure_ascii && pytext::is_valid_utf8(chunk)) {
            out.append(chunk);
            continue;
        }
        for (char32_t cp : pytext::to_u32(chunk)) {   // each bad byte becomes U+FFFD
            if (!ensure_ascii) {
                pytext::append_utf8(out, cp);
            } else if (cp > 0xFFFF) {
                const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
                append_u_escape(out, 0xD800 | (v >> 10));
                append_u_escape(out, 0xDC00 | (v & 0x3FF));
            } else {
                append_u_escape(out, static_cast<std::uint32_t>(cp));
            }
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
    std::string& out;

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

    template <class Integer>
    void append_number(Integer n) {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, n);
        out.append(digits, r.ptr);
    }

    void member(const std::string& key, const Json& item, int level, bool first) {
        separator(level + 1, first);
        write_string(out, key, options.ensure_ascii);
        out += ": ";
        write(item, level + 1);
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
                append_number(v.get<std::int64_t>());
                return;
            case Json::value_t::number_unsigned:
                append_number(v.get<std::uint64_t>());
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
                bool first = true;
                if (options.sort_keys) {
                    std::vector<std::pair<const std::string*, const Json*>> members;
                    members.reserve(v.size());
                    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
                    std::stable_sort(members.begin(), members.end(),
                                     [](const auto& a, const auto& b) { return *a.first < *b.first; });
                    for (const auto& [key, item] : members) {
                        member(*key, *item, level, first);
                        first = false;
                    }
                } else {
                    for (const auto& [key, item] : v.get_ref<const Json::object_t&>()) {
                        member(key, item, level, first);
                        first = false;
                    }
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
    std::string out;
    Writer w{.options = options, .indent = -1, .out = out};
    w.write(value, 0);
    return out;
}

std::string dumps_indented(const Json& value, int indent, DumpOptions options) {
    std::string out;
    append_indented(out, value, 0, indent, options);
    return out;
}

void append_indented(std::string& out, const Json& value, int level, int indent, DumpOptions options) {
    Writer w{.options = options, .indent = std::max(indent, 0), .out = out};
    w.write(value, std::max(level, 0));
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
    write_string(out, text, ensure_ascii);
}

namespace {

// The common case of loads(): well-formed text of plain JSON, read in one pass straight
// into the value. It gives up (returns false) on anything else (a syntax fault, invalid
// UTF-8, NaN or Infinity, a number the general parser reads differently or a float
// out of range, a repeated key, nesting at the depth limit), and the general parser
// below then reads the text and reports its fault, so values and error messages stay
// what they are. Objects are filled in text order without looking keys up (a repeated
// key is detected and left to the general parser).
class QuickReader {
public:
    explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(Json& out) {
        skip_blank();
        if (!value(out, 0)) return false;
        skip_blank();
        return p_ == end_;
    }

private:
    // Keys of objects up to this size are compared as they are added; larger ones are
    // checked once closed.
    static constexpr std::size_t kLinearKeys = 16;

    const char* p_;
    const char* end_;
    // Per depth (a deque: growing it leaves the lists of the open objects where they are).
    std::deque<std::vector<std::pair<std::string, Json>>> pending_;

    void skip_blank() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool value(Json& out, int depth) {
        if (p_ == end_) return false;
        switch (*p_) {
            case '{': return object(out, depth);
            case '[': return array(out, depth);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = Json(std::move(text));
                return true;
            }
            case 't':
                if (!literal("true")) return false;
                out = true;
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = false;
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = nullptr;
                return true;
            default: return number(out);
        }
    }

    // What follows an object member or an array item: a comma (taken, with the blanks
    // after it), the closing bracket `close` (taken), or anything else (a fault).
    enum class After { more, closed, fault };
    After after_item(char close) {
        skip_blank();
        if (p_ == end_) return After::fault;
        if (*p_ == ',') {
            ++p_;
            skip_blank();
            return After::more;
        }
        if (*p_ != close) return After::fault;
        ++p_;
        return After::closed;
    }

    bool object(Json& out, int depth) {
        if (depth >= kMaxDepth) return false;
        ++p_;
        // Members are gathered in a list of this depth (kept for the next object there),
        // then moved into the object at its final size: the object's own entries (const
        // keys) would be copied, subtrees and all, each time it grows.
        if (pending_.size() <= static_cast<std::size_t>(depth)) pending_.resize(static_cast<std::size_t>(depth) + 1);
        auto& members = pending_[static_cast<std::size_t>(depth)];
        members.clear();
        skip_blank();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            out = Json::object();
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            if (members.size() < kLinearKeys) {
                for (const auto& m : members)
                    if (m.first == key) return false;
            }
            skip_blank();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skip_blank();
            members.emplace_back(std::move(key), nullptr);
            if (!value(members.back().second, depth + 1)) return false;
            const After next = after_item('}');
            if (next == After::fault) return false;
            if (next == After::closed) break;
        }
        if (members.size() > kLinearKeys) {
            std::vector<std::string_view> keys;
            keys.reserve(members.size());
            for (const auto& m : members) keys.emplace_back(m.first);
            std::sort(keys.begin(), keys.end());
            if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
        }
        Json::object_t object;
        object.reserve(members.size());
        for (auto& m : members) object.emplace_back(std::move(m.first), std::move(m.second));
        members.clear();
        if (members.capacity() > 4096) decltype(pending_)::value_type().swap(members);   // no large list kept
        out = Json(std::move(object));
        return true;
    }

    bool array(Json& out, int depth) {
        if (depth >= kMaxDepth) return false;
        ++p_;
        out = Json::array();
        auto& items = *out.get_ptr<Json::array_t*>();
        skip_blank();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            items.emplace_back();
            if (!value(items.back(), depth + 1)) return false;
            const After next = after_item(']');
            if (next != After::more) return next == After::closed;
        }
    }

    int hex4() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p_[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }

    // The string whose opening quote is at p_.
    bool string(std::string& out) {
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ < end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++p_;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                const char* q = p_;
                while (q < end_ && static_cast<unsigned char>(*q) >= 0x80) ++q;
                const std::string_view chunk(p_, static_cast<std::size_t>(q - p_));
                if (!pytext::is_valid_utf8(chunk)) return false;
                out.append(chunk);
                p_ = q;
                continue;
            }
            // A backslash.
            if (++p_ == end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    int unit = hex4();
                    if (unit < 0) return false;
                    char32_t cp = static_cast<char32_t>(unit);
                    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                        p_ += 2;
                        const int low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
                    }
                    pytext::append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    bool number(Json& out) {
        const char* start = p_;
        const char* q = p_;
        const bool negative = q < end_ && *q == '-';
        if (negative) ++q;
        if (q == end_ || *q < '0' || *q > '9') return false;
        if (*q == '0') {
            ++q;
        } else {
            while (q < end_ && *q >= '0' && *q <= '9') ++q;
        }
        bool integer = true;
        if (q < end_ && *q == '.') {
            integer = false;
            ++q;
            const char* digits = q;
            while (q < end_ && *q >= '0' && *q <= '9') ++q;
            if (q == digits) return false;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            integer = false;
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            const char* digits = q;
            while (q < end_ && *q >= '0' && *q <= '9') ++q;
            if (q == digits) return false;
        }
        p_ = q;
        if (integer) {
            if (negative) {
                std::int64_t v = 0;
                const auto r = std::from_chars(start, q, v);
                if (r.ec != std::errc() || r.ptr != q) return false;
                out = v;
            } else {
                std::uint64_t v = 0;
                const auto r = std::from_chars(start, q, v);
                if (r.ec != std::errc() || r.ptr != q) return false;
                out = v;
            }
            return true;
        }
        double d = 0;
        const auto r = std::from_chars(start, q, d);
        if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return false;
        out = d;
        return true;
    }
};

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
    {
        Json value;
        if (QuickReader(text).read(value)) return value;
    }
    try {
        if (text.find('\0') == std::string_view::npos && !has_special_tokens(text)) return parse_in_place(text);
        return parse_prepared(text);
    } catch (const Json::exception& e) {
        throw ValueError("invalid JSON: " + position_message(e.what()));
    }
}

}  // namespace vendrask::core
