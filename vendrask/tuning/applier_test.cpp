/*
 * Exercises the applier end to end on real files in a temporary tenant tree, and its editors
 * directly on JSON values. Small builders make the suggestions, and the fixture maps short file
 * names into the "acme" client folder. File tests write YAML, run one of the three entry points,
 * then check the statuses, the resulting documents or raw bytes, and often the exact set of names
 * left in the folder. Cases that need process-wide limits or real contention run in child
 * processes, which report back through their exit codes.
 */
#include "vendrask/tuning/applier.hpp"

#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "testing/child_process.hpp"
#include "testing/guards.hpp"
#include "vendrask/templates/manager.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vendrask::tuning::applier {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The editor files the word under the payload's target_agent, so agent_name stays "Triage Agent"
// even when another target is passed. The word is also part of the reason, so suggestions for
// different words differ in more than their payload when results are compared.
Suggestion keyword(const std::string& word, const std::string& target = "Triage Agent",
                   const std::string& file = "triage_config.yaml") {
    return {.yaml_file = file,
            .agent_name = "Triage Agent",
            .change_type = "add_triage_keyword",
            .payload = {{"target_agent", target}, {"keyword", word}},
            .reason = "motivo " + word};
}

// The target file is fixed, so tests that expect this edit to land must first create
// escalation_config.yaml. No target is needed in the payload because the editor always adds to
// triggers.explicit_request.
Suggestion trigger(const std::string& phrase) {
    return {.yaml_file = "escalation_config.yaml",
            .agent_name = "Escalation Agent",
            .change_type = "add_escalation_trigger",
            .payload = {{"trigger_phrase", phrase}},
            .reason = phrase};
}

// A suggestion whose change type edits no YAML. Its file still has to exist for a test to see
// "skipped: no change", because a missing file is reported before the change type counts.
Suggestion advice() {
    return {.yaml_file = "feedback_config.yaml",
            .agent_name = "Feedback Agent",
            .change_type = "feedback_ensure_reclamacao",
            .payload = {{"suggestion", "ensure reclamacao ticket type and high priority"}},
            .reason = "reclamação"};
}

