#include "vendrask/templates/manager.hpp"

#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/pytext.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/templates/yaml_reader.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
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

bool plain_null(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The value of a plain (untagged, unquoted) scalar.
core::Json plain_value(const std::string& s) {
    if (!s.empty() && plain_null(s)) return nullptr;   // an empty plain scalar stays a text
    if (auto b = plain_bool(s)) return *b;
    if (auto n = plain_number(s)) return *n;
    return s;
}

// The value of a scalar under a standard type tag, or none when its text is not of
// that type.
std::optional<core::Json> tagged_value(YamlNode::Tagged tagged, const std::string& s) {
    switch (tagged) {
        case YamlNode::Tagged::None:
            return plain_value(s);
        case YamlNode::Tagged::Null:
            if (plain_null(s)) return core::Json(nullptr);
            return std::nullopt;
        case YamlNode::Tagged::Bool:
            if (auto b = plain_bool(s)) return core::Json(*b);
            return std::nullopt;
        case YamlNode::Tagged::Int: {
            auto n = plain_number(s);
            if (n && n->is_number_integer()) return n;
            return std::nullopt;
        }
        case YamlNode::Tagged::Float: {
            auto n = plain_number(s);
            if (!n) return std::nullopt;
            return core::Json(n->get<double>());
        }
    }
    return std::nullopt;
}

constexpr std::string_view STANDARD_TAG_PREFIX = "tag:yaml.org,2002:";

// A tag as it would be written in the file: "!!int" for a standard one.
std::string spell_tag(const std::string& tag) {
    if (tag.starts_with(STANDARD_TAG_PREFIX)) return "!!" + tag.substr(STANDARD_TAG_PREFIX.size());
    return tag;
}

std::string where(const YAML::Mark& mark) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

}  // namespace


// ---------------------------------------------------------------------------------
// Building the tree from the parser's events

namespace {

// A finished node with what the limits need to know about it.
struct Built {
    YamlNode node;
    std::size_t count = 0;   // nodes in it, keys included
    std::size_t bytes = 0;   // text held by its scalars and keys
    int height = 0;          // levels below it
};

class TreeBuilder : public YAML::EventHandler {
public:
    explicit TreeBuilder(const fs::path& file) : file_(file) {}

