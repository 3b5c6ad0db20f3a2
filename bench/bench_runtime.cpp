// What the agent runtime adds on top of the HTTP round trip.
//
// One conversation turn of three model calls (triage hands off, the specialist calls a
// tool, then answers) against the fake Chat Completions server on loopback, compared
// in the same run with the same three request bodies sent bare through the same
// client. Goal: the runtime adds at most 5 µs per model call (overhead_us).
//
// BM_TurnVersusBareRequests   both, interleaved; counters per model call:
//                               runtime_us, bare_us, overhead_us, ratio
// BM_RuntimeTurnHttp          the turn alone (time per turn)
// BM_BareRequestsHttp         the three bare requests alone (time per three)
// BM_RuntimeTurnInProcess     the turn against an in-process model (no HTTP): the
//                             runtime's own cost, three model calls per iteration
#include "agents/runtime.hpp"
#include "openai/client.hpp"
#include "testing/fake_openai_server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace rt = vendrask::runtime;
using vendrask::core::Json;
using vendrask::testing::FakeOpenAIServer;
using vendrask::testing::FakeResponse;

const char* const SLOTS_DOC =
    "List available appointment slots in the given window.\n\n    Args:\n        start_date: ISO date (YYYY-MM-DD) "
    "the search starts at, inclusive.\n        end_date: ISO date the search ends at, inclusive.\n        "
    "professional_id: Optional filter by professional/staff identifier.\n    ";

struct Network {
    std::shared_ptr<rt::Agent> triage;
    std::shared_ptr<rt::Agent> scheduling;
    ~Network() {
        if (scheduling) scheduling->handoffs.clear();
        if (triage) triage->handoffs.clear();
    }
};

// Triage with two specialists; the scheduling one has a tool and hands back to triage.
Network make_network(rt::ModelRef model) {
    Network n;
    auto slots = rt::function_tool("list_available_slots", SLOTS_DOC,
                                   {{"start_date"}, {"end_date"}, {"professional_id", true}},
                                   [](rt::RunContextWrapper&, const Json& args) -> std::string {
                                       return "{\"status\": \"pending_client_persist\", \"start_date\": \"" +
                                              args["start_date"].get<std::string>() + "\"}";
                                   });
    n.scheduling = std::make_shared<rt::Agent>(rt::Agent{.name = "Scheduling Agent",
                                                         .handoff_description = "Agenda consultas.",
                                                         .instructions = std::string(1500, 's'),
                                                         .tools = {slots},
                                                         .model = model});
    auto feedback = std::make_shared<rt::Agent>(
        rt::Agent{.name = "Feedback Agent", .handoff_description = "Registra tickets.", .model = model});
    n.triage = std::make_shared<rt::Agent>(rt::Agent{.name = "Triage Agent",
                                                     .handoff_description = "Encaminha.",
                                                     .instructions = std::string(1500, 't'),
                                                     .handoffs = {n.scheduling, feedback},
                                                     .model = model});
    n.scheduling->handoffs = {n.triage};
    return n;
}

const Json& reply_for_call(std::size_t call) {
    static const Json replies[3] = {
        vendrask::testing::chat_completion_tool_calls({{.name = "transfer_to_scheduling_agent", .id = "call_h"}}),
        vendrask::testing::chat_completion_tool_calls(
            {{.name = "list_available_slots",
              .arguments = Json{{"start_date", "2024-05-01"}, {"end_date", "2024-05-02"}, {"professional_id", nullptr}},
              .id = "call_t"}}),
        vendrask::testing::chat_completion_text("Temos horário às 10h e às 14h. Qual prefere?"),
    };
    return replies[call % 3];
}

// A server whose replies follow the turn: handoff, tool call, answer, again and again.
void script(FakeOpenAIServer& server) {
    auto counter = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<FakeResponse> responses;
    for (int i = 0; i < 3; ++i) responses.push_back(FakeResponse::json(reply_for_call(i)));
    server.set_handler([counter, responses](const vendrask::testing::FakeRequest&) {
        return responses[counter->fetch_add(1) % 3];
    });
}

