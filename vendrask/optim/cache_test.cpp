// The optimised-prompt cache: keys, safe names, the root, the entry format, reads of
// damaged entries, keys that could leave the root, and writes interrupted by a killed
// process.
#include "vendrask/optim/cache.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "testing/child_process.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vendrask::optim::cache {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::EnvGuard;
using testing::LogCapture;
using testing::TempDir;

// The template before the path is filled in; it is compared with a record's msg, while message
// holds the finished text.
constexpr const char* READ_FAILURE = "Failed to read optim cache entry (delete or fix manually): %s";

// Sorted because the order of a folder walk is unspecified. Folders are left out, so a tree of
// empty folders counts as no files, and a root that does not exist gives an empty list.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// ---- keys -----------------------------------------------------------------------

TEST(CacheKeyFor, KnownDigests) {
    struct Case {
        const char* label;
        std::string text;
        std::optional<std::string> provider;
        std::string key;
    };
    // The key e3b0c44298fc1c14 begins the SHA-256 digest of empty input, so the blank text shows
    // that U+3000 is trimmed too. Blank text with "Azure" is not empty input: "azure " is hashed.
    // The last three rows share one key because their line ends and outer white space normalise to
    // the same text.
    const std::vector<Case> cases = {
        {"empty text", "", std::nullopt, "e3b0c44298fc1c14"},
        {"blank text", " \t\r\n\u3000", std::nullopt, "e3b0c44298fc1c14"},
        {"empty provider is no provider", "", "", "e3b0c44298fc1c14"},
        {"blank text with a provider", "  ", "Azure", "8a515830d0d78467"},
        {"provider lower-cased, one space", "abc", "AZURE", "dc7d8aa2f8d9d2a4"},
        {"plain", "abc", std::nullopt, "ba7816bf8f01cfea"},
        {"CR LF", "linha 1\r\nlinha 2", std::nullopt, "e3fc03e6c61b6136"},
        {"lone CR", "linha 1\rlinha 2", std::nullopt, "e3fc03e6c61b6136"},
        {"ends trimmed", "\n\n  linha 1\nlinha 2\r\n ", std::nullopt, "e3fc03e6c61b6136"},
    };
    for (int pass = 0; pass < 2; ++pass) {   // the second pass answers from the memo of recent keys
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (pass == 0 ? "" : " (again)"));
            const std::string key = cache_key_for(c.text, {.provider = c.provider});
            EXPECT_EQ(key, c.key);
            ASSERT_EQ(key.size(), 16u);
            EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
        }
    }
    // More texts than the memo keeps: every key stays the one first computed.
    std::vector<std::string> first;
    // 1200 texts exceed the memo's 512 places, so it is emptied on the way. Going backwards, the
    // first look-ups can be answered from the memo and later ones must be computed again; both
    // must agree.
    for (int i = 0; i < 1200; ++i) first.push_back(cache_key_for("texto " + std::to_string(i)));
    for (int i = 1199; i >= 0; --i) ASSERT_EQ(cache_key_for("texto " + std::to_string(i)), first[i]) << i;
}

TEST(CacheKeyFor, WhatChangesTheKey) {
    // White space inside the text is part of the prompt, so one more space or blank line makes
    // another key.
    EXPECT_NE(cache_key_for("a b"), cache_key_for("a  b"));
    EXPECT_NE(cache_key_for("a\nb"), cache_key_for("a\n\nb"));
    EXPECT_EQ(cache_key_for("abc", {.provider = "OpenAI"}), cache_key_for("abc", {.provider = "openai"}));
    // The provider is lower-cased but not trimmed, so a leading space makes it a different
    // provider.
    EXPECT_NE(cache_key_for("abc", {.provider = " openai"}), cache_key_for("abc", {.provider = "openai"}));
    EXPECT_NE(cache_key_for("abc", {.provider = "openai"}), cache_key_for("abc"));
    // The bytes 0xFF and 0xFE never occur in UTF-8.
    EXPECT_THROW(cache_key_for("\xff\xfe"), core::ValueError);
    // A refused provider is refused every time, also for a text whose key is known.
    for (int i = 0; i < 2; ++i) EXPECT_THROW(cache_key_for("abc", {.provider = "\xff"}), core::ValueError);
}

