#include "vendrask/templates/manager.hpp"

#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/pytext.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/templates/yaml_reader.hpp"

#include <yaml.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>

namespace vendrask::templates::manager {

namespace fs = std::filesystem;

TemplateManager::TemplateManager(fs::path templates_root, std::string default_client)
    : templates_root_(std::move(templates_root)), default_client_(std::move(default_client)) {
    validate_client_key(default_client_);
}

fs::path TemplateManager::client_dir(const std::optional<std::string>& client) const {
    const std::string& key = client ? *client : default_client_;
    validate_client_key(key);
    return templates_root_ / key;
}

fs::path TemplateManager::file_path(std::string_view file, const std::optional<std::string>& client) const {
    return client_dir(client) / std::string(file);
}

namespace {

struct ManagerState {
    std::mutex mutex;
    TemplateManager manager;
};

ManagerState& manager_state() {
    static ManagerState s;
    return s;
}

// A C0 or C1 control character or DEL, as UTF-8 (C1: U+0080..U+009F, bytes C2 80..C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

TemplateManager get_template_manager() {
    ManagerState& s = manager_state();
    std::lock_guard lock(s.mutex);
    return s.manager;
}

void set_template_manager(TemplateManager manager) {
    ManagerState& s = manager_state();
    std::lock_guard lock(s.mutex);
    s.manager = std::move(manager);
}

void validate_client_key(std::string_view client) {
    const char* problem = nullptr;
    if (client.empty()) {
        problem = "is empty";
    } else if (client == "." || client == "..") {
        problem = "names the templates root or its parent";
    } else if (client.find('/') != std::string_view::npos || client.find('\\') != std::string_view::npos) {
        problem = "holds a path separator";
    } else if (client.find('\0') != std::string_view::npos) {
        problem = "holds a NUL character";
    } else if (has_control_character(client)) {
        problem = "holds a control character";
    } else if (core::pytext::strip(client).size() != client.size()) {
        problem = "begins or ends with white space";
    }
    if (problem != nullptr) {
        throw core::ValueError("Invalid client key " + core::pytext::repr_text(client) + ": it " +
                               problem + "; a client key names one folder under the templates root.");
    }
}

core::Json read_yaml_file(const fs::path& file) {
    detail::YamlDocumentPtr document = detail::parse_yaml_file(file);
    if (document->root.kind == detail::YamlNode::Kind::Null) return core::Json::object();
    return document->json(file);
}

}  // namespace vendrask::templates::manager

namespace vendrask::templates::detail {

namespace fs = std::filesystem;

namespace {

std::string file_label(const fs::path& file) { return file.string(); }

[[noreturn]] void fail_file(const fs::path& file, const std::string& what, std::exception_ptr cause = nullptr) {
    throw TemplateError(file_label(file) + ": " + what, file, std::move(cause));
}

// ---------------------------------------------------------------------------------
// Scalars: the YAML 1.1 types a plain scalar resolves to, and what a standard type tag
// makes of a scalar's text. Times and dates (18:00, 1:30:00, 2024-01-01) are left as text.

// An integer written beyond what 64 bits hold: refused rather than rounded.
struct IntegerOutOfRange {};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_binary(char c) { return c == '0' || c == '1'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// At least one character, each `ok` or an underscore.
template <class Ok>
bool digits_or_underscores(std::string_view s, Ok ok) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return c == '_' || ok(c); });
}

std::string_view without_sign(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    return s;
}

bool plain_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> plain_bool(std::string_view s) {
    static constexpr std::string_view yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    for (std::string_view w : yes)
        if (s == w) return true;
    for (std::string_view w : no)
        if (s == w) return false;
    return std::nullopt;
}

// The plain integer forms: [-+]?0b[01_]+, [-+]?0x[0-9a-fA-F_]+, [-+]?0[0-7_]+ (octal),
// [-+]?(0|[1-9][0-9_]*). Only a lower-case "0b" or "0x" prefixes; "0o17" and "0X1F" are text,
// and so is "08" (a leading zero makes the number octal).
bool plain_int_form(std::string_view s) {
    const std::string_view v = without_sign(s);
    if (v.empty()) return false;
    if (v.starts_with("0b")) return digits_or_underscores(v.substr(2), is_binary);
    if (v.starts_with("0x")) return digits_or_underscores(v.substr(2), is_hex);
    if (v == "0") return true;
    if (v.front() == '0') return digits_or_underscores(v.substr(1), is_octal);
    if (v.front() >= '1' && v.front() <= '9') return v.size() == 1 || digits_or_underscores(v.substr(1), is_digit);
    return false;
}

// The plain float forms: [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?, \.[0-9][0-9_]*([eE][-+][0-9]+)?,
// [-+]?\.(inf|Inf|INF) and \.(nan|NaN|NAN). A float needs a dot, and an exponent needs its
// sign: "1e3", "1.0e3" and "-.5" are text.
bool plain_float_form(std::string_view s) {
    const std::string_view v = without_sign(s);
    if (v == ".inf" || v == ".Inf" || v == ".INF") return true;
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    std::size_t i = 0;
    auto skip_digits = [&] {
        while (i < v.size() && (is_digit(v[i]) || v[i] == '_')) ++i;
    };
    if (v.empty()) return false;
    if (v.front() == '.') {
        if (v.size() != s.size() || v.size() < 2 || !is_digit(v[1])) return false;   // no sign before ".5"
        i = 1;
        skip_digits();
    } else {
        if (!is_digit(v.front())) return false;
        skip_digits();
        if (i >= v.size() || v[i] != '.') return false;
        ++i;
        skip_digits();
    }
    if (i == v.size()) return true;
    if (v[i] != 'e' && v[i] != 'E') return false;
    ++i;
    if (i >= v.size() || (v[i] != '+' && v[i] != '-')) return false;
    ++i;
    if (i >= v.size()) return false;
    return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i), v.end(), is_digit);
}

