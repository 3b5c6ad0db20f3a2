#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vendrask/multiagent/parallel.hpp"

#include "agents/errors.hpp"
#include "agents/openai_provider.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/typed.hpp"
#include "openai/client.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "testing/scripted_model.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/multiagent/invoke.hpp"
#include "vendrask/multiagent/signal.hpp"
#include "vendrask/tracing/travik.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::multiagent::parallel {
namespace {

namespace asio = boost::asio;
namespace typed = core::typed;
using core::Json;
using testing::Gate;
using testing::ScriptedModel;
using testing::Step;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr const char* SIGNAL_PATH = "client_resources.signals.AgentSignal";

std::string signal_text(const std::string& agent, const std::string& verdict = "approve", int confidence = 80) {
    Json j = Json::object();
    j["agent_name"] = agent;
    j["verdict"] = verdict;
    j["confidence"] = confidence;
    j["reasoning"] = "porque sim";
    return j.dump();
}

template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

class ParallelTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("VENDRASK_OUTPUT_SCHEMA_PREFIX");
        env.unset("VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA");
        typed::clear_model_types();
        typed::register_model_type(SIGNAL_PATH, signal::AgentSignal());
        ::vendrask::tracing::travik::register_client(nullptr);
        config::settings::reset_networks_built();
    }
    void TearDown() override {
        typed::clear_model_types();
        core::reset_clock();
    }

    // A fan-out agent that replies with its own signal after the given steps.
    std::shared_ptr<ScriptedModel> fan(const std::string& name, std::vector<Step> steps = {}) {
        auto model = std::make_shared<ScriptedModel>(name, flights);
        if (steps.empty()) steps.push_back({.text = signal_text(name)});
        for (auto& s : steps) model->then(std::move(s));
        fields.agents.set(name, std::make_shared<runtime::Agent>(runtime::Agent{.name = name, .model = model}));
        fields.agent_metadata->set(name, AgentMetadata{.output_schema = SIGNAL_PATH});
        fields.fanout.push_back(name);
        return model;
    }
    std::shared_ptr<ScriptedModel> coordinator(std::vector<Step> steps = {}) {
        auto model = std::make_shared<ScriptedModel>("chefe");
        if (steps.empty()) steps.push_back({.text = "Resposta final."});
        for (auto& s : steps) model->then(std::move(s));
        fields.agents.set("chefe", std::make_shared<runtime::Agent>(runtime::Agent{.name = "chefe", .model = model}));
        fields.coordinator = "chefe";
        return model;
    }
    std::shared_ptr<ParallelNetwork> build() { return std::make_shared<ParallelNetwork>(fields); }

    std::shared_ptr<testing::Outcome<std::string>> start(const std::shared_ptr<ParallelNetwork>& network,
                                                         asio::cancellation_signal* cancel = nullptr) {
        return testing::spawn(ctx, network->run(messages), cancel);
    }
    std::string run(const std::shared_ptr<ParallelNetwork>& network) {
        auto outcome = start(network);
        EXPECT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));
        return outcome->get();
    }
    template <class E>
    E run_failing(const std::shared_ptr<ParallelNetwork>& network) {
        auto outcome = start(network);
        EXPECT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));
        try {
            outcome->get();
        } catch (const E& e) {
            return e;
        }
        throw std::logic_error("the run did not fail as expected");
    }

    // The coordinator's payload as sent in its one user message.
    static Json payload_of(const ScriptedModel& model, std::size_t call = 0) {
        return Json::parse(model.requests.at(call).input->at(0).at("content").get<std::string>());
    }
    std::vector<testing::CapturedRecord> cost_records() const {
        std::vector<testing::CapturedRecord> out;
        for (auto& r : logs.records("vendrask.multiagent.parallel", core::logging::INFO))
            if (r.msg == "multiagent.parallel.cost") out.push_back(r);
        return out;
    }

    asio::io_context ctx;
    testing::EnvGuard env;
    testing::LogCapture logs;
    std::shared_ptr<testing::FlightLog> flights = std::make_shared<testing::FlightLog>();
    ParallelNetworkFields fields{.agent_metadata = std::make_shared<AgentMetadataRegistry>()};
    Json messages = Json::array({Json{{"role", "user"}, {"content", "Posso parcelar em 12x?"}}});
};

// ---- construction -----------------------------------------------------------------------