TEST(NormalizeCanonical, LineEndsAndOuterWhiteSpaceOnly) {
    // The leading break and space go, the two lone CRs become two line feeds, and the tab before
    // "c" stays because it is inside the text. The no-break space at the end is trimmed along with
    // the plain one.
    EXPECT_EQ(_normalize_canonical("\r\n a\r\rb\r\n\tc \u00a0"), "a\n\nb\n\tc");
    // The CR LF pair counts once and the line feed after it once more: two breaks, not three.
    EXPECT_EQ(_normalize_canonical("x\r\n\ny"), "x\n\ny");
}

TEST(SafeModel, Runs) {
    // Dots are kept and each slash is a run of its own, so "../../etc/passwd" turns into a single
    // file name. The two bytes of "è" form one run and give one "_".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "default"},
        {"gpt-4o-mini", "gpt-4o-mini"},
        {"Model_1.5", "Model_1.5"},
        {"azure/gpt 4o", "azure_gpt_4o"},
        {"a//  b", "a_b"},
        {"modèle-é", "mod_le-_"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"~", "_"},
    };
    for (const auto& [model, safe] : cases) {
        SCOPED_TRACE(model);
        EXPECT_EQ(_safe_model(model), safe);
    }
    // The length is given because the string holds a NUL; without it the text would end after "b".
    EXPECT_EQ(_safe_model(std::string("a\\b\0c", 5)), "a_b_c");
}

// ---- the root ---------------------------------------------------------------------

TEST(DefaultCacheDir, Rules) {
    EnvGuard env;
    // A fixed HOME makes the expected paths independent of the account that runs the test.
    env.set("HOME", "/home/ana");
    env.unset("VENDRASK_OPTIM_CACHE_DIR");
    env.unset("XDG_CACHE_HOME");
    EXPECT_EQ(_default_cache_dir(), fs::path("/home/ana/.vendrask/optim_cache"));

    env.set("XDG_CACHE_HOME", "/var/cache/ana");
    EXPECT_EQ(_default_cache_dir(), fs::path("/var/cache/ana/vendrask/optim_cache"));
    // The tilde is expanded in this variable too, before the two folder names are added.
    env.set("XDG_CACHE_HOME", "~/cache");
    EXPECT_EQ(_default_cache_dir(), fs::path("/home/ana/cache/vendrask/optim_cache"));

    env.set("VENDRASK_OPTIM_CACHE_DIR", "");   // empty: unset
    EXPECT_EQ(_default_cache_dir(), fs::path("/home/ana/cache/vendrask/optim_cache"));
    env.set("VENDRASK_OPTIM_CACHE_DIR", "/srv/prompts");   // the root itself
    EXPECT_EQ(_default_cache_dir(), fs::path("/srv/prompts"));
    // A bare tilde has no slash after it; the whole path is then the home directory.
    env.set("VENDRASK_OPTIM_CACHE_DIR", "~");
    EXPECT_EQ(_default_cache_dir(), fs::path("/home/ana"));
    env.set("VENDRASK_OPTIM_CACHE_DIR", "~/p");
    EXPECT_EQ(_default_cache_dir(), fs::path("/home/ana/p"));

    // An unknown user has no home directory to put in place of the tilde, which is an error and
    // does not fall through to the next rule.
    env.set("VENDRASK_OPTIM_CACHE_DIR", "~no-such-user-of-this-host/p");
    EXPECT_THROW(_default_cache_dir(), core::RuntimeError);
    // The same error comes out of the constructor, because the default root is computed by the
    // member's initialiser.
    EXPECT_THROW(OptimCache{}, core::RuntimeError);
}

