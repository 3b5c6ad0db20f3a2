/*
 * Maps a canonical text, an optional provider and a model name to one JSON file under a root
 * folder, and stores, finds, removes and lists such files. Look-ups and stores turn the text into
 * a key, then the key and the cleaned model name into a path; because both go through the same two
 * steps, they meet on the same file. A key is checked before it becomes part of a path. Entries
 * are read from disk on each call; only computed keys are kept in memory, shared by all threads.
 * No call has to come first, since a write makes the folders it needs.
 */
#include "vendrask/optim/cache.hpp"

#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vendrask::optim::cache {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Age past which a temporary file in a key folder is a leftover (see OptimCache::write).
constexpr std::chrono::seconds STALE_TEMPORARY_AGE{3600};

// The static reference means the logger is looked up once, on the first call.
core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.optim.cache");
    return log;
}

// Takes the error number as an argument instead of reading errno, because building the message may
// change errno and some callers hold the number in an error_code or a FileFailure.
[[noreturn]] void throw_os_error(int err, const fs::path& path) {
    throw core::OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                        core::pytext::repr_text(path.string()));
}

void require_utf8(std::string_view text, std::string_view what) {
    if (!core::pytext::is_valid_utf8(text)) throw core::ValueError(std::string(what) + " is not valid UTF-8 text");
}

// The first two characters of the key (the whole key when shorter) and the key itself,
// refused when they could name a place outside the root.
void check_key(std::string_view key) {
    // With an empty key both folder levels would vanish and the entry would land directly in the
    // root.
    if (key.empty()) throw core::ValueError("optim cache key must not be empty");
    require_utf8(key, "optim cache key");
    // The prefix folder makes this stricter than a test of the key alone: "..x" is an ordinary
    // file name, but its first two characters would give root/../..x, which climbs out.
    const bool dots = key == "." || key == ".." || key.substr(0, 2) == "..";
    // The explicit length 3 keeps the NUL in the set; a view built from the bare literal would
    // stop before it. A NUL inside a key would cut the path short at the system call.
    if (dots || key.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        throw core::ValueError("invalid optim cache key " + core::pytext::repr_text(key) +
                               ": it must not be '.', '..', start with '..' or hold '/', '\\' or NUL");
    }
}

// Characters, not bytes: the first two code points of the key.
std::string key_prefix(std::string_view key) {
    // Counts in bytes but moves by whole characters, so a character is never split. For "çãx" the
    // end goes 0, 2, 4 and the prefix is "çã". Relies on check_key having refused invalid UTF-8.
    std::size_t end = 0;
    for (int n = 0; n < 2 && end < key.size(); ++n) {
        const auto lead = static_cast<unsigned char>(key[end]);
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        end = std::min(key.size(), end + len);
    }
    return std::string(key.substr(0, end));
}

// The check must run first: key_prefix trusts the lead bytes, and the join trusts that the key
// holds no separator. The one-character key "k" gives root/k/k.
fs::path key_folder(const fs::path& root, std::string_view key) {
    check_key(key);
    return root / key_prefix(key) / std::string(key);
}

// The user's home directory: $HOME when set and not empty, else the password database.
std::optional<std::string> home_directory() {
    if (auto home = core::env::get("HOME"); home && !home->empty()) return home;
    // sysconf gives -1 when the system states no size; the fixed size is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when no record matches and then leaves found null, so both are
    // tested. The strings of the record lie in buffer, so the directory is copied out before the
    // function returns.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// $HOME is not consulted, as it describes the current user and not a named one. An empty directory
// field is passed on as an empty string, which expand_user handles.
std::optional<std::string> home_of(const std::string& user) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

// "~" and "~user" at the start of a path, expanded; core::RuntimeError when the home
// directory cannot be determined.
fs::path expand_user(const std::string& path) {
    if (path.empty() || path[0] != '~') return fs::path(path);
    std::size_t slash = path.find('/', 1);
    if (slash == std::string::npos) slash = path.size();
    // A slash at index 1 means no name follows the tilde, as in "~/p" or a bare "~", whose slash
    // position was set to its size, 1. For "~ana/p" the slash is at 4 and the name is "ana".
    std::optional<std::string> home = slash == 1 ? home_directory() : home_of(path.substr(1, slash - 1));
    if (!home) throw core::RuntimeError("Could not determine home directory.");
    // Trailing slashes go, so that a home of "/home/ana/" and "~/p" join to "/home/ana/p".
    std::string base = *home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string expanded = base + path.substr(slash);
    // Reached when the home is empty and nothing follows the name; an empty path would otherwise
    // mean the working folder.
    if (expanded.empty()) expanded = "/";
    return fs::path(expanded);
}

std::string hex_sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw core::RuntimeError("SHA-256 digest failed");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xBA is written "ba"; the 32-byte digest becomes 64
        // characters.
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0F];
    }
    return out;
}

