/*
 * Runs client YAML files through the whole reading path: text to parsed tree, tree to JSON or
 * typed values, and those to the records the loaders return. The fixture tests write a file into a
 * temporary folder, point the process-wide manager at it and call a loader, while the plain YAML
 * suites call parse_yaml_text or read_yaml_file directly and need no manager. The manager's root
 * and default client are shared by the process, so the fixture resets them around each test. The
 * parse cache also outlives a test, so its counters are cleared before being counted. Most
 * refusals are checked by their message text, so rewording an error means changing the expectation
 * here.
 */
#include "vendrask/templates.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "testing/guards.hpp"
#include "vendrask/templates/manager.hpp"
#include "vendrask/templates/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

namespace vendrask::templates {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Replaces a file's content in place (same inode).
void overwrite(const fs::path& file, const std::string& content) {
    // Binary mode keeps the byte count equal to content.size(), which the same-size edits in the
    // cache test depend on.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // The stream is flushed and closed when the function returns. The edit that sets the
    // modification time back relies on this: a flush after last_write_time would move the time
    // forward again.
    out << content;
}

// Built from the source directory the build passes in, so the example client is found whatever
// directory the tests are started from.
const fs::path kExampleRoot = fs::path(VENDRASK_SOURCE_DIR) / "examples" / "templates";

// Tests of the loaders that go through the global manager. The framework builds a new object for
// each test, so files written by one test are not in the folder of the next.
class TemplatesTest : public ::testing::Test {
protected:
    // Resetting before as well as after means a test can rely on the initial state even if
    // something outside this fixture configured the manager earlier.
    // LoadersReadTheNamedClientOrTheDefaultOne checks that state directly: root "." and client
    // "standard".
    void SetUp() override { reset_template_manager(); }
    void TearDown() override { reset_template_manager(); }

    // Writes <root>/<client>/<file> and points the manager at the root.
    void write(const std::string& file, const std::string& content, const std::string& client = "acme") {
        // The default client is set to acme whatever client is passed, so a loader called without
        // an argument afterwards reads acme's folder. Calling this again in one test replaces the
        // file, and the next load must see the new content although the path is the same.
        dir_.write(client + "/" + file, content);
        configure_template_manager(dir_.path(), "acme");
    }