TEST(DefaultCacheDir, EvaluatedForEveryRecord) {
    EnvGuard env;
    env.set("VENDRASK_OPTIM_CACHE_DIR", "/one");
    // The initialiser runs for each new record, and a record keeps the root it was made with when
    // the variable changes later.
    OptimCache first;
    env.set("VENDRASK_OPTIM_CACHE_DIR", "/two");
    OptimCache second;
    EXPECT_EQ(first.cache_dir, fs::path("/one"));
    EXPECT_EQ(second.cache_dir, fs::path("/two"));
    // Making a record only computes a path; no folder appears.
    EXPECT_FALSE(fs::exists("/one"));
}

// ---- entries ----------------------------------------------------------------------

class OptimCacheTest : public ::testing::Test {
protected:
    // Must stay declared before cache, whose initialiser uses its path. The folder "root" is not
    // made here, so tests can check which calls create it.
    TempDir dir;
    OptimCache cache{.cache_dir = dir.path() / "root"};
    const std::string key = cache_key_for("Você é a triagem.");
};

TEST_F(OptimCacheTest, EntryPathLayout) {
    EXPECT_EQ(cache._entry_path("abcdef0123456789", "azure/gpt 4o"),
              dir.path() / "root" / "ab" / "abcdef0123456789" / "azure_gpt_4o.json");
    // A key of one character is its own prefix, so the same name appears at both levels.
    EXPECT_EQ(cache._entry_path("k", ""), dir.path() / "root" / "k" / "k" / "default.json");
    // The prefix is two characters, here four bytes; a cut after two bytes would give "ç" alone.
    EXPECT_EQ(cache._entry_path("çãx", "m"), dir.path() / "root" / "çã" / "çãx" / "m.json");
    // Asking for paths must leave the disk untouched.
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
}

TEST_F(OptimCacheTest, WrittenFileIsTheIndentedFormOwnerOnly) {
    // The text mixes quotes, a line break and non-ASCII characters, and the metadata mixes nested,
    // fractional, null and empty values, so one comparison covers escaping and indentation
    // together.
    const fs::path path =
        cache.write(key, "azure/gpt-4o", "Olá, \"cliente\"\n— bem-vindo", Json{{"optimizer", "fewshot"}, {"n", {1, 2.5, nullptr, true}}, {"e", Json::object()}});
    EXPECT_EQ(path, cache._entry_path(key, "azure/gpt-4o"));
    // Compared byte for byte: members stay in the order they were added, "Olá" and the dash are
    // not escaped, and nothing follows the last brace.
    EXPECT_EQ(TempDir::read(path), "{\n"
                                   "  \"canonical_hash\": \"" + key + "\",\n"
                                   "  \"model\": \"azure/gpt-4o\",\n"
                                   "  \"optimized_text\": \"Olá, \\\"cliente\\\"\\n— bem-vindo\",\n"
                                   "  \"metadata\": {\n"
                                   "    \"optimizer\": \"fewshot\",\n"
                                   "    \"n\": [\n"
                                   "      1,\n"
                                   "      2.5,\n"
                                   "      null,\n"
                                   "      true\n"
                                   "    ],\n"
                                   "    \"e\": {}\n"
                                   "  }\n"
                                   "}");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No metadata, an empty object and JSON null must all be stored as {}.
    for (const std::optional<Json>& metadata : {std::optional<Json>(), std::optional<Json>(Json::object()),
                                                std::optional<Json>(Json())}) {
        const fs::path p = cache.write(key, "m", "t", metadata);
        EXPECT_EQ(TempDir::read(p), "{\n  \"canonical_hash\": \"" + key +
                                        "\",\n  \"model\": \"m\",\n  \"optimized_text\": \"t\",\n  \"metadata\": {}\n}");
    }
}