// A failed look-up that means "nothing there": a missing name, or a file where a folder
// would be. Every other failure (a folder that may not be searched, a name too long, a
// loop of links) is an OS error the caller sees.
bool is_missing(int err) { return err == ENOENT || err == ENOTDIR; }

// True when something exists at `path`; missing paths give false, any other failure of
// the test is an OSError.
bool path_exists(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a link whose target is gone fails with ENOENT and counts as missing.
    if (::stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (is_missing(err)) return false;
    throw_os_error(err, path);
}

std::string read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_os_error(errno, path);
    std::string out;
    // The error is held until the descriptor is closed; throwing at once would leak it. Opening a
    // folder for reading can succeed on Linux, in which case the failure only shows here.
    const int err = core::read_to_end(fd, out);
    ::close(fd);
    if (err != 0) throw_os_error(err, path);
    return out;
}

// Python's type names, for the texts of TypeErrors. Null, objects and whatever else is left share
// "object".
std::string type_name_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::array: return "list";
        case Json::value_t::string: return "str";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_float: return "float";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        default: return "object";
    }
}

}  // namespace

std::string _normalize_canonical(std::string_view text) {
    // Without a carriage return there is nothing to convert, so the copy below is skipped.
    if (text.find('\r') == std::string_view::npos) return std::string(core::pytext::strip(text));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            // Steps over the line feed of a pair so that it yields one break: "\r\n" becomes one
            // "\n", while "\r\r" becomes two.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return std::string(core::pytext::strip(out));
}

fs::path _default_cache_dir() {
    if (auto dir = core::env::get("VENDRASK_OPTIM_CACHE_DIR"); dir && !dir->empty()) return expand_user(*dir);
    if (auto xdg = core::env::get("XDG_CACHE_HOME"); xdg && !xdg->empty()) {
        return expand_user(*xdg) / "vendrask" / "optim_cache";
    }
    if (auto home = home_directory()) return fs::path(*home) / ".vendrask" / "optim_cache";
    // The error_code form does not throw for an unusable temporary folder, for instance when
    // TMPDIR names something that is not a folder.
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / "vendrask-optim_cache";
}

namespace {

// Together with std::equal_to<>, is_transparent lets the maps be searched with a string_view, so a
// hit builds no std::string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Keys of texts seen lately, per provider: every network build asks for the key of each
// agent's instructions, mostly the same texts again. Bounded; guarded by its mutex.
struct KeyMemo {
    // Reaching either limit, 512 texts or 4 MiB (4 << 20 = 4194304 bytes), empties the whole memo;
    // there is no eviction one by one.
    static constexpr std::size_t kMaxTexts = 512;
    static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;
    std::mutex mutex;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>,
                       TextHash, std::equal_to<>>
        by_provider;
    // Both totals run over all providers and must change together with by_provider, under the
    // mutex.
    std::size_t texts = 0;
    std::size_t bytes = 0;
};

KeyMemo& key_memo() {
    static KeyMemo memo;
    return memo;
}

std::string compute_cache_key(std::string_view canonical_text, std::string_view provider) {
    require_utf8(canonical_text, "canonical_text");
    // Normalising comes before the provider is put in front, so the separating space survives:
    // blank text with provider "Azure" hashes "azure " with the space at its end.
    std::string hashed = _normalize_canonical(canonical_text);
    // An empty provider adds nothing, not even the space, and so gives the same key as no
    // provider.
    if (!provider.empty()) {
        require_utf8(provider, "provider");
        hashed = core::pytext::lower(provider) + " " + hashed;
    }
    return hex_sha256(hashed).substr(0, detail::KEY_LENGTH);
}

}  // namespace