    YamlNode take_root() { return std::move(root_); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        start_node();
        finish(Built{YamlNode{}, 1, 0, 0}, anchor);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        start_node();
        last_mark_ = mark;
        YamlNode node;
        node.kind = YamlNode::Kind::Scalar;
        node.plain = tag == "?" || tag.empty();
        node.scalar = value;
        if (!node.plain && tag != "!" && tag != std::string(STANDARD_TAG_PREFIX) + "str") {
            node.tagged = scalar_tag(mark, tag);
            if (!tagged_value(node.tagged, value)) {
                fail_file(file_, where(mark) + ": the value tagged " + spell_tag(tag) + " is not of that type");
            }
        }
        finish(Built{std::move(node), 1, value.size(), 0}, anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        last_mark_ = mark;
        auto it = anchors_.find(anchor);
        if (it == anchors_.end()) fail_file(file_, "uses an alias whose anchor is not complete");
        const Built& target = it->second;
        if (static_cast<int>(stack_.size()) + target.height > manager::MAX_YAML_DEPTH) too_deep();
        add_count(target.count, target.bytes);
        place(Built{target.node, target.count, target.bytes, target.height});
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        collection_tag(mark, tag, "seq");
        open(YamlNode::Kind::Sequence, anchor);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        collection_tag(mark, tag, "map");
        open(YamlNode::Kind::Map, anchor);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        Built built;
        YAML::anchor_t anchor = YAML::NullAnchor;
        std::size_t count_at_start = 0;
        std::size_t bytes_at_start = 0;
        // Map: the key waiting for its value.
        bool expecting_key = true;
        bool pending_complex = false;
        bool pending_merge = false;   // the key is the merge key "<<"
        YAML::Mark pending_mark;
        std::string pending_key;
        // Map: the entries the merge keys bring, in the order they take effect (a later
        // one overrides an earlier one; the mapping's own entries override them all).
        bool merges = false;
        std::vector<std::pair<std::string, YamlNode>> merged;
        // Map: key -> position, once the mapping is large enough for scanning to cost.
        std::unordered_map<std::string, std::size_t> index;
    };

    // Only the standard tags are read, each with its meaning; any other (an application
    // tag such as !custom, or !!python/object:..., !!binary, !!set) is refused rather
    // than read as something it is not.
    [[noreturn]] void unknown_tag(const YAML::Mark& mark, const std::string& tag) const {
        fail_file(file_, where(mark) + ": the tag " + spell_tag(tag) +
                             " is not supported (only !!str, !!int, !!float, !!bool, !!null, !!seq and !!map are)");
    }

    YamlNode::Tagged scalar_tag(const YAML::Mark& mark, const std::string& tag) const {
        if (tag.starts_with(STANDARD_TAG_PREFIX)) {
            const std::string_view name = std::string_view(tag).substr(STANDARD_TAG_PREFIX.size());
            if (name == "int") return YamlNode::Tagged::Int;
            if (name == "float") return YamlNode::Tagged::Float;
            if (name == "bool") return YamlNode::Tagged::Bool;
            if (name == "null") return YamlNode::Tagged::Null;
        }
        unknown_tag(mark, tag);
    }

    void collection_tag(const YAML::Mark& mark, const std::string& tag, std::string_view kind) const {
        if (tag.empty() || tag == "?" || tag == "!") return;
        if (tag.starts_with(STANDARD_TAG_PREFIX) && std::string_view(tag).substr(STANDARD_TAG_PREFIX.size()) == kind) {
            return;
        }
        unknown_tag(mark, tag);
    }

    [[noreturn]] void too_deep() const {
        fail_file(file_, "the document is nested deeper than " + std::to_string(manager::MAX_YAML_DEPTH) + " levels");
    }

    // Nodes and text that join the tree.
    void add_count(std::size_t nodes, std::size_t bytes) {
        tree_count_ += nodes;
        tree_bytes_ += bytes;
        hold(nodes, bytes);
    }

    // Nodes and text held, in the tree or beside it.
    void hold(std::size_t nodes, std::size_t bytes) {
        count_ += nodes;
        bytes_ += bytes;
        if (count_ > manager::MAX_YAML_NODES) {
            fail_file(file_, "the document expands to more than " + std::to_string(manager::MAX_YAML_NODES) +
                                 " nodes (counting the copies that anchors and aliases make)");
        }
        if (bytes_ > manager::MAX_YAML_EXPANDED_BYTES) {
            fail_file(file_, "the document expands to more than " + std::to_string(manager::MAX_YAML_EXPANDED_BYTES) +
                                 " bytes of text");
        }
    }

    // Depth check and count for a node that begins at the current level.
    void start_node() {
        if (static_cast<int>(stack_.size()) > manager::MAX_YAML_DEPTH) too_deep();
        add_count(1, 0);
    }

    void open(YamlNode::Kind kind, YAML::anchor_t anchor) {
        start_node();
        Frame frame;
        frame.built.node.kind = kind;
        frame.anchor = anchor;
        frame.count_at_start = tree_count_ - 1;
        frame.bytes_at_start = tree_bytes_;
        stack_.push_back(std::move(frame));
    }

    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        frame.built.count = tree_count_ - frame.count_at_start;
        frame.built.bytes = tree_bytes_ - frame.bytes_at_start;
        if (frame.merges) apply_merges(frame);
        // A key left without a value cannot happen with a well-formed event stream.
        finish(std::move(frame.built), frame.anchor);
    }

