/*
 * Pins the allow-list rules, the exact error texts and the order of checks in the output-schema
 * resolver, then the defaults of the agent record and the ordering of its registry. The allow-list
 * and resolver tests share a fixture that starts with both environment variables unset and no
 * model types registered, so a test sets up only what it needs. The last two tests touch neither
 * the environment nor the type registry and do without the fixture.
 */
#include "vendrask/multiagent/metadata.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/typed.hpp"
#include "testing/guards.hpp"
#include "vendrask/multiagent/signal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vendrask::multiagent::metadata {
namespace {

namespace typed = core::typed;

// The framework builds a new fixture object for each test, but the type registry is not part of
// that object and has to be cleared explicitly.
class AllowListTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("VENDRASK_OUTPUT_SCHEMA_PREFIX");
        env.unset("VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA");
        // Cleared here as well as in TearDown, so types registered by tests outside this fixture
        // cannot change a result.
        typed::clear_model_types();
    }
    void TearDown() override { typed::clear_model_types(); }

    // Runs f and returns the text of the E it throws. An exception of another type is not caught
    // here and leaves the helper, so a test that names E also checks the error's type.
    template <class E, class F>
    static std::string message_of(F&& f) {
        try {
            f();
        } catch (const E& e) {
            return e.what();
        }
        // ADD_FAILURE records the failure and carries on, whereas FAIL would return without a
        // value and cannot be used in a function that returns a string.
        ADD_FAILURE() << "no error";
        return {};
    }

    testing::EnvGuard env;
};

// Calls the match rule with the path alone, so the prefixes come from the environment, here the
// default. The dot in "client_resources." keeps "client_resourcesX" out, and "Client_resources"
// shows that case matters.
TEST_F(AllowListTest, DefaultPrefixAdmitsOnlyTheClientPackage) {
    struct Case {
        const char* path;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{{"client_resources.signals.MySignal", true},
                                           {"client_resources", true},   // the prefix without its dot
                                           {"client_resourcesX.Signal", false},
                                           {"other.Signal", false},
                                           {"Client_resources.signals.S", false},
                                           {"", false}}) {
        EXPECT_EQ(_is_dotted_path_allowed(c.path), c.allowed) << c.path;
    }
}

// "  a. , ,  b.  " splits into three pieces that trim to "a.", "" and "b.", and the blank one
// disappears. "x.,x." keeps both entries, since duplicates are not merged.
TEST_F(AllowListTest, PrefixVariableIsSplitTrimmedAndReplacesTheDefault) {
    struct Case {
        const char* value;
        std::vector<std::string> prefixes;
    };
    for (const Case& c : std::vector<Case>{
             {"  a. , ,  b.  ", {"a.", "b."}},
             {" , ,, ", {"client_resources."}},
             {"   ", {"client_resources."}},
             {"", {"client_resources."}},
             {"x.,x.", {"x.", "x."}},
             {"\u00a0pkg.\u3000", {"pkg."}},   // Unicode blanks are trimmed too
         }) {
        env.set("VENDRASK_OUTPUT_SCHEMA_PREFIX", c.value);
        EXPECT_EQ(_allowed_output_schema_prefixes(), c.prefixes) << c.value;
    }
    // The loop leaves its last value in the environment, so the list is set again. With "a." and
    // "b." configured the default no longer applies, and the client path is refused.
    env.set("VENDRASK_OUTPUT_SCHEMA_PREFIX", "  a. , ,  b.  ");
    EXPECT_FALSE(_is_dotted_path_allowed("client_resources.signals.S"));
    EXPECT_TRUE(_is_dotted_path_allowed("b.S"));
}

// Passes the prefixes directly, so the environment plays no part. A prefix is compared as plain
// text: "client" has no dot to end the name and therefore also admits "clients.X".
TEST_F(AllowListTest, PrefixWithoutDotAdmitsLongerNamesAndStarAdmitsAll) {
    EXPECT_TRUE(_is_dotted_path_allowed("clients.X", std::vector<std::string>{"client"}));
    // The star works from any position in the list; "zzz." alone would refuse this path.
    EXPECT_TRUE(_is_dotted_path_allowed("anything.at.All", std::vector<std::string>{"zzz.", "*"}));
    EXPECT_FALSE(_is_dotted_path_allowed("", std::vector<std::string>{"*"}));
    // "pkg.." still matches its bare name "pkg".
    EXPECT_TRUE(_is_dotted_path_allowed("pkg", std::vector<std::string>{"pkg.."}));
}

// Case and surrounding blanks are ignored, but the accepted words are few: "on" and "y" leave the
// allow-list in force.
TEST_F(AllowListTest, AllowAnySwitchFollowsTheFlagRule) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case& c : std::vector<Case>{{" YES ", true},
                                           {"1", true},
                                           {"True", true},
                                           {"on", false},
                                           {"0", false},
                                           {"y", false},
                                           {"", false}}) {
        env.set("VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA", c.value);
        EXPECT_EQ(_allow_any_via_env(), c.on) << c.value;
    }
}