TEST_F(ParallelTest, MissingAgentsAreListedFanoutFirstThenTheCoordinator) {
    fan("risco");
    coordinator();
    struct Case {
        std::vector<std::string> fanout;
        std::string coordinator;
        std::vector<std::string> missing;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {{"risco"}, "ausente", {"ausente"},
              "ParallelNetwork: agents missing from registry: ['ausente']. Known agents: ['chefe', 'risco']."},
             {{"x", "risco", "x"}, "y", {"x", "x", "y"},
              "ParallelNetwork: agents missing from registry: ['x', 'x', 'y']. Known agents: ['chefe', 'risco']."},
             // Absent from the registry and without metadata: only the registry error.
             {{"sem_registro"}, "chefe", {"sem_registro"},
              "ParallelNetwork: agents missing from registry: ['sem_registro']. Known agents: ['chefe', 'risco']."},
         }) {
        auto f = fields;
        f.fanout = c.fanout;
        f.coordinator = c.coordinator;
        try {
            ParallelNetwork network(f);
            ADD_FAILURE() << "accepted";
        } catch (const ParallelNetworkConfigError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            EXPECT_EQ(e.missing_agents, c.missing);
            EXPECT_TRUE(e.missing_schema.empty());
            EXPECT_EQ(e.type_name(), "ParallelNetworkConfigError");
        }
    }
    EXPECT_EQ(config::settings::networks_built(), 0);
}

TEST_F(ParallelTest, FanoutAgentsWithoutAnOutputSchemaAreRefused) {
    fan("risco");
    fan("preco");
    fan("estoque");
    coordinator();
    fields.agent_metadata->set("preco", AgentMetadata{.output_schema = ""});
    fields.agent_metadata->erase("estoque");
    fields.fanout.push_back("preco");
    try {
        ParallelNetwork network(fields);
        FAIL() << "accepted";
    } catch (const ParallelNetworkConfigError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ParallelNetwork: fanout agents missing output_schema in agent_metadata: ['preco', 'estoque', "
                  "'preco']. Every fanout agent must declare an output_schema naming a typed model type so the "
                  "coordinator can reason over typed signals.");
        EXPECT_THAT(e.missing_schema, ElementsAre("preco", "estoque", "preco"));
        EXPECT_TRUE(e.missing_agents.empty());
    }
    EXPECT_EQ(config::settings::networks_built(), 0);
}

TEST_F(ParallelTest, AValidRecordIsCountedOnceAndNeedsNoCoordinatorMetadata) {
    coordinator();
    {
        ParallelNetwork empty_fanout(fields);   // no fan-out at all
        EXPECT_EQ(config::settings::networks_built(), 1);
    }
    fan("risco");
    auto network = build();
    EXPECT_EQ(config::settings::networks_built(), 2);
    EXPECT_EQ(network->timeout_s, 30.0);
    EXPECT_EQ(network->max_concurrency, 10);
    EXPECT_FALSE(network->partial_ok);
    EXPECT_EQ(network->per_agent_hopcap, std::nullopt);
    EXPECT_EQ(network->agent_metadata, fields.agent_metadata);   // shared, not copied

    ParallelNetworkFields no_registry{.agents = fields.agents, .coordinator = "chefe"};
    ParallelNetwork defaulted(no_registry);
    ASSERT_TRUE(defaulted.agent_metadata);
    EXPECT_TRUE(defaulted.agent_metadata->empty());
}

TEST_F(ParallelTest, LimitsThatWouldHangOrMeanNothingAreRefused) {
    fan("risco");
    coordinator();
    struct Case {
        int max_concurrency;
        double timeout_s;
        std::string message;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : std::vector<Case>{
             {0, 30.0, "ParallelNetwork: max_concurrency must be at least 1, got 0."},
             {-3, 30.0, "ParallelNetwork: max_concurrency must be at least 1, got -3."},
             {10, 0.0, "ParallelNetwork: timeout_s must be a positive finite number of seconds, got 0.0."},
             {10, -1.5, "ParallelNetwork: timeout_s must be a positive finite number of seconds, got -1.5."},
             {10, nan, "ParallelNetwork: timeout_s must be a positive finite number of seconds, got nan."},
             {10, inf, "ParallelNetwork: timeout_s must be a positive finite number of seconds, got inf."},
         }) {
        auto f = fields;
        f.max_concurrency = c.max_concurrency;
        f.timeout_s = c.timeout_s;
        EXPECT_EQ(message_of<core::ValueError>([&] { ParallelNetwork network(f); }), c.message);
    }
    EXPECT_EQ(config::settings::networks_built(), 0);
}

