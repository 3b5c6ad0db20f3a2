// Tracing set-up with fake travik, OpenTelemetry and Azure Monitor components; agent runs
// go to a loopback Chat Completions server.
#include "vendrask/utils/tracing.hpp"

#include "agents/runtime.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "openai/client.hpp"
#include "openai/errors.hpp"
#include "testing/run_sync.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/config.hpp"
#include "vendrask/tracing/otel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::utils::tracing {
namespace {

namespace asio = boost::asio;
namespace logging = core::logging;
namespace otel = ::vendrask::tracing::otel;
using testing::EnvGuard;
using testing::LogCapture;

// Expectations on log output are narrowed to this logger, so records of the agent runtime do not
// disturb them.
constexpr const char* kLogger = "vendrask.utils.tracing";
// This token and the connection string below are the texts that TearDown searches for in the
// captured log.
constexpr const char* kToken = "trv-secret-token";
constexpr const char* kConnection = "InstrumentationKey=00000000-secret;IngestionEndpoint=https://example.invalid/";

using vendrask::testing::run_sync;

// ---------------------------------------------------------------------------------
// Fakes

class FakeHooks : public travik::TravikRunHooks {
public:
    // Keeps the options it was created with, so a test can see what reached the client after the
    // fallbacks were applied.
    explicit FakeHooks(travik::RunHooksOptions o) : options(std::move(o)) {}
    void set_user_id(const std::string& user_id) override { user_ids.push_back(user_id); }
    void set_user_input(const std::string& user_input) override { user_inputs.push_back(user_input); }
    // Called by the runner, not by the tracing functions. An entry here therefore proves that a
    // run really carried these hooks, and an empty list that it did not.
    asio::awaitable<void> on_agent_start(runtime::RunContextWrapper&, const runtime::Agent& agent) override {
        agents_started.push_back(agent.name);
        co_return;
    }

    travik::RunHooksOptions options;
    std::vector<std::string> user_ids;
    std::vector<std::string> user_inputs;
    std::vector<std::string> agents_started;
};

// Stands in for the tracing client. By default it performs a real agent run with the hooks
// attached; the public fields make it fail, throw a chosen exception or wait, and they can be
// changed between calls because the test shares the registered object.
class FakeTravik : public travik::Client {
public:
    enum class Mode { run, fail, hang };

    // A prepared error comes before the null result, and only successful creations enter the list,
    // so its size equals the number of hooks objects handed out.
    std::shared_ptr<travik::TravikRunHooks> create_run_hooks(const travik::RunHooksOptions& options) override {
        if (create_error) std::rethrow_exception(create_error);
        if (give_no_hooks) return nullptr;
        auto hooks = std::make_shared<FakeHooks>(options);
        created.push_back(hooks);
        return hooks;
    }

    asio::awaitable<runtime::RunResult> run_with_tracking(std::shared_ptr<runtime::Agent> agent, std::string user_input,
                                                          std::shared_ptr<travik::TravikRunHooks> hooks) override {
        // Noted before any failure is raised, so attempts that end in an exception are counted as
        // well.
        tracked_inputs.push_back(user_input);
        tracked_hooks.push_back(hooks);
        // The fixed failure is tested before the prepared one, and both come before the model is
        // contacted.
        if (mode == Mode::fail) throw core::RuntimeError("tracing service refused the session");
        if (error) std::rethrow_exception(error);
        if (mode == Mode::hang) {
            // The wait is far longer than a test run, so cancellation is what ends it.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            // Called before the wait begins; a callback that wants to interrupt the wait has to
            // post its work and not act at once.
            if (on_hang) on_hang();
            co_await timer.async_wait(asio::use_awaitable);
        }
        // Hands the hooks to the ordinary runner, which then reports the agent's start to them.
        runtime::RunOptions options;
        options.hooks = std::move(hooks);
        auto result = co_await runtime::Runner::run(std::move(agent), std::move(user_input), std::move(options));
        co_return result;
    }