    // Outlives TearDown, which resets the manager first, so the manager no longer refers to this
    // folder when the member is destroyed.
    TempDir dir_;
};

// ---------------------------------------------------------------------------------
// Client keys

TEST_F(TemplatesTest, UnsafeClientKeysAreRefusedEverywhere) {
    // A valid configuration has to be in force first, because the end of the loop checks that the
    // refused ones did not replace it.
    configure_template_manager(dir_.path(), "acme");
    // Covers the empty key, the two dot names, both kinds of slash, control characters, and white
    // space at either end, including the Unicode no-break and ideographic spaces. The key with a
    // zero byte is given its length of 5, since a plain literal would end at the zero and become
    // the valid key "ac".
    const std::vector<std::string> bad = {"", ".", "..", "a/b", "/etc", "..\\x", "a\\b", std::string("ac\0me", 5),
                                          "../acme", " acme", "acme ", "acme\t", "\nacme", "ac\x1bme", "ac\x7fme",
                                          "acme\u00a0", "ac\u0085me", "\u3000acme"};
    for (const auto& key : bad) {
        SCOPED_TRACE(key);
        EXPECT_THROW(validate_client_key(key), core::ValueError);
        EXPECT_THROW(get_client_dir(key), core::ValueError);
        EXPECT_THROW(load_triage_config(key), core::ValueError);
        // Loaders with defaults for a missing file refuse too: a bad key is never "missing".
        EXPECT_THROW(load_scheduling_config(key), core::ValueError);
        EXPECT_THROW(load_multiagent_config(key), core::ValueError);
        EXPECT_THROW(configure_template_manager(dir_.path(), key), core::ValueError);
    }
    // A refused configuration leaves the previous one in force.
    EXPECT_EQ(get_default_client(), "acme");
    // Shows how narrow the refusal is: "..acme" passes because just the whole names "." and ".."
    // are special, and a space is accepted inside a key though not at its ends. None of these
    // folders exists, so get_client_dir must build the path without looking at the disk.
    for (const std::string good : {"acme", "acme-2", "..acme", "loja.sp", "Ação", "loja sp", "ação ñ"}) {
        EXPECT_NO_THROW(validate_client_key(good)) << good;
        EXPECT_EQ(get_client_dir(good), dir_.path() / good);
    }
}

TEST_F(TemplatesTest, LoadersReadTheNamedClientOrTheDefaultOne) {
    dir_.write("acme/confirmation_config.yaml", "about: acme scope\n");
    dir_.write("other/confirmation_config.yaml", "about: other scope\n");
    // Holds because SetUp has just reset the manager; it must come before the first configure
    // call.
    EXPECT_EQ(get_templates_root(), fs::path("."));
    EXPECT_EQ(get_default_client(), "standard");
    configure_template_manager(dir_.path(), "acme");
    EXPECT_EQ(load_confirmation_config().about, "acme scope");
    EXPECT_EQ(load_confirmation_config("other").about, "other scope");
    // Changing the default takes effect at the next load, though the same process has already
    // loaded the other client's file.
    configure_template_manager(dir_.path(), "other");
    EXPECT_EQ(load_confirmation_config().about, "other scope");
}

// ---------------------------------------------------------------------------------
// Missing files

TEST_F(TemplatesTest, MissingOptionalFileRaisesTheFileNotFoundError) {
    configure_template_manager(dir_.path(), "acme");
    // Creates the client folder so that what is missing is the file itself. The case of a missing
    // folder is checked separately at the end.
    fs::create_directories(dir_.path() / "acme");
    // Each name is also the stem of the expected file: "triage" must report triage_config.yaml.
    // The scheduling, multi-agent and provider loaders are left out because they answer a missing
    // file with defaults, as the next test checks.
    const std::vector<std::pair<std::string, std::function<void()>>> loaders = {
        {"triage", [] { load_triage_config("acme"); }},
        {"flow", [] { load_flow_config("acme"); }},
        {"interview", [] { load_interview_config("acme"); }},
        {"answer", [] { load_answer_config("acme"); }},
        {"knowledge", [] { load_knowledge_config("acme"); }},
        {"confirmation", [] { load_confirmation_config("acme"); }},
        {"usage", [] { load_usage_config("acme"); }},
        {"feedback", [] { load_feedback_config("acme"); }},
        {"escalation", [] { load_escalation_config("acme"); }},
        {"onboarding", [] { load_onboarding_config("acme"); }},
        {"style", [] { load_style_config("acme"); }},
        {"access", [] { load_access_config("acme"); }},
    };
    for (const auto& [name, load] : loaders) {
        SCOPED_TRACE(name);
        try {
            load();
            // Reports a loader that returned normally. It records a failure without throwing, so
            // the handler below does not swallow it, and the loop goes on to the next loader.
            ADD_FAILURE() << "no error";
        } catch (const TemplateNotFoundError& e) {
            // The distinct kind is a core::FileNotFoundError and names the file.
            const core::FileNotFoundError& base = e;
            EXPECT_EQ(base.type_name(), "FileNotFoundError");
            EXPECT_EQ(e.path(), dir_.path() / "acme" / (name + "_config.yaml"));
            EXPECT_NE(std::string(e.what()).find(name + "_config.yaml"), std::string::npos);
        }
    }
    // A missing client folder is a missing file too.
    EXPECT_THROW(load_flow_config("nobody"), core::FileNotFoundError);
}

TEST_F(TemplatesTest, SchedulingMultiAgentAndProviderLoadersGiveDefaultsForAMissingFile) {
    configure_template_manager(dir_.path(), "acme");
    // Neither the acme folder nor the file exists here, so the defaults have to cover a missing
    // folder as well as a missing file.
    SchedulingConfig s = load_scheduling_config("acme");
    EXPECT_EQ(s.about, "");
    EXPECT_TRUE(s.allow_create && s.allow_reschedule && s.allow_cancel);
    EXPECT_TRUE(s.locations.empty());

    MultiAgentConfig m = load_multiagent_config("acme");
    EXPECT_EQ(m.network_type, "sequential");   // never "parallel" by default
    EXPECT_TRUE(m.agents.empty());
    EXPECT_TRUE(m.fanout.empty());
    EXPECT_FALSE(m.coordinator);

    ProviderFileConfig p = load_provider_config("acme");
    EXPECT_FALSE(p.agent_models);
    EXPECT_TRUE(p.agent_providers.empty());
}

// ---------------------------------------------------------------------------------
// Malformed files

TEST_F(TemplatesTest, MalformedOrMisshapenFilesAreClearErrorsNamingFileAndKey) {
    struct Case {
        std::string file;
        std::string content;
        std::function<void()> load;
        std::string expected;   // part of the message
    };
    // The loaders take no client and so read acme, which write() makes the default. The cases move
    // from broken syntax, through a wrong shape or type, to values of the right type that break a
    // rule, such as a threshold of 2 outside 0 to 1. A channel given as null is refused rather
    // than treated as absent, and a misspelled access key is reported by name instead of being
    // ignored.
    const std::vector<Case> cases = {
        {"flow_config.yaml", "topics: [\n", [] { load_flow_config(); }, "is not valid YAML (line"},
        {"flow_config.yaml", "- a\n- b\n", [] { load_flow_config(); }, "the document must be a mapping"},
        {"knowledge_config.yaml", "rag_config: [1, 2]\n", [] { load_knowledge_config(); }, "'rag_config' must be a mapping"},
        {"knowledge_config.yaml", "rag_config: {max_results: many}\n", [] { load_knowledge_config(); },
         "'rag_config.max_results' must be an integer"},
        {"knowledge_config.yaml", "rag_config: {similarity_threshold: 2}\n", [] { load_knowledge_config(); },
         "'rag_config.similarity_threshold' must be between 0 and 1"},
        {"confirmation_config.yaml", "about: {a: 1}\n", [] { load_confirmation_config(); }, "'about' must be a text"},
        {"scheduling_config.yaml", "allow_cancel: maybe\n", [] { load_scheduling_config(); },
         "'allow_cancel' must be true or false"},
        {"scheduling_config.yaml", "locations: [{name: sem id}]\n", [] { load_scheduling_config(); },
         "'locations[0]' must have an id"},
        {"escalation_config.yaml", "channels: {phone: null}\n", [] { load_escalation_config(); },
         "'channels.phone' must be a mapping"},
        {"style_config.yaml", "agents: [a]\n", [] { load_style_config(); }, "'agents' must be a mapping"},
        {"multiagent_config.yaml", "parallel_per_agent_hopcap: 0\n", [] { load_multiagent_config(); },
         "must be a positive integer"},
        {"access_config.yaml", "agent_filters: {answer: {alowed_roles: [x]}}\n", [] { load_access_config(); },
         "alowed_roles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + ": " + c.content);
        // Besides writing the file, this points the manager at it, so it has to run before
        // c.load().
        write(c.file, c.content);
        try {
            c.load();
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            std::string what = e.what();
            // The full path is required, not just the file name, because several clients hold
            // files of the same name.
            EXPECT_NE(what.find((dir_.path() / "acme" / c.file).string()), std::string::npos) << what;
            EXPECT_NE(what.find(c.expected), std::string::npos) << what;
            // Never mistaken for a missing file.
            EXPECT_EQ(dynamic_cast<const core::FileNotFoundError*>(static_cast<const std::exception*>(&e)), nullptr);
        }
        // Leaves the folder empty for the next case, so each one is judged on its own file.
        fs::remove(dir_.path() / "acme" / c.file);
    }
}

TEST_F(TemplatesTest, ExpandingAliasesAreRefusedInsteadOfExhaustingMemory) {
    // Each following letter lists the previous one ten times: a holds 10 texts, b stands for 100,
    // c for 1000, and j for 10 to the power 10. The source stays under a kilobyte, so a limit on
    // file size cannot catch it. With a limit of 200000 nodes the reader should give up while
    // expanding f, which alone stands for a million texts.
    std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    char prev = 'a';
    for (char c = 'b'; c <= 'j'; ++c) {
        doc += std::string(1, c) + ": &" + c + " [";
        // The first round writes "*a" and the others ", *a", giving "[*a, *a, ...]" for b. prev is
        // the letter completed on the line before, since an alias may name just an anchor that is
        // already finished.
        for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + prev;
        doc += "]\n";
        prev = c;
    }
    // The one setting the loader needs is valid and comes last, so the test shows that the whole
    // document is refused, not just the part that expands.
    doc += "about: ok\n";
    write("confirmation_config.yaml", doc);
    try {
        load_confirmation_config();
        ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
        EXPECT_NE(std::string(e.what()).find("expands to more than"), std::string::npos) << e.what();
    }
}

TEST_F(TemplatesTest, AliasedTextBeyondTheTextLimitIsRefused) {
    // Few nodes, but each alias repeats a large text: the expanded text is what is bounded.
    std::string doc = "big: &big \"" + std::string(1024 * 1024, 'x') + "\"\ncopies: [";
    // Twenty aliases of a text of 1 MiB stand for 20 MiB more, while the node count stays around
    // two dozen. The node limit cannot stop this, so the message must be the one about bytes of
    // text.
    for (int i = 0; i < 20; ++i) doc += i ? ", *big" : "*big";
    doc += "]\n";
    write("confirmation_config.yaml", doc);
    try {
        load_confirmation_config();
        ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
        EXPECT_NE(std::string(e.what()).find("bytes of text"), std::string::npos) << e.what();
    }
}

// The example client's escalation file, edited as a user might: a quote left open is
// refused where it began, and a toll-free number keeps its leading zero.
TEST_F(TemplatesTest, ExampleEscalationFileEditedByHand) {
    std::ifstream in(kExampleRoot / "aurora" / "escalation_config.yaml", std::ios::binary);
    // The extra parentheses around the first iterator make this a variable; without them the line
    // would declare a function.
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string quoted = "number: \"(11) 98888-1234\"";
    // Must stop the test here: if the example file could not be opened or no longer held this
    // text, find would give npos and the replace calls below would throw instead of explaining
    // what is wrong.
    ASSERT_NE(original.find(quoted), std::string::npos);

    std::string unterminated = original;
    // Drops just the closing quote. The scalar then swallows the following lines up to the end of
    // the file, which is why the error has two positions.
    unterminated.replace(unterminated.find(quoted), quoted.size(), "number: \"(11) 98888-1234");
    write("escalation_config.yaml", unterminated);
    try {
        load_escalation_config();
        ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  (dir_.path() / "acme" / "escalation_config.yaml").string() +
                      ": is not valid YAML (line 28, column 1): found unexpected end of stream (while scanning a "
                      "quoted scalar that began at line 25, column 13)");
    }

    // Without quotes, 08007771234 starts with a zero but contains an 8, so it is neither octal nor
    // decimal under the YAML 1.1 rules. It therefore stays a text and keeps its first digit.
    std::string toll_free = original;
    toll_free.replace(toll_free.find(quoted), quoted.size(), "number: 08007771234");
    write("escalation_config.yaml", toll_free);
    const auto e = load_escalation_config();
    ASSERT_TRUE(e.channels);
    EXPECT_EQ((*e.channels)["whatsapp"]["number"], "08007771234");
    EXPECT_EQ((*e.channels)["whatsapp"]["hours"], "seg a sex, 9h às 18h");
    EXPECT_EQ(e.instructions, "Antes de registrar, confirme o telefone ou e-mail de contato do cliente.");
}

// An anchor holds its node once, shared with its aliases: only the copies aliases make
// count against the node limit, so anchors nobody uses cost nothing.
std::string nested_anchors(int anchors, int leaf_items) {
    // Each level puts an anchor on a one-item list, indented two spaces deeper than the last.
    // nested_anchors(2, 3) gives "root: &a0", then "  - &a1", then "    - [x, x, x]". So a0 holds
    // a1, and a1 holds the flow list; the innermost anchor is numbered anchors - 1.
    std::string doc = "root: ";
    for (int level = 0; level < anchors; ++level) {
        doc += "&a" + std::to_string(level) + "\n" + std::string(2 * (level + 1), ' ') + "- ";
    }
    doc += "[";
    for (int i = 0; i < leaf_items; ++i) doc += i ? ", x" : "x";
    doc += "]\n";
    return doc;
}

TEST_F(TemplatesTest, OnlyTheCopiesAliasesMakeCountAgainstTheNodeLimit) {
    struct Case {
        const char* what;
        std::string doc;
        bool refused;
    };
    // Twenty lists of 4000 items make 80000 nodes in one document, each list under its own anchor
    // and none of them aliased.
    std::string sibling_anchors;   // many anchors side by side, each on a large list
    for (int k = 0; k < 20; ++k) {
        sibling_anchors += "k" + std::to_string(k) + ": &s" + std::to_string(k) + " [";
        for (int i = 0; i < 4000; ++i) sibling_anchors += i ? ", y" : "y";
        sibling_anchors += "]\n";
    }
    std::string numbers = "numbers: &n\n";   // about 1 MB
    // Starting at 1000000 gives every number seven digits and no leading zero, so each reads as a
    // decimal integer and the last one is 1149999.
    for (int i = 0; i < 150000; ++i) numbers += "  - " + std::to_string(1000000 + i) + "\n";
    // Nodes as written count once, and each alias adds a copy of what it names. The accepted cases
    // would break if an anchor alone cost a copy: 2 anchors around 70000 items would reach 210000.
    // The refused ones pass 200000 through aliases: 150000 twice is 300000, 70000 three times is
    // 210000, and 130000 twice is 260000. The last case uses *a59, the innermost of sixty anchors,
    // because numbering starts at 0.
    for (const Case& c : std::vector<Case>{
             // About 390 KB: sixty anchors nested around a list of 130 000 items.
             {"sixty nested anchors around a large list", nested_anchors(60, 130000), false},
             {"two nested anchors around a list of 70 000 items", nested_anchors(2, 70000), false},
             {"sixteen nested anchors around a list of 12 000 items", nested_anchors(16, 12000), false},
             {"150 000 numbers under one anchor", numbers, false},
             {"twenty anchors side by side on 4 000 items each", sibling_anchors, false},
             {"sixty nested anchors around a short list", nested_anchors(60, 100), false},
             {"150 000 numbers and one alias of them", numbers + "copy: *n\n", true},
             {"aliases of two nested anchors around 70 000 items",
              nested_anchors(2, 70000) + "c0: *a0\nc1: *a1\n", true},
             {"an alias of the sixtieth nested anchor around 130 000 items",
              nested_anchors(60, 130000) + "c: *a59\n", true},
         }) {
        SCOPED_TRACE(c.what);
        if (!c.refused) {
            detail::YamlDocumentPtr doc = detail::parse_yaml_text(c.doc, "anchors.yaml");
            // A normal return is the point of an accepted case; the root kind just confirms that a
            // real tree came back. The content of large lists is checked once, after the loop.
            EXPECT_EQ(doc->root.kind, detail::YamlNode::Kind::Map);
            continue;
        }
        try {
            detail::parse_yaml_text(c.doc, "anchors.yaml");
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            EXPECT_NE(std::string(e.what()).find("anchors.yaml: the document expands to more than 200000 nodes"),
                      std::string::npos)
                << e.what();
        }
    }
    // The nested copies read as the nodes they copy.
    write("confirmation_config.yaml", "about: ok\n" + nested_anchors(3, 2) + "copy: *a1\n");
    // With three anchors around [x, x], root is four lists deep and a1, one level further in, is
    // three deep. The two expectations differ by exactly that level, so an alias bound to the
    // wrong anchor would show.
    const core::Json data = manager::read_yaml_file(dir_.path() / "acme" / "confirmation_config.yaml");
    EXPECT_EQ(data["copy"], core::Json::parse(R"([[["x", "x"]]])"));
    EXPECT_EQ(data["root"], core::Json::parse(R"([[[["x", "x"]]]])"));
    // So do the 150 000 numbers, under their anchor.
    const core::Json list = detail::parse_yaml_text(numbers, "numbers.yaml")->json("numbers.yaml")["numbers"];
    // Stops before the indexing below if the list is short.
    ASSERT_EQ(list.size(), 150000u);
    EXPECT_EQ(list[0], 1000000);
    EXPECT_EQ(list[149999], 1149999);
}

// The merge key "<<" merges mappings into the one that holds it: its own keys win over
// merged ones, and in a list of mappings an earlier one wins over a later one.
TEST(YamlMergeKeys, MergesAsASafeYamlLoaderDoes) {
    const std::string defaults = "defaults: &d {model: m1, temperature: 0.2}\n";
    const std::string two = "a: &a {x: 1, y: 1}\nb: &b {y: 2, z: 2}\n";
    struct Case {
        const char* what;
        std::string doc;
        const char* expected;   // the JSON of the key "t"
    };
    // Keys are compared in order too. Merged entries come first and own keys overwrite them in
    // place, so "temperature" stays second even when it is written before the merge. A list is
    // applied from its last mapping to its first: for [*a, *b], b gives y and z, then a overwrites
    // y and appends x, hence y, z, x. Two separate merge keys are applied in the order written, so
    // there the later one wins.
    for (const Case& c : std::vector<Case>{
             {"one mapping", defaults + "t: {<<: *d, temperature: 0.5}\n", R"({"model": "m1", "temperature": 0.5})"},
             {"own key written before the merge", defaults + "t:\n  temperature: 0.5\n  <<: *d\n",
              R"({"model": "m1", "temperature": 0.5})"},
             {"no own keys", defaults + "t:\n  <<: *d\n", R"({"model": "m1", "temperature": 0.2})"},
             {"a list: the earlier mapping wins", two + "t: {<<: [*a, *b]}\n", R"({"y": 1, "z": 2, "x": 1})"},
             {"a list in the other order", two + "t: {<<: [*b, *a]}\n", R"({"x": 1, "y": 2, "z": 2})"},
             {"a list and an own key", two + "t: {<<: [*a, *b], y: 3}\n", R"({"y": 3, "z": 2, "x": 1})"},
             {"a merged mapping that merges", two + "c: &c {<<: *a, w: 0}\nt: {<<: *c, v: 9}\n",
              R"({"x": 1, "y": 1, "w": 0, "v": 9})"},
             {"a mapping written in place", "t: {<<: {p: 1, q: 1}, q: 2}\n", R"({"p": 1, "q": 2})"},
             {"an empty mapping", "t: {<<: {}, q: 2}\n", R"({"q": 2})"},
             {"two merge keys: the later wins", two + "t:\n  <<: *a\n  <<: *b\n", R"({"x": 1, "y": 2, "z": 2})"},
             {"a quoted key is an ordinary key", "t: {\"<<\": 1, '<<': 2}\n", R"({"<<": 2})"},
             {"a key tagged !!str is an ordinary key", "t: {!!str <<: 1}\n", R"({"<<": 1})"},
             {"a value is an ordinary text", "t: {k: <<}\n", R"({"k": "<<"})"},
         }) {
        SCOPED_TRACE(c.what);
        detail::YamlDocumentPtr doc = detail::parse_yaml_text(c.doc, "merge.yaml");
        // A reference into the document, which keeps its JSON form; doc must stay alive as long as
        // data is used.
        const core::Json& data = doc->json("merge.yaml");
        const core::Json expected = core::Json::parse(c.expected);
        // Comparing the dumped text makes key order count as well as the values.
        EXPECT_EQ(data["t"].dump(), expected.dump());
        // The typed reader sees the same entries.
        detail::YamlValue root(doc, std::make_shared<const fs::path>("merge.yaml"));
        // YamlValue walks the tree and not the JSON, so this shows that merges are already
        // resolved in the tree and that loaders and JSON readers agree on the entries and their
        // order.
        std::vector<std::string> keys;
        for (const auto& [key, value] : root.get("t").entries()) keys.push_back(key);
        std::vector<std::string> expected_keys;
        for (const auto& [key, value] : expected.items()) expected_keys.push_back(key);
        EXPECT_EQ(keys, expected_keys);
    }
}

TEST(YamlMergeKeys, AMergeOfAnythingButMappingsIsRefusedNamingTheLine) {
    struct Case {
        const char* what;
        std::string doc;
        const char* where;
    };
    // The position reported is that of the merge key, not of the value at fault: in the fourth
    // case the 5 stands at column 12, but the message says column 3. A merge key with no value is
    // refused, whereas an empty mapping is accepted by the test above.
    for (const Case& c : std::vector<Case>{
             {"a scalar", "t: {<<: 5}\n", "line 1, column 5"},
             {"nothing", "about: x\nt:\n  <<:\n  k: 1\n", "line 3, column 3"},
             {"a list", "l: &l [1, 2]\nt:\n  <<: *l\n", "line 3, column 3"},
             {"a list holding a scalar", "a: &a {x: 1}\nt:\n  k: 1\n  <<: [*a, 5]\n", "line 4, column 3"},
             {"a list holding a list", "a: &a {x: 1}\nt: {<<: [*a, [1]]}\n", "line 2, column 5"},
         }) {
        SCOPED_TRACE(c.what);
        try {
            // Parsing alone must throw. The check cannot wait for the JSON form, since the loaders
            // read the tree directly.
            detail::parse_yaml_text(c.doc, "merge.yaml");
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("merge.yaml: ") + c.where +
                                                 ": the merge key '<<' must be given a mapping or a list of "
                                                 "mappings (such as *defaults or [*a, *b])");
        }
    }
}