TEST_F(OptimCacheTest, ReadGivesEveryMemberAndRewritesReplace) {
    cache.write(key, "gpt-4o", "primeiro", Json{{"v", 1}});
    // The second write gives no metadata, and the first one's "v" must be gone: a write replaces
    // the entry and merges nothing.
    cache.write(key, "gpt-4o", "segundo");
    auto entry = cache.read(key, "gpt-4o");
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (Json{{"canonical_hash", key}, {"model", "gpt-4o"}, {"optimized_text", "segundo"},
                            {"metadata", Json::object()}}));
    // A single file also shows that neither write left its temporary file behind.
    EXPECT_EQ(files_under(dir.path() / "root").size(), 1u);
}

TEST_F(OptimCacheTest, ModelNamesThatShareAnEntryFile) {
    // An empty model name is stored as default.json, so the name "default" finds it.
    cache.write(key, "", "vazio");
    EXPECT_EQ(cache.read(key, "default")->at("optimized_text"), "vazio");
    cache.write(key, "a/b", "primeiro");
    cache.write(key, "a b", "segundo");
    // All three names become "a_b". The second write replaced the first, and "a?b" finds the entry
    // though nothing was written under that name.
    for (const char* model : {"a/b", "a b", "a?b"}) {
        SCOPED_TRACE(model);
        auto entry = cache.read(key, model);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->at("optimized_text"), "segundo");
        // The entry keeps the model name as the last writer gave it, not the cleaned form.
        EXPECT_EQ(entry->at("model"), "a b");
    }
    EXPECT_EQ(cache.list_models(key), (std::vector<std::string>{"a_b", "default"}));
}

TEST_F(OptimCacheTest, ReadsOfMissingAndDamagedEntries) {
    LogCapture logs;
    EXPECT_FALSE(cache.read(key, "gpt-4o"));
    // A read that misses must not create folders.
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
    EXPECT_EQ(logs.size(), 0u);

    struct Case {
        const char* label;
        std::string content;
        bool logged;
    };
    // Each of these ends as a miss, but only damage is logged; null is well-formed JSON and stays
    // silent. The 5000 nested arrays are refused by the parser and must end as a logged miss like
    // other malformed text.
    const std::vector<Case> misses = {
        {"malformed JSON", "{\"optimized_text\": ", true},
        {"empty file", "", true},
        {"byte-order mark", "\xEF\xBB\xBF{}", true},
        {"too deep", std::string(5000, '[') + std::string(5000, ']'), true},
        {"JSON null", "null", false},
    };
    const fs::path path = cache._entry_path(key, "gpt-4o");
    for (const auto& c : misses) {
        SCOPED_TRACE(c.label);
        logs.clear();
        fs::create_directories(path.parent_path());
        dir.write(fs::relative(path, dir.path()).string(), c.content);
        EXPECT_FALSE(cache.read(key, "gpt-4o"));
        auto errors = logs.records("vendrask.optim.cache", core::logging::ERROR);
        // ASSERT and not EXPECT, because errors[0] is read next and must exist.
        ASSERT_EQ(errors.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(errors[0].msg, READ_FAILURE);
            EXPECT_EQ(errors[0].message,
                      "Failed to read optim cache entry (delete or fix manually): " + path.string());
            EXPECT_TRUE(errors[0].has_exception());
        }
        EXPECT_EQ(TempDir::read(path), c.content);   // left in place
    }

    // Well-formed JSON of the wrong shape throws and leaves no log record, unlike the damaged
    // entries above.
    const std::vector<std::pair<const char*, std::string>> wrong_type = {
        {"array", "[1]"}, {"string", "\"x\""}, {"number", "3"}, {"true", "true"}};
    for (const auto& [label, content] : wrong_type) {
        SCOPED_TRACE(label);
        logs.clear();
        dir.write(fs::relative(path, dir.path()).string(), content);
        EXPECT_THROW(cache.read(key, "gpt-4o"), core::TypeError);
        EXPECT_EQ(logs.size(), 0u);
    }
    // The byte 0xE1 starts a three-byte sequence in UTF-8 but is followed by a quote, so the text
    // is invalid. The JSON around it is well formed, which leaves the encoding as the only reason
    // for the error.
    dir.write(fs::relative(path, dir.path()).string(), "{\"optimized_text\": \"ol\xe1\"}");
    EXPECT_THROW(cache.read(key, "gpt-4o"), core::ValueError);

    // A folder where the entry should be: an OS error, logged, a miss.
    fs::remove(path);
    // The existence test accepts a folder, so the failure comes from the reading step.
    fs::create_directories(path);
    logs.clear();
    EXPECT_FALSE(cache.read(key, "gpt-4o"));
    EXPECT_EQ(logs.records("vendrask.optim.cache", core::logging::ERROR).size(), 1u);
}