TEST_F(ParallelTest, LimitsChangedAfterConstructionAreCheckedWhenARunStarts) {
    auto risco = fan("risco");
    auto chefe = coordinator();
    auto network = build();
    struct Case {
        int max_concurrency;
        double timeout_s;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {0, 30.0, "ParallelNetwork: max_concurrency must be at least 1, got 0."},
             {-1, 30.0, "ParallelNetwork: max_concurrency must be at least 1, got -1."},
             {10, 0.0, "ParallelNetwork: timeout_s must be a positive finite number of seconds, got 0.0."},
             {10, -1.0, "ParallelNetwork: timeout_s must be a positive finite number of seconds, got -1.0."},
         }) {
        SCOPED_TRACE(c.message);
        network->max_concurrency = c.max_concurrency;
        network->timeout_s = c.timeout_s;
        // Before the check a limit of 0 waited forever and -1 had no bound at all.
        EXPECT_EQ(std::string(run_failing<core::ValueError>(network).what()), c.message);
    }
    EXPECT_EQ(risco->calls(), 0u);
    EXPECT_EQ(chefe->calls(), 0u);
    EXPECT_TRUE(cost_records().empty());

    network->max_concurrency = 1;
    network->timeout_s = 5.0;
    EXPECT_EQ(run(network), "Resposta final.");
}

TEST(ParallelErrors, FieldsDefaultToEmptyAndTypeNamesAreTheirOwn) {
    ParallelFanoutError fanout("f");
    EXPECT_TRUE(fanout.failures.empty());
    EXPECT_TRUE(fanout.successes.empty());
    EXPECT_FALSE(static_cast<const core::Error&>(fanout).cause());
    EXPECT_EQ(fanout.type_name(), "ParallelFanoutError");
    CoordinatorError coordinator("c");
    EXPECT_TRUE(coordinator.signals.empty());
    EXPECT_FALSE(coordinator.cause);
    EXPECT_EQ(coordinator.type_name(), "CoordinatorError");
    std::vector<std::string> names{"a"};
    ParallelNetworkConfigError config("m", {.missing_agents = names});
    names.push_back("b");
    EXPECT_THAT(config.missing_agents, ElementsAre("a"));
}

// ---- the run ------------------------------------------------------------------------------

TEST_F(ParallelTest, SignalsReachTheCoordinatorInFanoutOrderAndItsTextIsTheReply) {
    fan("risco");
    fan("preco", {{.text = signal_text("preco", "reject", 40)}});
    fan("estoque");
    auto chefe = coordinator();
    fields.timeout_s = 5;

    EXPECT_EQ(run(build()), "Resposta final.");

    ASSERT_EQ(chefe->calls(), 1u);
    Json payload = payload_of(*chefe);
    EXPECT_EQ(payload.begin().key(), "signals");
    EXPECT_EQ(payload["messages"], messages);
    std::vector<std::string> order;
    for (auto it = payload["signals"].begin(); it != payload["signals"].end(); ++it) order.push_back(it.key());
    EXPECT_THAT(order, ElementsAre("risco", "preco", "estoque"));
    EXPECT_EQ(payload["signals"]["preco"].dump(),
              R"({"agent_name":"preco","verdict":"reject","confidence":40,"reasoning":"porque sim","metadata":{}})");
    // Every fan-out agent got the conversation and nothing else.
    for (const auto& [name, agent] : fields.agents) {
        if (name == "chefe") continue;
        auto model = std::static_pointer_cast<ScriptedModel>(std::get<std::shared_ptr<runtime::Model>>(agent->model));
        EXPECT_EQ(payload_of(*model), Json({{"messages", messages}})) << name;
    }
    auto costs = cost_records();
    ASSERT_EQ(costs.size(), 1u);
    EXPECT_EQ(costs[0].levelno, core::logging::INFO);
    EXPECT_FALSE(costs[0].has_args);
    EXPECT_EQ(costs[0].message, "multiagent.parallel.cost");
    std::vector<std::string> keys;
    for (auto it = costs[0].extra.begin(); it != costs[0].extra.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("fanout_count", "success_count", "failure_count", "duration_ms"));
    EXPECT_EQ(costs[0].extra["fanout_count"], 3);
    EXPECT_EQ(costs[0].extra["success_count"], 3);
    EXPECT_EQ(costs[0].extra["failure_count"], 0);
    EXPECT_GE(costs[0].extra["duration_ms"].get<std::int64_t>(), 0);
}