// The variable holds "b.,a." while the message shows [a., b.], which proves the sorting. The
// resolver's own refusal keeps the configured order instead.
TEST_F(AllowListTest, CheckRefusesWithSortedUnquotedPrefixes) {
    env.set("VENDRASK_OUTPUT_SCHEMA_PREFIX", "b.,a.");
    EXPECT_EQ(message_of<OutputSchemaNotAllowedError>([] { check_output_schema_allowed("c.Signal"); }),
              "output_schema 'c.Signal' is not allowed by the configured allowlist (allowed prefixes: [a., b.]). "
              "Set VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA=1 to bypass.");
    EXPECT_NO_THROW(check_output_schema_allowed("a.Signal"));
}

// A path without a dot passes here although resolve_output_schema would reject its form. The empty
// path is refused by the match rule, so it passes once the switch is on.
TEST_F(AllowListTest, CheckOnEmptyAndBarePathsAppliesOnlyTheAllowList) {
    EXPECT_NO_THROW(check_output_schema_allowed("client_resources"));
    EXPECT_EQ(message_of<OutputSchemaNotAllowedError>([] { check_output_schema_allowed(""); }),
              "output_schema '' is not allowed by the configured allowlist (allowed prefixes: [client_resources.]). "
              "Set VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA=1 to bypass.");
    env.set("VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA", "1");
    EXPECT_NO_THROW(check_output_schema_allowed(""));
    EXPECT_NO_THROW(check_output_schema_allowed("elsewhere.Signal"));
}

// Catches through the base class, so the test covers both the inheritance and the overridden
// type_name().
TEST_F(AllowListTest, OutputSchemaNotAllowedErrorIsARuntimeError) {
    try {
        check_output_schema_allowed("x.Y");
        FAIL() << "no error";
    } catch (const core::RuntimeError& e) {
        EXPECT_EQ(e.type_name(), "OutputSchemaNotAllowedError");
    }
}

// Comparing with the registered handle shows that the resolver hands on what the registry holds.
TEST_F(AllowListTest, ResolveReturnsTheRegisteredType) {
    auto type = signal::signal_subclass("MySignal", {});
    typed::register_model_type("client_resources.signals.MySignal", type);
    EXPECT_EQ(resolve_output_schema("client_resources.signals.MySignal"), type);
    // The base signal type registered under an allowed name is returned as is.
    typed::register_model_type("client_resources.signals.AgentSignal", signal::AgentSignal());
    // Relies on separate calls of signal::AgentSignal() giving handles that compare equal.
    EXPECT_EQ(resolve_output_schema("client_resources.signals.AgentSignal"), signal::AgentSignal());
}

// "client_resources" would pass the default allow-list, so its refusal can only come from the form
// check.
TEST_F(AllowListTest, ResolveFormCheckComesFirst) {
    for (const char* path : {"client_resources", "", "Signal"}) {
        EXPECT_EQ(message_of<OutputSchemaNotAllowedError>([&] { resolve_output_schema(path); }),
                  "output_schema=" + core::pytext::repr_text(path) +
                      " is not a valid dotted path (expected at least 'module.ClassName').")
            << path;
    }
    // The star admits every non-empty path, yet a path without a dot is still refused: opening the
    // allow-list does not relax the form.
    env.set("VENDRASK_OUTPUT_SCHEMA_PREFIX", "*");
    EXPECT_THROW(resolve_output_schema("NoDots"), OutputSchemaNotAllowedError);
}

// The type is registered first, so the refusal comes from the allow-list and not from a failed
// lookup.
TEST_F(AllowListTest, ResolveRefusesOutsideTheListInConfiguredOrderQuoted) {
    typed::register_model_type("other.Signal", signal::AgentSignal());
    EXPECT_EQ(message_of<OutputSchemaNotAllowedError>([] { resolve_output_schema("other.Signal"); }),
              "output_schema='other.Signal' is outside the allowlist prefixes ['client_resources.']. Either move the "
              "class under an allowed prefix, set VENDRASK_OUTPUT_SCHEMA_PREFIX with a comma-separated list of "
              "additional prefixes, or set VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA=1 to disable the check entirely (NOT "
              "recommended in production).");
    env.set("VENDRASK_OUTPUT_SCHEMA_PREFIX", "b.,a.");
    // Looks only for the list fragment, since the rest of the message is already pinned above. The
    // entries stay unsorted and quoted.
    EXPECT_NE(message_of<OutputSchemaNotAllowedError>([] { resolve_output_schema("other.Signal"); })
                  .find("prefixes ['b.', 'a.']."),
              std::string::npos);

    // The switch lets the registered type through.
    env.set("VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA", "true");
    EXPECT_EQ(resolve_output_schema("other.Signal"), signal::AgentSignal());
}