TEST_F(OptimCacheTest, DeleteAndListModels) {
    // Deleting and listing under a key that was never written are plain misses and create nothing.
    EXPECT_FALSE(cache.delete_entry(key, "gpt-4o"));
    EXPECT_FALSE(fs::exists(dir.path() / "root"));
    EXPECT_TRUE(cache.list_models(key).empty());

    for (const char* model : {"zeta", "Alpha", "gpt-4o", "beta.v2", "ção"}) cache.write(key, model, "t");
    const fs::path folder = cache._entry_path(key, "x").parent_path();
    // Looks like a writer's temporary file: the name holds ".json" but does not end with it.
    dir.write(fs::relative(folder / ".gpt-4o.json.abc123.tmp", dir.path()).string(), "{");
    // Byte order puts "A" (0x41) before "_" (0x5F) before the small letters. The name "ção" is
    // listed as "_o", since its first two characters form one unsafe run.
    EXPECT_EQ(cache.list_models(key), (std::vector<std::string>{"Alpha", "_o", "beta.v2", "gpt-4o", "zeta"}));

    for (const char* model : {"zeta", "Alpha", "gpt-4o", "beta.v2", "ção"}) EXPECT_TRUE(cache.delete_entry(key, model));
    // delete_entry removes entry files only, so the temporary one is taken away by hand.
    fs::remove(folder / ".gpt-4o.json.abc123.tmp");
    EXPECT_TRUE(cache.list_models(key).empty());
    // The key folder and its prefix folder stay after the last entry is gone.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_directory(folder.parent_path()));
}

TEST_F(OptimCacheTest, KeysThatCouldLeaveTheRootAreRefused) {
    // "..x" is in the list because its two-character prefix would be "..". The length 5 keeps the
    // NUL inside "ab\0cd".
    const std::vector<std::string> bad = {
        "", ".", "..", "../x", "..x", "a/b", "/etc", "a\\b", std::string("ab\0cd", 5), "\xff\xfe"};
    for (const auto& k : bad) {
        SCOPED_TRACE(k);
        EXPECT_THROW(cache._entry_path(k, "m"), core::ValueError);
        EXPECT_THROW(cache.read(k, "m"), core::ValueError);
        EXPECT_THROW(cache.write(k, "m", "t"), core::ValueError);
        EXPECT_THROW(cache.delete_entry(k, "m"), core::ValueError);
        EXPECT_THROW(cache.list_models(k), core::ValueError);
    }
    // Looks at the whole temporary folder, not just the root, so a file written one level above
    // the root would be seen.
    EXPECT_TRUE(files_under(dir.path()).empty());
    // Dots elsewhere are fine.
    EXPECT_NO_THROW(cache.write(".a", "m", "t"));
    EXPECT_NO_THROW(cache.write("a..", "m", "t"));
    // In "a.." the dots do not come first, so the prefix is "a." and the path stays below the
    // root.
    EXPECT_EQ(files_under(dir.path() / "root"), (std::vector<std::string>{".a/.a/m.json", "a./a../m.json"}));
}