TEST_F(ParallelTest, CostRecordDurationIsWholeMillisecondsTruncated) {
    fan("risco");
    coordinator();
    auto network = build();
    core::set_clock(std::make_shared<core::FakeClock>(1'700'000'000.0, 1000.0));
    network->_log_cost(1000.0 - 1.2346, 2, 1);
    auto costs = cost_records();
    ASSERT_EQ(costs.size(), 1u);
    EXPECT_EQ(costs[0].extra,
              Json::parse(R"({"fanout_count": 1, "success_count": 2, "failure_count": 1, "duration_ms": 1234})"));
}

TEST_F(ParallelTest, AnEmptyFanoutCallsTheCoordinatorWithNoSignals) {
    auto chefe = coordinator();
    EXPECT_EQ(run(build()), "Resposta final.");
    EXPECT_EQ(payload_of(*chefe)["signals"], Json::object());
    auto costs = cost_records();
    ASSERT_EQ(costs.size(), 1u);
    EXPECT_EQ(costs[0].extra["fanout_count"], 0);
    EXPECT_EQ(costs[0].extra["success_count"], 0);
    EXPECT_EQ(costs[0].extra["failure_count"], 0);
}

TEST_F(ParallelTest, ATypedCoordinatorReplyIsReturnedAsItsJsonText) {
    fan("risco");
    coordinator({{.text = signal_text("chefe", "escalate", 99)}});
    fields.agent_metadata->set("chefe", AgentMetadata{.output_schema = SIGNAL_PATH});
    EXPECT_EQ(run(build()),
              R"({"agent_name": "chefe", "verdict": "escalate", "confidence": 99, "reasoning": "porque sim", )"
              R"("metadata": {}})");
}

TEST_F(ParallelTest, NeverMoreThanMaxConcurrencyInFlightAndPermitsGoInFanoutOrder) {
    std::vector<std::shared_ptr<Gate>> gates;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        gates.push_back(std::make_shared<Gate>());
        fan(name, {{.text = signal_text(name), .gate = gates.back()}});
    }
    coordinator();
    fields.max_concurrency = 2;
    auto outcome = start(build());

    ASSERT_TRUE(testing::run_until(ctx, [&] { return flights->current == 2; }));
    testing::run_ready(ctx);
    EXPECT_THAT(flights->started, ElementsAre("a", "b"));

    gates[1]->open();   // b finishes first: the next in fan-out order (c) takes its permit
    ASSERT_TRUE(testing::run_until(ctx, [&] { return flights->started.size() == 3; }));
    testing::run_ready(ctx);
    EXPECT_THAT(flights->started, ElementsAre("a", "b", "c"));
    EXPECT_EQ(flights->current, 2);

    for (auto& g : gates) g->open();
    ASSERT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));
    EXPECT_EQ(outcome->get(), "Resposta final.");
    EXPECT_THAT(flights->started, ElementsAre("a", "b", "c", "d", "e"));
    EXPECT_EQ(flights->peak, 2);
}

// Real short timers: each invocation takes 0.6 of the limit; run back to back they
// exceed it together, which only fails if the limit counted from the start of the run.
TEST_F(ParallelTest, WithOnePermitEachTimeLimitCountsFromItsOwnStart) {
    fan("primeiro", {{.text = signal_text("primeiro"), .delay = 600ms}});
    fan("segundo", {{.text = signal_text("segundo"), .delay = 600ms}});
    coordinator();
    fields.max_concurrency = 1;
    fields.timeout_s = 1.0;
    EXPECT_EQ(run(build()), "Resposta final.");
    EXPECT_THAT(flights->finished, ElementsAre("primeiro", "segundo"));
    EXPECT_EQ(flights->peak, 1);
}

// The limit is read when a task holds its permit: a change made while the first agent
// holds the only permit applies to the second agent, not to the first.
TEST_F(ParallelTest, TheTimeLimitIsReadWhenThePermitIsHeld) {
    struct Case {
        double changed_to;
        const char* type;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {0.2, "TimeoutError", "fanout agent 'segundo' timed out after 0.2 s"},
             // Out of range by now: that task alone fails; the first agent is unaffected.
             {-1.0, "ValueError", "ParallelNetwork: timeout_s must be a positive finite number of seconds, got -1.0."},
         }) {
        SCOPED_TRACE(c.message);
        fields = ParallelNetworkFields{.agent_metadata = std::make_shared<AgentMetadataRegistry>()};
        auto first_gate = std::make_shared<Gate>();
        auto never = std::make_shared<Gate>();
        fan("primeiro", {{.text = signal_text("primeiro"), .gate = first_gate}});
        fan("segundo", {{.text = signal_text("segundo"), .gate = never}});
        coordinator();
        fields.max_concurrency = 1;
        fields.partial_ok = true;
        fields.timeout_s = 3600;   // the limit in force when the run starts
        auto network = build();
        auto outcome = start(network);

        ASSERT_TRUE(testing::run_until(ctx, [&] { return first_gate->waiting() == 1; }));
        network->timeout_s = c.changed_to;
        first_gate->open();
        ASSERT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));
        EXPECT_EQ(outcome->get(), "Resposta final.");

        auto warnings = logs.messages("vendrask.multiagent.parallel", core::logging::WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0], std::string("ParallelNetwork: dropping fanout agent 'segundo' (partial_ok=True): ") +
                                   c.type + ": " + c.message);
        logs.clear();
    }
}

