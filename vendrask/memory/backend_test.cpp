// The memory backend interface, structural conformance, the vesk adapter (call shapes,
// formatters, failure and cancellation rules, log records) and its factory.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vendrask/memory/backend.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "testing/run_sync.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vendrask::memory::backend {
namespace {

namespace asio = boost::asio;
using core::Json;
using testing::EnvGuard;
using testing::LogCapture;

using vendrask::testing::run_sync;

// Packs the error of an aborted Asio operation into a pointer, so a test can store it in
// FakeVesk::error and have both client operations throw a cancellation instead of an ordinary
// failure.
std::exception_ptr cancelled() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

// A memory client that records its calls and answers from the test's settings.
class FakeVesk : public VeskClient {
public:
    struct Search {
        std::string query;
        VeskSearchOptions options;
    };
    struct Save {
        Json messages;
        SaveOptions options;
    };

    // Calls are recorded before the error is thrown, so a failing call leaves its entry here too.
    // The options are kept as they arrive, which lets tests check the defaults the adapter filled
    // in.
    std::vector<Search> searches;
    std::vector<Save> saves;
    Json results = Json::array();
    Json save_result;
    // When set, searching and saving both throw it, at the point where the coroutine is awaited
    // and not where it is created. Null means both answer normally.
    std::exception_ptr error;
    // Empty by default, which is how a client without a formatter looks to the adapter.
    Formatter formatter;
    // Counts how often the formatter is asked for, not how often it runs, so tests can tell a
    // skipped lookup from a formatter that was fetched but not called. It is mutable because the
    // lookup method is const.
    mutable int formatter_lookups = 0;
    // Null for a plain client. An authenticating wrapper sets it to the client it wraps, and the
    // adapter then reports that one as vesk_core() and takes the formatter from it.
    std::shared_ptr<VeskClient> core;
    std::string key;   // the key an authenticating wrapper was made with