std::string cache_key_for(std::string_view canonical_text, CacheKeyOptions options) {
    // No provider and an empty one share the memo slot "", which is right because their keys are
    // equal.
    const std::string_view provider = options.provider ? std::string_view(*options.provider) : std::string_view();
    KeyMemo& memo = key_memo();
    {
        // The lock covers only the look-up; hashing a long text below does not hold up other
        // threads. The memo is searched by the raw text, so "abc" and "abc " take two places
        // though their keys are the same.
        std::lock_guard lock(memo.mutex);
        if (auto p = memo.by_provider.find(provider); p != memo.by_provider.end()) {
            if (auto k = p->second.find(canonical_text); k != p->second.end()) return k->second;
        }
    }
    // Runs before the memo is touched, so a refused text or provider is never remembered and is
    // refused again next time.
    std::string key = compute_cache_key(canonical_text, provider);   // throws on text that is not UTF-8
    std::lock_guard lock(memo.mutex);
    if (memo.texts >= KeyMemo::kMaxTexts || memo.bytes + canonical_text.size() > KeyMemo::kMaxBytes) {
        memo.by_provider.clear();
        memo.texts = 0;
        memo.bytes = 0;
    }
    auto p = memo.by_provider.find(provider);
    if (p == memo.by_provider.end()) p = memo.by_provider.emplace(std::string(provider), decltype(p->second){}).first;
    // Another thread may have added the same pair while the lock was free. The emplace then does
    // nothing and the totals stay as they are; both threads computed the same key.
    if (p->second.emplace(std::string(canonical_text), key).second) {
        ++memo.texts;
        memo.bytes += canonical_text.size() + provider.size();
    }
    return key;
}

std::string _safe_model(std::string_view model) {
    if (model.empty()) return "default";
    std::string out;
    out.reserve(model.size());
    bool in_run = false;
    for (char c : model) {
        // Works on bytes: each byte of a non-ASCII character fails these ranges, and in_run folds
        // them into one "_", as it does for "a//  b", which becomes "a_b".
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        if (safe) {
            out += c;
            in_run = false;
        } else if (!in_run) {
            out += '_';
            in_run = true;
        }
    }
    return out;
}

// Different model names can lead to one file: "a/b" and "a b" both give a_b.json.
fs::path OptimCache::_entry_path(std::string_view key, std::string_view model) const {
    return key_folder(cache_dir, key) / (_safe_model(model) + ".json");
}

std::optional<Json> OptimCache::read(std::string_view key, std::string_view model) const {
    const fs::path path = _entry_path(key, model);
    // Tested apart from the reading so that an absent entry stays silent and a failed look-up
    // throws. A file that vanishes after this test fails in read_file and is logged as a miss.
    if (!path_exists(path)) return std::nullopt;

    std::string text;
    // Holds a read or parse failure so that both kinds reach the single log call at the end.
    std::exception_ptr failure;
    try {
        text = read_file(path);
    } catch (const core::OSError&) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Stands outside the try block below; inside it, this ValueError would be caught and
        // logged as a miss instead of reaching the caller.
        if (!core::pytext::is_valid_utf8(text)) {
            throw core::ValueError("optim cache entry " + core::pytext::repr_text(path.string()) +
                                   " is not valid UTF-8");
        }
        try {
            // A byte-order mark is not JSON text.
            if (text.starts_with("\xEF\xBB\xBF")) throw core::ValueError("Unexpected UTF-8 BOM at line 1 column 1");
            Json entry = core::loads(text);
            if (entry.is_null()) return std::nullopt;
            // The TypeError is not caught below, so well-formed JSON of the wrong shape is
            // reported to the caller and not logged.
            if (!entry.is_object()) {
                throw core::TypeError("optim cache entry " + core::pytext::repr_text(path.string()) +
                                      " holds a " + type_name_of(entry) + ", not an object");
            }
            return entry;
        } catch (const core::ValueError&) {
            failure = std::current_exception();
        }
    }
    logger().log_with(core::logging::ERROR, {.exception = failure},
                      "Failed to read optim cache entry (delete or fix manually): %s", path.string());
    return std::nullopt;
}