TEST_F(ParallelTest, ATimedOutAgentFailsAloneAndTheRunWaitsForTheOthers) {
    auto never = std::make_shared<Gate>();
    auto later = std::make_shared<Gate>();
    fan("lento", {{.gate = never}});
    fan("depois", {{.text = signal_text("depois"), .gate = later}});
    fan("rapido");
    auto chefe = coordinator();
    fields.timeout_s = 0.3;
    fields.max_concurrency = 1;   // "depois" starts, with its own limit, once "lento" has failed
    auto outcome = start(build());

    // The slow invocation is cancelled at its limit; the run goes on with the others.
    ASSERT_TRUE(testing::run_until(ctx, [&] { return never->aborted() == 1; }));
    ASSERT_TRUE(testing::run_until(ctx, [&] { return later->waiting() == 1; }));
    EXPECT_FALSE(outcome->done);
    EXPECT_TRUE(cost_records().empty());
    later->open();
    ASSERT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));

    try {
        outcome->get();
        FAIL() << "no error";
    } catch (const ParallelFanoutError& e) {
        EXPECT_EQ(std::string(e.what()), "ParallelNetwork: 1 fanout agent(s) failed: ['lento'].");
        ASSERT_EQ(e.failures.size(), 1u);
        EXPECT_EQ(core::exception_type_name(e.failures.at("lento")), "TimeoutError");
        EXPECT_EQ(core::exception_message(e.failures.at("lento")), "fanout agent 'lento' timed out after 0.3 s");
        EXPECT_EQ(e.successes.keys(), (std::vector<std::string>{"depois", "rapido"}));
        EXPECT_TRUE(state::is_instance(e.successes.at("rapido")));
        EXPECT_FALSE(static_cast<const core::Error&>(e).cause());
    }
    EXPECT_EQ(chefe->calls(), 0u);
    auto costs = cost_records();
    ASSERT_EQ(costs.size(), 1u);
    EXPECT_EQ(costs[0].extra["success_count"], 2);
    EXPECT_EQ(costs[0].extra["failure_count"], 1);
}

TEST_F(ParallelTest, AQuickFailureIsReportedAsItselfWithoutWaitingForTheLimit) {
    fan("quebra", {{.error = std::make_exception_ptr(runtime::ModelBehaviorError("sem resposta"))}});
    coordinator();
    fields.timeout_s = 3600;   // a wait for the limit would hang the test
    auto e = run_failing<ParallelFanoutError>(build());
    EXPECT_EQ(core::describe_exception(e.failures.at("quebra")), "ModelBehaviorError: sem resposta");
}

TEST_F(ParallelTest, FailedNamesAreCountedAndSortedInTheMessage) {
    fan("zeta", {{.error = std::make_exception_ptr(runtime::ModelBehaviorError("z"))}});
    fan("alfa", {{.text = "não é um sinal"}});   // fails its schema twice
    fan("meio");
    auto chefe = coordinator();
    auto e = run_failing<ParallelFanoutError>(build());
    EXPECT_EQ(std::string(e.what()), "ParallelNetwork: 2 fanout agent(s) failed: ['alfa', 'zeta'].");
    EXPECT_EQ(e.failures.keys(), (std::vector<std::string>{"zeta", "alfa"}));
    EXPECT_EQ(core::exception_type_name(e.failures.at("alfa")), "AgentOutputSchemaError");
    EXPECT_EQ(e.successes.keys(), std::vector<std::string>{"meio"});
    EXPECT_EQ(chefe->calls(), 0u);
    EXPECT_EQ(cost_records().size(), 1u);
}

TEST_F(ParallelTest, PartialOkDropsTheFailedAgentWithAWarning) {
    fan("a");
    fan("b", {{.error = std::make_exception_ptr(runtime::ModelBehaviorError("boom"))}});
    fan("c");
    auto chefe = coordinator();
    fields.partial_ok = true;
    EXPECT_EQ(run(build()), "Resposta final.");

    EXPECT_EQ(logs.messages("vendrask.multiagent.parallel", core::logging::WARNING),
              std::vector<std::string>{
                  "ParallelNetwork: dropping fanout agent 'b' (partial_ok=True): ModelBehaviorError: boom"});
    Json signals = payload_of(*chefe)["signals"];
    std::vector<std::string> order;
    for (auto it = signals.begin(); it != signals.end(); ++it) order.push_back(it.key());
    EXPECT_THAT(order, ElementsAre("a", "c"));
    auto costs = cost_records();
    ASSERT_EQ(costs.size(), 1u);
    EXPECT_EQ(costs[0].extra["success_count"], 2);
    EXPECT_EQ(costs[0].extra["failure_count"], 1);
}