// A client file that shares settings between agents through a merge: each agent gets the
// shared entries and keeps its own.
TEST_F(TemplatesTest, LoadersSeeMergedEntries) {
    write("provider_config.yaml",
          "shared: &shared {provider: groq, model: llama-3, api_key_env: GROQ_KEY}\n"
          "agent_providers:\n"
          "  triage: {<<: *shared, model: llama-3-small}\n"
          "  flow:\n    <<: *shared\n");
    // The extra top-level key "shared" must be tolerated, which is what lets a file hold a block
    // just to be merged elsewhere. triage overrides the model and inherits the rest; flow inherits
    // everything.
    ProviderFileConfig p = load_provider_config();
    ASSERT_EQ(p.agent_providers.size(), 2u);
    EXPECT_EQ(p.agent_providers[0].first, "triage");
    EXPECT_EQ(p.agent_providers[0].second.provider, "groq");
    EXPECT_EQ(p.agent_providers[0].second.model, "llama-3-small");
    EXPECT_EQ(p.agent_providers[0].second.api_key_env, "GROQ_KEY");
    EXPECT_EQ(p.agent_providers[1].second.model, "llama-3");
}

TEST_F(TemplatesTest, AKeyWrittenTwiceTakesItsLastValueEverywhere) {
    write("feedback_config.yaml",
          "protocol_prefix: AAA\n"
          "email:\n  brand_name: Primeira\n  brand_color: '#000'\n  brand_name: Segunda\n"
          "protocol_prefix: BBB\n");
    FeedbackConfig f = load_feedback_config();
    EXPECT_EQ(f.protocol_prefix, "BBB");   // a typed field
    EXPECT_EQ(f.email["brand_name"], "Segunda");   // a mapping passed on unchanged
    // The key keeps the place of its first appearance.
    std::vector<std::string> keys;
    // brand_name appears before and after brand_color in the file. It must be listed once, in
    // first place, while carrying the later value.
    for (auto it = f.email.begin(); it != f.email.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"brand_name", "brand_color"}));

    write("triage_config.yaml", "keywords:\n  Flow Agent: [a]\n  Usage Agent: [b]\n  Flow Agent: [c]\n");
    TriageConfig t = load_triage_config();
    // The repeated agent replaces the earlier entry completely: its list becomes [c], not [a, c],
    // and it still comes before Usage Agent.
    ASSERT_EQ(t.keywords.size(), 2u);
    EXPECT_EQ(t.keywords[0].first, "Flow Agent");
    EXPECT_EQ(t.keywords[0].second, std::vector<std::string>{"c"});

    // Many keys: the same rule past the point where keys are indexed.
    std::string many = "email:\n";
    // Forty keys are written once, then every third is written again: 0, 3, ... 39, which is 14
    // repeats in 54 lines. The result must still hold 40 entries, with "last" exactly where the
    // index divides by 3.
    for (int i = 0; i < 40; ++i) many += "  k" + std::to_string(i) + ": first\n";
    for (int i = 0; i < 40; i += 3) many += "  k" + std::to_string(i) + ": last\n";
    write("feedback_config.yaml", many);
    f = load_feedback_config();
    ASSERT_EQ(f.email.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.email["k" + std::to_string(i)], i % 3 == 0 ? "last" : "first");
    }
}