    asio::awaitable<Json> search_async(std::string query, VeskSearchOptions options) override {
        searches.push_back({std::move(query), std::move(options)});
        if (error) std::rethrow_exception(error);
        co_return results;
    }
    asio::awaitable<Json> save_conversation_async(Json messages, SaveOptions options) override {
        saves.push_back({std::move(messages), std::move(options)});
        if (error) std::rethrow_exception(error);
        co_return save_result;
    }
    std::shared_ptr<VeskClient> veskmemory() const override { return core; }
    Formatter format_memory_context() const override {
        ++formatter_lookups;
        return formatter;
    }
};

// Builds one search result around the given memory with a fixed similarity of 0.9, so formatting
// tests vary only the memory part.
Json entry(Json memoria) { return Json{{"memoria", std::move(memoria)}, {"similaridade", 0.9}}; }

// ---- conformance -------------------------------------------------------------------

struct HostMemory {
    int searches = 0;
    int saves = 0;
    std::optional<std::string> ended;
    // Conformance goes by shape: this type has no base class, yet its three awaitable methods are
    // enough for as_memory_backend to wrap it.
    asio::awaitable<std::string> search_async(std::string query, SearchOptions options) {
        ++searches;
        // The answer carries both arguments back, so a test sees that the adapter forwarded them:
        // "q" with tenant "acme" gives "q|acme", and a missing tenant gives "q|-".
        co_return query + "|" + options.tenant_id.value_or("-");
    }
    asio::awaitable<void> save_conversation_async(Json, SaveOptions) {
        ++saves;
        co_return;
    }
    asio::awaitable<void> on_session_end(SessionEndOptions options) {
        ended = options.session_id;
        co_return;
    }
};

// Lacks only on_session_end, which shows that all three operations are required and that a host
// type may not leave this one out.
struct WithoutSessionEnd {
    asio::awaitable<std::string> search_async(std::string, SearchOptions) { co_return ""; }
    asio::awaitable<void> save_conversation_async(Json, SaveOptions) { co_return; }
};

// Has the right names and parameters but plain return types. It must not conform, because callers
// co_await the results.
struct NotAsync {
    std::string search_async(std::string, SearchOptions) { return ""; }
    void save_conversation_async(Json, SaveOptions) {}
    void on_session_end(SessionEndOptions) {}
};

// These checks run at compile time, so a change to the conformance rule breaks the build before a
// test runs. The last one pins that VeskMemoryBackend conforms by shape alone and does not derive
// from the interface.
static_assert(is_memory_backend<HostMemory>);
static_assert(is_memory_backend<VeskMemoryBackend>);
static_assert(is_memory_backend<MemoryBackend>);
static_assert(!is_memory_backend<WithoutSessionEnd>);
static_assert(!is_memory_backend<NotAsync>);
static_assert(!std::is_base_of_v<MemoryBackend, VeskMemoryBackend>);

TEST(MemoryBackendConformance, AConformingTypeWorksBehindTheInterface) {
    auto host = std::make_shared<HostMemory>();
    std::shared_ptr<MemoryBackend> backend = as_memory_backend(host);
    ASSERT_TRUE(backend);
    EXPECT_EQ(run_sync(backend->search_async("q", {.tenant_id = "acme"})), "q|acme");
    run_sync(backend->save_conversation_async(Json::array()));
    run_sync(backend->on_session_end({.session_id = "s1"}));
    EXPECT_EQ(host->searches, 1);
    EXPECT_EQ(host->saves, 1);
    EXPECT_EQ(host->ended, "s1");

    // The adapter keeps the object alive while an operation runs.
    auto op = backend->search_async("x", {});
    // An Asio awaitable does not start until it is awaited, so the search body has not run yet
    // when both handles are dropped. The pending operation itself must therefore own the host
    // object, or the next line would touch freed memory.
    host.reset();
    backend.reset();
    EXPECT_EQ(run_sync(std::move(op)), "x|-");

    // A null pointer stays null instead of becoming an adapter around nothing, so callers can
    // still test the backend for presence.
    EXPECT_EQ(as_memory_backend(std::shared_ptr<HostMemory>()), nullptr);

    // A type that already derives from the interface is used as it is.
    struct Derived : MemoryBackend {
        // Only search and save are overridden; the type can still be instantiated, so the
        // interface brings its own on_session_end.
        asio::awaitable<std::string> search_async(std::string, SearchOptions) override { co_return ""; }
        asio::awaitable<void> save_conversation_async(Json, SaveOptions) override { co_return; }
    };
    auto derived = std::make_shared<Derived>();
    // The same address comes back, so no second adapter layer is put around a type that already
    // has the interface.
    EXPECT_EQ(as_memory_backend(derived).get(), derived.get());
}

// ---- search ------------------------------------------------------------------------

TEST(VeskMemoryBackendSearch, CallShape) {
    auto vesk = std::make_shared<FakeVesk>();
    VeskMemoryBackend backend(vesk);
    // No options are given here, so the recorded call shows the adapter's defaults: method
    // "graph", a limit of 5 and no ids. The second call sets its own values, which must replace
    // those defaults.
    run_sync(backend.search_async("pedido"));
    run_sync(backend.search_async("troca", {.user_id = "u1", .session_id = "s1", .tenant_id = "acme",
                                            .method = "vector", .limit = 9, .threshold = 0.99}));
    // A fatal check, because the references below index into the vector and would be invalid if a
    // call were missing.
    ASSERT_EQ(vesk->searches.size(), 2u);
    const auto& first = vesk->searches[0];
    EXPECT_EQ(first.query, "pedido");
    EXPECT_EQ(first.options.method, "graph");
    EXPECT_EQ(first.options.limit, 5);
    EXPECT_FALSE(first.options.user_id || first.options.session_id || first.options.tenant_id);
    const auto& second = vesk->searches[1];
    EXPECT_EQ(second.query, "troca");
    EXPECT_EQ(second.options.method, "vector");
    EXPECT_EQ(second.options.limit, 9);
    EXPECT_EQ(second.options.user_id, "u1");
    EXPECT_EQ(second.options.session_id, "s1");
    EXPECT_EQ(second.options.tenant_id, "acme");
}

// A failing service must not break the conversation: the caller gets empty text, the same as when
// nothing was found, and the failure shows only in the log.
TEST(VeskMemoryBackendSearch, AFailedSearchIsEmptyTextAndOneErrorRecord) {
    auto vesk = std::make_shared<FakeVesk>();
    vesk->error = std::make_exception_ptr(std::runtime_error("service down"));
    VeskMemoryBackend backend(vesk);
    LogCapture logs;
    // The query and the user id hold personal data on purpose. The record checked below has a
    // fixed message and no arguments, so neither can reach the log through them.
    EXPECT_EQ(run_sync(backend.search_async("meu cpf é 123", {.user_id = "u-secret"})), "");
    auto errors = logs.records("vendrask.memory.backend", core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "VeskMemory search_async failed");
    EXPECT_FALSE(errors[0].has_args);
    EXPECT_TRUE(errors[0].has_exception());
    // Counts everything captured, not just this logger's errors, so an additional record at
    // another level or from another logger fails the test.
    EXPECT_EQ(logs.size(), 1u);
}

// Cancellation is the exception to the rule that failures are logged and absorbed: for search and
// save alike, the original error code must reach the caller so that the surrounding operation
// stops as well.
TEST(VeskMemoryBackendSearch, CancellationPassesThrough) {
    auto vesk = std::make_shared<FakeVesk>();
    vesk->error = cancelled();
    VeskMemoryBackend backend(vesk);
    LogCapture logs;
    try {
        run_sync(backend.search_async("q"));
        // Reached only if run_sync returns normally. Without this line a swallowed cancellation
        // would skip the handler and the test would pass.
        ADD_FAILURE() << "the cancellation was swallowed";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    try {
        run_sync(backend.save_conversation_async(Json::array()));
        ADD_FAILURE() << "the cancellation was swallowed";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(logs.size(), 0u);
}

TEST(VeskMemoryBackendSearch, EmptyResultsConsultNoFormatter) {
    // An empty list, null, an empty object and empty text all count as no results. Each must give
    // empty text without an error, although only the first is a list.
    for (const Json& results : {Json::array(), Json(), Json::object(), Json("")}) {
        SCOPED_TRACE(results.dump());
        auto vesk = std::make_shared<FakeVesk>();
        vesk->results = results;
        int calls = 0;
        vesk->formatter = [&](const Json&) -> Json {
            ++calls;
            return "x";
        };
        VeskMemoryBackend backend(vesk);
        LogCapture logs;
        EXPECT_EQ(run_sync(backend.search_async("q")), "");
        EXPECT_EQ(calls, 0);
        // Stricter than the call count above: the adapter must return before it even asks the
        // client for a formatter.
        EXPECT_EQ(vesk->formatter_lookups, 0);
        EXPECT_EQ(logs.size(), 0u);
    }
}

// Separates two outcomes that are easy to confuse. A formatter that returns something empty has
// answered, and its answer stands; one that throws or returns a non-text value such as 42 has
// failed, and the built-in formatter takes over.
TEST(VeskMemoryBackendSearch, TheClientFormatterAndTheFallback) {
    // The blanks around the summary show which path ran: the fallback trims it to "resumo", while
    // text from the client's formatter keeps its blanks.
    const Json results = Json::array({entry({{"summary", " resumo "}})});
    struct Case {
        const char* label;
        VeskClient::Formatter formatter;
        std::string expected;
        // Whether an error record is expected. A missing formatter also leads to the fallback but
        // is normal, so it is not logged.
        bool logged;
    };
    const std::vector<Case> cases = {
        {"text with blanks comes back unchanged", [](const Json&) -> Json { return "  contexto  "; }, "  contexto  ", false},
        {"empty text: empty, no fallback", [](const Json&) -> Json { return ""; }, "", false},
        {"null: empty, no fallback", [](const Json&) -> Json { return nullptr; }, "", false},
        {"empty list: empty, no fallback", [](const Json&) -> Json { return Json::array(); }, "", false},
        {"failure: fallback", [](const Json&) -> Json { throw std::runtime_error("bad"); }, "resumo", true},
        {"non-text: fallback", [](const Json&) -> Json { return 42; }, "resumo", true},
        {"no formatter: fallback", nullptr, "resumo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto vesk = std::make_shared<FakeVesk>();
        vesk->results = results;
        Json seen;
        if (c.formatter) {
            // Wraps the case's formatter to note its argument before calling it, so the check
            // below also holds for the case that throws. The formatter is copied into the lambda,
            // while seen is captured by reference and outlives the search.
            vesk->formatter = [&, f = c.formatter](const Json& r) {
                seen = r;
                return f(r);
            };
        }
        VeskMemoryBackend backend(vesk);
        LogCapture logs;
        EXPECT_EQ(run_sync(backend.search_async("q")), c.expected);
        if (c.formatter) {
            // The formatter gets the client's results whole, not the individual memories inside
            // them.
            EXPECT_EQ(seen, results);
        }
        auto errors = logs.records("vendrask.memory.backend", core::logging::ERROR);
        ASSERT_EQ(errors.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(errors[0].message, "format_memory_context failed, using fallback");
            EXPECT_TRUE(errors[0].has_exception());
        }
        EXPECT_EQ(logs.size(), errors.size());
    }
}

// Searches and saves go through the wrapper, but the formatter belongs to the client inside it.
// Both have a formatter here with different text, so a lookup on the wrong object changes the
// result.
TEST(VeskMemoryBackendSearch, TheFormatterIsLookedUpOnTheWrappedCoreAtEverySearch) {
    auto core_client = std::make_shared<FakeVesk>();
    core_client->formatter = [](const Json&) -> Json { return "do núcleo"; };
    auto wrapper = std::make_shared<FakeVesk>();
    wrapper->core = core_client;
    wrapper->results = Json::array({entry({{"content", "c"}})});
    wrapper->formatter = [](const Json&) -> Json { return "do invólucro"; };
    VeskMemoryBackend backend(wrapper);
    EXPECT_EQ(backend.vesk(), wrapper);
    EXPECT_EQ(backend.vesk_core(), core_client);
    EXPECT_EQ(run_sync(backend.search_async("q")), "do núcleo");
    run_sync(backend.save_conversation_async(Json::array()));
    EXPECT_EQ(wrapper->searches.size(), 1u);
    EXPECT_EQ(wrapper->saves.size(), 1u);
    EXPECT_TRUE(core_client->searches.empty() && core_client->saves.empty());

    core_client->formatter = nullptr;   // looked up anew
    // With the formatter gone, the fallback returns the content "c". Had the adapter kept the
    // formatter from its construction or from the first search, the old text would come back.
    EXPECT_EQ(run_sync(backend.search_async("q")), "c");
    // Two searches make two lookups; the save in between makes none.
    EXPECT_EQ(core_client->formatter_lookups, 2);
    EXPECT_EQ(wrapper->formatter_lookups, 0);

    // A null client is refused at construction, so the adapter's other methods can rely on having
    // one.
    EXPECT_THROW(VeskMemoryBackend(nullptr), core::ValueError);
}

// ---- fallback formatter ------------------------------------------------------------------

TEST(FormatVeskResults, EntryRules) {
    // Nine entries, of which only the fifth and sixth give text. The first three have no memory
    // object. A summary of blanks or the number 7 is still taken before the content, and then
    // yields nothing. An empty summary gives way to the content, a null summary beside a list
    // content gives nothing, and so does an entry with neither field.
    const Json results = Json::array({
        "não é um objeto",
        Json{{"similaridade", 0.5}},
        Json{{"memoria", "texto"}},
        entry({{"summary", "   "}, {"content", "conteúdo ignorado"}}),
        entry({{"summary", ""}, {"content", "  conteúdo  "}}),
        entry({{"summary", "\tresumo\n"}, {"content", "outro"}}),
        entry({{"summary", 7}, {"content", "não consultado"}}),
        entry({{"summary", nullptr}, {"content", Json::array({"x"})}}),
        entry({{"tags", {"a"}}}),
    });
    // Texts are trimmed, kept in input order and joined by a blank line. Skipped entries leave no
    // separator behind.
    EXPECT_EQ(_format_vesk_results(results), "conteúdo\n\nresumo");
    EXPECT_EQ(_format_vesk_results(Json::array()), "");
    EXPECT_EQ(_format_vesk_results(Json::array({entry({{"summary", " "}})})), "");
    // A lone result object that is not inside a list gives empty text even though it holds a
    // summary, while a number is a type error. Changing either changes what a misbehaving client
    // leads to.
    EXPECT_EQ(_format_vesk_results(Json{{"memoria", {{"summary", "x"}}}}), "");
    EXPECT_THROW(_format_vesk_results(Json(3)), core::TypeError);
}

// ---- save and end of session ----------------------------------------------------------

TEST(VeskMemoryBackendSave, PassesEverythingAndDropsTheResult) {
    auto vesk = std::make_shared<FakeVesk>();
    vesk->save_result = Json{{"id", "m-1"}};
    VeskMemoryBackend backend(vesk);
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "oi"}}});
    // Sets some options and leaves others out, to show that the adapter adds no defaults when
    // saving, unlike when searching.
    run_sync(backend.save_conversation_async(messages, {.user_id = "u1",
                                                        .tenant_id = "acme",
                                                        .precomputed_summary = "resumo",
                                                        .precomputed_tags = std::vector<std::string>{"t"},
                                                        .precomputed_key_points = std::vector<std::string>{}}));
    ASSERT_EQ(vesk->saves.size(), 1u);
    const auto& save = vesk->saves[0];
    EXPECT_EQ(save.messages, messages);
    EXPECT_EQ(save.options.user_id, "u1");
    EXPECT_EQ(save.options.session_id, std::nullopt);
    EXPECT_EQ(save.options.tenant_id, "acme");
    EXPECT_EQ(save.options.precomputed_summary, "resumo");
    EXPECT_EQ(save.options.precomputed_tags, std::vector<std::string>{"t"});
    EXPECT_EQ(save.options.precomputed_entities, std::nullopt);
    // An empty list is not the same as an absent one: the key points were given as empty and must
    // arrive so, while the entities, never given, must arrive as nullopt.
    EXPECT_EQ(save.options.precomputed_key_points, std::vector<std::string>{});
}