TEST_F(ParallelTest, PartialOkWithEveryAgentFailingWarnsEachThenRaisesAll) {
    fan("a", {{.error = std::make_exception_ptr(runtime::ModelBehaviorError("x"))}});
    fan("b", {{.error = std::make_exception_ptr(runtime::UserError("y"))}});
    auto chefe = coordinator();
    fields.partial_ok = true;
    auto e = run_failing<ParallelFanoutError>(build());
    EXPECT_EQ(std::string(e.what()), "ParallelNetwork: ALL fanout agents failed; coordinator has no signals to merge.");
    EXPECT_TRUE(e.successes.empty());
    EXPECT_EQ(e.failures.size(), 2u);
    EXPECT_EQ(chefe->calls(), 0u);

    std::vector<std::string> sequence;
    for (const auto& r : logs.records("vendrask.multiagent.parallel")) sequence.push_back(r.message);
    EXPECT_THAT(sequence, ElementsAre("ParallelNetwork: dropping fanout agent 'a' (partial_ok=True): "
                                      "ModelBehaviorError: x",
                                      "ParallelNetwork: dropping fanout agent 'b' (partial_ok=True): UserError: y",
                                      "multiagent.parallel.cost"));
    EXPECT_EQ(cost_records().at(0).extra["success_count"], 0);
    EXPECT_EQ(cost_records().at(0).extra["failure_count"], 2);
}

TEST_F(ParallelTest, ACoordinatorFailureCarriesTheRawSignalsAndTheVeryCause) {
    fan("a");
    fan("b");
    coordinator({{.error = std::make_exception_ptr(runtime::ModelBehaviorError("coordenador mudo"))}});
    auto e = run_failing<CoordinatorError>(build());
    EXPECT_EQ(std::string(e.what()), "ParallelNetwork coordinator 'chefe' failed: ModelBehaviorError: coordenador mudo");
    ASSERT_TRUE(e.cause);
    EXPECT_EQ(static_cast<const core::Error&>(e).cause(), e.cause);
    EXPECT_EQ(core::describe_exception(e.cause), "ModelBehaviorError: coordenador mudo");
    ASSERT_EQ(e.signals.keys(), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(state::is_instance(e.signals.at("a")));   // typed, not the exported mapping
    EXPECT_EQ(std::get<typed::Instance>(e.signals.at("a")).get("reasoning"), "porque sim");
    EXPECT_EQ(cost_records().size(), 1u);
}

TEST_F(ParallelTest, RepeatedFanoutNamesRunTwiceAndKeepOneEntry) {
    auto model = fan("a");
    fields.fanout.push_back("a");
    auto chefe = coordinator();
    run(build());
    EXPECT_EQ(model->calls(), 2u);
    EXPECT_EQ(payload_of(*chefe)["signals"].size(), 1u);
    EXPECT_EQ(cost_records().at(0).extra["fanout_count"], 2);
    EXPECT_EQ(cost_records().at(0).extra["success_count"], 1);
}

TEST_F(ParallelTest, AnAgentRemovedAfterConstructionFailsItsTaskAndACoordinatorRemovedFailsTheRun) {
    fan("a");
    fan("b");
    coordinator();
    fields.partial_ok = true;
    auto network = build();
    network->agents.erase("b");
    EXPECT_EQ(run(network), "Resposta final.");
    EXPECT_EQ(logs.messages("vendrask.multiagent.parallel", core::logging::WARNING),
              std::vector<std::string>{"ParallelNetwork: dropping fanout agent 'b' (partial_ok=True): KeyError: 'b'"});

    network->agents.erase("chefe");
    logs.clear();
    EXPECT_EQ(run_failing<core::KeyError>(network).what(), std::string("'chefe'"));
    EXPECT_TRUE(cost_records().empty());
}

TEST_F(ParallelTest, RunOptionsAreIgnored) {
    fan("a");
    coordinator();
    auto network = build();
    auto broken = std::make_shared<ScriptedModel>("never");
    broken->then({.error = std::make_exception_ptr(std::runtime_error("not to be used"))});
    auto outcome = testing::spawn(
        ctx, network->run(messages, {.run_config = runtime::RunConfig{.model = std::shared_ptr<runtime::Model>(broken)},
                                     .extra = Json{{"context_injection", "x"}}}));
    ASSERT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));
    EXPECT_EQ(outcome->get(), "Resposta final.");
    EXPECT_EQ(broken->calls(), 0u);
}