    Mode mode = Mode::run;
    // Thrown by the tracked run when set.
    std::exception_ptr error;
    // Thrown by create_run_hooks; its type selects the branch, ImportError for a warning and other
    // standard exceptions for an error.
    std::exception_ptr create_error;
    bool give_no_hooks = false;
    // Lets a test act at the moment the tracked run is about to suspend.
    std::function<void()> on_hang;
    std::vector<std::shared_ptr<FakeHooks>> created;
    std::vector<std::string> tracked_inputs;
    std::vector<std::shared_ptr<travik::TravikRunHooks>> tracked_hooks;
};

// Exports nothing; it remembers the connection string it was built from.
struct FakeExporter : otel::SpanExporter {
    std::string connection_string;
};
// Keeps the exporter it was given, so a test can follow the chain from provider to processor to
// exporter.
struct FakeProcessor : otel::SpanProcessor {
    std::shared_ptr<otel::SpanExporter> exporter;
};
struct FakeProvider : otel::TracerProvider {
    void add_span_processor(std::shared_ptr<otel::SpanProcessor> processor) override { processors.push_back(processor); }
    std::vector<std::shared_ptr<otel::SpanProcessor>> processors;
};

// Created providers and installed providers are listed separately. A failure halfway through the
// set-up can thus be told from a finished one: the installed list stays empty.
class FakeSdk : public otel::OpenTelemetry {
public:
    std::shared_ptr<otel::TracerProvider> create_tracer_provider() override {
        // The null result stands for an SDK that reports failure without throwing.
        if (give_no_provider) return nullptr;
        auto provider = std::make_shared<FakeProvider>();
        providers.push_back(provider);
        return provider;
    }
    std::shared_ptr<otel::SpanProcessor> create_batch_span_processor(std::shared_ptr<otel::SpanExporter> exporter) override {
        auto processor = std::make_shared<FakeProcessor>();
        processor->exporter = std::move(exporter);
        return processor;
    }
    // Receives the provider as the final step of a successful set-up.
    void set_tracer_provider(std::shared_ptr<otel::TracerProvider> provider) override { installed.push_back(provider); }

    bool give_no_provider = false;
    std::vector<std::shared_ptr<FakeProvider>> providers;
    std::vector<std::shared_ptr<otel::TracerProvider>> installed;
};

class FakeAzureMonitor : public otel::AzureMonitorExporter {
public:
    std::shared_ptr<otel::SpanExporter> create_trace_exporter(const std::string& connection_string) override {
        // Throws before an exporter exists, so the list holds only those that were handed out.
        if (error) std::rethrow_exception(error);
        auto exporter = std::make_shared<FakeExporter>();
        exporter->connection_string = connection_string;
        exporters.push_back(exporter);
        return exporter;
    }
    std::exception_ptr error;
    std::vector<std::shared_ptr<FakeExporter>> exporters;
};

// ---------------------------------------------------------------------------------
// Fixture: nothing registered, no hooks, no token or connection string in the
// environment; the token and connection string never reach a log line.

class TracingTest : public ::testing::Test {
protected:
    // Variables set on the host machine would otherwise supply a token or a connection string to
    // tests that expect none.
    void SetUp() override {
        env.unset("TRAVIK_TRACER_TOKEN");
        env.unset("APPLICATION_INSIGHTS_CONNECTION_STRING");
        reset();
    }

    // Runs after each test of the fixture, so the rule on secrets is checked on the failure paths
    // too. The exception report is searched as well as the message, since an error text could
    // carry the secret.
    void TearDown() override {
        for (const auto& record : logs.records()) {
            for (const std::string secret : {kToken, kConnection}) {
                EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
                EXPECT_EQ(record.exception_report.find(secret), std::string::npos) << record.exception_report;
            }
        }
        // The registrations are global and share ownership of the fakes; clearing them keeps one
        // test's components out of the next.
        reset();
    }

    // Puts the process-wide state back: hooks, the three component registrations, the settings
    // loader and the runtime settings.
    static void reset() {
        reset_tracing_state();
        travik::register_client(nullptr);
        otel::register_opentelemetry(nullptr);
        otel::register_azure_monitor_exporter(nullptr);
        config::settings::set_settings_loader({});
        runtime::reset_runtime_settings();
    }

    // The returned pointer and the registration refer to the same object, so a test can change its
    // behaviour after registering it.
    std::shared_ptr<FakeTravik> register_travik() {
        auto client = std::make_shared<FakeTravik>();
        travik::register_client(client);
        return client;
    }