fs::path OptimCache::write(std::string_view key, std::string_view model, std::string_view optimized_text,
                           const std::optional<Json>& metadata) const {
    // Checks the key, and the checks that follow also run before any folder is made; only the text
    // inside metadata is checked later.
    const fs::path path = _entry_path(key, model);
    require_utf8(model, "model");
    require_utf8(optimized_text, "optimized_text");
    if (metadata && !metadata->is_null() && !metadata->is_object()) {
        throw core::TypeError("metadata must be a mapping, not " + type_name_of(*metadata));
    }
    const fs::path folder = path.parent_path();
    std::error_code ec;
    // Folders that already exist are no error, so later writes under the same key pass through
    // here too.
    fs::create_directories(folder, ec);
    if (ec) throw_os_error(ec.value(), folder);

    Json entry = Json::object();
    entry["canonical_hash"] = std::string(key);
    entry["model"] = std::string(model);
    entry["optimized_text"] = std::string(optimized_text);
    entry["metadata"] = (metadata && metadata->is_object()) ? *metadata : Json::object();
    // The dump serves only as a strict check and its text is dropped; the other members were
    // checked above.
    try {
        // Refuses text that is not UTF-8 anywhere in the metadata.
        (void)entry["metadata"].dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        throw core::ValueError("metadata holds text that is not valid UTF-8");
    }
    const std::string serialised = core::dumps_indented(entry, 2);

    // Writers killed mid-way leave their temporary files; an hour is far longer than any
    // write takes, so older ones are nobody's.
    if (const std::size_t removed = core::remove_stale_temporaries(folder, STALE_TEMPORARY_AGE)) {
        logger().debug("Removed %d stale temporary files from %s", static_cast<long long>(removed), folder.string());
    }
    // Owner-only; only the entry is synchronised, not its folder.
    if (const core::FileFailure failure =
            core::replace_file(path, serialised, {.mode = 0600, .sync_folder = false})) {
        throw_os_error(failure.error, failure.path);
    }
    logger().debug("Stored optimized prompt in %s", path.string());
    return path;
}

bool OptimCache::delete_entry(std::string_view key, std::string_view model) const {
    const fs::path path = _entry_path(key, model);
    // Turns an absent entry into false, so that a failed unlink below can be reported as an error.
    if (!path_exists(path)) return false;
    if (::unlink(path.c_str()) != 0) throw_os_error(errno, path);
    return true;
}

std::vector<std::string> OptimCache::list_models(std::string_view key) const {
    const fs::path folder = key_folder(cache_dir, key);
    std::vector<std::string> names;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        const int err = errno;
        if (is_missing(err)) return names;
        throw_os_error(err, folder);   // a folder on the way that may not be searched, ...
    }
    // A plain file with the key's name holds no entries and gives an empty list.
    if (!S_ISDIR(st.st_mode)) return names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) throw_os_error(ec.value(), folder);
    // When increment fails it sets ec and turns the iterator into the end iterator, so the loop
    // stops and the error is picked up after it.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view suffix = ".json";
        // Only the end of the name counts: ".gpt-4o.json.abc123.tmp" holds ".json" but ends in
        // ".tmp" and is passed over.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name.substr(0, name.size() - suffix.size()));
        }
    }
    if (ec) throw_os_error(ec.value(), folder);
    // Byte order of UTF-8 text is code point order.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> get_optimized_prompt(std::string_view canonical_text, std::string_view model,
                                                LookupOptions options) {
    // options is this call's own copy, so the cache can be moved out of it. Without one, the
    // environment is read now.
    const OptimCache cache = options.cache ? std::move(*options.cache) : OptimCache{};
    const std::string key = cache_key_for(canonical_text, {.provider = options.provider});
    std::optional<Json> entry = cache.read(key, model);
    if (!entry) return std::nullopt;
    auto it = entry->find("optimized_text");
    // An entry without the text, or with null in its place, is a miss like an absent file.
    if (it == entry->end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        throw core::TypeError("optim cache entry 'optimized_text' must be a string, not " + type_name_of(*it));
    }
    return it->get<std::string>();
}

fs::path store_optimized_prompt(std::string_view canonical_text, std::string_view model,
                                std::string_view optimized_text, const std::optional<Json>& metadata,
                                StoreOptions options) {
    const OptimCache cache = options.cache ? std::move(*options.cache) : OptimCache{};
    // The key must be derived just as in get_optimized_prompt, or the stored text would never be
    // found.
    const std::string key = cache_key_for(canonical_text, {.provider = options.provider});
    return cache.write(key, model, optimized_text, metadata);
}

}  // namespace vendrask::optim::cache