TEST(VeskMemoryBackendSave, AFailureIsLoggedAndTheCallerSeesCompletion) {
    auto vesk = std::make_shared<FakeVesk>();
    vesk->error = std::make_exception_ptr(core::RuntimeError("quota"));
    VeskMemoryBackend backend(vesk);
    LogCapture logs;
    // The await completes normally, so a caller cannot tell a lost save from a stored one; the
    // error record is the only trace. The message text "segredo" and the user id must not appear
    // as log arguments.
    EXPECT_NO_THROW(run_sync(backend.save_conversation_async(Json::array({Json{{"role", "user"}, {"content", "segredo"}}}),
                                                             {.user_id = "u1"})));
    auto errors = logs.records("vendrask.memory.backend", core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "VeskMemory save_conversation_async failed");
    EXPECT_FALSE(errors[0].has_args);
    EXPECT_TRUE(errors[0].has_exception());
}

// The adapter has nothing to do when a session ends, so the client must see no search, no save and
// no formatter lookup.
TEST(VeskMemoryBackendSessionEnd, TouchesNothing) {
    auto vesk = std::make_shared<FakeVesk>();
    VeskMemoryBackend backend(vesk);
    run_sync(backend.on_session_end({.session_id = "s1"}));
    EXPECT_TRUE(vesk->searches.empty() && vesk->saves.empty());
    EXPECT_EQ(vesk->formatter_lookups, 0);
}