    // An agent whose model talks to `server`.
    static std::shared_ptr<runtime::Agent> agent_on(const testing::FakeOpenAIServer& server,
                                                    std::vector<std::shared_ptr<runtime::Tool>> tools = {}) {
        // Without retries one model call is one request, which is what makes the request counts in
        // the run tests exact.
        auto client = std::make_shared<openai::AsyncOpenAI>(
            openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url(), .max_retries = 0});
        auto model = runtime::OpenAIProvider(client, false).get_model("gpt-test");
        return std::make_shared<runtime::Agent>(runtime::Agent{
            .name = "Triage Agent", .instructions = "Atenda.", .tools = std::move(tools), .model = model});
    }

    // Narrows the captured records to the tracing logger and one level.
    std::vector<testing::CapturedRecord> records(int level) const { return logs.records(kLogger, level); }

    EnvGuard env;
    LogCapture logs;
};

// ---------------------------------------------------------------------------------
// configure_travik_trace

TEST_F(TracingTest, NoTokenMeansDisabled) {
    // With a client present, the missing token is the only reason left for a false result.
    register_travik();
    // The first pass leaves the variable unset and the second sets it to an empty text; both count
    // as no token.
    for (const std::optional<std::string>& env_value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        if (env_value) env.set("TRAVIK_TRACER_TOKEN", *env_value);
        logs.clear();
        EXPECT_FALSE(configure_travik_trace());
        EXPECT_FALSE(configure_travik_trace({.tracer_token = ""}));
        EXPECT_EQ(get_travik_hooks(), nullptr);
        // One message for each of the two calls, and nothing else from this logger.
        EXPECT_EQ(logs.messages(kLogger),
                  (std::vector<std::string>(2, "No Travik tracer token provided. Travik Trace disabled.")));
        EXPECT_EQ(records(logging::DEBUG).size(), 2u);
    }
}

TEST_F(TracingTest, EmptyTokenArgumentFallsBackToTheVariable) {
    auto client = register_travik();
    env.set("TRAVIK_TRACER_TOKEN", kToken);
    // Both empty arguments are treated as absent: the token comes from the variable and the
    // namespace from the built-in default.
    EXPECT_TRUE(configure_travik_trace({.tracer_token = "", .namespace_ = ""}));
    ASSERT_EQ(client->created.size(), 1u);
    const auto& options = client->created[0]->options;
    EXPECT_EQ(options.tracer_token, kToken);
    EXPECT_EQ(options.namespace_, "vendrask");
    EXPECT_EQ(options.inactivity_timeout, 120);
    EXPECT_EQ(options.batch_size, 1);
    EXPECT_EQ(get_travik_hooks(), client->created[0]);
    EXPECT_EQ(logs.messages(kLogger, logging::INFO),
              std::vector<std::string>{"Travik Trace configured successfully (namespace: vendrask)"});
}

TEST_F(TracingTest, ArgumentsReachTheClientUnchanged) {
    auto client = register_travik();
    // A different value in the variable shows that the argument wins over it.
    env.set("TRAVIK_TRACER_TOKEN", "token-from-the-variable");
    // The percent sign would be altered or misread if the log text were used as a format string;
    // it has to arrive intact in the options and in the message.
    EXPECT_TRUE(configure_travik_trace(
        {.tracer_token = kToken, .namespace_ = "acme 100%", .inactivity_timeout = 30, .batch_size = 50}));
    const auto& options = client->created.at(0)->options;
    EXPECT_EQ(options.tracer_token, kToken);
    EXPECT_EQ(options.namespace_, "acme 100%");
    EXPECT_EQ(options.inactivity_timeout, 30);
    EXPECT_EQ(options.batch_size, 50);
    EXPECT_EQ(logs.messages(kLogger, logging::INFO),
              std::vector<std::string>{"Travik Trace configured successfully (namespace: acme 100%)"});
}