TEST_F(ParallelTest, EveryRunHasItsOwnStateAndSemaphore) {
    auto gate = std::make_shared<Gate>();
    fan("a", {{.text = signal_text("a"), .gate = gate}});
    coordinator();
    fields.max_concurrency = 1;
    auto network = build();
    auto first = start(network);
    auto second = start(network);
    // Both runs hold their own permit at once.
    ASSERT_TRUE(testing::run_until(ctx, [&] { return flights->current == 2; }));
    gate->open();
    ASSERT_TRUE(testing::run_until(ctx, [&] { return first->done && second->done; }));
    EXPECT_EQ(first->get(), "Resposta final.");
    EXPECT_EQ(second->get(), "Resposta final.");
    EXPECT_EQ(cost_records().size(), 2u);
}

TEST_F(ParallelTest, ARunKeepsASharedNetworkAliveUntilItEnds) {
    auto gate = std::make_shared<Gate>();
    fan("a", {{.text = signal_text("a"), .gate = gate}});
    coordinator();
    auto network = build();
    std::weak_ptr<ParallelNetwork> weak = network;
    auto outcome = start(network);
    network.reset();
    ASSERT_TRUE(testing::run_until(ctx, [&] { return flights->current == 1; }));
    EXPECT_FALSE(weak.expired());
    gate->open();
    ASSERT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));
    EXPECT_EQ(outcome->get(), "Resposta final.");
    EXPECT_TRUE(weak.expired());
}

// ---- cancellation ---------------------------------------------------------------------------

TEST_F(ParallelTest, CancellingTheRunDuringTheFanoutStopsEveryTaskAndWritesNoRecord) {
    auto g1 = std::make_shared<Gate>();
    auto g2 = std::make_shared<Gate>();
    fan("a", {{.gate = g1}});
    fan("b", {{.gate = g2}});
    auto queued = fan("c");
    auto chefe = coordinator();
    fields.max_concurrency = 2;
    asio::cancellation_signal cancel;
    auto outcome = start(build(), &cancel);
    ASSERT_TRUE(testing::run_until(ctx, [&] { return flights->current == 2; }));

    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));

    EXPECT_TRUE(core::is_cancellation(outcome->error)) << core::describe_exception(outcome->error);
    EXPECT_EQ(g1->aborted(), 1);
    EXPECT_EQ(g2->aborted(), 1);
    EXPECT_EQ(queued->calls(), 0u);   // still waiting for a permit: never started
    EXPECT_EQ(chefe->calls(), 0u);
    EXPECT_TRUE(cost_records().empty());
    EXPECT_TRUE(logs.messages("vendrask.multiagent.parallel", core::logging::WARNING).empty());
}

TEST_F(ParallelTest, CancellingTheRunDuringTheCoordinatorEndsItWithACoordinatorError) {
    auto gate = std::make_shared<Gate>();
    fan("a");
    auto chefe = coordinator({{.text = "tarde demais", .gate = gate}});
    asio::cancellation_signal cancel;
    auto outcome = start(build(), &cancel);
    ASSERT_TRUE(testing::run_until(ctx, [&] { return chefe->in_flight() == 1; }));

    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));

    try {
        outcome->get();
        FAIL() << "no error";
    } catch (const CoordinatorError& e) {
        EXPECT_TRUE(core::is_cancellation(e.cause));
        EXPECT_EQ(static_cast<const core::Error&>(e).cause(), e.cause);
        EXPECT_THAT(std::string(e.what()),
                    ::testing::StartsWith("ParallelNetwork coordinator 'chefe' failed: CancelledError: "));
        EXPECT_EQ(e.signals.keys(), std::vector<std::string>{"a"});
    }
    EXPECT_EQ(gate->aborted(), 1);
    EXPECT_EQ(cost_records().size(), 1u);
}

// ---- the semaphore -----------------------------------------------------------------------

class SemaphoreTest : public ::testing::Test {
protected:
    asio::awaitable<int> take(detail::AsyncSemaphore& semaphore, std::vector<std::string>& log, std::string name) {
        co_await semaphore.acquire();
        log.push_back(name);
        co_return 0;
    }
    asio::io_context ctx;
};

TEST_F(SemaphoreTest, WaitersGetPermitsInArrivalOrderAndACancelledWaiterLeavesTheQueue) {
    detail::AsyncSemaphore semaphore(ctx.get_executor(), 1);
    std::vector<std::string> got;
    asio::cancellation_signal cancel_second;
    auto first = testing::spawn(ctx, take(semaphore, got, "1"));
    auto second = testing::spawn(ctx, take(semaphore, got, "2"), &cancel_second);
    auto third = testing::spawn(ctx, take(semaphore, got, "3"));
    auto fourth = testing::spawn(ctx, take(semaphore, got, "4"));
    ASSERT_TRUE(testing::run_until(ctx, [&] { return semaphore.waiting() == 3; }));
    EXPECT_THAT(got, ElementsAre("1"));

    cancel_second.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(testing::run_until(ctx, [&] { return second->done; }));
    EXPECT_TRUE(core::is_cancellation(second->error));
    EXPECT_EQ(semaphore.waiting(), 2u);

    semaphore.release();
    ASSERT_TRUE(testing::run_until(ctx, [&] { return third->done; }));
    EXPECT_THAT(got, ElementsAre("1", "3"));
    semaphore.release();
    ASSERT_TRUE(testing::run_until(ctx, [&] { return fourth->done; }));
    EXPECT_THAT(got, ElementsAre("1", "3", "4"));
    semaphore.release();
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_TRUE(first->done);
}