std::string drop_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// Digits of `base` as an unsigned magnitude; none when a character is not such a digit
// (or there is none); IntegerOutOfRange beyond 64 bits.
std::optional<std::uint64_t> magnitude(std::string_view digits, unsigned base) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        unsigned d = 0;
        if (is_digit(c)) {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / base) throw IntegerOutOfRange{};
        value = value * base + d;
    }
    return value;
}

// The value of an integer's text as a YAML 1.1 loader constructs it: underscores dropped,
// a sign, then "0b" (binary), "0x" (hex), a leading 0 (octal), colons (base 60, as
// 1:30 = 90; only under an explicit !!int) or decimal digits, tried in that order. None
// when the text is not an integer; IntegerOutOfRange beyond the 64-bit range.
std::optional<core::Json> int_value(std::string_view text) {
    const std::string all = drop_underscores(text);
    std::string_view v = all;
    const bool negative = !v.empty() && v.front() == '-';
    v = without_sign(v);
    if (v.empty()) return std::nullopt;
    std::optional<std::uint64_t> m;
    if (v.starts_with("0b")) {
        m = magnitude(v.substr(2), 2);
    } else if (v.starts_with("0x")) {
        m = magnitude(v.substr(2), 16);
    } else if (v.front() == '0') {
        m = magnitude(v, 8);
    } else if (v.find(':') != std::string_view::npos) {
        std::uint64_t total = 0;
        while (true) {
            const std::size_t colon = v.find(':');
            const auto part = magnitude(v.substr(0, colon), 10);
            if (!part) return std::nullopt;
            if (total > (std::numeric_limits<std::uint64_t>::max() - *part) / 60) throw IntegerOutOfRange{};
            total = total * 60 + *part;
            if (colon == std::string_view::npos) break;
            v.remove_prefix(colon + 1);
        }
        m = total;
    } else {
        m = magnitude(v, 10);
    }
    if (!m) return std::nullopt;
    constexpr std::uint64_t max_signed = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*m > max_signed + 1) throw IntegerOutOfRange{};
        if (*m == max_signed + 1) return core::Json(std::numeric_limits<std::int64_t>::min());
        return core::Json(-static_cast<std::int64_t>(*m));
    }
    if (*m > max_signed) return core::Json(*m);
    return core::Json(static_cast<std::int64_t>(*m));
}

