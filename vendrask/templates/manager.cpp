#include "vendrask/templates/manager.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/templates/yaml_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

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

TemplateManager& get_template_manager() {
    static TemplateManager instance;
    return instance;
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
    }
    if (problem != nullptr) {
        throw core::ValueError("Invalid client key " + core::pytext::repr_text(client) + ": it " +
                               problem + "; a client key names one folder under the templates root.");
    }
}

core::Json read_yaml_file(const fs::path& file) {
    YAML::Node node = detail::parse_yaml_file(file);
    if (!node.IsDefined() || node.IsNull()) return core::Json::object();
    return detail::yaml_to_json(node, file, "");
}

}  // namespace vendrask::templates::manager

namespace vendrask::templates::detail {

namespace fs = std::filesystem;

namespace {

std::string file_label(const fs::path& file) { return file.string(); }

[[noreturn]] void fail_file(const fs::path& file, const std::string& what, std::exception_ptr cause = nullptr) {
    throw TemplateError(file_label(file) + ": " + what, file, std::move(cause));
}

// Counts nodes (aliases expanded) and checks depth, so that conversion stays bounded.
void check_limits(const YAML::Node& node, int depth, std::size_t& count, const fs::path& file) {
    if (depth > manager::MAX_YAML_DEPTH) {
        fail_file(file, "the document is nested deeper than " + std::to_string(manager::MAX_YAML_DEPTH) + " levels");
    }
    if (++count > manager::MAX_YAML_NODES) {
        fail_file(file, "the document expands to more than " + std::to_string(manager::MAX_YAML_NODES) + " nodes");
    }
    if (node.IsMap()) {
        for (const auto& kv : node) {
            check_limits(kv.first, depth + 1, count, file);
            check_limits(kv.second, depth + 1, count, file);
        }
    } else if (node.IsSequence()) {
        for (const auto& item : node) check_limits(item, depth + 1, count, file);
    }
}

bool is_plain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

std::optional<bool> plain_bool(const std::string& s) {
    static const char* const yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* const no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    for (const char* w : yes)
        if (s == w) return true;
    for (const char* w : no)
        if (s == w) return false;
    return std::nullopt;
}

bool all_digits(std::string_view s, bool hex = false) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!ok) return false;
    }
    return true;
}

std::optional<core::Json> plain_number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    std::string_view v = s;
    bool negative = false;
    if (v.front() == '+' || v.front() == '-') {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v == ".inf" || v == ".Inf" || v == ".INF") {
        return core::Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return core::Json(std::numeric_limits<double>::quiet_NaN());
    int base = 10;
    std::string_view digits = v;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        digits = v.substr(2);
    } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
        base = 8;
        digits = v.substr(2);
    }
    if (all_digits(digits, base == 16)) {
        errno = 0;
        char* end = nullptr;
        std::string d(digits);
        long long value = std::strtoll(d.c_str(), &end, base);
        if (errno == ERANGE || *end != '\0') {
            // Too large for an integer: keep the number as a float when decimal.
            if (base != 10) return std::nullopt;
            return core::Json(std::strtod(s.c_str(), nullptr));
        }
        return core::Json(negative ? -value : value);
    }
    if (base != 10) return std::nullopt;
    // Float: digits with a dot and/or an exponent.
    bool seen_digit = false, seen_dot = false, seen_exp = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c >= '0' && c <= '9') {
            seen_digit = true;
        } else if (c == '.' && !seen_dot && !seen_exp) {
            seen_dot = true;
        } else if ((c == 'e' || c == 'E') && seen_digit && !seen_exp) {
            seen_exp = true;
            if (i + 1 < v.size() && (v[i + 1] == '+' || v[i + 1] == '-')) ++i;
            if (i + 1 >= v.size()) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!seen_digit || (!seen_dot && !seen_exp)) return std::nullopt;
    return core::Json(std::strtod(s.c_str(), nullptr));
}

}  // namespace

YAML::Node parse_yaml_file(const fs::path& file) {
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (ec || !fs::exists(status)) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            fail_file(file, "cannot be read: " + ec.message());
        }
        throw TemplateNotFoundError("Template file not found: " + file_label(file), file);
    }
    if (fs::is_directory(status)) fail_file(file, "is a directory, not a YAML file");
    std::ifstream in(file, std::ios::binary);
    if (!in) fail_file(file, std::string("cannot be read: ") + std::strerror(errno));
    std::string content;
    char buffer[64 * 1024];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (content.size() > manager::MAX_YAML_BYTES) {
            fail_file(file, "is larger than " + std::to_string(manager::MAX_YAML_BYTES) + " bytes");
        }
    }
    if (in.bad()) fail_file(file, "cannot be read");
    YAML::Node node;
    try {
        node = YAML::Load(content);
    } catch (const YAML::Exception& e) {
        std::string where;
        if (!e.mark.is_null()) {
            where = " (line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ")";
        }
        fail_file(file, "is not valid YAML" + where + ": " + e.msg, std::current_exception());
    }
    std::size_t count = 0;
    check_limits(node, 0, count, file);
    return node;
}