TEST_F(TracingTest, AbsentClientIsAWarning) {
    // SetUp registered no client, so the token is accepted and the client look-up fails.
    EXPECT_FALSE(configure_travik_trace({.tracer_token = kToken}));
    EXPECT_EQ(get_travik_hooks(), nullptr);
    auto warnings = records(logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    // Only the start of the text is compared; rfind with position 0 matches solely at the
    // beginning.
    EXPECT_EQ(warnings[0].message.rfind("Travik Trace not available. Install 'travik-trace' for agent tracking: ", 0), 0u)
        << warnings[0].message;
    EXPECT_FALSE(warnings[0].has_exception());

    // A client that finds a part of itself missing counts as absent too.
    auto client = register_travik();
    // The same exception type thrown from inside the client takes the warning branch: two warnings
    // in total by now and no error.
    client->create_error = std::make_exception_ptr(core::ImportError("missing transport"));
    EXPECT_FALSE(configure_travik_trace({.tracer_token = kToken}));
    EXPECT_EQ(records(logging::WARNING).size(), 2u);
    EXPECT_TRUE(records(logging::ERROR).empty());
}

TEST_F(TracingTest, ClientFailureIsAnErrorAndKeepsTheEarlierHooks) {
    auto client = register_travik();
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken}));
    auto first = get_travik_hooks();

    // A ValueError is not an ImportError, so it goes to the general handler and is logged with its
    // report.
    client->create_error = std::make_exception_ptr(core::ValueError("token rejected"));
    EXPECT_FALSE(configure_travik_trace({.tracer_token = "another"}));
    auto errors = records(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to configure Travik Trace");
    EXPECT_NE(errors[0].exception_report.find("token rejected"), std::string::npos);
    // The same pointer as before: the new object is stored only after the client has delivered
    // one.
    EXPECT_EQ(get_travik_hooks(), first);
}

TEST_F(TracingTest, ClientGivingNoHooksIsAFailureNotAConfiguration) {
    auto client = register_travik();
    // No exception comes from the client here; the null result itself is turned into one, which is
    // why the log record still carries an exception.
    client->give_no_hooks = true;
    EXPECT_FALSE(configure_travik_trace({.tracer_token = kToken}));
    EXPECT_EQ(get_travik_hooks(), nullptr);
    auto errors = records(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to configure Travik Trace");
    EXPECT_TRUE(errors[0].has_exception());
}

TEST_F(TracingTest, LaterCallsKeepOrReplaceTheHooks) {
    auto client = register_travik();
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken}));
    auto first = get_travik_hooks();
    // No token in the argument or the environment: the call answers false but does not switch off
    // the tracking configured before.
    EXPECT_FALSE(configure_travik_trace());
    EXPECT_EQ(get_travik_hooks(), first);
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken, .namespace_ = "acme"}));
    EXPECT_NE(get_travik_hooks(), first);
    // The second created object is now the current one; the first lives on only through the
    // references held here.
    EXPECT_EQ(get_travik_hooks(), client->created.at(1));
}

TEST_F(TracingTest, UserAndInputGoToTheHooksOnlyOnceConfigured) {
    // Without hooks these two calls are dropped, not queued. The lists below hold one entry each,
    // from the calls made after configuration.
    set_travik_user("5511999990000");
    set_travik_input("Quero cancelar");
    auto client = register_travik();
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken}));
    set_travik_user("5511999990000");
    set_travik_input("Quero cancelar");
    EXPECT_EQ(client->created.at(0)->user_ids, std::vector<std::string>{"5511999990000"});
    EXPECT_EQ(client->created.at(0)->user_inputs, std::vector<std::string>{"Quero cancelar"});
}

// ---------------------------------------------------------------------------------
// run_with_travik_tracking

TEST_F(TracingTest, UntrackedRunUsesTheRuntimeDefaultTurnLimit) {
    testing::FakeOpenAIServer server;
    // The model answers every request with another tool call, so the run cannot finish by itself
    // and has to hit the turn limit.
    server.set_handler([](const testing::FakeRequest&) {
        return testing::FakeResponse::json(testing::chat_completion_tool_calls({{.name = "lookup"}}));
    });
    auto lookup = runtime::function_tool("lookup", "Looks something up.", {},
                                         [](runtime::RunContextWrapper&, const core::Json&) { return std::string("nada"); });
    auto agent = agent_on(server, {lookup});
    try {
        // A user id without configured hooks has no effect.
        run_sync(run_with_travik_tracking(agent, "Oi", "5511999990000"));
        FAIL() << "expected MaxTurnsExceeded";
    } catch (const runtime::MaxTurnsExceeded& e) {
        EXPECT_STREQ(e.what(), "Max turns (10) exceeded");
    }
    // One request for each of the ten turns; the failure did not cause another run.
    EXPECT_EQ(server.request_count(), 10u);
    EXPECT_TRUE(logs.records(kLogger).empty());
}