// ---- factory ----------------------------------------------------------------------

struct Config {
    // The configuration type that the registered make_config produces. It travels inside a
    // MemoryConfig, and tests get it back with any_cast, which throws if the adapter passed on
    // another type.
    Json values;
};

class CreateVeskBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The client registration is shared by the whole process, so it is cleared before and
        // after each test. A registration left by another test would hide the case of no client.
        unregister_vesk_client();
        // A key set on the machine would make the factory wrap the client in tests that expect the
        // plain one.
        env.unset("VESKMEMORY_API_KEY");
    }
    // Also needed for lifetime: make_core from register_fake captures this fixture and must not
    // stay registered once the fixture is gone.
    void TearDown() override { unregister_vesk_client(); }

    void register_fake() {
        register_vesk_client({
            .make_core =
                [this](MemoryConfig config) {
                    // Keeps the configuration exactly as the factory hands it over, one entry per
                    // created core client, in call order.
                    configs.push_back(std::move(config));
                    return std::make_shared<FakeVesk>();
                },
            .make_authenticated =
                [](std::shared_ptr<VeskClient> core, std::string key) {
                    auto wrapper = std::make_shared<FakeVesk>();
                    wrapper->core = std::move(core);
                    wrapper->key = std::move(key);
                    return wrapper;
                },
            .config_fields = {"api_base", "namespace", "timeout_s"},
            .make_config = [](Json values) { return MemoryConfig(Config{std::move(values)}); },
        });
    }

    // The downcast holds only while the registered makers build FakeVesk objects. The reference
    // stays valid as long as the backend keeps its client.
    static const FakeVesk& client_of(const VeskMemoryBackend& backend) {
        return static_cast<const FakeVesk&>(*backend.vesk());
    }

    EnvGuard env;
    std::vector<MemoryConfig> configs;
};