// The path is under the default prefix and well formed, so it reaches the module check, where
// nothing is registered under "client_resources.missing".
TEST_F(AllowListTest, ResolveReportsAnUnknownModuleAsAnImportFailureWithCause) {
    try {
        resolve_output_schema("client_resources.missing.Signal");
        FAIL() << "no error";
    } catch (const core::ImportError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not import module 'client_resources.missing' for "
                  "output_schema='client_resources.missing.Signal': No module named 'client_resources.missing'. "
                  "Verify that the host registered the module's output types (core::typed::register_model_type) "
                  "and that its name is spelled correctly.");
        // Stops the test when there is no cause, because the next line describes it.
        ASSERT_TRUE(e.cause());
        EXPECT_EQ(core::describe_exception(e.cause()), "ImportError: No module named 'client_resources.missing'");
    }
}

// Registering "Known" makes the module known, so all three paths get as far as the class lookup. A
// missing name, a name registered with a null type and an empty name after a trailing dot end in
// the same kind of error.
TEST_F(AllowListTest, ResolveReportsMissingAndEmptyMembers) {
    typed::register_model_type("client_resources.signals.Known", signal::AgentSignal());
    typed::register_model_type("client_resources.signals.Empty", nullptr);
    struct Case {
        const char* path;
        const char* message;
    };
    for (const Case& c : std::vector<Case>{
             {"client_resources.signals.Nope",
              "output_schema='client_resources.signals.Nope': class 'Nope' not found in module "
              "'client_resources.signals'."},
             {"client_resources.signals.Empty",
              "output_schema='client_resources.signals.Empty': class 'Empty' not found in module "
              "'client_resources.signals'."},
             {"client_resources.signals.",
              "output_schema='client_resources.signals.': class '' not found in module 'client_resources.signals'."},
         }) {
        try {
            resolve_output_schema(c.path);
            ADD_FAILURE() << "no error for " << c.path;
        } catch (const core::LookupError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.type_name(), "LookupError");
            // Unlike the import failure, this error wraps no earlier one.
            EXPECT_FALSE(e.cause());
        }
    }
}

// The registration stays the same throughout; only the variable changes between calls. A prefix
// list or a result cached by an earlier call would break the second or third expectation.
TEST_F(AllowListTest, ResolveReadsTheEnvironmentOnEveryCall) {
    typed::register_model_type("mine.S", signal::AgentSignal());
    EXPECT_THROW(resolve_output_schema("mine.S"), OutputSchemaNotAllowedError);
    env.set("VENDRASK_OUTPUT_SCHEMA_PREFIX", "mine.");
    EXPECT_EQ(resolve_output_schema("mine.S"), signal::AgentSignal());
    env.unset("VENDRASK_OUTPUT_SCHEMA_PREFIX");
    EXPECT_THROW(resolve_output_schema("mine.S"), OutputSchemaNotAllowedError);
}

TEST(AgentMetadata, DefaultsAreFreshPerRecordAndEqualityCoversEveryField) {
    AgentMetadata a;
    AgentMetadata b;
    EXPECT_TRUE(a.exposed_to_user);
    EXPECT_EQ(a.output_schema, std::nullopt);
    EXPECT_TRUE(a.can_call.empty());
    EXPECT_TRUE(a.builtin_tools.empty());
    // Only a changes, so the empty list in b shows that the records share no storage.
    a.can_call.push_back("preco");
    EXPECT_TRUE(b.can_call.empty());
    EXPECT_NE(a, b);
    b.can_call.push_back("preco");
    EXPECT_EQ(a, b);
    b.output_schema = "";
    EXPECT_NE(a, b);   // empty text and none are different values
}

// The second "b" takes over the first one's place, so the size stays 2 and the order stays b, a.
TEST(AgentMetadataRegistry, KeepsInsertionOrderAndReplacesInPlace) {
    AgentMetadataRegistry registry;
    registry.emplace_back("b", AgentMetadata{.exposed_to_user = false});
    registry.emplace_back("a", AgentMetadata{});
    registry.emplace_back("b", AgentMetadata{.output_schema = "client_resources.S"});
    ASSERT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry.keys(), (std::vector<std::string>{"b", "a"}));
    ASSERT_NE(registry.find("b"), nullptr);
    // The stored record is replaced whole, not merged: the false from the first "b" is gone and
    // the default true is back.
    EXPECT_TRUE(registry.find("b")->exposed_to_user);
    EXPECT_EQ(registry.find("b")->output_schema, std::optional<std::string>("client_resources.S"));
    // The two lookups differ on an absent key: find returns null, while at throws.
    EXPECT_EQ(registry.find("c"), nullptr);
    EXPECT_THROW(registry.at("c"), core::KeyError);
}

}  // namespace
}  // namespace vendrask::multiagent::metadata