TEST_F(TemplatesTest, ParsedFilesAreCachedAndEditsAreSeenAtTheNextRead) {
    // The counters belong to the process and earlier tests have parsed files too, so the exact
    // counts below need a fresh start.
    detail::clear_yaml_cache();
    write("confirmation_config.yaml", "about: um\n");
    // Five loads make one parse and four hits. The file was written a moment ago, so the cache may
    // have to read and compare its bytes before trusting its entry; such a read still counts as a
    // hit.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(load_confirmation_config().about, "um");
    EXPECT_EQ(detail::yaml_cache_stats().parses, 1u);
    EXPECT_EQ(detail::yaml_cache_stats().hits, 4u);

    struct Edit {
        const char* label;
        std::function<void(const fs::path&)> apply;
        std::string expected;
    };
    const fs::path file = dir_.path() / "acme" / "confirmation_config.yaml";
    // The edits are applied one after another to the same file, and each expects a text different
    // from the one before, so a stale tree would be noticed. The first two keep the size at 10
    // bytes, as in "about: um" with its newline, so size cannot reveal them. The second also
    // restores the modification time, and the third puts a different file under the same name.
    const std::vector<Edit> edits = {
        // Same size, written within the same tick of the file system's clock.
        {"rewritten in place, same size", [](const fs::path& f) { overwrite(f, "about: d2\n"); }, "d2"},
        {"same size, modification time set back",
         [](const fs::path& f) {
             auto before = fs::last_write_time(f);
             overwrite(f, "about: t3\n");
             fs::last_write_time(f, before);
         },
         "t3"},
        {"replaced by rename",
         [](const fs::path& f) {
             overwrite(f.string() + ".new", "about: novo texto\n");
             fs::rename(f.string() + ".new", f);
         },
         "novo texto"},
        {"emptied", [](const fs::path& f) { overwrite(f, ""); }, ""},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.label);
        // The edit must be complete before the load on the next line; there is no wait between
        // them, so the change has to be found without help from a later clock tick.
        e.apply(file);
        EXPECT_EQ(load_confirmation_config().about, e.expected);
    }
    // A file removed after it was cached is missing, not served from the cache.
    fs::remove(file);
    EXPECT_THROW(load_confirmation_config(), TemplateNotFoundError);
    // A broken edit is an error at each read (failures are not cached) until it is fixed.
    write("confirmation_config.yaml", "about: [unclosed\n");
    // Loaded twice because the second failure shows that the first left nothing usable behind,
    // neither a remembered result nor the tree of the last good version.
    EXPECT_THROW(load_confirmation_config(), TemplateError);
    EXPECT_THROW(load_confirmation_config(), TemplateError);
    write("confirmation_config.yaml", "about: consertado\n");
    EXPECT_EQ(load_confirmation_config().about, "consertado");
}

TEST_F(TemplatesTest, AnEmptyFileIsARecordOfDefaults) {
    // An empty file is not the same as a missing one: this loader throws when the file is absent,
    // but here returns a record with its defaults, such as the prefix TKT.
    write("feedback_config.yaml", "");
    FeedbackConfig f = load_feedback_config();
    EXPECT_EQ(f.protocol_prefix, "TKT");
    EXPECT_TRUE(f.email.is_object() && f.email.empty());
    EXPECT_FALSE(f.get_ticket_type_names());
    EXPECT_EQ(f.instructions, "");
}

// ---------------------------------------------------------------------------------
// Records

TEST_F(TemplatesTest, ScalarsKeepTheirWrittenTextAndPassThroughMappingsAreTyped) {
    write("confirmation_config.yaml", "about: 1.10\ntemplate: 007\nformat: 'yes'\n");
    auto c = load_confirmation_config();
    // Read as a number, 1.10 would become 1.1 and 007 would become 7. Text members are filled from
    // the written scalar, before any typing, so the zeros survive.
    EXPECT_EQ(c.about, "1.10");   // text members keep what was written
    EXPECT_EQ(c.template_, "007");
    EXPECT_EQ(c.format, "yes");

    write("escalation_config.yaml",
          "channels:\n"
          "  phone: {enabled: no, number: 4002}\n"
          "  email: {enabled: 'no', address: a@b.c}\n"
          "  whatsapp: {enabled: yes, number: \"0800\", hours: ~}\n"
          "priority: {urgent: [fraude], high: []}\n");
    auto e = load_escalation_config();
    ASSERT_TRUE(e.channels);
    // Channels are handed on as JSON, so unlike the text members above their plain scalars are
    // typed: 4002 becomes an integer and no becomes false, while the quoted values stay as texts.
    // The reference is valid as long as e is.
    const core::Json& ch = *e.channels;
    EXPECT_EQ(ch["phone"]["enabled"], false);   // unquoted yes/no are flags
    EXPECT_EQ(ch["phone"]["number"], 4002);
    EXPECT_EQ(ch["email"]["enabled"], "no");    // quoted stays text
    EXPECT_EQ(ch["whatsapp"]["enabled"], true);
    EXPECT_EQ(ch["whatsapp"]["number"], "0800");
    EXPECT_TRUE(ch["whatsapp"]["hours"].is_null());
    EXPECT_EQ(e.priority["urgent"], core::Json::array({"fraude"}));
    // Two ways of being absent: business_hours is an optional without a value, whereas triggers is
    // an empty object that can be used without a check.
    EXPECT_FALSE(e.business_hours);
    EXPECT_TRUE(e.triggers.is_object() && e.triggers.empty());
}

TEST(YamlScalarTyping, PlainScalars) {
    TempDir dir;
    auto file = dir.write("t.yaml",
                          "a: 12\nb: -0x1F\nc: 1.5\nd: .inf\ne: 1.0e+3\nf: 12abc\ng: ''\nh:\ni: Null\nj: 'null'\n"
                          "k: 1.0e+20\nl: [1, two]\n");
    // Takes a path directly, so no manager needs to be configured and this suite does without the
    // fixture.
    core::Json j = manager::read_yaml_file(file);
    EXPECT_EQ(j["a"], 12);
    EXPECT_EQ(j["b"], -31);
    EXPECT_EQ(j["c"], 1.5);
    EXPECT_TRUE(std::isinf(j["d"].get<double>()));
    EXPECT_EQ(j["e"], 1000.0);
    EXPECT_EQ(j["f"], "12abc");
    EXPECT_EQ(j["g"], "");
    EXPECT_TRUE(j["h"].is_null());
    EXPECT_TRUE(j["i"].is_null());
    EXPECT_EQ(j["j"], "null");
    // The value is a whole number too large for 64 bits, but its dot and signed exponent make it a
    // float, so it is accepted where the same amount written as digits would be refused.
    EXPECT_TRUE(j["k"].is_number_float());
    EXPECT_EQ(j["l"], core::Json::array({1, "two"}));
    // Key order is the file's.
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "a");
    EXPECT_EQ(keys.back(), "l");
}