TEST_F(CreateVeskBackendTest, WithoutTheClientPackage) {
    EXPECT_FALSE(vesk_client_registered());
    try {
        // With nothing registered the factory throws the error of a missing module, even though no
        // key or configuration was asked for.
        create_vesk_backend();
        ADD_FAILURE() << "no error";
    } catch (const ModuleNotFoundError& e) {
        EXPECT_EQ(e.type_name(), "ModuleNotFoundError");
        EXPECT_TRUE(std::string(e.what()).starts_with("No module named 'veskmemory'"));
    }
    // It is an ImportError, as a host that catches those expects.
    EXPECT_THROW(create_vesk_backend({.api_key = "k"}), core::ImportError);

    register_fake();
    EXPECT_TRUE(vesk_client_registered());
    // Replaces the full registration with one that lacks make_config and the field names. The
    // client now exists but its configuration part does not, so the error names that submodule
    // instead of the package.
    register_vesk_client({.make_core = [](MemoryConfig) { return std::make_shared<FakeVesk>(); },
                          .make_authenticated = [](std::shared_ptr<VeskClient> c, std::string) { return c; }});
    try {
        create_vesk_backend();
        ADD_FAILURE() << "no error";
    } catch (const ModuleNotFoundError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("No module named 'veskmemory.core.config'"));
    }
}

