// The on-disk cache of optimised prompts: one JSON file for each pair of canonical
// prompt and target model, shared by every process that uses the same root.
//
//     // an optimiser stores its result ...
//     optim::cache::store_optimized_prompt(canonical, "gpt-4o", tuned, Json{{"optimizer", "fewshot"}},
//                                          {.provider = "azure"});
//     // ... and the instruction step finds it later
//     auto tuned = optim::cache::get_optimized_prompt(canonical, "gpt-4o", {.provider = "azure"});
//
// A canonical prompt is an agent's model-neutral instruction text. Its key is the first
// 16 hexadecimal characters of the SHA-256 digest of the normalised text (line ends made
// LF, white space trimmed at both ends), preceded by the lower-cased provider and one
// space when a provider is given, so a prompt optimised through one provider is never
// served for another. Layout under the root:
//     <root>/<first two characters of the key>/<key>/<safe model name>.json
// An entry file is a JSON object {"canonical_hash", "model", "optimized_text",
// "metadata"} written in the indented form (2 spaces, non-ASCII kept, no final line
// break), owner-only (0600). The canonical text itself is never stored.
//
// Root (_default_cache_dir, read anew whenever an OptimCache is made without one):
// VENDRASK_OPTIM_CACHE_DIR when set and not empty (the root itself); else
// XDG_CACHE_HOME/vendrask/optim_cache; else ~/.vendrask/optim_cache; when the home
// directory cannot be determined, <temp dir>/vendrask-optim_cache. A leading "~" is
// expanded; one that cannot be is a core::RuntimeError.
//
// Keys: the OptimCache methods accept any text as a key except one that could reach
// outside the root: empty, ".", "..", starting with "..", or holding "/", "\" or NUL
// (core::ValueError). Keys made by cache_key_for are 16 hexadecimal characters.
//
// Errors: a missing entry is a miss (none, false, empty list), nothing logged; missing
// means a name that does not exist (ENOENT) or a file where a folder would be (ENOTDIR).
// Any other failure to look a path up (a folder that may not be searched, a name too
// long for the file system, a loop of links) is a core::OSError. An entry
// that cannot be read (OS error) or is not well-formed JSON is logged at ERROR with the
// trace and read as a miss; the file is left in place. An entry whose top level is not
// an object or null is a core::TypeError; entry text that is not UTF-8, and text
// arguments that are not UTF-8, are core::ValueError. File-system failures of writes and
// deletes are core::OSError.
//
// Threads and processes: the only in-memory state is a bounded memo of recent texts'
// keys, behind its own lock; any thread may call it, and file work blocks the caller
// (short local I/O). Writes go to an exclusive temporary
// file in the key folder, are synced, then renamed onto the entry: a reader in any
// process sees the previous complete entry or the new complete one, never a partial
// file; a process killed mid-write leaves at most one stray ".<file>.<random>.tmp",
// which the next write into that key folder removes once it is more than an hour old.
// Concurrent writers of one entry: the last rename wins.
//
// Logging: the logger "vendrask.optim.cache" (ERROR for unreadable entries, DEBUG for
// each stored entry).
#pragma once

#include "core/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::optim::cache {

namespace detail {

inline constexpr std::string_view HASH_ALGO = "sha256";
inline constexpr std::size_t KEY_LENGTH = 16;
// A run of characters other than ASCII letters, digits, ".", "_" and "-".
inline constexpr std::string_view MODEL_SAFE_PATTERN = "[^A-Za-z0-9._-]+";
// A carriage return, optionally followed by a line feed.
inline constexpr std::string_view CRLF_PATTERN = "\r\n?";

}  // namespace detail

// CR LF and lone CR become LF; then white space (the 29 code points) is trimmed at both
// ends. Inner white space is kept.
std::string _normalize_canonical(std::string_view text);

// The default cache root (see the top of this file). Reads the environment on every
// call; creates and tests nothing.
std::filesystem::path _default_cache_dir();

struct CacheKeyOptions {
    // Folded into the key when given and not empty (lower-cased, not trimmed).
    std::optional<std::string> provider;
};

// The 16-character key of a canonical text. Errors: core::ValueError when the text or
// the provider is not valid UTF-8.
std::string cache_key_for(std::string_view canonical_text, CacheKeyOptions options = {});

// The file-name-safe model name: empty becomes "default"; every run of characters other
// than [A-Za-z0-9._-] becomes one "_". Never holds a path separator.
std::string _safe_model(std::string_view model);

// A cache rooted at `cache_dir`; the root is neither created nor examined here.
//     OptimCache cache;                                    // default root
//     OptimCache cache{.cache_dir = "/var/cache/prompts"};
struct OptimCache {
    std::filesystem::path cache_dir = _default_cache_dir();

    // <root>/<key[:2]>/<key>/<safe model>.json, computed (no file-system access).
    std::filesystem::path _entry_path(std::string_view key, std::string_view model) const;

    // The parsed entry (an object with every member of the file), or none when there is
    // no entry, it holds JSON null, or it cannot be read or parsed (logged). Errors:
    // core::OSError when the existence test itself fails (a folder on the way that may
    // not be searched); core::TypeError for a top level other than an object or null;
    // core::ValueError for text that is not UTF-8.
    std::optional<core::Json> read(std::string_view key, std::string_view model) const;

    // Writes the entry (see the top of this file) and returns its path. `metadata`: an
    // object, or none / an empty object (stored as {}). Errors: core::TypeError for
    // metadata that is not an object; core::ValueError for text (model, optimized_text,
    // metadata) that is not UTF-8; core::OSError for file-system failures (folders made
    // before the failure remain; the temporary file is removed; an earlier entry is
    // unchanged).
    std::filesystem::path write(std::string_view key, std::string_view model, std::string_view optimized_text,
                                const std::optional<core::Json>& metadata = std::nullopt) const;

    // Removes the entry: true when there was one, false otherwise (nothing is created).
    // Folders are left in place. Errors: core::OSError.
    bool delete_entry(std::string_view key, std::string_view model) const;

    // The safe model names of the key's entries (".json" dropped), in ascending code
    // point order; temporary files are never listed. Empty when the key folder does not
    // exist. Errors: core::OSError when a folder on the way may not be searched or the
    // key folder cannot be listed.
    std::vector<std::string> list_models(std::string_view key) const;
};

struct LookupOptions {
    std::optional<std::string> provider;
    // None: a new OptimCache with the default root, for this call only.
    std::optional<OptimCache> cache;
};

// The optimised text stored for (canonical_text, model, provider), or none. Errors: those
// of OptimCache::read, and core::TypeError when the entry's "optimized_text" is neither a
// string nor null.
std::optional<std::string> get_optimized_prompt(std::string_view canonical_text, std::string_view model,
                                                LookupOptions options = {});

struct StoreOptions {
    std::optional<std::string> provider;
    std::optional<OptimCache> cache;
};

// Stores `optimized_text` for (canonical_text, model, provider) and returns the entry's
// path. Errors: those of cache_key_for and OptimCache::write.
std::filesystem::path store_optimized_prompt(std::string_view canonical_text, std::string_view model,
                                             std::string_view optimized_text,
                                             const std::optional<core::Json>& metadata = std::nullopt,
                                             StoreOptions options = {});

}  // namespace vendrask::optim::cache