struct Http {
    FakeOpenAIServer server;
    std::shared_ptr<vendrask::openai::AsyncOpenAI> client;
    std::vector<Json> bodies;   // the three bodies one runtime turn sends

    Http() {
        script(server);
        client = std::make_shared<vendrask::openai::AsyncOpenAI>(
            vendrask::openai::ClientOptions{.api_key = "sk-bench", .base_url = server.base_url()});
    }
};

asio::awaitable<void> bare_three(vendrask::openai::AsyncOpenAI& client, const std::vector<Json>& bodies) {
    for (const auto& body : bodies) {
        Json reply = co_await client.create_chat_completion(body);
        benchmark::DoNotOptimize(reply);
    }
}

// Runs one turn once to learn the bodies it sends.
void learn_bodies(Http& http, const Network& net) {
    asio::io_context io;
    asio::co_spawn(io, rt::Runner::run(net.triage, "Quero marcar uma consulta"), asio::detached);
    io.run();
    for (const auto& r : http.server.requests()) http.bodies.push_back(r.body);
    http.server.clear_requests();
}

void BM_TurnVersusBareRequests(benchmark::State& state) {
    Http http;
    auto model = rt::OpenAIProvider(http.client).get_model("gpt-test");
    Network net = make_network(model);
    learn_bodies(http, net);
    double runtime_s = 0, bare_s = 0;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            using clock = std::chrono::steady_clock;
            for (auto _ : state) {
                auto t0 = clock::now();
                rt::RunResult result = co_await rt::Runner::run(net.triage, "Quero marcar uma consulta");
                auto t1 = clock::now();
                co_await bare_three(*http.client, http.bodies);
                auto t2 = clock::now();
                benchmark::DoNotOptimize(result);
                runtime_s += std::chrono::duration<double>(t1 - t0).count();
                bare_s += std::chrono::duration<double>(t2 - t1).count();
            }
        },
        asio::detached);
    io.run();
    const double calls = 3.0 * static_cast<double>(state.iterations());
    state.counters["runtime_us"] = runtime_s / calls * 1e6;
    state.counters["bare_us"] = bare_s / calls * 1e6;
    state.counters["overhead_us"] = (runtime_s - bare_s) / calls * 1e6;
    state.counters["ratio"] = bare_s > 0 ? runtime_s / bare_s : 0;
}
BENCHMARK(BM_TurnVersusBareRequests)->UseRealTime();

void BM_RuntimeTurnHttp(benchmark::State& state) {
    Http http;
    Network net = make_network(rt::OpenAIProvider(http.client).get_model("gpt-test"));
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                rt::RunResult result = co_await rt::Runner::run(net.triage, "Quero marcar uma consulta");
                benchmark::DoNotOptimize(result);
            }
        },
        asio::detached);
    io.run();
}
BENCHMARK(BM_RuntimeTurnHttp)->UseRealTime();

void BM_BareRequestsHttp(benchmark::State& state) {
    Http http;
    Network net = make_network(rt::OpenAIProvider(http.client).get_model("gpt-test"));
    learn_bodies(http, net);
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) co_await bare_three(*http.client, http.bodies);
        },
        asio::detached);
    io.run();
}
BENCHMARK(BM_BareRequestsHttp)->UseRealTime();

// The same replies from an in-process model, parsed from JSON as the HTTP model does.
class CannedModel : public rt::Model {
public:
    asio::awaitable<rt::ModelResponse> get_response(rt::ModelRequest request) override {
        benchmark::DoNotOptimize(request);
        co_return rt::OpenAIChatCompletionsModel::parse_response(reply_for_call(calls_++));
    }

private:
    std::size_t calls_ = 0;
};

void BM_RuntimeTurnInProcess(benchmark::State& state) {
    Network net = make_network(std::shared_ptr<rt::Model>(std::make_shared<CannedModel>()));
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                rt::RunResult result = co_await rt::Runner::run(net.triage, "Quero marcar uma consulta");
                benchmark::DoNotOptimize(result);
            }
        },
        asio::detached);
    io.run();
    state.counters["per_call_us"] = benchmark::Counter(3.0 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RuntimeTurnInProcess);

}  // namespace

BENCHMARK_MAIN();