// A decimal float as written (digits with at most one dot, an optional exponent), whatever
// the process's locale; a magnitude too large for a double is an infinity, too small a zero.
std::optional<double> decimal_float(std::string_view v) {
    std::size_t i = 0, mantissa_digits = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++mantissa_digits;
    if (i < v.size() && v[i] == '.') {
        ++i;
        while (i < v.size() && is_digit(v[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return std::nullopt;
    const std::size_t mantissa_end = i;
    if (i < v.size() && v[i] == 'e') {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        const std::size_t exponent_digits = i;
        while (i < v.size() && is_digit(v[i])) ++i;
        if (i == exponent_digits) return std::nullopt;
    }
    if (i != v.size()) return std::nullopt;
    double d = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: which one, from where the first non-zero digit stands.
        long long exponent = 0;
        if (mantissa_end < v.size()) {
            std::string_view e = v.substr(mantissa_end + 1);
            const bool minus = e.front() == '-';
            e = without_sign(e);
            for (char c : e) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
            if (minus) exponent = -exponent;
        }
        const std::string_view m = v.substr(0, mantissa_end);
        const std::size_t dot = std::min(m.find('.'), m.size());
        const std::size_t first = m.find_first_not_of("0.");
        if (first == std::string_view::npos) return 0.0;
        const long long position = first < dot ? static_cast<long long>(dot - first) : -static_cast<long long>(first - dot - 1);
        return position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    return d;
}

// The value of a float's text as a YAML 1.1 loader constructs it: underscores dropped, case
// ignored, a sign, then ".inf", ".nan", base-60 parts (only under an explicit !!float) or a
// decimal float ("1", "1e3" and "inf" included).
std::optional<double> float_value(std::string_view text) {
    std::string all = drop_underscores(text);
    for (char& c : all) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view v = all;
    const double sign = !v.empty() && v.front() == '-' ? -1.0 : 1.0;
    v = without_sign(v);
    if (v == ".inf" || v == "inf" || v == "infinity") return sign * std::numeric_limits<double>::infinity();
    if (v == ".nan" || v == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (v.find(':') != std::string_view::npos) {
        double total = 0;
        while (true) {
            const std::size_t colon = v.find(':');
            const auto part = decimal_float(v.substr(0, colon));
            if (!part) return std::nullopt;
            total = total * 60 + *part;
            if (colon == std::string_view::npos) break;
            v.remove_prefix(colon + 1);
        }
        return sign * total;
    }
    const auto d = decimal_float(v);
    if (!d) return std::nullopt;
    return sign * *d;
}

// The value of a plain scalar (not a null form: those were read as null nodes).
core::Json plain_value(const std::string& s) {
    if (plain_null(s)) return nullptr;
    if (auto b = plain_bool(s)) return *b;
    if (plain_float_form(s)) {
        if (auto d = float_value(s)) return *d;
    }
    if (plain_int_form(s)) {
        if (auto n = int_value(s)) return *n;
    }
    return s;
}

// The value of a scalar under a standard type tag, or none when its text is not of that
// type (IntegerOutOfRange for an integer beyond 64 bits).
std::optional<core::Json> tagged_value(YamlNode::Tagged tagged, const std::string& s) {
    switch (tagged) {
        case YamlNode::Tagged::None:
            return plain_value(s);
        case YamlNode::Tagged::Null:
            return core::Json(nullptr);   // whatever the text
        case YamlNode::Tagged::Bool: {
            std::string lower = s;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto b = plain_bool(lower)) return core::Json(*b);
            return std::nullopt;
        }
        case YamlNode::Tagged::Int:
            return int_value(s);
        case YamlNode::Tagged::Float:
            if (auto d = float_value(s)) return core::Json(*d);
            return std::nullopt;
    }
    return std::nullopt;
}

// A scalar node's value: its tag's type, text when quoted, else as a plain scalar.
core::Json scalar_value(const YamlNode& node) {
    if (node.tagged != YamlNode::Tagged::None) {
        if (auto value = tagged_value(node.tagged, node.scalar)) return *value;   // checked when read
    }
    if (!node.plain) return node.scalar;
    return plain_value(node.scalar);
}

// A number read from a scalar by the typed reader: its tag's type, or its text read as a
// plain scalar would be (so a quoted "12" is 12 too).
std::optional<core::Json> scalar_number(const YamlNode& node) {
    core::Json value = node.tagged != YamlNode::Tagged::None ? scalar_value(node) : plain_value(node.scalar);
    if (value.is_number()) return value;
    return std::nullopt;
}

constexpr std::string_view STANDARD_TAG_PREFIX = "tag:yaml.org,2002:";

// A tag as it would be written in the file: "!!int" for a standard one.
std::string spell_tag(const std::string& tag) {
    if (tag.starts_with(STANDARD_TAG_PREFIX)) return "!!" + tag.substr(STANDARD_TAG_PREFIX.size());
    return tag;
}

std::string where(const yaml_mark_t& mark) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

const char* integer_range_problem() {
    return "is an integer beyond the 64-bit range (write it in quotes to keep it as a text)";
}

}  // namespace


// ---------------------------------------------------------------------------------
// Building the tree from the parser's events

namespace {

// A node while the document is read. A collection under an anchor is held once, shared by
// its place in the document and every alias of it; the copies are made only once the whole
// document was read within the limits (see expand).
struct Draft {
    YamlNode::Kind kind = YamlNode::Kind::Null;
    bool plain = true;
    bool merge_tag = false;   // a scalar tagged !!merge: a merge key
    YamlNode::Tagged tagged = YamlNode::Tagged::None;
    bool complex_key = false;
    std::string scalar;
    std::vector<Draft> items;
    std::vector<std::pair<std::string, Draft>> entries;
    std::shared_ptr<const Draft> shared;   // set: this node stands for that one
};

YamlNode expand(const Draft& draft);

YamlNode expand(Draft&& draft) {
    if (draft.shared) return expand(*draft.shared);
    YamlNode node;
    node.kind = draft.kind;
    node.plain = draft.plain;
    node.tagged = draft.tagged;
    node.complex_key = draft.complex_key;
    node.scalar = std::move(draft.scalar);
    node.items.reserve(draft.items.size());
    for (Draft& item : draft.items) node.items.push_back(expand(std::move(item)));
    node.entries.reserve(draft.entries.size());
    for (auto& [key, value] : draft.entries) node.entries.emplace_back(std::move(key), expand(std::move(value)));
    draft = Draft{};
    return node;
}

YamlNode expand(const Draft& draft) {
    if (draft.shared) return expand(*draft.shared);
    YamlNode node;
    node.kind = draft.kind;
    node.plain = draft.plain;
    node.tagged = draft.tagged;
    node.complex_key = draft.complex_key;
    node.scalar = draft.scalar;
    node.items.reserve(draft.items.size());
    for (const Draft& item : draft.items) node.items.push_back(expand(item));
    node.entries.reserve(draft.entries.size());
    for (const auto& [key, value] : draft.entries) node.entries.emplace_back(key, expand(value));
    return node;
}

// A finished node with what the limits need to know about it.
struct Built {
    Draft node;
    std::size_t count = 0;   // nodes it stands for, keys and the copies of its aliases included
    std::size_t bytes = 0;   // text held by those nodes
    int height = 0;          // levels of collections in it (0 for a scalar)
};

std::string event_text(const yaml_char_t* text) { return text == nullptr ? std::string() : reinterpret_cast<const char*>(text); }

class TreeBuilder {
public:
    explicit TreeBuilder(const fs::path& file) : file_(file) {}

    Draft take_root() { return std::move(root_); }

    void scalar(const yaml_event_t& event) {
        const auto& data = event.data.scalar;
        const yaml_mark_t& mark = event.start_mark;
        last_mark_ = mark;
        const std::string tag = event_text(data.tag);
        std::string value(reinterpret_cast<const char*>(data.value), data.length);
        add_count(1, 0);
        Draft node;
        node.kind = YamlNode::Kind::Scalar;
        if (tag.empty() && data.style == YAML_PLAIN_SCALAR_STYLE) {
            if (plain_null(value)) node.kind = YamlNode::Kind::Null;
        } else {
            node.plain = false;
            if (tag == std::string(STANDARD_TAG_PREFIX) + "merge") {
                node.merge_tag = true;
            } else if (!tag.empty() && tag != "!" && tag != std::string(STANDARD_TAG_PREFIX) + "str") {
                node.tagged = scalar_tag(mark, tag);
                if (node.tagged == YamlNode::Tagged::Null) {
                    node.kind = YamlNode::Kind::Null;
                } else {
                    bool typed = false;
                    try {
                        typed = tagged_value(node.tagged, value).has_value();
                    } catch (const IntegerOutOfRange&) {
                        fail_file(file_, where(mark) + ": the value tagged " + spell_tag(tag) + " " +
                                             integer_range_problem());
                    }
                    if (!typed) {
                        fail_file(file_, where(mark) + ": the value tagged " + spell_tag(tag) + " is not of that type");
                    }
                }
            }
        }
        if (node.kind == YamlNode::Kind::Scalar) node.scalar = std::move(value);
        const std::size_t bytes = node.scalar.size();
        finish(Built{std::move(node), 1, bytes, 0}, event_text(data.anchor), mark);
    }

    void alias(const yaml_event_t& event) {
        last_mark_ = event.start_mark;
        const std::string name = event_text(event.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
            fail_file(file_, where(event.start_mark) + ": the alias *" + name +
                                 " names no anchor completed before it");
        }
        const Built& target = it->second;
        if (static_cast<int>(stack_.size()) + target.height > manager::MAX_YAML_DEPTH) too_deep();
        add_count(target.count, target.bytes);
        place(Built{target.node, target.count, target.bytes, target.height});
    }

    void start(YamlNode::Kind kind, const yaml_event_t& event) {
        const bool sequence = kind == YamlNode::Kind::Sequence;
        const yaml_char_t* tag = sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag;
        const yaml_char_t* anchor = sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
        collection_tag(event.start_mark, event_text(tag), kind);
        // Refused as it begins: nothing deeper is read.
        if (static_cast<int>(stack_.size()) >= manager::MAX_YAML_DEPTH) too_deep();
        add_count(1, 0);
        Frame frame;
        frame.built.node.kind = kind;
        frame.built.height = 1;
        frame.anchor = event_text(anchor);
        frame.mark = event.start_mark;
        frame.count_at_start = count_ - 1;
        frame.bytes_at_start = bytes_;
        stack_.push_back(std::move(frame));
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        frame.built.count = count_ - frame.count_at_start;
        frame.built.bytes = bytes_ - frame.bytes_at_start;
        if (frame.merges) apply_merges(frame);
        // A key left without a value cannot happen with a well-formed event stream.
        finish(std::move(frame.built), frame.anchor, frame.mark);
    }

private:
    struct Frame {
        Built built;
        std::string anchor;
        yaml_mark_t mark{};
        std::size_t count_at_start = 0;
        std::size_t bytes_at_start = 0;
        // Map: the key waiting for its value.
        bool expecting_key = true;
        bool pending_complex = false;
        bool pending_merge = false;   // the key is a merge key
        yaml_mark_t pending_mark{};
        std::string pending_key;
        // Map: the entries the merge keys bring, in the order they take effect (a later
        // one overrides an earlier one; the mapping's own entries override them all).
        bool merges = false;
        std::vector<std::pair<std::string, Draft>> merged;
        // Map: key -> position, once the mapping is large enough for scanning to cost.
        std::unordered_map<std::string, std::size_t> index;
    };

    // Only the standard tags are read, each with its meaning; any other (an application
    // tag such as !custom, or !!python/object:..., !!binary, !!set) is refused rather
    // than read as something it is not.
    [[noreturn]] void unknown_tag(const yaml_mark_t& mark, const std::string& tag) const {
        fail_file(file_, where(mark) + ": the tag " + spell_tag(tag) +
                             " is not supported (only !!str, !!int, !!float, !!bool, !!null, !!seq and !!map are)");
    }

    static std::string_view standard_name(const std::string& tag) {
        if (!tag.starts_with(STANDARD_TAG_PREFIX)) return {};
        return std::string_view(tag).substr(STANDARD_TAG_PREFIX.size());
    }

    static bool scalar_type(std::string_view name) {
        return name == "str" || name == "int" || name == "float" || name == "bool" || name == "null";
    }

    YamlNode::Tagged scalar_tag(const yaml_mark_t& mark, const std::string& tag) const {
        const std::string_view name = standard_name(tag);
        if (name == "int") return YamlNode::Tagged::Int;
        if (name == "float") return YamlNode::Tagged::Float;
        if (name == "bool") return YamlNode::Tagged::Bool;
        if (name == "null") return YamlNode::Tagged::Null;
        if (name == "seq" || name == "map") {
            fail_file(file_, where(mark) + ": the tag " + spell_tag(tag) + " is given to a scalar; it belongs on a " +
                                 (name == "seq" ? "sequence" : "mapping"));
        }
        unknown_tag(mark, tag);
    }

    void collection_tag(const yaml_mark_t& mark, const std::string& tag, YamlNode::Kind kind) const {
        if (tag.empty() || tag == "!") return;
        const bool sequence = kind == YamlNode::Kind::Sequence;
        const std::string_view name = standard_name(tag);
        if (name == (sequence ? "seq" : "map")) return;
        const char* given = sequence ? "a sequence" : "a mapping";
        if (name == "seq" || name == "map") {
            fail_file(file_, where(mark) + ": the tag " + spell_tag(tag) + " is given to " + given + "; it belongs on a " +
                                 (name == "seq" ? "sequence" : "mapping"));
        }
        if (scalar_type(name)) {
            fail_file(file_, where(mark) + ": the tag " + spell_tag(tag) + " is given to " + given +
                                 "; it belongs on a scalar");
        }
        unknown_tag(mark, tag);
    }

    [[noreturn]] void too_deep() const {
        fail_file(file_, "the document is nested deeper than " + std::to_string(manager::MAX_YAML_DEPTH) + " levels");
    }

    // Nodes and text that join the tree (an alias adds those of the node it copies).
    void add_count(std::size_t nodes, std::size_t bytes) {
        count_ += nodes;
        bytes_ += bytes;
        if (count_ > manager::MAX_YAML_NODES) {
            fail_file(file_, "the document expands to more than " + std::to_string(manager::MAX_YAML_NODES) +
                                 " nodes (counting the copies that aliases make)");
        }
        if (bytes_ > manager::MAX_YAML_EXPANDED_BYTES) {
            fail_file(file_, "the document expands to more than " + std::to_string(manager::MAX_YAML_EXPANDED_BYTES) +
                                 " bytes of text");
        }
    }

    // A node is complete: remember it under its anchor, then put it in its parent.
    void finish(Built built, const std::string& anchor, const yaml_mark_t& mark) {
        // A scalar's text counts here; a collection's was counted by its scalars.
        if (built.node.kind == YamlNode::Kind::Scalar) add_count(0, built.bytes);
        if (!anchor.empty()) {
            if (anchors_.contains(anchor)) {
                fail_file(file_, where(mark) + ": the anchor &" + anchor + " is defined a second time");
            }
            if (built.node.kind == YamlNode::Kind::Sequence || built.node.kind == YamlNode::Kind::Map) {
                // Held once: the document and the aliases share it until the copies are made.
                Draft stand_in;
                stand_in.kind = built.node.kind;
                stand_in.shared = std::make_shared<const Draft>(std::move(built.node));
                built.node = std::move(stand_in);
            }
            anchors_.emplace(anchor, built);
        }
        place(std::move(built));
    }

    void place(Built built) {
        if (stack_.empty()) {
            if (built.node.merge_tag) unknown_tag(last_mark_, std::string(STANDARD_TAG_PREFIX) + "merge");
            root_ = std::move(built.node);
            return;
        }
        Frame& parent = stack_.back();
        parent.built.height = std::max(parent.built.height, built.height + 1);
        Draft& node = parent.built.node;
        if (node.kind == YamlNode::Kind::Sequence) {
            if (built.node.merge_tag) unknown_tag(last_mark_, std::string(STANDARD_TAG_PREFIX) + "merge");
            node.items.push_back(std::move(built.node));
            return;
        }
        if (parent.expecting_key) {
            parent.expecting_key = false;
            parent.pending_complex = built.node.kind != YamlNode::Kind::Scalar;
            parent.pending_merge = is_merge_key(built.node);
            parent.pending_mark = last_mark_;
            parent.pending_key = parent.pending_complex ? std::string() : std::move(built.node.scalar);
            return;
        }
        if (built.node.merge_tag) unknown_tag(last_mark_, std::string(STANDARD_TAG_PREFIX) + "merge");
        parent.expecting_key = true;
        if (parent.pending_complex) {
            node.complex_key = true;
            return;
        }
        if (parent.pending_merge) {
            take_merge(parent, std::move(built.node));
            return;
        }
        add_entry(parent, std::move(parent.pending_key), std::move(built.node));
    }

    // The merge key: a plain "<<", or any key tagged !!merge (quoted, or tagged !!str,
    // "<<" is an ordinary key).
    static bool is_merge_key(const Draft& key) {
        return key.merge_tag || (key.kind == YamlNode::Kind::Scalar && key.plain &&
                                 key.tagged == YamlNode::Tagged::None && key.scalar == "<<");
    }

    // The node itself, a shared one copied.
    static Draft own(Draft&& node) {
        if (!node.shared) return std::move(node);
        return Draft(*node.shared);
    }

    // `<<: *a` merges the mapping a; `<<: [*a, *b]` merges each, an earlier mapping of the
    // list winning over a later one. The merged nodes were counted when they were read.
    void take_merge(Frame& parent, Draft given) {
        Draft value = own(std::move(given));
        auto take_map = [&](Draft& map) {
            if (map.complex_key) parent.built.node.complex_key = true;
            for (auto& entry : map.entries) parent.merged.push_back(std::move(entry));
        };
        if (value.kind == YamlNode::Kind::Map) {
            take_map(value);
        } else if (value.kind == YamlNode::Kind::Sequence &&
                   std::all_of(value.items.begin(), value.items.end(),
                               [](const Draft& item) { return item.kind == YamlNode::Kind::Map; })) {
            for (auto it = value.items.rbegin(); it != value.items.rend(); ++it) {
                Draft map = own(std::move(*it));
                take_map(map);
            }
        } else {
            fail_file(file_, where(parent.pending_mark) +
                                 ": the merge key '<<' must be given a mapping or a list of mappings "
                                 "(such as *defaults or [*a, *b])");
        }
        parent.merges = true;
    }

    // The mapping's entries after its merges: the merged ones first, then its own, a key
    // keeping its first place and its last value (so the mapping's own entries win).
    static void apply_merges(Frame& frame) {
        Frame result;
        for (auto& entry : frame.merged) add_entry(result, std::move(entry.first), std::move(entry.second));
        for (auto& entry : frame.built.node.entries) {
            add_entry(result, std::move(entry.first), std::move(entry.second));
        }
        frame.built.node.entries = std::move(result.built.node.entries);
        frame.merged.clear();
    }

    // A key written twice keeps its first place and takes the last value.
    static void add_entry(Frame& parent, std::string key, Draft value) {
        auto& entries = parent.built.node.entries;
        constexpr std::size_t SCAN_LIMIT = 16;
        if (entries.size() < SCAN_LIMIT) {
            for (auto& entry : entries) {
                if (entry.first == key) {
                    entry.second = std::move(value);
                    return;
                }
            }
            entries.emplace_back(std::move(key), std::move(value));
            if (entries.size() == SCAN_LIMIT) {
                for (std::size_t i = 0; i < entries.size(); ++i) parent.index.emplace(entries[i].first, i);
            }
            return;
        }
        auto [it, inserted] = parent.index.emplace(key, entries.size());
        if (!inserted) {
            entries[it->second].second = std::move(value);
            return;
        }
        entries.emplace_back(std::move(key), std::move(value));
    }

    const fs::path& file_;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, Built> anchors_;
    Draft root_;
    yaml_mark_t last_mark_{};   // where the last scalar or alias began
    // The nodes and text of the document, the copies aliases make included.
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

// "line L, column C" of a byte offset of `text` (columns count characters).
std::string where_offset(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's own account of what is wrong and where.
[[noreturn]] void not_yaml(const yaml_parser_t& parser, std::string_view text, const fs::path& file) {
    const std::string problem = parser.problem != nullptr ? parser.problem : "cannot be parsed";
    if (parser.error == YAML_MEMORY_ERROR) fail_file(file, "cannot be read: out of memory");
    if (parser.error == YAML_READER_ERROR) {
        std::string what = problem;
        if (parser.problem_value != -1) {
            char value[16];
            std::snprintf(value, sizeof value, "%s%02X", problem.find("octet") != std::string::npos ? "0x" : "U+",
                          static_cast<unsigned>(parser.problem_value));
            what += std::string(" (") + value + ")";
        }
        fail_file(file, "is not valid YAML (" + where_offset(text, parser.problem_offset) + "): " + what);
    }
    std::string what = "is not valid YAML (" + where(parser.problem_mark) + "): " + problem;
    if (parser.context != nullptr) {
        what += std::string(" (") + parser.context + " that began at " + where(parser.context_mark) + ")";
    }
    fail_file(file, what);
}

class EventParser {
public:
    explicit EventParser(std::string_view text) {
        if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~EventParser() { yaml_parser_delete(&parser_); }
    EventParser(const EventParser&) = delete;
    EventParser& operator=(const EventParser&) = delete;

    yaml_parser_t& get() { return parser_; }

private:
    yaml_parser_t parser_{};
};

struct Event {
    yaml_event_t event{};
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { yaml_event_delete(&event); }
};
// ---------------------------------------------------------------------------------
// The parse cache

using core::FileIdentity;

// How long after its last change a file's identity alone is trusted: well above the
// coarsest time-stamp step of common file systems.
constexpr std::int64_t TRUST_AFTER_NS = 2'000'000'000;

struct CacheEntry {
    FileIdentity identity;
    std::string bytes;           // what was parsed
    YamlDocumentPtr document;
    bool trusted = false;        // identity alone suffices
    std::uint64_t last_used = 0;
};

struct ParseCache {
    std::mutex mutex;
    std::unordered_map<std::string, CacheEntry> entries;
    std::uint64_t clock = 0;
    std::uint64_t parses = 0;
    std::uint64_t hits = 0;
};

ParseCache& parse_cache() {
    static ParseCache cache;
    return cache;
}

std::int64_t now_ns() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return core::timespec_ns(t);
}

// The file's identity; TemplateNotFoundError / TemplateError as parse_yaml_file documents.
FileIdentity identify(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            throw TemplateNotFoundError("Template file not found: " + file_label(file), file);
        }
        fail_file(file, std::string("cannot be read: ") + std::strerror(error));
    }
    if (S_ISDIR(st.st_mode)) fail_file(file, "is a directory, not a YAML file");
    if (static_cast<std::uintmax_t>(st.st_size) > manager::MAX_YAML_BYTES) {
        fail_file(file, "is larger than " + std::to_string(manager::MAX_YAML_BYTES) + " bytes");
    }
    return core::file_identity(st);
}

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) throw TemplateNotFoundError("Template file not found: " + file_label(file), file);
        fail_file(file, std::string("cannot be read: ") + std::strerror(errno));
    }
    std::string content;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (content.size() > manager::MAX_YAML_BYTES) {
            fail_file(file, "is larger than " + std::to_string(manager::MAX_YAML_BYTES) + " bytes");
        }
    }
    if (in.bad()) fail_file(file, "cannot be read");
    return content;
}