TEST_F(OptimCacheTest, RefusedArgumentsAndFailedWrites) {
    // Arrays and plain strings are no mapping. The type is checked before folders are made.
    EXPECT_THROW(cache.write(key, "m", "t", Json::array({1})), core::TypeError);
    EXPECT_THROW(cache.write(key, "m", "t", Json("x")), core::TypeError);
    EXPECT_THROW(cache.write(key, "m", "ol\xe1"), core::ValueError);
    EXPECT_THROW(cache.write(key, "m\xe1", "t"), core::ValueError);
    // The bad byte sits inside the metadata, which only the strict dump in write detects.
    EXPECT_THROW(cache.write(key, "m", "t", Json{{"k", "ol\xe1"}}), core::ValueError);
    // None of the five refused writes may leave a file, neither an entry nor a temporary one.
    EXPECT_TRUE(files_under(dir.path()).empty());

    // The rename fails (a non-empty folder holds the entry's name): the temporary file
    // goes, the error reaches the caller.
    const fs::path path = cache._entry_path(key, "m");
    // Puts a folder with a file in it where the entry belongs; a rename cannot put a file in place
    // of a folder.
    dir.write(fs::relative(path / "blocker", dir.path()).string(), "x");
    EXPECT_THROW(cache.write(key, "m", "t"), core::OSError);
    // Only the blocker is left in the key folder, so the temporary file was removed after the
    // failed rename.
    EXPECT_EQ(files_under(path.parent_path()), (std::vector<std::string>{"m.json/blocker"}));
}

// Temporary files of killed writers are removed by a later write into their key folder
// once their status last changed more than an hour ago; younger ones may belong to a write
// under way. Age is the change time: a temporary given an old modification time (a write
// that keeps the old file's times) but written just now is no leftover. (The removal of
// old ones is shown where the age can be chosen, in the core file tests.)
TEST_F(OptimCacheTest, AWriteRemovesStaleTemporaries) {
    cache.write(key, "gpt-4o", "t");
    const fs::path folder = cache._entry_path(key, "x").parent_path();
    const auto kept_times = dir.write(fs::relative(folder / ".gpt-4o.json.abc123.tmp", dir.path()).string(), "{");
    const auto young = dir.write(fs::relative(folder / ".claude.json.def456.tmp", dir.path()).string(), "{");
    const auto now = fs::file_time_type::clock::now();
    // Sets the modification time back two hours, but doing so makes the change time now, so this
    // file still counts as young.
    fs::last_write_time(kept_times, now - std::chrono::hours(2));
    fs::last_write_time(young, now - std::chrono::minutes(10));
    LogCapture logs;
    cache.write(key, "gemini", "t");
    EXPECT_TRUE(fs::exists(kept_times));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_EQ(cache.list_models(key), (std::vector<std::string>{"gemini", "gpt-4o"}));
    // One DEBUG record means that only the store was logged and no removal was reported.
    EXPECT_EQ(logs.records("vendrask.optim.cache", core::logging::DEBUG).size(), 1u);   // stored
}