// A key that is not plain text fails the whole-file reading with the key's path, on
// every reading (the JSON form of a parsed file is kept only once it was made).
TEST(YamlScalarTyping, ComplexKeyNamesItsPathEveryTime) {
    TempDir dir;
    // List positions in a path start at 0: in the second case x is outer.list[0], so the mapping
    // with the odd key is outer.list[1]. The root has no path of its own and is shown as <top>.
    const struct {
        const char* text;
        const char* path;
    } cases[] = {
        {"? [a, b]\n: 1\n", "'<top>'"},
        {"outer:\n  list:\n    - x\n    - ? {k: v}\n      : 1\n", "'outer.list[1]'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto file = dir.write("complex" + std::to_string(n++) + ".yaml", c.text);
        // The file itself parses, and the failure comes when the tree is turned into JSON. On the
        // second reading the tree can come from the cache, so this checks that a failed conversion
        // is tried and reported again rather than leaving an empty value behind.
        for (int reading = 0; reading < 2; ++reading) {
            try {
                manager::read_yaml_file(file);
                ADD_FAILURE() << "read without error";
            } catch (const TemplateError& e) {
                EXPECT_NE(std::string(e.what()).find(std::string(c.path) + " has a key that is not a plain text"),
                          std::string::npos)
                    << e.what();
            }
        }
    }
    // A well-formed file read twice gives the same value.
    auto file = dir.write("plain.yaml", "a: [1, {b: c}]\n");
    EXPECT_EQ(manager::read_yaml_file(file), manager::read_yaml_file(file));
}

TEST_F(TemplatesTest, TriageKeywordsTextAndRoutingRules) {
    write("triage_config.yaml",
          "keywords:\n  Knowledge Agent: [frete, troca]\n  Usage Agent: senha\n  Flow Agent: []\n"
          "custom_prompt_prefix: ''\n");
    // A single text such as senha counts as a list of one, and an agent with an empty list is left
    // out of the keywords text.
    auto t = load_triage_config();
    EXPECT_EQ(t.get_keywords_text(), "- Knowledge Agent: frete, troca\n- Usage Agent: senha");
    EXPECT_FALSE(t.routing_rules);             // none when the file sets none
    EXPECT_FALSE(t.custom_prompt);
    // The difference matters to callers: a prefix set to '' is present and empty, while
    // custom_prompt, which the file does not mention, has no value.
    ASSERT_TRUE(t.custom_prompt_prefix);       // an empty text is not none
    EXPECT_EQ(*t.custom_prompt_prefix, "");

    write("triage_config.yaml",
          "routing_rules:\n  priority_order: [Escalation Agent, Knowledge Agent]\n  default_agent: Flow Agent\n");
    // This version of the file has rules but no keywords, so the text consists of the rules alone,
    // with the priority order joined by " > ".
    t = load_triage_config();
    ASSERT_TRUE(t.routing_rules);
    EXPECT_EQ(t.get_keywords_text(),
              "Regras de roteamento:\n"
              "- Ordem de prioridade quando mais de um agente se aplica: Escalation Agent > Knowledge Agent\n"
              "- Quando nada se aplicar, encaminhe para: Flow Agent");
}

TEST_F(TemplatesTest, FlowTemplateAndKeywordsFromTopicsOrFreeText) {
    write("flow_config.yaml",
          "topics:\n  - name: Pedidos\n    description: acompanhar\n    keywords: [pedido, entrega]\n  - Trocas\n");
    // A topic may be a mapping or a bare name. Trocas has no description or keywords, so it takes
    // number 2 in the menu without a dash and is absent from the keywords text.
    auto f = load_flow_config();
    EXPECT_EQ(f.get_flow_template(), "1. Pedidos — acompanhar\n2. Trocas");
    EXPECT_EQ(f.get_flow_keywords(), "- Pedidos: pedido, entrega");
    write("flow_config.yaml", "template: Menu livre\nkeywords: chaves livres\ntopics: [X]\n");
    // Free text takes precedence: topic X is in the file but appears in neither result.
    f = load_flow_config();
    EXPECT_EQ(f.get_flow_template(), "Menu livre");
    EXPECT_EQ(f.get_flow_keywords(), "chaves livres");
}

TEST_F(TemplatesTest, KnowledgeDocumentsMustStayInsideTheClientFolder) {
    // One absolute path, one that leaves at once, and one that begins inside the folder and leaves
    // later: docs/../../x.txt comes down to ../x.txt. Looking at the first component alone would
    // let the third pass.
    for (const std::string bad : {"/etc/passwd", "../other/segredo.txt", "docs/../../x.txt"}) {
        SCOPED_TRACE(bad);
        write("knowledge_config.yaml", "documents:\n  - path: '" + bad + "'\n");
        EXPECT_THROW(load_knowledge_config(), TemplateError);
        // Replaces the documents list, so the second error can come from embeddings_path alone.
        write("knowledge_config.yaml", "embeddings_path: '" + bad + "'\n");
        EXPECT_THROW(load_knowledge_config(), TemplateError);
    }
    write("knowledge_config.yaml",
          "documents:\n  - docs/a.md\n  - {path: docs/b.txt, title: B, description: sobre b}\nembeddings_path: ''\n");
    // The quoted empty embeddings_path is accepted and means none is set. Neither document exists
    // on disk, so loading checks where a path leads but not that the file is there.
    auto k = load_knowledge_config();
    ASSERT_EQ(k.documents.size(), 2u);
    EXPECT_EQ(k.documents[0].title, "a.md");   // the file name when no title
    EXPECT_EQ(k.documents[1], (KnowledgeDocument{"docs/b.txt", "B", "sobre b"}));
    EXPECT_TRUE(k.has_documents());
    EXPECT_FALSE(k.rag_config);
    EXPECT_EQ(k.embeddings_path, "");
    // A document without a description is listed by title alone; one with a description gets it
    // after a colon.
    EXPECT_EQ(k.get_data_source_description(), "- a.md\n- B: sobre b");

    write("knowledge_config.yaml", "about: x\n");
    EXPECT_FALSE(load_knowledge_config().has_documents());
    write("knowledge_config.yaml", "embeddings_path: indice\n");
    // An embeddings path is enough for has_documents, even when the documents list is empty.
    EXPECT_TRUE(load_knowledge_config().has_documents());
}

TEST_F(TemplatesTest, ProviderFileRefusesAnApiKeyWrittenInTheClear) {
    write("provider_config.yaml", "agent_providers:\n  knowledge: {provider: openai, model: m, api_key: sk-123}\n");
    try {
        load_provider_config();
        ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
        std::string what = e.what();
        EXPECT_NE(what.find("agent_providers.knowledge.api_key"), std::string::npos) << what;
        // The expectation is that the value is not found: the message has to say which key is
        // wrong without repeating what was written there, since error texts may end up in logs.
        EXPECT_EQ(what.find("sk-123"), std::string::npos) << "the key must not be echoed";
    }
    write("provider_config.yaml",
          "agent_models: {answer: a, flow: b}\n"
          "agent_providers:\n  knowledge: {provider: azure, model: m, base_url: 'https://x', api_key_env: MY_KEY}\n");
    auto p = load_provider_config();
    ASSERT_TRUE(p.agent_models);
    // Compared as a list of pairs, so the order in the file counts as well as the values.
    EXPECT_EQ(*p.agent_models, (std::vector<std::pair<std::string, std::string>>{{"answer", "a"}, {"flow", "b"}}));
    ASSERT_EQ(p.agent_providers.size(), 1u);
    EXPECT_EQ(p.agent_providers[0].second.provider, "azure");
    EXPECT_EQ(p.agent_providers[0].second.api_key_env, "MY_KEY");
    auto configs = p.to_provider_configs();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].first, "knowledge");
    EXPECT_EQ(configs[0].second.provider, "azure");
    EXPECT_EQ(configs[0].second.model, "m");
    EXPECT_EQ(configs[0].second.get_base_url(), "https://x");
    // The converted configuration carries the name of the variable, not a key. The key itself is
    // looked up when asked for, below.
    EXPECT_FALSE(configs[0].second.api_key);
    testing::EnvGuard env;
    // Set after configs was built, which shows that get_api_key reads the environment at the time
    // of the call and not during conversion.
    env.set("MY_KEY", "sk-from-env");
    EXPECT_EQ(configs[0].second.get_api_key(), "sk-from-env");
}

TEST_F(TemplatesTest, MultiAgentEntriesKeepFileOrderAndAreWritable) {
    write("multiagent_config.yaml",
          "network_type: parallel\n"
          "agents:\n  risk: {exposed_to_user: true, output_schema: vendrask.x.Y}\n  fraud: {}\n  coord:\n"
          "parallel:\n  fanout: [risk, fraud]\n  coordinator: coord\n  timeout_s: 2.5\n  max_concurrency: 2\n"
          "  partial_ok: true\n");
    auto m = load_multiagent_config();
    EXPECT_EQ(m.network_type, "parallel");
    // Three agents although coord has nothing after its colon: an agent given as null, like one
    // given as {}, is an entry with default settings.
    ASSERT_EQ(m.agents.size(), 3u);
    EXPECT_EQ(m.agents[0].first, "risk");
    EXPECT_EQ(m.agents[2].first, "coord");
    EXPECT_EQ(m.agents[0].second.output_schema, "vendrask.x.Y");
    EXPECT_FALSE(m.agents[1].second.output_schema);
    EXPECT_EQ(m.fanout, (std::vector<std::string>{"risk", "fraud"}));
    EXPECT_EQ(m.coordinator, "coord");
    EXPECT_EQ(m.parallel_timeout_s, 2.5);
    EXPECT_EQ(m.parallel_max_concurrency, 2);
    EXPECT_TRUE(m.parallel_partial_ok);
    EXPECT_FALSE(m.parallel_per_agent_hopcap);
    // find_agent returns a pointer into m.agents, not to a copy, so the change shows through the
    // list. It gives nullptr for an unknown name; the direct dereference is fine here because risk
    // is in the file.
    m.find_agent("risk")->exposed_to_user = false;
    EXPECT_FALSE(m.agents[0].second.exposed_to_user);
    // Built after the change above, so risk must come out as hidden while fraud keeps its default
    // of true. risk comes first as in the file; sorted by name, coord would.
    auto registry = m.to_metadata_registry();   // reflects the entries as they stand
    ASSERT_EQ(registry.size(), 3u);
    EXPECT_EQ(registry.begin()->first, "risk");
    EXPECT_FALSE(registry.at("risk").exposed_to_user);
    EXPECT_EQ(registry.at("risk").output_schema, "vendrask.x.Y");
    EXPECT_TRUE(registry.at("fraud").exposed_to_user);
    EXPECT_EQ(m.find_agent("nobody"), nullptr);
    // Every call reads the file anew: a fresh record.
    EXPECT_TRUE(load_multiagent_config().agents[0].second.exposed_to_user);
}

TEST_F(TemplatesTest, StyleGlobalIsAlwaysPresentAndAgentsKeepOrder) {
    write("style_config.yaml", "agents:\n  knowledge: {tone: formal}\n  answer:\n    custom_rules: [a, b]\n");
    auto s = load_style_config();
    // The file has no global section, yet global_style can be read without a check because it is a
    // plain member with empty texts.
    EXPECT_EQ(s.global_style.tone, "");
    ASSERT_EQ(s.agents.size(), 2u);
    EXPECT_EQ(s.agents[0].first, "knowledge");
    EXPECT_EQ(s.agents[0].second.tone, "formal");
    // A list of rules is turned into one text with a dash before each rule.
    EXPECT_EQ(s.agents[1].second.custom_rules, "- a\n- b");
}