bool settled(const FileIdentity& identity, std::int64_t read_at_ns) {
    return identity.mtime_ns + TRUST_AFTER_NS < read_at_ns && identity.ctime_ns + TRUST_AFTER_NS < read_at_ns;
}

}  // namespace

YamlDocumentPtr parse_yaml_text(std::string_view text, const fs::path& file) {
    EventParser parser(text);
    TreeBuilder builder(file);
    bool document_seen = false;
    yaml_event_type_t last = YAML_NO_EVENT;
    for (bool done = false; !done;) {
        Event e;
        if (yaml_parser_parse(&parser.get(), &e.event) == 0) {
            // Text after a document's end ("...") begins another one.
            if (last == YAML_DOCUMENT_END_EVENT) fail_file(file, "holds more than one YAML document; only one is allowed");
            not_yaml(parser.get(), text, file);
        }
        last = e.event.type;
        switch (e.event.type) {
            case YAML_DOCUMENT_START_EVENT:
                // A second document would be dropped unseen (and lost by a rewrite of the file).
                if (document_seen) fail_file(file, "holds more than one YAML document; only one is allowed");
                document_seen = true;
                break;
            case YAML_SCALAR_EVENT:
                builder.scalar(e.event);
                break;
            case YAML_ALIAS_EVENT:
                builder.alias(e.event);
                break;
            case YAML_SEQUENCE_START_EVENT:
                builder.start(YamlNode::Kind::Sequence, e.event);
                break;
            case YAML_MAPPING_START_EVENT:
                builder.start(YamlNode::Kind::Map, e.event);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                builder.close();
                break;
            case YAML_STREAM_END_EVENT:
                done = true;
                break;
            case YAML_NO_EVENT:
            case YAML_STREAM_START_EVENT:
            case YAML_DOCUMENT_END_EVENT:
                break;
        }
    }
    auto document = std::make_shared<YamlDocument>();
    document->root = expand(builder.take_root());
    return document;
}