// Only a missing name is a miss; other failures to look a path up reach the caller.
TEST_F(OptimCacheTest, LookUpFailuresOtherThanAMissingNameReachTheCaller) {
    // A model name too long for a file name, in a key folder that exists.
    cache.write(key, "gpt-4o", "t");
    // With ".json" added the name has 305 bytes, more than the 255 that common Linux file systems
    // allow. That error is neither ENOENT nor ENOTDIR, so it must not be taken for a miss.
    const std::string long_model(300, 'm');
    EXPECT_THROW(cache.read(key, long_model), core::OSError);
    EXPECT_THROW(cache.delete_entry(key, long_model), core::OSError);
    EXPECT_THROW(cache.write(key, long_model, "t"), core::OSError);
    EXPECT_THROW(get_optimized_prompt("Você é a triagem.", long_model, {.cache = cache}), core::OSError);

    // A first-level folder that may not be searched (as a user other than its owner).
    const fs::path first_level = cache._entry_path(key, "x").parent_path().parent_path();
    // This folder and the root are opened to other users, so that first_level is the one that
    // stops the search.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path() / "root", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(first_level, fs::perms::owner_all);
    // Returns the number of failed expectations and uses no test macros, so that the child process
    // below can report it through its exit status.
    auto check = [&] {
        int failures = 0;
        try {
            cache.list_models(key);
        } catch (const core::OSError& e) {
            // The message has to name the permission problem; another OSError counts as a failure
            // here.
            if (std::string(e.what()).find("Permission denied") == std::string::npos) ++failures;
        } catch (...) {
            ++failures;
        }
        try {
            cache.read(key, "gpt-4o");
            // Reached only when read returned, which would mean that the refused search was taken
            // for a miss.
            ++failures;
        } catch (const core::OSError&) {
        }
        return failures;
    };
    if (::geteuid() == 0) {
        // Root searches any folder: ask as another user, in a child process.
        EXPECT_EQ(testing::in_child([&] {
                      // The group is changed first, because after setuid has given up root the
                      // process may no longer change it. Status 3 marks a failed change of user
                      // and 1 a failed check.
                      if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
                      return check() == 0 ? 0 : 1;
                  }),
                  0);
    } else {
        // An ordinary user owns the folder, so the owner's own permissions have to go for the
        // search to be refused.
        fs::permissions(first_level, fs::perms::none);
        EXPECT_EQ(check(), 0);
    }
    // Gives the owner access again, so that the tree below can be removed.
    fs::permissions(first_level, fs::perms::owner_all);
}

// ---- the convenience functions ------------------------------------------------------

TEST_F(OptimCacheTest, StoreAndLookupKeepProvidersApart) {
    const std::string canonical = "Você é a triagem.\r\nSeja breve.";
    // Stored without a provider and then with one: same text, same model, but two keys and two
    // entries.
    store_optimized_prompt(canonical, "gpt-4o", "sem provedor", std::nullopt, {.cache = cache});
    store_optimized_prompt(canonical, "gpt-4o", "pelo azure", Json{{"optimizer", "x"}},
                           {.provider = "Azure", .cache = cache});
    EXPECT_EQ(get_optimized_prompt(canonical, "gpt-4o", {.cache = cache}), "sem provedor");
    // Outer spaces, LF in place of CR LF and an empty provider all lead to the key of the first
    // store.
    EXPECT_EQ(get_optimized_prompt("  Você é a triagem.\nSeja breve.\n", "gpt-4o", {.provider = "", .cache = cache}),
              "sem provedor");
    EXPECT_EQ(get_optimized_prompt(canonical, "gpt-4o", {.provider = "azure", .cache = cache}), "pelo azure");
    // A provider without an entry is a miss; the look-up does not fall back to the entry stored
    // without a provider.
    EXPECT_EQ(get_optimized_prompt(canonical, "gpt-4o", {.provider = "openai", .cache = cache}), std::nullopt);
    EXPECT_EQ(get_optimized_prompt(canonical, "gpt-4o-mini", {.cache = cache}), std::nullopt);
    EXPECT_EQ(get_optimized_prompt("Outro texto.", "gpt-4o", {.cache = cache}), std::nullopt);

    const std::string k = cache_key_for(canonical);
    const fs::path path = cache._entry_path(k, "gpt-4o");
    // Overwrites the entry by hand. A null text and a missing text are both misses, while the
    // number 7 further down is a TypeError.
    dir.write(fs::relative(path, dir.path()).string(), R"({"optimized_text": null})");
    EXPECT_EQ(get_optimized_prompt(canonical, "gpt-4o", {.cache = cache}), std::nullopt);
    dir.write(fs::relative(path, dir.path()).string(), R"({"model": "gpt-4o"})");
    EXPECT_EQ(get_optimized_prompt(canonical, "gpt-4o", {.cache = cache}), std::nullopt);
    dir.write(fs::relative(path, dir.path()).string(), R"({"optimized_text": 7})");
    EXPECT_THROW(get_optimized_prompt(canonical, "gpt-4o", {.cache = cache}), core::TypeError);
}