// ---------------------------------------------------------------------------------
// The example client

TEST_F(TemplatesTest, TheExampleClientIsCompleteAndLoads) {
    // Reads the example files of the source tree in place of the temporary folder. Several checks
    // below fix their content, such as 3 questions, 2 locations and the prefix AUR, so a change to
    // the example client may need a change here.
    configure_template_manager(kExampleRoot, "aurora");
    EXPECT_NE(load_triage_config().get_keywords_text(), "");
    EXPECT_TRUE(load_triage_config().routing_rules);
    EXPECT_NE(load_flow_config().get_flow_template(), "");
    EXPECT_NE(load_interview_config().interview_questions, "");
    auto answer = load_answer_config();
    ASSERT_TRUE(answer.context_defaults);
    EXPECT_EQ(answer.context_defaults->values["uf"], "SP");
    auto knowledge = load_knowledge_config();
    EXPECT_TRUE(knowledge.has_documents());
    ASSERT_TRUE(knowledge.rag_config);
    for (const auto& d : knowledge.documents) {
        // Loading does not require a document to exist, so the check is made here. Document paths
        // are relative to the client's folder.
        EXPECT_TRUE(fs::is_regular_file(kExampleRoot / "aurora" / d.path)) << d.path;
    }
    EXPECT_NE(load_confirmation_config().about, "");
    EXPECT_EQ(load_usage_config().faq.size(), 3u);
    auto feedback = load_feedback_config();
    EXPECT_EQ(feedback.protocol_prefix, "AUR");
    EXPECT_EQ(feedback.email["brand_name"], "Livraria Aurora");
    EXPECT_EQ(feedback.get_ticket_type_names(),
              (std::vector<std::string>{"reclamacao", "sugestao", "elogio", "problema"}));
    auto scheduling = load_scheduling_config();
    EXPECT_EQ(scheduling.locations.size(), 2u);
    EXPECT_FALSE(scheduling.allow_cancel);
    auto escalation = load_escalation_config();
    ASSERT_TRUE(escalation.channels);
    EXPECT_TRUE(escalation.business_hours);
    EXPECT_NE(escalation.instructions, "");
    auto multi = load_multiagent_config();
    EXPECT_EQ(multi.network_type, "sequential");
    ASSERT_NE(multi.find_agent("answer"), nullptr);
    EXPECT_EQ(multi.find_agent("answer")->builtin_tools, std::vector<std::string>{"call_agent"});
    EXPECT_EQ(load_onboarding_config().required_fields.size(), 3u);
    EXPECT_NE(load_style_config().global_style.tone, "");
    EXPECT_TRUE(load_provider_config().agent_providers.empty());
    auto access = load_access_config();
    ASSERT_TRUE(access.conditional_prompts);
    EXPECT_EQ(access.conditional_prompts->count("answer"), 1u);
    EXPECT_FALSE(access.agent_filters);
    // Every file a client folder may hold is there.
    for (auto file : {"single_reply_config.yaml", "guardrails_config.yaml"}) {
        // These two are just checked for presence in this test; the last test in the document
        // reads them along with the rest of the folder.
        EXPECT_TRUE(fs::is_regular_file(kExampleRoot / "aurora" / file)) << file;
    }
}

// ---------------------------------------------------------------------------------
// YAML 1.1 reading, case by case, with the values and types a YAML 1.1 safe loader gives

// The JSON form of `text`, read as the file `name`.
core::Json read_text(const std::string& text, const char* name = "t.yaml") {
    detail::YamlDocumentPtr doc = detail::parse_yaml_text(text, name);
    // An empty document has a Null root, whose JSON would be null. Returning an object lets
    // callers index the result or compare it with {} directly.
    if (doc->root.kind == detail::YamlNode::Kind::Null) return core::Json::object();
    // Returned by value on purpose: json() gives a reference into doc, which may be gone once this
    // function returns.
    return doc->json(name);
}

// The message of the TemplateError reading `text` throws ("" and a failure when none).
std::string refusal(const std::string& text, const char* name = "t.yaml") {
    try {
        // Calls json() as well because some errors appear just there. An untagged integer beyond
        // 64 bits parses as a scalar and is refused when it is typed.
        detail::parse_yaml_text(text, name)->json(name);
    } catch (const TemplateError& e) {
        return e.what();
    }
    // Records the failure and then returns an empty text, so the caller's comparison with the
    // expected message fails too.
    ADD_FAILURE() << "read without error: " << text;
    return {};
}

TEST(YamlScalarTyping, PlainScalarsResolveByTheYaml11Rules) {
    struct Case {
        const char* written;
        const char* expected;   // JSON: its type counts ("8" is text, 8 an integer, 8.0 a float)
    };
    // The same characters can give different results with and without a tag. Plain 1:30 style
    // values stay texts, but !!int 1:30 is read in base 60 as 1 x 60 + 30 = 90; plain 1e3 is a
    // text, but !!float 1e3 is 1000.0. Underscores are dropped, so 0b1_0 is binary 10, which is 2.
    // The largest integer listed needs an unsigned 64-bit value.
    const Case cases[] = {
        // A leading zero: octal when every digit is, else text.
        {"08007771234", R"("08007771234")"}, {"08", R"("08")"}, {"012345678", R"("012345678")"},
        {"010", "8"}, {"-010", "-8"}, {"+010", "8"}, {"00", "0"}, {"0", "0"}, {"-0", "0"}, {"0_7", "7"},
        // Prefixes: lower-case 0b and 0x only.
        {"0b101", "5"}, {"+0b11", "3"}, {"-0b11", "-3"}, {"0b1_0", "2"}, {"0x1f", "31"}, {"0x_1F", "31"},
        {"0x1_F", "31"}, {"-0x1F", "-31"}, {"0o17", R"("0o17")"}, {"0X1f", R"("0X1f")"}, {"0B11", R"("0B11")"},
        {"0b", R"("0b")"}, {"0x", R"("0x")"}, {"0b102", R"("0b102")"},
        // Decimal integers, underscores anywhere after the first digit.
        {"12", "12"}, {"+12", "12"}, {"1_000", "1000"}, {"1__0", "10"}, {"1_", "1"}, {"_1", R"("_1")"},
        {"12abc", R"("12abc")"}, {"1 000", R"("1 000")"},
        {"9223372036854775807", "9223372036854775807"}, {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        // Floats need a dot, and an exponent needs its sign.
        {"1.5", "1.5"}, {"-1.5", "-1.5"}, {"1.", "1.0"}, {".5", "0.5"}, {"685_230.15", "685230.15"},
        {"1_0.5", "10.5"}, {"1_000.5_", "1000.5"}, {"1.0e+3", "1000.0"}, {"1.5E-3", "0.0015"},
        {"1e3", R"("1e3")"}, {"1E3", R"("1E3")"}, {"1e+3", R"("1e+3")"}, {"1.0e3", R"("1.0e3")"},
        {"0.1e1", R"("0.1e1")"}, {"1e-3", R"("1e-3")"}, {"-.5", R"("-.5")"}, {"+.5", R"("+.5")"},
        {"1e400", R"("1e400")"}, {"1.7976931348623157e308", R"("1.7976931348623157e308")"},
        {"1.7976931348623157e+308", "1.7976931348623157e+308"}, {"1.0e-400", "0.0"}, {".", R"(".")"},
        {"-.nan", R"("-.nan")"}, {".Nan", R"(".Nan")"}, {"inf", R"("inf")"},
        // Null and booleans: the YAML 1.1 words in three cases.
        {"~", "null"}, {"null", "null"}, {"Null", "null"}, {"NULL", "null"}, {"", "null"}, {"nULL", R"("nULL")"},
        {"true", "true"}, {"True", "true"}, {"TRUE", "true"}, {"yes", "true"}, {"Yes", "true"}, {"YES", "true"},
        {"on", "true"}, {"On", "true"}, {"ON", "true"}, {"false", "false"}, {"no", "false"}, {"No", "false"},
        {"NO", "false"}, {"off", "false"}, {"Off", "false"}, {"OFF", "false"}, {"FALSE", "false"},
        {"y", R"("y")"}, {"n", R"("n")"}, {"yEs", R"("yEs")"}, {"tRUE", R"("tRUE")"},
        // Kept as text on purpose: times and dates (base 60 and timestamps in YAML 1.1).
        {"18:00", R"("18:00")"}, {"1:30:00", R"("1:30:00")"}, {"190:20:30.15", R"("190:20:30.15")"},
        {"2024-01-01", R"("2024-01-01")"}, {"2001-12-14t21:59:43.10-05:00", R"("2001-12-14t21:59:43.10-05:00")"},
        {"=", R"("=")"},
        // Quoted and block scalars are text.
        {"'010'", R"("010")"}, {"\"1_000\"", R"("1_000")"}, {"'yes'", R"("yes")"}, {"\"~\"", R"("~")"},
        {"''", R"("")"}, {"|\n  12\n", R"("12\n")"},
        // Tags: the type they name, as that loader constructs it.
        {"!!int 010", "8"}, {"!!int 0x1F", "31"}, {"!!int \"12\"", "12"}, {"!!int 1_0", "10"}, {"!!int 1:30", "90"},
        {"!!float 1", "1.0"}, {"!!float 1e3", "1000.0"}, {"!!float '1_0.5'", "10.5"}, {"!!float -1:30", "-90.0"},
        {"!!bool yEs", "true"}, {"!!bool \"off\"", "false"}, {"!!null x", "null"}, {"!!null ''", "null"},
        {"!!str 010", R"("010")"}, {"!!str yes", R"("yes")"}, {"!!str", R"("")"}, {"! 12", R"("12")"},
        {"!<tag:yaml.org,2002:int> 7", "7"}, {"!!seq [a]", R"(["a"])"}, {"!!map {b: 1}", R"({"b": 1})"},
        {"! [1]", "[1]"},
    };
    for (const Case& c : cases) {
        // Adds the final newline except for the block scalar, whose text already contains its line
        // breaks.
        const std::string text = std::string("v: ") + c.written + (std::string(c.written).find('\n') == std::string::npos ? "\n" : "");
        SCOPED_TRACE(text);
        const core::Json expected = core::Json::parse(c.expected);
        const core::Json value = read_text(text)["v"];
        // The type name does not tell an integer from a float, so the next two checks do. Without
        // them 1 and 1.0 could be confused.
        EXPECT_EQ(value.type_name(), std::string(expected.type_name()));
        EXPECT_EQ(value.is_number_integer(), expected.is_number_integer());
        EXPECT_EQ(value.is_number_float(), expected.is_number_float());
        if (expected.is_number_float()) {
            // Allows for the last few bits of rounding; everything that is not a float is compared
            // exactly, by its dumped text.
            EXPECT_DOUBLE_EQ(value.get<double>(), expected.get<double>());
        } else {
            EXPECT_EQ(value.dump(), expected.dump());
        }
    }
    // Infinities and NaN.
    for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "!!float .INF", "!!float inf"}) {
        // JSON has no way to write an infinity or NaN, so these cannot go in the table above. The
        // sign is tested separately because isinf accepts both.
        const core::Json v = read_text(std::string("v: ") + inf + "\n")["v"];
        EXPECT_TRUE(v.is_number_float() && std::isinf(v.get<double>()) && v.get<double>() > 0) << inf;
    }
    for (const char* inf : {"-.inf", "-.Inf", "-.INF"}) {
        const core::Json v = read_text(std::string("v: ") + inf + "\n")["v"];
        EXPECT_TRUE(v.is_number_float() && std::isinf(v.get<double>()) && v.get<double>() < 0) << inf;
    }
    for (const char* nan : {".nan", ".NaN", ".NAN", "!!float .nan"}) {
        const core::Json v = read_text(std::string("v: ") + nan + "\n")["v"];
        // Tested with isnan because NaN is not equal to itself.
        EXPECT_TRUE(v.is_number_float() && std::isnan(v.get<double>())) << nan;
    }
    // Keys are text whatever they look like.
    EXPECT_EQ(read_text("010: a\n1e3: b\nyes: c\n").dump(), R"({"010":"a","1e3":"b","yes":"c"})");
}