TEST_F(TracingTest, UntrackedRunReturnsTheRunAndRaisesItsFailureWithoutLogging) {
    testing::FakeOpenAIServer server;
    // Replies are served in order: the first run gets the text, the second the refusal.
    server.enqueue(testing::chat_completion_text("Olá!"));
    server.enqueue(testing::FakeResponse::error(400, "bad request"));
    auto agent = agent_on(server);
    EXPECT_EQ(run_sync(run_with_travik_tracking(agent, "Oi")).final_output_text(), "Olá!");
    // The user's text is the last message of the request.
    EXPECT_EQ(server.requests().at(0).body["messages"].back()["content"], "Oi");
    // Without tracking there is no fallback, so the refusal comes straight to the caller and is
    // not logged.
    EXPECT_THROW(run_sync(run_with_travik_tracking(agent, "Oi")), openai::APIStatusError);
    EXPECT_TRUE(logs.records(kLogger).empty());
}

TEST_F(TracingTest, TrackedRunGoesThroughTheClientWithTheHooks) {
    testing::FakeOpenAIServer server;
    server.enqueue(testing::chat_completion_text("Olá!"));
    auto client = register_travik();
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken}));
    auto agent = agent_on(server);

    EXPECT_EQ(run_sync(run_with_travik_tracking(agent, "Oi", "")).final_output_text(), "Olá!");
    auto hooks = client->created.at(0);
    EXPECT_TRUE(hooks->user_ids.empty());   // empty user id: not set
    EXPECT_EQ(client->tracked_inputs, std::vector<std::string>{"Oi"});
    // The run received the very object created at configuration.
    EXPECT_EQ(client->tracked_hooks.at(0), hooks);
    EXPECT_EQ(hooks->agents_started, std::vector<std::string>{"Triage Agent"});
    // A single request shows that a successful tracked run is not followed by a plain one.
    EXPECT_EQ(server.request_count(), 1u);

    // A second run with the same configuration reuses the hooks, and this time the non-empty user
    // id is passed on before the run.
    server.enqueue(testing::chat_completion_text("De novo."));
    run_sync(run_with_travik_tracking(agent, "Oi de novo", "5511999990000"));
    EXPECT_EQ(hooks->user_ids, std::vector<std::string>{"5511999990000"});
    EXPECT_TRUE(records(logging::ERROR).empty());
}

TEST_F(TracingTest, FailingTrackedRunIsLoggedAndRunOnceUntracked) {
    testing::FakeOpenAIServer server;
    // One reply is enough: the tracked run fails before it contacts the model, so the plain run
    // consumes it.
    server.enqueue(testing::chat_completion_text("Resposta sem rastreio."));
    auto client = register_travik();
    client->mode = FakeTravik::Mode::fail;
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken}));

    auto result = run_sync(run_with_travik_tracking(agent_on(server), "Oi", "5511999990000"));
    EXPECT_EQ(result.final_output_text(), "Resposta sem rastreio.");
    auto errors = records(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Error running with Travik tracking");
    // The original failure is kept in the log, since the caller sees only the successful answer.
    EXPECT_NE(errors[0].exception_report.find("tracing service refused the session"), std::string::npos);
    EXPECT_EQ(server.request_count(), 1u);
    // The untracked run carries no hooks.
    EXPECT_TRUE(client->created.at(0)->agents_started.empty());
}