core::Json yaml_to_json(const YAML::Node& node, const fs::path& file, const std::string& path) {
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Scalar: {
            const std::string& s = node.Scalar();
            if (!is_plain(node)) return s;
            if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
            if (auto b = plain_bool(s)) return *b;
            if (auto n = plain_number(s)) return *n;
            return s;
        }
        case YAML::NodeType::Sequence: {
            core::Json out = core::Json::array();
            std::size_t i = 0;
            for (const auto& item : node) {
                out.push_back(yaml_to_json(item, file, path + "[" + std::to_string(i++) + "]"));
            }
            return out;
        }
        case YAML::NodeType::Map: {
            core::Json out = core::Json::object();
            for (const auto& kv : node) {
                if (!kv.first.IsScalar()) {
                    fail_file(file, "'" + (path.empty() ? std::string("<top>") : path) +
                                        "' has a key that is not a plain text");
                }
                const std::string& key = kv.first.Scalar();
                out[key] = yaml_to_json(kv.second, file, path.empty() ? key : path + "." + key);
            }
            return out;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------

YamlValue::YamlValue(YAML::Node node, std::shared_ptr<const fs::path> file, std::string path)
    : node_(std::move(node)), file_(std::move(file)), path_(std::move(path)) {}

bool YamlValue::present() const { return node_.IsDefined() && !node_.IsNull(); }
bool YamlValue::is_map() const { return node_.IsDefined() && node_.IsMap(); }
bool YamlValue::is_list() const { return node_.IsDefined() && node_.IsSequence(); }
bool YamlValue::is_scalar() const { return node_.IsDefined() && node_.IsScalar(); }

void YamlValue::fail(std::string_view what) const {
    std::string where = path_.empty() ? std::string("the document") : "'" + path_ + "'";
    fail_file(*file_, where + " " + std::string(what));
}

YamlValue YamlValue::get(std::string_view key) const {
    std::string child = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    if (!present()) return YamlValue(YAML::Node(YAML::NodeType::Undefined), file_, child);
    if (!node_.IsMap()) fail("must be a mapping");
    const YAML::Node& self = node_;
    // Look up without inserting (a const node never inserts).
    for (const auto& kv : self) {
        if (kv.first.IsScalar() && kv.first.Scalar() == key) return YamlValue(kv.second, file_, child);
    }
    return YamlValue(YAML::Node(YAML::NodeType::Undefined), file_, child);
}

std::string YamlValue::text(std::string_view fallback) const {
    if (!present()) return std::string(fallback);
    if (!node_.IsScalar()) fail("must be a text");
    return node_.Scalar();
}

std::optional<std::string> YamlValue::optional_text() const {
    if (!present()) return std::nullopt;
    return text();
}

bool YamlValue::flag(bool fallback) const {
    if (!present()) return fallback;
    if (node_.IsScalar()) {
        if (auto b = plain_bool(node_.Scalar())) return *b;
    }
    fail("must be true or false");
}

long long YamlValue::integer(long long fallback) const {
    auto v = optional_integer();
    return v ? *v : fallback;
}

std::optional<long long> YamlValue::optional_integer() const {
    if (!present()) return std::nullopt;
    if (node_.IsScalar()) {
        auto n = plain_number(node_.Scalar());
        if (n && n->is_number_integer()) return n->get<long long>();
    }
    fail("must be an integer");
}

double YamlValue::number(double fallback) const {
    if (!present()) return fallback;
    if (node_.IsScalar()) {
        auto n = plain_number(node_.Scalar());
        if (n) return n->get<double>();
    }
    fail("must be a number");
}

std::vector<std::string> YamlValue::text_list() const {
    std::vector<std::string> out;
    if (!present()) return out;
    if (node_.IsScalar()) {
        out.push_back(node_.Scalar());
        return out;
    }
    if (!node_.IsSequence()) fail("must be a list of texts");
    std::size_t i = 0;
    for (const auto& item : node_) {
        YamlValue v(item, file_, path_ + "[" + std::to_string(i++) + "]");
        if (!v.present()) continue;
        out.push_back(v.text());
    }
    return out;
}

core::Json YamlValue::json() const { return yaml_to_json(node_, *file_, path_); }

std::vector<std::pair<std::string, YamlValue>> YamlValue::entries() const {
    std::vector<std::pair<std::string, YamlValue>> out;
    if (!present()) return out;
    if (!node_.IsMap()) fail("must be a mapping");
    for (const auto& kv : node_) {
        if (!kv.first.IsScalar()) fail("has a key that is not a plain text");
        std::string key = kv.first.Scalar();
        out.emplace_back(key, YamlValue(kv.second, file_, path_.empty() ? key : path_ + "." + key));
    }
    return out;
}

std::vector<YamlValue> YamlValue::items() const {
    std::vector<YamlValue> out;
    if (!present()) return out;
    if (!node_.IsSequence()) fail("must be a list");
    std::size_t i = 0;
    for (const auto& item : node_) out.emplace_back(item, file_, path_ + "[" + std::to_string(i++) + "]");
    return out;
}

}  // namespace vendrask::templates::detail