TEST_F(OptimCacheTest, ConvenienceFunctionsUseTheDefaultRootWhenGivenNoRecord) {
    EnvGuard env;
    // No cache is passed below, so this variable alone decides where the entry goes.
    env.set("VENDRASK_OPTIM_CACHE_DIR", (dir.path() / "env-root").string());
    const fs::path path = store_optimized_prompt("abc", "gpt-4o", "otimizado");
    // The key is the one KnownDigests expects for "abc", and "ba" is its two-character prefix.
    EXPECT_EQ(path, dir.path() / "env-root" / "ba" / "ba7816bf8f01cfea" / "gpt-4o.json");
    EXPECT_EQ(get_optimized_prompt("abc", "gpt-4o"), "otimizado");
}

// ---- a process killed while writing -------------------------------------------------

// A child process rewrites one entry over and over, alternating two large texts; it is
// killed at a random moment. The entry must then hold the old text or one of the new
// ones, whole, and at most one temporary file may remain.
TEST_F(OptimCacheTest, AKilledWriterLeavesAWholeEntry) {
    const std::string old_text = "antigo";
    // The texts are large so that writing takes long enough for the kill to have a chance of
    // landing inside it. Their letters and lengths differ, so a mixture or a cut text would match
    // neither.
    const std::string text_a(256 * 1024, 'a');
    const std::string text_b = std::string(300 * 1024, 'b') + "ç";
    // A fixed seed repeats the same delays in each run, although the exact moment of the kill
    // still depends on scheduling.
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    const fs::path folder = cache._entry_path(key, "gpt-4o").parent_path();

    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Puts the old text back, so that a child killed before its first rename leaves a known
        // entry.
        cache.write(key, "gpt-4o", old_text);
        // The child sends a byte through this pipe when it is about to write, so the delay counts
        // from there and not from the fork.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // Tell the parent the writes are starting, then write until killed.
            (void)!::write(ready[1], "x", 1);
            try {
                // The loop has no end of its own; apart from the kill, only an exception leaves
                // it, and the child then exits at once without returning into the test runner.
                for (unsigned i = 0;; ++i) cache.write(key, "gpt-4o", i % 2 == 0 ? text_a : text_b);
            } catch (...) {
            }
            ::_exit(1);
        }
        ::close(ready[1]);
        char byte = 0;
        // If the child ended before sending its byte, read would return 0 and the round would stop
        // here.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(delay_us(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        // Waits until the child is gone, so that nothing changes the entry or the folder while
        // they are examined.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Shows that the signal ended the child; a failed write would have made it exit with
        // status 1 instead.
        ASSERT_TRUE(WIFSIGNALED(status));

        auto entry = cache.read(key, "gpt-4o");
        ASSERT_TRUE(entry);
        const std::string text = entry->at("optimized_text").get<std::string>();
        // The size is printed in place of the text, which may be some 300 KB long.
        EXPECT_TRUE(text == old_text || text == text_a || text == text_b) << "entry of " << text.size() << " bytes";

        int temporaries = 0;
        for (const auto& file : fs::directory_iterator(folder)) {
            const std::string name = file.path().filename().string();
            if (name.starts_with(".gpt-4o.json.") && name.ends_with(".tmp")) {
                ++temporaries;
                // Cleared away so that each round counts from zero: the file is far too young for
                // the next write to remove it.
                fs::remove(file.path());
            }
        }
        EXPECT_LE(temporaries, 1);
    }
}

}  // namespace
}  // namespace vendrask::optim::cache