TEST_F(SemaphoreTest, APermitHandedToAWaiterCancelledMeanwhileIsNotLost) {
    detail::AsyncSemaphore semaphore(ctx.get_executor(), 1);
    std::vector<std::string> got;
    asio::cancellation_signal cancel;
    testing::spawn(ctx, take(semaphore, got, "1"));
    auto second = testing::spawn(ctx, take(semaphore, got, "2"), &cancel);
    ASSERT_TRUE(testing::run_until(ctx, [&] { return semaphore.waiting() == 1; }));
    // The permit goes to the waiter and its cancellation arrives before it resumes.
    semaphore.release();
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(testing::run_until(ctx, [&] { return second->done; }));
    if (second->error) {
        EXPECT_EQ(semaphore.available(), 1u);   // given back when the waiter gave up
    } else {
        EXPECT_THAT(got, ElementsAre("1", "2"));
        EXPECT_EQ(semaphore.available(), 0u);
    }
}

// ---- over loopback HTTP -----------------------------------------------------------------

TEST_F(ParallelTest, EnsembleOverARealModelServerWithOneAgentTimingOut) {
    testing::FakeOpenAIServer server;
    server.set_handler([](const testing::FakeRequest& request) {
        const std::string system = request.body["messages"][0]["content"].get<std::string>();
        if (system == "agent:lento") return testing::FakeResponse::hang();
        if (system == "agent:chefe") return testing::FakeResponse::json(testing::chat_completion_text("Aprovado."));
        const std::string name = system.substr(6);
        return testing::FakeResponse::json(testing::chat_completion_text(signal_text(name)));
    });
    auto client = std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url(), .max_retries = 0});
    auto model = std::make_shared<runtime::OpenAIChatCompletionsModel>("gpt-test", client);
    for (const char* name : {"risco", "lento", "preco"}) {
        fields.agents.set(name, std::make_shared<runtime::Agent>(runtime::Agent{
                                    .name = name, .instructions = std::string("agent:") + name, .model = model}));
        fields.agent_metadata->set(name, AgentMetadata{.output_schema = SIGNAL_PATH});
        fields.fanout.push_back(name);
    }
    fields.agents.set("chefe", std::make_shared<runtime::Agent>(
                                   runtime::Agent{.name = "chefe", .instructions = "agent:chefe", .model = model}));
    fields.coordinator = "chefe";
    fields.partial_ok = true;
    fields.timeout_s = 0.3;

    EXPECT_EQ(run(build()), "Aprovado.");

    EXPECT_EQ(logs.messages("vendrask.multiagent.parallel", core::logging::WARNING),
              std::vector<std::string>{"ParallelNetwork: dropping fanout agent 'lento' (partial_ok=True): "
                                       "TimeoutError: fanout agent 'lento' timed out after 0.3 s"});
    // The hung request's connection was closed by the cancelled client.
    EXPECT_TRUE(server.wait_for_client_closes(1, std::chrono::seconds(5)));
    Json coordinator_payload;
    for (const auto& r : server.requests())
        if (r.body["messages"][0]["content"] == "agent:chefe")
            coordinator_payload = Json::parse(r.body["messages"][1]["content"].get<std::string>());
    std::vector<std::string> order;
    for (auto it = coordinator_payload["signals"].begin(); it != coordinator_payload["signals"].end(); ++it)
        order.push_back(it.key());
    EXPECT_THAT(order, ElementsAre("risco", "preco"));
}

TEST(SerialiseSignals, InstancesAreExportedAndTextsPassThrough) {
    ResultMap successes;
    successes.set("a", signal::AgentSignal()->validate_json(signal_text("a")));
    successes.set("b", std::string("texto livre"));
    Json out = _serialise_signals(successes);
    EXPECT_EQ(out.dump(), R"({"a":{"agent_name":"a","verdict":"approve","confidence":80,"reasoning":"porque sim",)"
                          R"("metadata":{}},"b":"texto livre"})");
    EXPECT_TRUE(state::is_instance(successes.at("a")));   // the argument is not changed
}

}  // namespace
}  // namespace vendrask::multiagent::parallel