TEST_F(CreateVeskBackendTest, KeyRules) {
    register_fake();
    LogCapture logs;
    struct Case {
        const char* label;
        std::optional<std::string> api_key;
        std::optional<std::string> env_key;
        bool use_auth;
        std::optional<std::string> wrapped_with;   // none: the core client itself
    };
    // The argument wins over the environment, and an empty string counts as no key in both places.
    // For example, "" with "k-env" wraps with "k-env", while no argument with an empty variable
    // leaves the client unwrapped. Turning use_auth off ignores both keys.
    const std::vector<Case> cases = {
        {"explicit key", "k-arg", "k-env", true, "k-arg"},
        {"empty key: the environment's", "", "k-env", true, "k-env"},
        {"no key: the environment's", std::nullopt, "k-env", true, "k-env"},
        {"use_auth off", "k-arg", "k-env", false, std::nullopt},
        {"no key anywhere", std::nullopt, std::nullopt, true, std::nullopt},
        {"empty environment key", std::nullopt, "", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.env_key) {
            env.set("VESKMEMORY_API_KEY", *c.env_key);
        } else {
            // The environment persists across the loop, so without this a case that expects no key
            // would see the one set by an earlier case.
            env.unset("VESKMEMORY_API_KEY");
        }
        auto backend = create_vesk_backend({.api_key = c.api_key, .use_auth = c.use_auth});
        ASSERT_TRUE(backend);
        const FakeVesk& client = client_of(*backend);
        if (c.wrapped_with) {
            EXPECT_EQ(client.key, *c.wrapped_with);
            ASSERT_TRUE(client.core);
            EXPECT_EQ(backend->vesk_core(), client.core);
        } else {
            EXPECT_FALSE(client.core);
            // With no wrapper there is no inner client, and the adapter reports the client itself
            // as its core.
            EXPECT_EQ(backend->vesk_core(), backend->vesk());
        }
    }
    // Running without a key is allowed and silent: no case, not even the unauthenticated ones,
    // writes a log record.
    EXPECT_EQ(logs.size(), 0u);
}