// Drops the suggestions and keeps input order, so one ElementsAre can check both the number of
// outcomes and their sequence.
std::vector<std::string> statuses(const std::vector<SuggestionStatus>& result) {
    std::vector<std::string> out;
    for (const auto& [s, status] : result) out.push_back(status);
    return out;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test works in its own temporary
// root. The "acme" folder appears with the first write, which lets a test look at a missing client
// simply by not writing.
class TuningApplier : public ::testing::Test {
protected:
    fs::path root() const { return dir.path(); }
    fs::path client() const { return dir.path() / "acme"; }
    // The name is relative to the client folder and may hold subfolders, as in
    // "_suggested/a.yaml". Tests use this to fill a review folder by hand, without running the
    // writer first.
    fs::path write(const std::string& file, const std::string& content) { return dir.write("acme/" + file, content); }
    std::string read(const std::string& file) const { return testing::TempDir::read(client() / file); }
    // Parses with the same safe reader the applier uses, so checks through doc() compare meaning,
    // while read() compares bytes. Use read() when a file must be untouched, since a mere change
    // of layout would not show here.
    Json doc(const fs::path& path) const { return templates::manager::read_yaml_file(path); }
    // Takes string literals by exact match. Without this overload a bare name would convert to
    // fs::path and be looked up in the working directory instead of the client folder.
    Json doc(const char* file) const { return doc(client() / file); }

    testing::TempDir dir;
};

// ---------------------------------------------------------------------------------
// Editors

TEST(TuningEditors, KeywordEditorTable) {
    struct Case {
        const char* label;
        Json data;
        Json payload;
        Json expected;
    };
    // The blanks around the word are deliberate: every expected value below holds plain "boleto",
    // so each case using this payload also checks trimming.
    const Json p = {{"target_agent", "Flow Agent"}, {"keyword", "  boleto "}};
    // The cases fix what happens to each shape found under the target. A list is appended to, a
    // mapping gets or extends its own "keywords" list, and a plain text is dropped for a new list.
    // Comparison is case-sensitive, so "Boleto" does not count as "boleto". The target name is
    // used as given: " T " keeps its blanks, unlike the keyword.
    const Case cases[] = {
        {"no keywords", {{"a", 1}}, p, {{"a", 1}, {"keywords", {{"Flow Agent", {"boleto"}}}}}},
        {"empty keywords keep their place", {{"keywords", nullptr}, {"a", 1}}, p,
         {{"keywords", {{"Flow Agent", {"boleto"}}}}, {"a", 1}}},
        {"list appended", {{"keywords", {{"Flow Agent", {"x"}}}}}, p, {{"keywords", {{"Flow Agent", {"x", "boleto"}}}}}},
        {"present once", {{"keywords", {{"Flow Agent", {"boleto"}}}}}, p, {{"keywords", {{"Flow Agent", {"boleto"}}}}}},
        {"case differs", {{"keywords", {{"Flow Agent", {"Boleto"}}}}}, p,
         {{"keywords", {{"Flow Agent", {"Boleto", "boleto"}}}}}},
        {"mapping without keywords", {{"keywords", {{"Flow Agent", {{"peso", 2}}}}}}, p,
         {{"keywords", {{"Flow Agent", {{"peso", 2}, {"keywords", {"boleto"}}}}}}}},
        {"mapping with keywords", {{"keywords", {{"Flow Agent", {{"keywords", {"x"}}, {"peso", 2}}}}}}, p,
         {{"keywords", {{"Flow Agent", {{"keywords", {"x", "boleto"}}, {"peso", 2}}}}}}},
        {"text replaced", {{"keywords", {{"Flow Agent", "x"}}}}, p, {{"keywords", {{"Flow Agent", {"boleto"}}}}}},
        {"other targets kept", {{"keywords", {{"B", {"y"}}}}}, p, {{"keywords", {{"B", {"y"}}, {"Flow Agent", {"boleto"}}}}}},
        {"a list of keywords becomes a mapping", {{"keywords", {"solto"}}}, p, {{"keywords", {{"Flow Agent", {"boleto"}}}}}},
        {"blank keyword", {{"a", 1}}, {{"target_agent", "Flow Agent"}, {"keyword", "  "}}, {{"a", 1}}},
        {"missing target", {{"a", 1}}, {{"keyword", "x"}}, {{"a", 1}}},
        {"target not trimmed", Json::object(), {{"target_agent", " T "}, {"keyword", "x"}}, {{"keywords", {{" T ", {"x"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The editor changes its argument, so each case works on a copy of the const table entry.
        Json data = c.data;
        detail::apply_add_triage_keyword(data, c.payload);
        EXPECT_EQ(data, c.expected);
        EXPECT_EQ(data.dump(), c.expected.dump());  // key order too
    }
}

TEST(TuningEditors, KeywordEditorRefusesWhatCannotTakeTheKeyword) {
    // The target is a mapping whose own "keywords" is the number 5, which can neither be searched
    // for the word nor be appended to.
    Json data = {{"keywords", {{"T", {{"keywords", 5}}}}}};
    EXPECT_THROW(detail::apply_add_triage_keyword(data, {{"target_agent", "T"}, {"keyword", "x"}}), core::ValueError);
    // Already there in another form: done without an error.
    Json text = {{"keywords", {{"T", {{"keywords", "x, y"}}}}}};
    // The text "x, y" is not a list either, yet the call succeeds: the word is found before the
    // question of whether the value can take a new entry comes up.
    EXPECT_NO_THROW(detail::apply_add_triage_keyword(text, {{"target_agent", "T"}, {"keyword", "x"}}));
    // The document still holds the 5 that gave ValueError above, so getting TypeError here shows
    // that the payload's kind is judged before the document is looked at.
    EXPECT_THROW(detail::apply_add_triage_keyword(data, {{"target_agent", "T"}, {"keyword", 3}}), core::TypeError);
}

TEST(TuningEditors, TriggerEditorTable) {
    struct Case {
        const char* label;
        Json data;
        Json expected;
    };
    // Unlike the keyword editor, a plain text found at explicit_request stays as it is and the
    // phrase is not added. A "triggers" value that is a list is still replaced by a mapping.
    // Existing siblings such as "frustration" and the position of "triggers" among the top-level
    // keys are kept.
    const Case cases[] = {
        {"no triggers: added last", {{"a", 1}}, {{"a", 1}, {"triggers", {{"explicit_request", {"humano"}}}}}},
        {"kept in place", {{"triggers", {{"frustration", {"x"}}}}, {"a", 1}},
         {{"triggers", {{"frustration", {"x"}}, {"explicit_request", {"humano"}}}}, {"a", 1}}},
        {"appended", {{"triggers", {{"explicit_request", {"gerente"}}}}},
         {{"triggers", {{"explicit_request", {"gerente", "humano"}}}}}},
        {"present once", {{"triggers", {{"explicit_request", {"humano"}}}}},
         {{"triggers", {{"explicit_request", {"humano"}}}}}},
        {"text left alone", {{"triggers", {{"explicit_request", "gerente"}}}},
         {{"triggers", {{"explicit_request", "gerente"}}}}},
        {"triggers as a list replaced", {{"triggers", {"x"}}}, {{"triggers", {{"explicit_request", {"humano"}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json data = c.data;
        detail::apply_add_escalation_trigger(data, {{"trigger_phrase", " humano "}});
        EXPECT_EQ(data.dump(), c.expected.dump());
    }
    // An empty phrase must not even create an empty "triggers" mapping, so the document has to
    // come out unchanged.
    Json untouched = {{"a", 1}};
    detail::apply_add_escalation_trigger(untouched, {{"trigger_phrase", ""}});
    EXPECT_EQ(untouched, (Json{{"a", 1}}));
}

// The result reports which kind of change was asked for, not whether data changed. Callers turn it
// into "applied" or "skipped: no change", so a no-op edit must still give true.
TEST(TuningEditors, DispatcherSaysWhichBranchRan) {
    Json data = Json::object();
    EXPECT_TRUE(detail::apply_suggestion_to_data(data, keyword("")));  // ran, changed nothing
    EXPECT_EQ(data, Json::object());
    EXPECT_FALSE(detail::apply_suggestion_to_data(data, advice()));
    Suggestion other = keyword("x");
    // Change types match by exact case, so this spelling falls through to the types that edit
    // nothing, even with a usable payload.
    other.change_type = "Add_Triage_Keyword";
    EXPECT_FALSE(detail::apply_suggestion_to_data(data, other));
    Suggestion no_payload = trigger("x");
    // A null payload behaves like one without a phrase: the editor runs, finds nothing to add and
    // does not throw.
    no_payload.payload = nullptr;
    EXPECT_TRUE(detail::apply_suggestion_to_data(data, no_payload));
    EXPECT_EQ(data, Json::object());
}

TEST(TuningEditors, UnsafeFileNames) {
    // The last name needs its explicit length of 3. Built from the literal alone it would end at
    // the NUL and become the acceptable name "a".
    const std::string names[] = {"", ".", "..", "/etc/passwd", "../x.yaml", "a/b.yaml", "a\\b.yaml", std::string("a\0b", 3)};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(detail::unsafe_file_name(name).empty());
    }
    EXPECT_TRUE(detail::unsafe_file_name("triage_config.yaml").empty());
    // Only the whole names "." and ".." are refused. A name that merely begins with dots is an
    // ordinary file name.
    EXPECT_TRUE(detail::unsafe_file_name("..yaml").empty());
}

// ---------------------------------------------------------------------------------
// In place

TEST_F(TuningApplier, DryRunByDefaultWritesNothing) {
    const std::string original = "keywords:\n  Flow Agent: [menu]\n";
    write("triage_config.yaml", original);
    write("escalation_config.yaml", "a: 1\n");
    write("feedback_config.yaml", "a: 1\n");
    // One call covers the four outcomes a dry run can give here: two editing types, one advice
    // type on an existing file, and one file that does not exist. The missing file is judged on
    // its own and does not affect the others.
    auto result = apply_suggestions("acme", {keyword("x"), trigger("humano"), advice(), keyword("y", "T", "absent.yaml")}, root());
    EXPECT_THAT(statuses(result), ElementsAre("dry_run", "dry_run", "skipped: no change", "skipped: file not found"));
    EXPECT_EQ(result[0].first, keyword("x"));
    EXPECT_EQ(read("triage_config.yaml"), original);
    // The exact set of names shows that a dry run leaves no backup, temporary file or lock file
    // behind.
    EXPECT_EQ(names_in(client()), (std::set<std::string>{"triage_config.yaml", "escalation_config.yaml", "feedback_config.yaml"}));
}

TEST_F(TuningApplier, MissingFolderAndEmptyList) {
    // Even the advice suggestion gets the folder error, because the folder is checked before any
    // suggestion is judged. The missing folder is a status for each suggestion, not an exception.
    EXPECT_THAT(statuses(apply_suggestions("nobody", {keyword("x"), advice()}, root(), {.dry_run = false})),
                ElementsAre("error: folder not found", "error: folder not found"));
    // With no suggestions there is nothing to attach the folder error to, so the result is empty
    // and the missing folder goes unreported.
    EXPECT_TRUE(apply_suggestions("nobody", {}, root()).empty());
    write("a.yaml", "");
    EXPECT_TRUE(apply_suggestions("acme", {}, root()).empty());
}

TEST_F(TuningApplier, UnsafeClientKeysAreRefused) {
    // An unsafe key fails the whole call with an exception, in contrast to an unsafe yaml_file,
    // which only costs its own suggestion a status. All three entry points must agree on this.
    for (std::string key : {"", "..", ".", "a/b", "/abs"}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(apply_suggestions(key, {keyword("x")}, root()), core::ValueError);
        EXPECT_THROW(write_suggestions_to_folder(key, {keyword("x")}, root()), core::ValueError);
        EXPECT_THROW(replace_originals_with_suggested(key, root()), core::ValueError);
    }
}

TEST_F(TuningApplier, UnsafeYamlFileTouchesNothing) {
    // This file really exists where "../outside.yaml" would lead from the client folder, so a
    // write escaping the folder would change its content and be noticed below.
    dir.write("outside.yaml", "a: 1\n");
    write("triage_config.yaml", "a: 1\n");
    auto result = apply_suggestions("acme", {keyword("x", "T", "../outside.yaml"), keyword("x", "T", ""), keyword("y")},
                                    root(), {.dry_run = false});
    EXPECT_THAT(result[0].second, StartsWith("error: yaml_file '../outside.yaml'"));
    EXPECT_THAT(result[1].second, StartsWith("error: "));
    // The two refusals before it do not stop the third suggestion, which names no file explicitly
    // and so edits triage_config.yaml.
    EXPECT_EQ(result[2].second, "applied");
    EXPECT_EQ(testing::TempDir::read(root() / "outside.yaml"), "a: 1\n");
}

TEST_F(TuningApplier, AppliesWithBackupsAndKeepsMeaning) {
    // Each value would change type in a careless rewrite: '50', 'true' and '0x10' are texts that
    // look like a number, a boolean and a hexadecimal, '' must not turn into null, and 1.0 must
    // not become the integer 1.
    const std::string original =
        "# comentário some\n"
        "keywords:\n  Flow Agent: [menu, '50', 'true', '']\n"
        "routing_rules:\n  default_agent: Flow Agent\n"
        "limite: 1.0\ncódigo: '0x10'\n";
    auto path = write("triage_config.yaml", original);
    ::chmod(path.c_str(), 0640);
    auto result = apply_suggestions("acme", {keyword("segunda via"), keyword("boleto")}, root(), {.dry_run = false});
    EXPECT_THAT(statuses(result), ElementsAre("applied", "applied"));

    Json after = doc("triage_config.yaml");
    // Comparing the dumps checks key order and number form as well as values. "Triage Agent" comes
    // after "Flow Agent" because a new target is added at the end of the mapping.
    EXPECT_EQ(after.dump(),
              Json({{"keywords", {{"Flow Agent", {"menu", "50", "true", ""}}, {"Triage Agent", {"segunda via", "boleto"}}}},
                    {"routing_rules", {{"default_agent", "Flow Agent"}}},
                    {"limite", 1.0},
                    {"código", "0x10"}})
                  .dump());
    EXPECT_THAT(read("triage_config.yaml"), HasSubstr("código:"));  // non-ASCII written as itself
    // The backup holds the file as it stood before the last write.
    Json backup = doc(client() / "triage_config.yaml.bak");
    // Two suggestions mean two writes, and each one refreshes the same .bak. The first backup,
    // without either word, is overwritten by the second, taken when only "segunda via" was in the
    // file.
    EXPECT_EQ(backup["keywords"]["Triage Agent"], Json({"segunda via"}));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries. The mode 0640 was set before
    // the call, so it must survive the rename of a newly created temporary file over the target.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat((client() / "triage_config.yaml.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(names_in(client()), (std::set<std::string>{"triage_config.yaml", "triage_config.yaml.bak"}));
}

TEST_F(TuningApplier, BackupCarriesTimes) {
    auto path = write("triage_config.yaml", "a: 1\n");
    // Two days in the past is far from the moment of the copy, so a backup stamped with its own
    // creation time could not pass by chance.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(path, old);
    apply_suggestions("acme", {keyword("x")}, root(), {.dry_run = false});
    EXPECT_EQ(fs::last_write_time(client() / "triage_config.yaml.bak"), old);
}

TEST_F(TuningApplier, NoBackupWhenAskedOrNoEdit) {
    write("triage_config.yaml", "a: 1\n");
    write("feedback_config.yaml", "a: 1\n");
    // Setting backup to false drops only the .bak copy. The edit is still written, and the advice
    // suggestion leaves its file alone.
    auto result = apply_suggestions("acme", {keyword("x"), advice()}, root(), {.dry_run = false, .backup = false});
    EXPECT_THAT(statuses(result), ElementsAre("applied", "skipped: no change"));
    EXPECT_FALSE(fs::exists(client() / "triage_config.yaml.bak"));
    EXPECT_FALSE(fs::exists(client() / "feedback_config.yaml.bak"));
}

TEST_F(TuningApplier, PresentOrEmptyKeywordStillRewrites) {
    write("triage_config.yaml", "keywords:   {Triage Agent: [x]}\n");
    auto result = apply_suggestions("acme", {keyword("x"), keyword("  ")}, root(), {.dry_run = false});
    EXPECT_THAT(statuses(result), ElementsAre("applied", "applied"));
    EXPECT_TRUE(fs::exists(client() / "triage_config.yaml.bak"));
    // Neither suggestion changes the data, as "x" is already there and the other word is blank,
    // yet both count as applied and the file is written anew. The inline mapping therefore comes
    // out in the writer's block layout with two-space steps.
    EXPECT_EQ(read("triage_config.yaml"), "keywords:\n  Triage Agent:\n    - x\n");
}

TEST_F(TuningApplier, DocumentShapes) {
    struct Case {
        const char* label;
        std::string content;
        std::string status;
    };
    // An empty file and an empty list both count as an empty document and start a new mapping. The
    // bare "error: " entries match by prefix only, because the rest of their message comes from
    // the parser or the editor.
    const Case cases[] = {
        {"empty file", "", "applied"},
        {"empty list", "[]\n", "applied"},
        {"top-level list", "- a\n", "error: invalid yaml structure"},
        {"top-level text", "texto\n", "error: invalid yaml structure"},
        {"broken", "a: [1, 2\n", "error: "},
        {"mapping value cannot take it", "keywords:\n  Triage Agent:\n    keywords: 5\n", "error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write("triage_config.yaml", c.content);
        auto result = apply_suggestions("acme", {keyword("x")}, root(), {.dry_run = false, .backup = false});
        EXPECT_THAT(result[0].second, StartsWith(c.status));
        if (c.status == "applied") {
            EXPECT_EQ(doc("triage_config.yaml"), (Json{{"keywords", {{"Triage Agent", {"x"}}}}}));
        } else {
            // Every failure must leave the original bytes, including the case where the document
            // parsed well and only the edit was refused.
            EXPECT_EQ(read("triage_config.yaml"), c.content);
        }
    }
}

// Past a file-size limit the rewrite fails half-way: the file stays whole, and neither a
// temporary file nor the lock file is left.
TEST_F(TuningApplier, AFailedWriteLeavesTheFile) {
    std::string original = "lista:\n";
    // The entries add up to 26,897 bytes with the heading: 2000 times 10 fixed characters, 6,890
    // digits and 7 for "lista:". That is well past the 8192-byte limit set below, so the rewrite
    // is bound to hit it.
    for (int i = 0; i < 2000; ++i) original += "  - item " + std::to_string(i) + "\n";
    write("triage_config.yaml", original);
    ASSERT_GT(original.size(), 16384u);
    // The limit and the signal setting apply to a whole process, and an unprivileged process
    // cannot raise a hard limit again. A child keeps both away from the other tests.
    const int status = testing::in_child([&] {
        // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Once it
        // is ignored, the write fails with EFBIG instead, whose text is "File too large", and the
        // applier can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {8192, 8192};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = apply_suggestions("acme", {keyword("x")}, root(), {.dry_run = false, .backup = false});
        // The verdict travels as the exit code, because an expectation failing inside the child
        // would not be recorded in the parent's test result.
        return result[0].second.starts_with("error: cannot write") &&
                       result[0].second.find("File too large") != std::string::npos
                   ? 0
                   : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read("triage_config.yaml"), original);
    EXPECT_EQ(names_in(client()), (std::set<std::string>{"triage_config.yaml"}));
}

// A stream of several documents would lose all but the first on a rewrite: it is refused
// with an error naming the file, which stays byte for byte, in place, in the review folder
// and in the copy back.
TEST_F(TuningApplier, SeveralDocumentsAreRefusedEverywhere) {
    const std::string several = "a: 1\n---\nb: 2\n";
    // The three contents reach a second document in different ways: a full one after "---", an
    // empty one opened by a trailing "---", and one that follows the end marker "...". All must be
    // refused, even the one whose second document holds no data.
    for (const std::string& content : {several, std::string("a: 1\n---\n"), std::string("a: 1\n...\nb: 2\n")}) {
        SCOPED_TRACE(content);
        write("triage_config.yaml", content);
        // A dry run reads and parses the file as well, so it reports the same error as a real run
        // rather than "dry_run".
        for (bool dry_run : {true, false}) {
            auto result = apply_suggestions("acme", {keyword("x")}, root(), {.dry_run = dry_run});
            EXPECT_THAT(result[0].second, StartsWith("error: " + (client() / "triage_config.yaml").string() + ": "));
            EXPECT_THAT(result[0].second, HasSubstr("more than one YAML document"));
        }
        EXPECT_EQ(read("triage_config.yaml"), content);
        EXPECT_EQ(names_in(client()), (std::set<std::string>{"triage_config.yaml"}));
    }

    write("triage_config.yaml", several);
    auto review = write_suggestions_to_folder("acme", {keyword("x")}, root());
    EXPECT_THAT(review.per_suggestion[0].second, StartsWith("error: " + (client() / "triage_config.yaml").string()));
    EXPECT_TRUE(review.written_files.empty());
    EXPECT_FALSE(fs::exists(client() / "_suggested" / "triage_config.yaml"));
    EXPECT_EQ(read("triage_config.yaml"), several);

    // A reviewed copy that gained a second document is not copied back.
    write("triage_config.yaml", "a: 1\n");
    write("_suggested/triage_config.yaml", several);
    // A second, acceptable file makes the copy back partly succeed. The refused file must neither
    // stop this one nor allow the review folder to be removed.
    write("_suggested/flow_config.yaml", "menu: [a]\n");
    auto replaced = replace_originals_with_suggested("acme", root(), {.remove_suggested_after = true});
    EXPECT_THAT(replaced.replaced_files, ElementsAre("flow_config.yaml"));
    // One entry is for the refused file and one says that the folder was kept. The removal notice
    // comes last, since it depends on the outcome of all the copies.
    ASSERT_EQ(replaced.errors.size(), 2u);
    EXPECT_THAT(replaced.errors[0], StartsWith("triage_config.yaml: "));
    EXPECT_THAT(replaced.errors[0], HasSubstr("more than one YAML document"));
    EXPECT_THAT(replaced.errors[1], StartsWith("remove_suggested_after: the review folder was kept"));
    EXPECT_EQ(read("triage_config.yaml"), "a: 1\n");
    EXPECT_EQ(read("_suggested/triage_config.yaml"), several);
}

// Standard tags keep their meaning through a rewrite; any other tag (or a value that is
// not of its tag's type) is refused and the file stays byte for byte.
// A file that shares settings through merge keys is rewritten with the merged mappings
// written out: the same meaning for every reader, and never a quoted "<<" key.
TEST_F(TuningApplier, AMergeIsRewrittenAsTheMergedMapping) {
    // The merge brings in three keys, and routing_rules also sets default_agent itself. Its own
    // value wins over the merged one, so the result is "Triage Agent", while fallback_agent and
    // prioridade come from the shared mapping.
    const std::string original =
        "comum: &comum {default_agent: Flow Agent, fallback_agent: Usage Agent, prioridade: 007}\n"
        "routing_rules:\n  <<: *comum\n  default_agent: Triage Agent\n"
        "keywords:\n  Flow Agent: [menu]\n";
    write("triage_config.yaml", original);
    const Json before = doc("triage_config.yaml");
    EXPECT_EQ(before["routing_rules"].dump(),
              Json({{"default_agent", "Triage Agent"}, {"fallback_agent", "Usage Agent"}, {"prioridade", 7}}).dump());

    auto result = apply_suggestions("acme", {keyword("boleto")}, root(), {.dry_run = false});
    ASSERT_EQ(result[0].second, "applied");
    const std::string written = read("triage_config.yaml");
    EXPECT_EQ(written.find("<<"), std::string::npos) << written;
    // The value reads as the number 7, but the writer must repeat the original spelling "007" even
    // where the scalar arrived through a merge.
    EXPECT_THAT(written, HasSubstr("prioridade: 007"));   // merged scalars keep their spelling
    // The expectation is the document as read before the edit plus one new list, so any other
    // difference caused by the rewrite would show.
    Json expected = before;
    expected["keywords"]["Triage Agent"] = Json::array({"boleto"});
    EXPECT_EQ(doc("triage_config.yaml").dump(), expected.dump());
}

TEST_F(TuningApplier, TagsKeepTheirMeaningOrAreRefused) {
    // Each line forces a type that may differ from the untagged reading. For example, !!int 0x1F
    // gives 1 * 16 + 15 = 31, !!float 1 gives 1.0, and the lone "!" makes 12 the text "12".
    const std::string tagged =
        "inteiro: !!int 5\nhexa: !!int 0x1F\nverdade: !!bool \"true\"\ntexto: !!str 5\nreal: !!float 1\n"
        "nulo: !!null ''\nsimples: ! 12\nlista: !!seq [a]\nmapa: !!map {b: 1}\n";
    write("triage_config.yaml", tagged);
    auto result = apply_suggestions("acme", {keyword("x")}, root(), {.dry_run = false});
    ASSERT_EQ(result[0].second, "applied");
    const Json after = doc("triage_config.yaml");
    EXPECT_EQ(after.dump(), Json({{"inteiro", 5},
                                  {"hexa", 31},
                                  {"verdade", true},
                                  {"texto", "5"},
                                  {"real", 1.0},
                                  {"nulo", nullptr},
                                  {"simples", "12"},
                                  {"lista", {"a"}},
                                  {"mapa", {{"b", 1}}},
                                  {"keywords", {{"Triage Agent", {"x"}}}}})
                                .dump());
    // Checks the stored type directly, since an integer 1 would also compare equal to 1.0 as a
    // number.
    EXPECT_TRUE(after["real"].is_number_float());

    // The list mixes tags outside the accepted set, standard ones such as !!binary and !!set among
    // them, with accepted tags whose value does not fit, such as !!int abc or !!map [1]. In the
    // last entry a %TAG line redefines "!!", so its !!int is no longer the standard tag although
    // it looks the same.
    const char* refused[] = {
        "a: !!python/object:os.system {}\n",
        "a: !!python/object/apply:os.system ['ls']\n",
        "a: !custom 1\n",
        "a: !custom {b: 1}\n",
        "a: !<tag:example.com,2024:x> 1\n",
        "a: !!binary aGk=\n",
        "a: !!set {b}\n",
        "a: !!timestamp 2024-01-01\n",
        "a: !!int abc\n",
        "a: !!bool talvez\n",
        "a: !!map [1]\n",
        "%TAG !! tag:example.com,2024:\n---\na: !!int 1\n",
    };
    for (const char* content : refused) {
        SCOPED_TRACE(content);
        write("triage_config.yaml", content);
        for (bool dry_run : {true, false}) {
            auto refused_result = apply_suggestions("acme", {keyword("x")}, root(), {.dry_run = dry_run});
            EXPECT_THAT(refused_result[0].second, StartsWith("error: " + (client() / "triage_config.yaml").string()));
        }
        EXPECT_EQ(read("triage_config.yaml"), content);
        // The review path must refuse the same contents. Here the error replaces the edited copy,
        // so nothing may appear under the file's name in the review folder.
        auto review = write_suggestions_to_folder("acme", {keyword("x")}, root());
        EXPECT_THAT(review.per_suggestion[0].second, StartsWith("error: "));
        EXPECT_FALSE(fs::exists(client() / "_suggested" / "triage_config.yaml"));
    }
}

// Two processes each apply 60 keyword suggestions to one file at the same time: every
// keyword reported "applied" is in the file, and no temporary or lock file is left.
TEST_F(TuningApplier, ConcurrentProcessesLoseNoAppliedKeyword) {
    write("triage_config.yaml", "keywords:\n  Triage Agent: [inicial]\n");
    constexpr int kProcesses = 2;
    constexpr int kEach = 60;
    // Words carry the process and item number, such as "p1-59", so no two are equal and the rule
    // against duplicates cannot hide a lost edit. The full result is 2 * 60 = 120 words plus
    // "inicial".
    const std::vector<pid_t> children = testing::start_children_together(kProcesses, [&](int p) {
        std::vector<Suggestion> list;
        for (int i = 0; i < kEach; ++i) list.push_back(keyword("p" + std::to_string(p) + "-" + std::to_string(i)));
        int rc = 0;
        for (const auto& [s, status] : apply_suggestions("acme", list, root(), {.dry_run = false})) {
            if (status != "applied") rc = 1;
        }
        return rc;
    });
    ASSERT_EQ(children.size(), static_cast<std::size_t>(kProcesses));
    for (pid_t pid : children) ASSERT_GE(pid, 0);
    for (pid_t pid : children) EXPECT_EQ(testing::wait_child(pid), 0) << "a status other than \"applied\"";
    std::set<std::string> expected{"inicial"};
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kEach; ++i) expected.insert("p" + std::to_string(p) + "-" + std::to_string(i));
    }
    std::set<std::string> found;
    const Json after = doc("triage_config.yaml");
    for (const auto& word : after["keywords"]["Triage Agent"]) found.insert(word.get<std::string>());
    // The two processes interleave differently on every run, so only membership is compared, not
    // the order of the list.
    EXPECT_EQ(found, expected);
    EXPECT_EQ(names_in(client()), (std::set<std::string>{"triage_config.yaml", "triage_config.yaml.bak"}));
}

// A client "file" that is a FIFO would block a plain open: it is refused at once.
TEST_F(TuningApplier, AFifoIsRefusedWithoutWaiting) {
    // This unrelated file is written only so that the client folder exists before mkfifo, which
    // does not create parent folders.
    write("outro.yaml", "a: 1\n");
    ASSERT_EQ(::mkfifo((client() / "triage_config.yaml").c_str(), 0600), 0);
    for (bool dry_run : {true, false}) {
        auto result = apply_suggestions("acme", {keyword("x")}, root(), {.dry_run = dry_run});
        EXPECT_THAT(result[0].second, StartsWith("error: cannot read"));
        EXPECT_THAT(result[0].second, HasSubstr("not a regular file"));
    }
}

// A dry run only reads: it judges a file whose lock another writer holds without waiting.
TEST_F(TuningApplier, ADryRunTakesNoLock) {
    write("triage_config.yaml", "a: 1\n");
    write("escalation_config.yaml", "a: 1\n");
    core::TransientFileLock held;
    // A false result means the lock was taken. It covers escalation_config.yaml only and stays
    // with `held` until release(), standing in for another writer at work.
    ASSERT_FALSE(core::lock_beside(client() / "escalation_config.yaml", held));
    auto result = apply_suggestions("acme", {keyword("x"), trigger("humano")}, root());
    EXPECT_THAT(statuses(result), ElementsAre("dry_run", "dry_run"));
    // The release must come before the real run. With the lock still held, the trigger edit would
    // wait for 30 s and then end in an error instead of "applied".
    held.release();
    result = apply_suggestions("acme", {keyword("x"), trigger("humano")}, root(), {.dry_run = false});
    EXPECT_THAT(statuses(result), ElementsAre("applied", "applied"));
}

// ---------------------------------------------------------------------------------
// Review folder

TEST_F(TuningApplier, ReviewMissingClientFolderCreatesNothing) {
    auto result = write_suggestions_to_folder("nobody", {keyword("x")}, root());
    // Both paths are filled in even though nothing is created, so a caller can tell where the
    // folder would have been but must not take the paths as proof that it exists.
    EXPECT_EQ(result.suggested_folder, root() / "nobody" / "_suggested");
    EXPECT_EQ(result.report_path, root() / "nobody" / "_suggested" / "_suggestions_report.json");
    EXPECT_THAT(statuses(result.per_suggestion), ElementsAre("error: folder not found"));
    EXPECT_FALSE(fs::exists(root() / "nobody"));
}

TEST_F(TuningApplier, ReviewEmptyListWritesAnEmptyReport) {
    write("triage_config.yaml", "a: 1\n");
    auto result = write_suggestions_to_folder("acme", {}, root());
    Json report = core::loads(testing::TempDir::read(result.report_path));
    std::vector<std::string> keys;
    // Collects the keys in stored order, as the report's layout is part of what readers see, not
    // just its set of fields.
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("generated_at", "client", "suggested_folder", "written_files", "suggestions"));
    EXPECT_EQ(report["client"], "acme");
    EXPECT_EQ(report["suggested_folder"], (client() / "_suggested").string());
    EXPECT_EQ(report["written_files"], Json::array());
    EXPECT_EQ(report["suggestions"], Json::array());
    const std::string at = report["generated_at"];
    EXPECT_THAT(at, ::testing::EndsWith("+00:00"));
    // In "YYYY-MM-DDTHH:MM:SS" the date takes ten characters, so index 10 is the separator.
    // Together with the "+00:00" ending, this fixes the ISO form in UTC.
    EXPECT_EQ(at[10], 'T');
    struct stat st {};
    ASSERT_EQ(::stat(result.report_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TuningApplier, ReviewGroupsByFileAndLeavesTheClientFiles) {
    const std::string triage = "keywords:\n  Flow Agent: [menu]   # comentário\n";
    const std::string escalation = "triggers:\n  frustration: [absurdo]\n";
    write("triage_config.yaml", triage);
    write("escalation_config.yaml", escalation);
    // The trigger stands between two suggestions for the triage file. Outcomes are grouped by
    // file, so "pix" moves ahead of it: callers must match results by the suggestion they carry,
    // not by input position.
    auto result = write_suggestions_to_folder("acme", {keyword("boleto"), trigger("falar com atendente, não robô"), keyword("pix")}, root());
    ASSERT_EQ(result.per_suggestion.size(), 3u);
    EXPECT_EQ(result.per_suggestion[0].first, keyword("boleto"));
    EXPECT_EQ(result.per_suggestion[1].first, keyword("pix"));
    EXPECT_EQ(result.per_suggestion[2].first, trigger("falar com atendente, não robô"));
    EXPECT_THAT(statuses(result.per_suggestion), ElementsAre("written", "written", "written"));
    EXPECT_THAT(result.written_files, ElementsAre("triage_config.yaml", "escalation_config.yaml"));
    // Both words are in the one copy because all suggestions for a file edit the same loaded
    // document, which is then written once.
    EXPECT_EQ(doc(result.suggested_folder / "triage_config.yaml")["keywords"]["Triage Agent"], Json({"boleto", "pix"}));
    EXPECT_EQ(read("triage_config.yaml"), triage);
    EXPECT_EQ(read("escalation_config.yaml"), escalation);
    EXPECT_EQ(names_in(result.suggested_folder),
              (std::set<std::string>{"triage_config.yaml", "escalation_config.yaml", "_suggestions_report.json"}));

    Json report = core::loads(testing::TempDir::read(result.report_path));
    ASSERT_EQ(report["suggestions"].size(), 3u);
    EXPECT_EQ(report["suggestions"][0].dump(),
              Json({{"yaml_file", "triage_config.yaml"}, {"agent_name", "Triage Agent"}, {"change_type", "add_triage_keyword"},
                    {"reason", "motivo boleto"}, {"payload", {{"target_agent", "Triage Agent"}, {"keyword", "boleto"}}}})
                  .dump());
    EXPECT_THAT(testing::TempDir::read(result.report_path), HasSubstr("\"falar com atendente, não robô\""));
}

TEST_F(TuningApplier, ReviewAdviceOnlyWritesNoFile) {
    write("feedback_config.yaml", "a: 1\n");
    auto result = write_suggestions_to_folder("acme", {advice(), advice()}, root());
    EXPECT_THAT(statuses(result.per_suggestion), ElementsAre("skipped: no change", "skipped: no change"));
    EXPECT_TRUE(result.written_files.empty());
    // With nothing to edit the folder and report are still made, so a finished run always leaves a
    // report unless the client folder is missing.
    EXPECT_EQ(names_in(result.suggested_folder), (std::set<std::string>{"_suggestions_report.json"}));
    EXPECT_EQ(core::loads(testing::TempDir::read(result.report_path))["suggestions"], Json::array());
}

TEST_F(TuningApplier, ReviewEditFailingOnTheSecondSuggestion) {
    write("triage_config.yaml", "keywords:\n  T: {keywords: 5}\n");
    auto result =
        write_suggestions_to_folder("acme", {keyword("boleto"), keyword("pix", "T"), keyword("x", "T", "absent.yaml")}, root());
    // Three suggestions give four outcomes. "boleto" is first marked "written" and then gets an
    // error when "pix" fails on the value 5, because the file they share is given up as a whole.
    // The absent file adds its own single entry.
    ASSERT_EQ(result.per_suggestion.size(), 4u);
    EXPECT_EQ(result.per_suggestion[0], SuggestionStatus(keyword("boleto"), "written"));
    EXPECT_EQ(result.per_suggestion[1].first, keyword("boleto"));
    EXPECT_THAT(result.per_suggestion[1].second, StartsWith("error: "));
    EXPECT_EQ(result.per_suggestion[2].first, keyword("pix", "T"));
    EXPECT_THAT(result.per_suggestion[2].second, StartsWith("error: "));
    EXPECT_EQ(result.per_suggestion[3].second, "skipped: file not found");
    EXPECT_TRUE(result.written_files.empty());
    EXPECT_FALSE(fs::exists(result.suggested_folder / "triage_config.yaml"));
    Json report = core::loads(testing::TempDir::read(result.report_path));
    // The report takes its entries from the "written" statuses, so "boleto" is listed although its
    // file was not produced. Which files exist is told by written_files.
    ASSERT_EQ(report["suggestions"].size(), 1u);
    EXPECT_EQ(report["suggestions"][0]["payload"]["keyword"], "boleto");
}

TEST_F(TuningApplier, ReviewInvalidStructureAndUnsafeNames) {
    write("triage_config.yaml", "- a\n");
    auto result = write_suggestions_to_folder("acme", {keyword("a"), keyword("b"), keyword("c", "T", "../x.yaml")}, root());
    // The structure is judged once for the file, but the error is repeated for each of its
    // suggestions, so none is left without an outcome.
    EXPECT_EQ(result.per_suggestion[0].second, "error: invalid yaml structure");
    EXPECT_EQ(result.per_suggestion[1].second, "error: invalid yaml structure");
    EXPECT_THAT(result.per_suggestion[2].second, StartsWith("error: yaml_file '../x.yaml'"));
    // From the client folder, "../x.yaml" would land exactly here, in the root.
    EXPECT_FALSE(fs::exists(root() / "x.yaml"));
}

TEST_F(TuningApplier, ReviewKeepsKnownKeywordsAndData) {
    write("triage_config.yaml", "keywords:\n  Triage Agent: [boleto]\nn: '50'\n");
    auto result = write_suggestions_to_folder("acme", {keyword("boleto")}, root());
    // A word that is already present still counts as a successful edit, so the copy is written
    // even though it holds the same data as the client's file.
    EXPECT_THAT(statuses(result.per_suggestion), ElementsAre("written"));
    EXPECT_EQ(doc(result.suggested_folder / "triage_config.yaml"), doc("triage_config.yaml"));
}

TEST_F(TuningApplier, SubdirMustStayInsideTheClientFolder) {
    write("triage_config.yaml", "a: 1\n");
    // The subfolder is judged by its steps, so "a/../../x" is refused although it starts with an
    // ordinary name.
    for (std::string sub : {"/tmp/x", "../x", "a/../../x", ".."}) {
        SCOPED_TRACE(sub);
        EXPECT_THROW(write_suggestions_to_folder("acme", {keyword("x")}, root(), sub), core::ValueError);
        EXPECT_THROW(replace_originals_with_suggested("acme", root(), {.suggested_subdir = sub}), core::ValueError);
    }
    // A path of several steps is allowed, and the folders between are created along with the last
    // one.
    auto nested = write_suggestions_to_folder("acme", {keyword("x")}, root(), "review/2025");
    EXPECT_EQ(nested.written_files, std::vector<std::string>{"triage_config.yaml"});
    EXPECT_TRUE(fs::exists(client() / "review" / "2025" / "triage_config.yaml"));
}

TEST_F(TuningApplier, EmptySubdirWritesIntoTheClientFolderAndIsNeverRemoved) {
    write("triage_config.yaml", "a: 1\n");
    // An empty subfolder makes source and destination the same folder, so this call edits the
    // client's own file. It is the one setting where the review path does so.
    auto result = write_suggestions_to_folder("acme", {keyword("x")}, root(), "");
    EXPECT_THAT(statuses(result.per_suggestion), ElementsAre("written"));
    EXPECT_EQ(doc("triage_config.yaml")["keywords"]["Triage Agent"], Json({"x"}));
    // Here the file is copied over itself, which must still count as replaced and leave its
    // content whole. The request for removal is then turned down with an error entry, because it
    // would delete the client folder.
    auto replaced = replace_originals_with_suggested("acme", root(), {.suggested_subdir = "", .remove_suggested_after = true});
    EXPECT_THAT(replaced.replaced_files, ElementsAre("triage_config.yaml"));
    EXPECT_THAT(replaced.errors, ElementsAre(StartsWith("remove_suggested_after: ")));
    EXPECT_TRUE(fs::exists(client() / "triage_config.yaml"));
}

TEST_F(TuningApplier, ReplaceCopiesOnlyYamlFiles) {
    // Nothing has been written yet, so even the client folder is missing. That is an entry in
    // `errors`, not an exception.
    EXPECT_THAT(replace_originals_with_suggested("acme", root()).errors, ElementsAre("suggested folder not found"));
    write("_suggested/a.yml", "a: 1\n");
    write("_suggested/b.YAML", "b: 1\n");
    write("_suggested/c.txt", "c\n");
    write("_suggested/_suggestions_report.json", "{}");
    write("_suggested/sub/d.yaml", "d: 1\n");
    // The link's name ends in ".yaml" but its target does not exist. It must be passed over for
    // being a link, since trying to copy it would add an error and keep the folder.
    fs::create_symlink(root() / "elsewhere.yaml", client() / "_suggested" / "e.yaml");
    auto result = replace_originals_with_suggested("acme", root(), {.remove_suggested_after = true});
    EXPECT_THAT(result.replaced_files, ElementsAre("a.yml"));
    // Files passed over are not failures. One copy succeeded and none failed, so the folder is
    // removed below together with everything that was not copied.
    EXPECT_TRUE(result.errors.empty());
    EXPECT_EQ(read("a.yml"), "a: 1\n");
    EXPECT_FALSE(fs::exists(client() / "b.YAML"));
    EXPECT_FALSE(fs::exists(client() / "_suggested"));
}

TEST_F(TuningApplier, ReplaceCarriesMetadataAndOldRunFiles) {
    // The writer touches only the files it has suggestions for, so this one remains in the review
    // folder and is copied back with the new run's file. Anything left there from earlier goes
    // live on the next copy back.
    auto old = write("_suggested/flow_config.yaml", "antigo: 1\n");  // from an earlier run
    ::chmod(old.c_str(), 0604);
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(old, when);
    write("triage_config.yaml", "a: 1\n");
    write_suggestions_to_folder("acme", {keyword("x")}, root());
    auto result = replace_originals_with_suggested("acme", root());
    // Copies follow directory order, which is unspecified, so the names are compared as a set.
    EXPECT_EQ(std::set<std::string>(result.replaced_files.begin(), result.replaced_files.end()),
              (std::set<std::string>{"flow_config.yaml", "triage_config.yaml"}));
    EXPECT_EQ(read("flow_config.yaml"), "antigo: 1\n");
    EXPECT_EQ(fs::last_write_time(client() / "flow_config.yaml"), when);
    struct stat st {};
    ASSERT_EQ(::stat((client() / "flow_config.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_EQ(doc("triage_config.yaml")["keywords"]["Triage Agent"], Json({"x"}));
    EXPECT_FALSE(fs::exists(client() / "triage_config.yaml.tmp"));
    EXPECT_TRUE(fs::exists(client() / "_suggested"));  // not asked to remove
}

TEST_F(TuningApplier, ReplaceKeepsTheReviewFolderWhenACopyFailed) {
    write("_suggested/a.yaml", "a: 1\n");
    write("_suggested/b.yaml", "b: 1\n");
    // A regular file cannot be renamed over a directory, so this copy fails whatever the user's
    // rights are, while a.yaml goes through.
    fs::create_directories(client() / "b.yaml" / "occupied");  // a folder in the way: the copy fails
    auto result = replace_originals_with_suggested("acme", root(), {.remove_suggested_after = true});
    EXPECT_THAT(result.replaced_files, ElementsAre("a.yaml"));
    ASSERT_EQ(result.errors.size(), 2u);
    EXPECT_THAT(result.errors[0], StartsWith("b.yaml: "));
    EXPECT_THAT(result.errors[1], StartsWith("remove_suggested_after: the review folder was kept"));
    // The reviewed copy of the failed file has to survive, as it is the only place that still
    // holds that edit.
    EXPECT_TRUE(fs::exists(client() / "_suggested" / "b.yaml"));
    EXPECT_EQ(read("a.yaml"), "a: 1\n");
}

TEST_F(TuningApplier, ReplaceWithNothingToCopyKeepsTheFolder) {
    write("_suggested/_suggestions_report.json", "{}");
    auto result = replace_originals_with_suggested("acme", root(), {.remove_suggested_after = true});
    // Removal needs at least one copied file. A folder holding just the report therefore stays,
    // and since nothing failed, no error explains it.
    EXPECT_TRUE(result.replaced_files.empty());
    EXPECT_TRUE(result.errors.empty());
    EXPECT_TRUE(fs::exists(client() / "_suggested"));
}

}  // namespace
}  // namespace vendrask::tuning::applier