YamlDocumentPtr parse_yaml_file(const fs::path& file) {
    const FileIdentity identity = identify(file);
    const std::string key = file.string();
    ParseCache& cache = parse_cache();
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(key);
        if (it != cache.entries.end() && it->second.trusted && it->second.identity == identity) {
            it->second.last_used = ++cache.clock;
            ++cache.hits;
            return it->second.document;
        }
    }
    const std::int64_t read_at = now_ns();
    std::string bytes = read_bytes(file);
    const bool trusted = settled(identity, read_at) && bytes.size() == static_cast<std::size_t>(identity.size);
    {
        std::lock_guard lock(cache.mutex);
        auto it = cache.entries.find(key);
        if (it != cache.entries.end() && it->second.bytes == bytes) {
            it->second.identity = identity;
            it->second.trusted = trusted;
            it->second.last_used = ++cache.clock;
            ++cache.hits;
            return it->second.document;
        }
    }
    YamlDocumentPtr document = parse_yaml_text(bytes, file);
    std::lock_guard lock(cache.mutex);
    ++cache.parses;
    if (cache.entries.size() >= YAML_CACHE_CAPACITY && cache.entries.find(key) == cache.entries.end()) {
        auto oldest = cache.entries.begin();
        for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
            if (it->second.last_used < oldest->second.last_used) oldest = it;
        }
        cache.entries.erase(oldest);
    }
    CacheEntry& entry = cache.entries[key];
    entry = CacheEntry{identity, std::move(bytes), document, trusted, ++cache.clock};
    return document;
}