TEST_F(CreateVeskBackendTest, ConfigurationRules) {
    register_fake();
    create_vesk_backend();
    // Only the registered field names survive: "unknown" is dropped, and "namespace" and
    // "timeout_s" go to make_config.
    create_vesk_backend({.config = Json{{"namespace", "acme"}, {"unknown", 1}, {"timeout_s", 2.5}}});
    // Nothing survives the filter here, yet make_config still runs and gets an empty object. That
    // differs from giving no configuration, where the core maker receives an empty MemoryConfig.
    create_vesk_backend({.config = Json{{"other", true}}});
    // A ready MemoryConfig skips the filter, so "ready" stays although it is not a registered
    // field.
    create_vesk_backend({.config = MemoryConfig(Config{Json{{"ready", true}}})});
    // JSON that is not an object cannot be filtered by field and reaches the core maker as it is,
    // still as Json. JSON null on the next line counts as no configuration.
    create_vesk_backend({.config = Json("raw")});
    create_vesk_backend({.config = Json()});
    ASSERT_EQ(configs.size(), 6u);
    EXPECT_FALSE(configs[0].has_value());
    EXPECT_EQ(std::any_cast<Config>(configs[1]).values, (Json{{"namespace", "acme"}, {"timeout_s", 2.5}}));
    EXPECT_EQ(std::any_cast<Config>(configs[2]).values, Json::object());
    EXPECT_EQ(std::any_cast<Config>(configs[3]).values, (Json{{"ready", true}}));
    EXPECT_EQ(std::any_cast<Json>(configs[4]), Json("raw"));
    EXPECT_FALSE(configs[5].has_value());
}

// Unlike failures while searching or saving, which are logged and absorbed, an error while
// building the client must stop the caller with its original type.
TEST_F(CreateVeskBackendTest, MakerErrorsReachTheCaller) {
    register_vesk_client({
        .make_core = [](MemoryConfig) -> std::shared_ptr<VeskClient> { throw core::ValueError("bad config"); },
        .make_authenticated = [](std::shared_ptr<VeskClient> c, std::string) { return c; },
        .make_config = [](Json values) { return MemoryConfig(std::move(values)); },
    });
    EXPECT_THROW(create_vesk_backend(), core::ValueError);
}

}  // namespace
}  // namespace vendrask::memory::backend