    // A node is complete: remember it under its anchor, then put it in its parent.
    void finish(Built built, YAML::anchor_t anchor) {
        // A scalar's text counts here; a collection's was counted by its scalars.
        if (built.node.kind == YamlNode::Kind::Scalar) add_count(0, built.bytes);
        if (anchor != YAML::NullAnchor) {
            // The anchor keeps a copy of the node for its aliases: it counts like any
            // other node held, so nested anchors cannot multiply what is kept.
            hold(built.count, built.bytes);
            anchors_.insert_or_assign(anchor, built);
        }
        place(std::move(built));
    }

    void place(Built built) {
        if (stack_.empty()) {
            root_ = std::move(built.node);
            return;
        }
        Frame& parent = stack_.back();
        parent.built.height = std::max(parent.built.height, built.height + 1);
        YamlNode& node = parent.built.node;
        if (node.kind == YamlNode::Kind::Sequence) {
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

    // The merge key: a plain "<<" (quoted, or tagged !!str, it is an ordinary key).
    static bool is_merge_key(const YamlNode& key) {
        return key.kind == YamlNode::Kind::Scalar && key.plain && key.tagged == YamlNode::Tagged::None &&
               key.scalar == "<<";
    }

    // `<<: *a` merges the mapping a; `<<: [*a, *b]` merges each, an earlier mapping of the
    // list winning over a later one. The merged nodes were counted when they were read.
    void take_merge(Frame& parent, YamlNode value) {
        auto take_map = [&](YamlNode& map) {
            if (map.complex_key) parent.built.node.complex_key = true;
            for (auto& entry : map.entries) parent.merged.push_back(std::move(entry));
        };
        if (value.kind == YamlNode::Kind::Map) {
            take_map(value);
        } else if (value.kind == YamlNode::Kind::Sequence &&
                   std::all_of(value.items.begin(), value.items.end(),
                               [](const YamlNode& item) { return item.kind == YamlNode::Kind::Map; })) {
            for (auto it = value.items.rbegin(); it != value.items.rend(); ++it) take_map(*it);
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
    static void add_entry(Frame& parent, std::string key, YamlNode value) {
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
    std::unordered_map<YAML::anchor_t, Built> anchors_;
    YamlNode root_;
    YAML::Mark last_mark_;   // where the last scalar or alias began
    // Everything held (limits apply here), and the nodes and text of the tree itself (the
    // anchors' copies left out): a node's size is what the tree gains while it is read.
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
    std::size_t tree_count_ = 0;
    std::size_t tree_bytes_ = 0;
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
    auto document = std::make_shared<YamlDocument>();
    try {
        std::istringstream in{std::string(text)};
        YAML::Parser parser(in);
        TreeBuilder builder(file);
        parser.HandleNextDocument(builder);
        // A second document would be dropped unseen (and lost by a rewrite of the file).
        if (parser) fail_file(file, "holds more than one YAML document; only one is allowed");
        document->root = builder.take_root();
    } catch (const YAML::Exception& e) {
        std::string where;
        if (!e.mark.is_null()) {
            where = " (line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ")";
        }
        fail_file(file, "is not valid YAML" + where + ": " + e.msg, std::current_exception());
    }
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
        case YamlNode::Kind::Scalar: {
            const std::string& s = node.scalar;
            if (node.tagged != YamlNode::Tagged::None) {
                if (auto value = tagged_value(node.tagged, s)) return *value;   // checked when read
            }
            if (!node.plain) return s;
            return plain_value(s);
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
        if (auto b = plain_bool(node_->scalar)) return *b;
    }
    fail("must be true or false");
}

long long YamlValue::integer(long long fallback) const {
    auto v = optional_integer();
    return v ? *v : fallback;
}

std::optional<long long> YamlValue::optional_integer() const {
    if (!present()) return std::nullopt;
    if (is_scalar()) {
        auto n = plain_number(node_->scalar);
        if (n && n->is_number_integer()) return n->get<long long>();
    }
    fail("must be an integer");
}

double YamlValue::number(double fallback) const {
    if (!present()) return fallback;
    if (is_scalar()) {
        auto n = plain_number(node_->scalar);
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