TEST_F(TracingTest, FailingAgentIsAttemptedTwiceAndTheCallerSeesTheSecondFailure) {
    testing::FakeOpenAIServer server;
    // The first refusal goes to the tracked run and the second to the plain run. The different
    // texts show which of them is logged and which is thrown.
    server.enqueue(testing::FakeResponse::error(400, "first refusal"));
    server.enqueue(testing::FakeResponse::error(400, "second refusal"));
    register_travik();
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken}));
    try {
        run_sync(run_with_travik_tracking(agent_on(server), "Oi"));
        FAIL() << "expected APIStatusError";
    } catch (const openai::APIStatusError& e) {
        EXPECT_NE(std::string(e.what()).find("second refusal"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.request_count(), 2u);
    auto errors = records(logging::ERROR);
    // Only the tracked failure is logged; the plain run's failure goes to the caller without a
    // record.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].exception_report.find("first refusal"), std::string::npos);
}

TEST_F(TracingTest, ClientGoneAtRunTimeMeansErrorAndUntrackedRun) {
    testing::FakeOpenAIServer server;
    server.enqueue(testing::chat_completion_text("Olá!"));
    register_travik();
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken}));
    // The hooks outlive the registration, so the run still takes the tracked path and fails at the
    // client look-up.
    travik::register_client(nullptr);

    EXPECT_EQ(run_sync(run_with_travik_tracking(agent_on(server), "Oi")).final_output_text(), "Olá!");
    auto errors = records(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // During a run a missing client is logged as an error, unlike at configuration, where it is a
    // warning.
    EXPECT_EQ(errors[0].message, "Error running with Travik tracking");
}

TEST_F(TracingTest, CancellationReachesTheCallerWithoutLogOrSecondRun) {
    testing::FakeOpenAIServer server;
    auto client = register_travik();
    client->mode = FakeTravik::Mode::hang;
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken}));
    // Drops the success message of the configuration, so that the empty log expected below
    // concerns the run alone.
    logs.clear();

    asio::io_context io;
    asio::cancellation_signal cancel;
    // Posting delays the signal until the coroutine has suspended on its timer. Emitted directly
    // from the callback it would come before the wait had started.
    client->on_hang = [&] { asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); }); };
    std::exception_ptr failure;
    bool finished = false;
    // The cancellation slot belongs to the completion handler, and co_spawn passes signals from it
    // to whatever the coroutine is waiting on.
    asio::co_spawn(io, run_with_travik_tracking(agent_on(server), "Oi"),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, runtime::RunResult) {
                       failure = e;
                       finished = true;
                   }));
    // Returns once no work is left; a swallowed cancellation would show up as a second run against
    // the server.
    io.run();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    // One tracked attempt and no request: the plain run was not started.
    EXPECT_EQ(client->tracked_inputs.size(), 1u);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(logs.records(kLogger).empty());
}