YamlCacheStats yaml_cache_stats() {
    ParseCache& cache = parse_cache();
    std::lock_guard lock(cache.mutex);
    return YamlCacheStats{cache.entries.size(), cache.parses, cache.hits};
}

void clear_yaml_cache() {
    ParseCache& cache = parse_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
    cache.parses = 0;
    cache.hits = 0;
}

const YamlNode* YamlNode::find(std::string_view key) const {
    for (const auto& entry : entries) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

namespace {

// Where a node stands below the converted one: its parent and its key or index. The
// dotted path is only spelled out for an error message.
struct PathStep {
    const PathStep* parent;
    const std::string* key;   // null: an item of a sequence
    std::size_t index;
};

std::string spell_path(const std::string& base, const PathStep* step) {
    if (step == nullptr) return base;
    std::string path = spell_path(base, step->parent);
    if (step->key == nullptr) return path + "[" + std::to_string(step->index) + "]";
    return path.empty() ? *step->key : path + "." + *step->key;
}

core::Json to_json(const YamlNode& node, const fs::path& file, const std::string& base, const PathStep* where) {
    switch (node.kind) {
        case YamlNode::Kind::Null:
            return nullptr;
        case YamlNode::Kind::Scalar:
            try {
                return scalar_value(node);
            } catch (const IntegerOutOfRange&) {
                const std::string path = spell_path(base, where);
                fail_file(file, "'" + (path.empty() ? std::string("<top>") : path) + "' " + integer_range_problem());
            }
        case YamlNode::Kind::Sequence: {
            core::Json out = core::Json::array();
            out.get_ref<core::Json::array_t&>().reserve(node.items.size());
            std::size_t i = 0;
            for (const auto& item : node.items) {
                const PathStep step{where, nullptr, i++};
                out.push_back(to_json(item, file, base, &step));
            }
            return out;
        }
        case YamlNode::Kind::Map: {
            if (node.complex_key) {
                const std::string path = spell_path(base, where);
                fail_file(file, "'" + (path.empty() ? std::string("<top>") : path) +
                                    "' has a key that is not a plain text");
            }
            core::Json out = core::Json::object();
            for (const auto& [key, value] : node.entries) {
                const PathStep step{where, &key, 0};
                out[key] = to_json(value, file, base, &step);
            }
            return out;
        }
    }
    return nullptr;
}

}  // namespace

core::Json yaml_to_json(const YamlNode& node, const fs::path& file, const std::string& path) {
    return to_json(node, file, path, nullptr);
}

const core::Json& YamlDocument::json(const fs::path& file) const {
    std::call_once(json_once_, [&] { json_ = yaml_to_json(root, file, ""); });
    return json_;
}

// ---------------------------------------------------------------------------------

YamlValue::YamlValue(YamlDocumentPtr document, std::shared_ptr<const fs::path> file)
    : document_(std::move(document)), node_(&document_->root), file_(std::move(file)) {}

YamlValue::YamlValue(YamlDocumentPtr document, const YamlNode* node, std::shared_ptr<const fs::path> file,
                     std::string path)
    : document_(std::move(document)), node_(node), file_(std::move(file)), path_(std::move(path)) {}

bool YamlValue::present() const { return node_ != nullptr && node_->kind != YamlNode::Kind::Null; }
bool YamlValue::is_map() const { return node_ != nullptr && node_->kind == YamlNode::Kind::Map; }
bool YamlValue::is_list() const { return node_ != nullptr && node_->kind == YamlNode::Kind::Sequence; }
bool YamlValue::is_scalar() const { return node_ != nullptr && node_->kind == YamlNode::Kind::Scalar; }

void YamlValue::fail(std::string_view what) const {
    std::string where = path_.empty() ? std::string("the document") : "'" + path_ + "'";
    fail_file(*file_, where + " " + std::string(what));
}

YamlValue YamlValue::get(std::string_view key) const {
    std::string child_path = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    if (!present()) return child(nullptr, std::move(child_path));
    if (!is_map()) fail("must be a mapping");
    return child(node_->find(key), std::move(child_path));
}

std::string YamlValue::text(std::string_view fallback) const {
    if (!present()) return std::string(fallback);
    if (!is_scalar()) fail("must be a text");
    return node_->scalar;
}

std::optional<std::string> YamlValue::optional_text() const {
    if (!present()) return std::nullopt;
    return text();
}

bool YamlValue::flag(bool fallback) const {
    if (!present()) return fallback;
    if (is_scalar()) {
        if (node_->tagged == YamlNode::Tagged::Bool) return scalar_value(*node_).get<bool>();
        if (auto b = plain_bool(node_->scalar)) return *b;
    }
    fail("must be true or false");
}

long long YamlValue::integer(long long fallback) const {
    auto v = optional_integer();
    return v ? *v : fallback;
}

std::optional<core::Json> YamlValue::read_number() const {
    try {
        return detail::scalar_number(*node_);
    } catch (const IntegerOutOfRange&) {
        fail(integer_range_problem());
    }
}

std::optional<long long> YamlValue::optional_integer() const {
    if (!present()) return std::nullopt;
    if (is_scalar()) {
        auto n = read_number();
        if (n && n->is_number_integer()) {
            if (n->is_number_unsigned() && n->get<std::uint64_t>() > std::numeric_limits<long long>::max()) {
                fail(integer_range_problem());
            }
            return n->get<long long>();
        }
    }
    fail("must be an integer");
}

double YamlValue::number(double fallback) const {
    if (!present()) return fallback;
    if (is_scalar()) {
        auto n = read_number();
        if (n) return n->get<double>();
    }
    fail("must be a number");
}

std::vector<std::string> YamlValue::text_list() const {
    std::vector<std::string> out;
    if (!present()) return out;
    if (is_scalar()) {
        out.push_back(node_->scalar);
        return out;
    }
    if (!is_list()) fail("must be a list of texts");
    std::size_t i = 0;
    for (const auto& item : node_->items) {
        YamlValue v = child(&item, path_ + "[" + std::to_string(i++) + "]");
        if (!v.present()) continue;
        out.push_back(v.text());
    }
    return out;
}

core::Json YamlValue::json() const {
    if (node_ == nullptr) return nullptr;
    return yaml_to_json(*node_, *file_, path_);
}

std::vector<std::pair<std::string, YamlValue>> YamlValue::entries() const {
    std::vector<std::pair<std::string, YamlValue>> out;
    if (!present()) return out;
    if (!is_map()) fail("must be a mapping");
    if (node_->complex_key) fail("has a key that is not a plain text");
    out.reserve(node_->entries.size());
    for (const auto& [key, value] : node_->entries) {
        out.emplace_back(key, child(&value, path_.empty() ? key : path_ + "." + key));
    }
    return out;
}

std::vector<YamlValue> YamlValue::items() const {
    std::vector<YamlValue> out;
    if (!present()) return out;
    if (!is_list()) fail("must be a list");
    std::size_t i = 0;
    out.reserve(node_->items.size());
    for (const auto& item : node_->items) out.push_back(child(&item, path_ + "[" + std::to_string(i++) + "]"));
    return out;
}

}  // namespace vendrask::templates::detail