// The typed reader of the loaders reads numbers by the same rules.
TEST(YamlScalarTyping, TypedReadersFollowTheSameRules) {
    auto doc = detail::parse_yaml_text("a: 010\nb: 08\nc: 1_000\nd: 1e3\ne: !!int '0x10'\nf: 99999999999999999999\n"
                                       "g: !!bool ON\nh: 1.5\n",
                                       "typed.yaml");
    detail::YamlValue root(doc, std::make_shared<const fs::path>("typed.yaml"));
    // The accessor decides the type, not the node: the same scalar gives 8 as an integer and "010"
    // as a text on the next line.
    EXPECT_EQ(root.get("a").integer(0), 8);
    EXPECT_EQ(root.get("a").text(), "010");   // a text setting keeps what was written
    EXPECT_EQ(root.get("b").text(), "08");
    EXPECT_EQ(root.get("c").integer(0), 1000);
    // The tag overrides the quotes, so '0x10' is read as the number 16.
    EXPECT_EQ(root.get("e").integer(0), 16);
    EXPECT_TRUE(root.get("g").flag(false));
    EXPECT_EQ(root.get("h").number(0), 1.5);
    // Reading the oversized integer as a text is fine; the same key must fail below when a number
    // is asked for.
    EXPECT_EQ(root.get("f").text(), "99999999999999999999");
    // Both look like numbers but are texts under these rules: 08 is not octal, and 1e3 has neither
    // a dot nor a signed exponent.
    for (const char* key : {"b", "d"}) {
        try {
            root.get(key).integer(0);
            ADD_FAILURE() << key;
        } catch (const TemplateError& e) {
            EXPECT_NE(std::string(e.what()).find("must be an integer"), std::string::npos) << e.what();
        }
    }
    // number() has to refuse the value as well. Rounding it to the nearest double would change it
    // without telling anyone.
    for (const std::function<void()>& read : std::vector<std::function<void()>>{
             [&] { root.get("f").integer(0); }, [&] { root.get("f").number(0); }}) {
        try {
            read();
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            EXPECT_EQ(std::string(e.what()), "typed.yaml: 'f' is an integer beyond the 64-bit range (write it in "
                                             "quotes to keep it as a text)");
        }
    }
}