// Cancellation comes in several forms depending on what was waiting; none of them is a
// failure of the tracking.
TEST_F(TracingTest, EveryFormOfCancellationReachesTheCallerWithoutLogOrSecondRun) {
    struct Case {
        const char* name;
        std::exception_ptr error;
    };
    // Four error codes for the same event, from Asio, its channels, Boost.System and the standard
    // library. The last is a std::system_error and not Boost's type, so recognising one exception
    // class would not be enough.
    const std::vector<Case> cases = {
        {"asio operation_aborted", std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))},
        {"channel_cancelled",
         std::make_exception_ptr(boost::system::system_error(asio::experimental::error::channel_cancelled))},
        {"boost errc operation_canceled",
         std::make_exception_ptr(
             boost::system::system_error(make_error_code(boost::system::errc::operation_canceled)))},
        {"std errc operation_canceled",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled)))},
    };
    testing::FakeOpenAIServer server;
    auto client = register_travik();
    ASSERT_TRUE(configure_travik_trace({.tracer_token = kToken}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the configuration message on the first pass and keeps the passes independent
        // after that.
        logs.clear();
        client->tracked_inputs.clear();
        // The fake throws this after noting the input, so the attempt is counted.
        client->error = c.error;
        std::exception_ptr failure;
        try {
            run_sync(run_with_travik_tracking(agent_on(server), "Oi"));
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        // Exception pointers compare equal only when they refer to the same object, so a wrapped
        // or copied error would fail here. The bare throw in the handler keeps the identity.
        EXPECT_TRUE(failure == c.error) << core::describe_exception(failure);   // the very error
        EXPECT_EQ(client->tracked_inputs.size(), 1u);
        EXPECT_EQ(server.request_count(), 0u);   // no untracked second run
        EXPECT_TRUE(logs.records(kLogger).empty());
    }
}

// ---------------------------------------------------------------------------------
// configure_application_insights / configure_tracing

using Configure = bool (*)(std::optional<std::string>);
// Both entry points share one signature, so the tests below run over the pair and hold them to the
// same behaviour. Default arguments do not apply through a function pointer, hence the explicit
// std::nullopt in the calls.
const std::vector<std::pair<const char*, Configure>> kConfigureFunctions = {
    {"configure_application_insights", &configure_application_insights},
    {"configure_tracing", &configure_tracing},
};

TEST_F(TracingTest, NoConnectionStringMeansDisabled) {
    auto sdk = std::make_shared<FakeSdk>();
    otel::register_opentelemetry(sdk);
    // With both components present, a false result can only come from the missing connection
    // string.
    otel::register_azure_monitor_exporter(std::make_shared<FakeAzureMonitor>());
    for (const auto& [name, configure] : kConfigureFunctions) {
        SCOPED_TRACE(name);
        logs.clear();
        EXPECT_FALSE(configure(std::nullopt));
        // An empty argument falls back to the settings, which hold no connection string either.
        EXPECT_FALSE(configure(std::string()));
        EXPECT_EQ(logs.messages(kLogger, logging::DEBUG),
                  std::vector<std::string>(2, "No Application Insights connection string provided. Tracing disabled."));
        // Counted over all levels, so the two debug messages are the only records.
        EXPECT_EQ(logs.records(kLogger).size(), 2u);
    }
    // The set-up stopped before a provider was installed.
    EXPECT_TRUE(sdk->installed.empty());
}

TEST_F(TracingTest, ExporterIsInstalledFromTheArgumentOrTheSettings) {
    for (const auto& [name, configure] : kConfigureFunctions) {
        SCOPED_TRACE(name);
        logs.clear();
        // New fakes for each function keep the counts below at two.
        auto sdk = std::make_shared<FakeSdk>();
        auto monitor = std::make_shared<FakeAzureMonitor>();
        otel::register_opentelemetry(sdk);
        otel::register_azure_monitor_exporter(monitor);

        // get_config returns a reference to the settings in use, so this assignment is seen by the
        // next call.
        config::get_config().application_insights_connection_string = kConnection;
        EXPECT_TRUE(configure(std::nullopt));
        // The settings still hold a connection string here, so this call shows that the argument
        // wins.
        EXPECT_TRUE(configure(std::string("InstrumentationKey=from-the-argument")));
        ASSERT_EQ(monitor->exporters.size(), 2u);
        EXPECT_EQ(monitor->exporters[0]->connection_string, kConnection);
        EXPECT_EQ(monitor->exporters[1]->connection_string, "InstrumentationKey=from-the-argument");

        // Each call builds and installs a new provider fed by its own exporter.
        ASSERT_EQ(sdk->providers.size(), 2u);
        // Installed in the order they were created, and the later call does not reuse the earlier
        // provider.
        EXPECT_EQ(sdk->installed, (std::vector<std::shared_ptr<otel::TracerProvider>>{sdk->providers[0], sdk->providers[1]}));
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(sdk->providers[i]->processors.size(), 1u);
            // The provider stores the interface type; the cast gets back to the fake, whose
            // exporter shows that the chain was not mixed up between the calls.
            auto* processor = dynamic_cast<FakeProcessor*>(sdk->providers[i]->processors[0].get());
            ASSERT_NE(processor, nullptr);
            EXPECT_EQ(processor->exporter, monitor->exporters[i]);
        }
        EXPECT_EQ(logs.messages(kLogger, logging::INFO),
                  std::vector<std::string>(2, "Application Insights tracing configured successfully."));
        // Discards the settings object edited above before the next function is tried.
        config::settings::reset_config();
    }
}

TEST_F(TracingTest, SettingsAreReadFromTheEnvironment) {
    env.set("APPLICATION_INSIGHTS_CONNECTION_STRING", kConnection);
    // Comes after the variable is set, so that the settings are built again with the new value.
    config::settings::reset_config();
    auto monitor = std::make_shared<FakeAzureMonitor>();
    otel::register_opentelemetry(std::make_shared<FakeSdk>());
    otel::register_azure_monitor_exporter(monitor);
    EXPECT_TRUE(configure_application_insights());
    EXPECT_EQ(monitor->exporters.at(0)->connection_string, kConnection);
}