TEST(YamlScalarTyping, EscapesAndChomping) {
    struct Case {
        const char* text;
        std::string expected;
    };
    // Folding turns a single line break into a space and a blank line into a line break, so lines
    // a, b, blank, c give "a b\nc\n". At the end, + keeps every line break, - removes them all,
    // and no sign keeps one. In |2 the indentation is fixed at two columns, so the third space
    // belongs to the text. The case with a zero byte needs an explicit length of 3.
    const Case cases[] = {
        {"v: \"\\N\"\n", "\xC2\x85"},
        {"v: \"\\_\"\n", "\xC2\xA0"},
        {"v: \"\\L\\P\"\n", "\xE2\x80\xA8\xE2\x80\xA9"},
        {"v: \"\\x41\\u00e9\\U0001F600\\t\\e\"\n", "A\xC3\xA9\xF0\x9F\x98\x80\t\x1B"},
        {"v: \"a\\0b\"\n", std::string("a\0b", 3)},
        {"v: 'it''s'\n", "it's"},
        {"v: \"one\n  two\n\n  three\"\n", "one two\nthree"},
        {"v: >+\n  x\n\n", "x\n\n"},
        {"v: >+\n  x\n\n\n", "x\n\n\n"},
        {"v: |+\n  x\n\n", "x\n\n"},
        {"v: >\n  x\n\n", "x\n"},
        {"v: >-\n  x\n\n", "x"},
        {"v: |-\n  x\n  y\n", "x\ny"},
        {"v: >\n  a\n  b\n\n  c\n", "a b\nc\n"},
        {"v: |2\n   indented\n", " indented\n"},
        {"v: plain\n  folded\n  over lines\n", "plain folded over lines"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const core::Json v = read_text(c.text)["v"];
        // Stops here if the value is not a string, since get<std::string>() below would throw.
        ASSERT_TRUE(v.is_string());
        EXPECT_EQ(v.get<std::string>(), c.expected);
    }
}

TEST(YamlScalarTyping, WhatIsNotReadIsRefusedSayingWhatAndWhere) {
    struct Case {
        std::string text;
        std::string message;   // the whole message
    };
    // The form of the message tells which stage refused. Broken syntax says "is not valid YAML"
    // with a position; tags, anchors and aliases give the position alone; untagged values are
    // typed later, when the position is no longer used, and give the key path. So the same
    // 20-digit number is reported by line when tagged !!int and as 'k' when plain. Columns and
    // lines start at 1.
    const Case cases[] = {
        {"a: 'unterminated\nb: 2\n",
         "t.yaml: is not valid YAML (line 3, column 1): found unexpected end of stream (while scanning a quoted "
         "scalar that began at line 1, column 4)"},
        {"a: x\nnumber: \"(11) 98888-1234\nhours: seg a sex\n",
         "t.yaml: is not valid YAML (line 4, column 1): found unexpected end of stream (while scanning a quoted "
         "scalar that began at line 2, column 9)"},
        {"topics: [\n", "t.yaml: is not valid YAML (line 2, column 1): did not find expected node content (while "
                        "parsing a flow node that began at line 2, column 1)"},
        {std::string("a: b\0c\n", 7), "t.yaml: is not valid YAML (line 1, column 5): control characters are not "
                                      "allowed (U+00)"},
        {"a: \xFF\n", "t.yaml: is not valid YAML (line 1, column 4): invalid leading UTF-8 octet (0xFF)"},
        {"a: \"\\q\"\n", "t.yaml: is not valid YAML (line 1, column 5): found unknown escape character (while "
                         "parsing a quoted scalar that began at line 1, column 4)"},
        {"a: !!seq {a: 1}\n",
         "t.yaml: line 1, column 4: the tag !!seq is given to a mapping; it belongs on a sequence"},
        {"a: !!map [1]\n", "t.yaml: line 1, column 4: the tag !!map is given to a sequence; it belongs on a mapping"},
        {"a: !!int [1]\n", "t.yaml: line 1, column 4: the tag !!int is given to a sequence; it belongs on a scalar"},
        {"a: !!str {b: 1}\n", "t.yaml: line 1, column 4: the tag !!str is given to a mapping; it belongs on a scalar"},
        {"a: !!seq x\n", "t.yaml: line 1, column 4: the tag !!seq is given to a scalar; it belongs on a sequence"},
        {"a: !!int 08\n", "t.yaml: line 1, column 4: the value tagged !!int is not of that type"},
        {"a: !!int 0b\n", "t.yaml: line 1, column 4: the value tagged !!int is not of that type"},
        {"a: !!int 0:30\n", "t.yaml: line 1, column 4: the value tagged !!int is not of that type"},
        {"a: !!float 1e\n", "t.yaml: line 1, column 4: the value tagged !!float is not of that type"},
        {"a: !!bool y\n", "t.yaml: line 1, column 4: the value tagged !!bool is not of that type"},
        {"a: !!int 99999999999999999999\n",
         "t.yaml: line 1, column 4: the value tagged !!int is an integer beyond the 64-bit range (write it in quotes "
         "to keep it as a text)"},
        {"k: 99999999999999999999\n",
         "t.yaml: 'k' is an integer beyond the 64-bit range (write it in quotes to keep it as a text)"},
        {"a: {b: [1, -9223372036854775809]}\n",
         "t.yaml: 'a.b[1]' is an integer beyond the 64-bit range (write it in quotes to keep it as a text)"},
        {"- 0x10000000000000000\n",
         "t.yaml: '[0]' is an integer beyond the 64-bit range (write it in quotes to keep it as a text)"},
        {"a: 1\n---\nb: 2\n", "t.yaml: holds more than one YAML document; only one is allowed"},
        {"a: 1\n---\n", "t.yaml: holds more than one YAML document; only one is allowed"},
        {"a: 1\n...\nb: 2\n", "t.yaml: holds more than one YAML document; only one is allowed"},
        {"a: &x 1\nb: &x 2\n", "t.yaml: line 2, column 4: the anchor &x is defined a second time"},
        {"a: *x\n", "t.yaml: line 1, column 4: the alias *x names no anchor completed before it"},
        {"a: &x [*x]\n", "t.yaml: line 1, column 8: the alias *x names no anchor completed before it"},
        {"a: !!merge x\n", "t.yaml: line 1, column 4: the tag !!merge is not supported (only !!str, !!int, !!float, "
                           "!!bool, !!null, !!seq and !!map are)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares the whole message, so every position and every word in the table counts.
        EXPECT_EQ(refusal(c.text), c.message);
    }
    // Tags that are not read at all.
    for (const char* text : {"a: !!timestamp 2024-01-01\n", "a: !!binary aGk=\n", "a: !!set {b}\n",
                             "a: !!omap [{b: 1}]\n", "a: !!pairs [{b: 1}]\n", "a: !custom 1\n",
                             "a: !!python/object:os.system {}\n", "%TAG !! tag:example.com,2024:\n---\na: !!int 1\n"}) {
        SCOPED_TRACE(text);
        // The last text redefines what !! stands for, so its !!int is no longer the standard type.
        // It must be refused like the others, which shows that the full tag is compared and not
        // its short spelling.
        EXPECT_NE(refusal(text).find("is not supported (only !!str, !!int, !!float, !!bool, !!null, !!seq and !!map are)"),
                  std::string::npos);
    }
}

TEST(YamlScalarTyping, EmptyDocumentsAndMergeTags) {
    for (const char* empty : {"", "# only a comment\n", "---\n", "--- ~\n", "\n\n"}) {
        // An explicit null (~) counts as empty, the same as a file with no content at all.
        EXPECT_EQ(read_text(empty), core::Json::object()) << empty;
    }
    // An end marker is allowed when nothing follows it; the table above refuses the same text with
    // another key after it.
    EXPECT_EQ(read_text("a: 1\n...\n").dump(), R"({"a":1})");
    // "!!merge <<" is the merge key written with its tag.
    EXPECT_EQ(read_text("d: &d {x: 1, y: 1}\nt:\n  !!merge <<: *d\n  y: 2\n")["t"].dump(), R"({"x":1,"y":2})");
    // The tagged form follows the order of an ordinary merge list: the last mapping is applied
    // first, so z comes before x.
    EXPECT_EQ(read_text("d: &d {x: 1}\nt: {!!merge <<: [*d, {z: 3}]}\n")["t"].dump(), R"({"z":3,"x":1})");
}

// How deep a document may nest: 64 collections, counted as they open.
TEST(YamlLimits, NestingIsRefusedAtTheSixtyFifthLevel) {
    auto nested = [](int levels, const std::string& inner) {
        // nested(3, "1") gives "[[[1]]]". The casts turn the int into the size the string
        // constructor expects.
        return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
    };
    // Exactly at the limit. The next line adds a number inside the innermost list, which opens no
    // collection and so does not count as a level.
    EXPECT_NO_THROW(read_text(nested(64, "")));
    EXPECT_NO_THROW(read_text(nested(64, "1")));
    EXPECT_NO_THROW(read_text("a: &a " + nested(63, "") + "\nb: *a\n"));
    // Each text reaches 65. A mapping counts as a level, so "a: " leaves room for 63 lists, not
    // 64. In the last text, depth is taken where the alias stands: one mapping, one list and the
    // 63 copied lists make 65, although the anchored value itself is within the limit.
    for (const std::string& text : {nested(65, ""), nested(65, "1"), "a: " + nested(64, ""),
                                    "a: &a " + nested(63, "") + "\nb: [*a]\n"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(refusal(text), "t.yaml: the document is nested deeper than 64 levels");
    }
}

// Files made to cost memory or time before they are refused: the reader stops at the
// limit without reading further (their cost is measured in bench/bench_network.cpp).
TEST(YamlLimits, HostileNestingIsRefusedAtTheLimit) {
    auto repeat = [](std::string_view unit, std::size_t times) {
        std::string out;
        out.reserve(unit.size() * times);
        for (std::size_t i = 0; i < times; ++i) out += unit;
        return out;
    };
    TempDir dir;
    // The sizes are chosen to stay within the byte limit while going far past the depth limit;
    // 590000 times the 7 bytes of the tag unit is 4130000. Most of these also have other faults,
    // such as brackets left open or one anchor name used again and again, but nesting must be
    // reported first. The last file is balanced, so it has no fault but its depth.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"brackets.yaml", std::string(manager::MAX_YAML_BYTES, '[')},
        {"braces.yaml", repeat("{a: ", 1'000'000)},
        {"anchors.yaml", repeat("&a [", 1'000'000)},
        {"tags.yaml", repeat("!!seq [", 590'000)},
        {"closed.yaml", std::string(2'000'000, '[') + std::string(2'000'000, ']')},
    };
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        // If the byte limit were lowered below these sizes, the files would be refused for size
        // and the nesting check would not be reached. This reports that directly.
        ASSERT_LE(content.size(), manager::MAX_YAML_BYTES);
        const fs::path file = dir.write(name, content);
        try {
            manager::read_yaml_file(file);
            ADD_FAILURE() << "no error";
        } catch (const TemplateError& e) {
            EXPECT_EQ(std::string(e.what()), file.string() + ": the document is nested deeper than 64 levels");
        }
    }
}

// Every client file of the example and every example of docs/templates.md reads as the
// values recorded in tests/data/example_yaml_values.json.
TEST(YamlExamples, ExampleFilesAndDocumentedExamplesReadAsRecorded) {
    const fs::path source = VENDRASK_SOURCE_DIR;
    std::ifstream in(source / "tests" / "data" / "example_yaml_values.json");
    ASSERT_TRUE(in);
    const core::Json recorded = core::Json::parse(in);
    // Names read in both passes below, the example files and the blocks in the documentation, to
    // be compared with the recorded names at the end.
    std::set<std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(source / "examples" / "templates" / "aurora")) {
        if (entry.path().extension() != ".yaml") continue;
        // Relative to the source directory, so the names match the recorded ones on any machine,
        // as in examples/templates/aurora/flow_config.yaml.
        const std::string name = fs::relative(entry.path(), source).string();
        SCOPED_TRACE(name);
        seen.insert(name);
        // Has to stop the test: recorded is const, and indexing a constant JSON object with a key
        // it lacks is undefined.
        ASSERT_TRUE(recorded.contains(name));
        EXPECT_EQ(manager::read_yaml_file(entry.path()).dump(), recorded[name].dump());
    }
    // If this file could not be opened the loop would read no lines; the last check then reports
    // the documentation entries as not seen.
    std::ifstream doc(source / "docs" / "templates.md");
    std::string line, block;
    bool inside = false;
    int n = 0;
    while (std::getline(doc, line)) {
        // Stripped just to recognise the fences, so an indented block is found too. The block
        // itself keeps the line as written, because indentation has meaning in YAML.
        const std::string trimmed(core::pytext::strip(line));
        // Other code blocks are passed over: their opening line does not match, and a closing
        // fence outside a YAML block matches neither branch.
        if (!inside && trimmed == "```yaml") {
            inside = true;
            block.clear();
        } else if (inside && trimmed == "```") {
            inside = false;
            // Blocks are numbered from 1 in the order they close. Adding or removing a YAML
            // example in the middle of the page shifts the later names, so the recorded values
            // have to be renumbered with it.
            const std::string name = "docs/templates.md#" + std::to_string(++n);
            SCOPED_TRACE(name + "\n" + block);
            seen.insert(name);
            ASSERT_TRUE(recorded.contains(name));
            EXPECT_EQ(read_text(block).dump(), recorded[name].dump());
        } else if (inside) {
            block += line + "\n";
        }
    }
    // Nothing recorded was left unread.
    for (const auto& [name, value] : recorded.items()) EXPECT_TRUE(seen.contains(name)) << name;
}

}  // namespace
}  // namespace vendrask::templates