TEST_F(TracingTest, AbsentComponentsAreWarnings) {
    const std::string no_otel = "OpenTelemetry not available. Install 'opentelemetry-sdk' for tracing support.";
    const std::string no_exporter =
        "Azure Monitor exporter not available. Install 'azure-monitor-opentelemetry-exporter' for Application "
        "Insights support.";
    struct Case {
        bool sdk, exporter;
        std::string warning;
    };
    // OpenTelemetry is looked up first, so its warning appears even when both components are
    // absent. The exporter's warning needs the SDK to be present.
    const std::vector<Case> cases = {{false, false, no_otel}, {false, true, no_otel}, {true, false, no_exporter}};
    for (const auto& [name, configure] : kConfigureFunctions) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.warning);
            logs.clear();
            // Created even when it is not registered, so the final expectation can be the same for
            // the three cases.
            auto sdk = std::make_shared<FakeSdk>();
            otel::register_opentelemetry(c.sdk ? sdk : nullptr);
            otel::register_azure_monitor_exporter(c.exporter ? std::make_shared<FakeAzureMonitor>() : nullptr);
            EXPECT_FALSE(configure(std::string(kConnection)));
            auto warnings = records(logging::WARNING);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].message, c.warning);
            EXPECT_FALSE(warnings[0].has_exception());
            // The warning is the only record: the inner handler returns and does not let the outer
            // one log again.
            EXPECT_EQ(logs.records(kLogger).size(), 1u);
            EXPECT_TRUE(sdk->installed.empty());
        }
    }
}

TEST_F(TracingTest, ExporterFailureIsAnError) {
    auto sdk = std::make_shared<FakeSdk>();
    auto monitor = std::make_shared<FakeAzureMonitor>();
    // Not an ImportError, so it passes the inner handler and is logged by the outer one with its
    // report.
    monitor->error = std::make_exception_ptr(core::ValueError("malformed connection string"));
    otel::register_opentelemetry(sdk);
    otel::register_azure_monitor_exporter(monitor);
    for (const auto& [name, configure] : kConfigureFunctions) {
        SCOPED_TRACE(name);
        logs.clear();
        EXPECT_FALSE(configure(std::string(kConnection)));
        auto errors = records(logging::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "Failed to configure tracing");
        EXPECT_NE(errors[0].exception_report.find("malformed connection string"), std::string::npos);
    }
    // The exporter is built before the provider, so its failure leaves nothing installed for
    // either function.
    EXPECT_TRUE(sdk->installed.empty());
}

TEST_F(TracingTest, SdkGivingNoProviderIsAFailure) {
    auto sdk = std::make_shared<FakeSdk>();
    // The exporter is created, then the null provider is turned into an exception before anything
    // is installed.
    sdk->give_no_provider = true;
    otel::register_opentelemetry(sdk);
    otel::register_azure_monitor_exporter(std::make_shared<FakeAzureMonitor>());
    EXPECT_FALSE(configure_application_insights(std::string(kConnection)));
    auto errors = records(logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Failed to configure tracing");
    EXPECT_TRUE(sdk->installed.empty());
}

TEST_F(TracingTest, SettingsFailureReachesTheCaller) {
    otel::register_opentelemetry(std::make_shared<FakeSdk>());
    otel::register_azure_monitor_exporter(std::make_shared<FakeAzureMonitor>());
    // The loader fails while the settings are being read, which happens outside the error handling
    // of the set-up.
    config::settings::set_settings_loader([]() -> config::Settings { throw core::RuntimeError("settings store down"); });
    for (const auto& [name, configure] : kConfigureFunctions) {
        SCOPED_TRACE(name);
        // A connection string is passed and the error still arrives, because the settings are read
        // first in any case.
        EXPECT_THROW(configure(std::string(kConnection)), core::RuntimeError);
    }
    // The error belongs to the caller, so it is not logged as well.
    EXPECT_TRUE(logs.records(kLogger).empty());
}

}  // namespace
}  // namespace vendrask::utils::tracing
