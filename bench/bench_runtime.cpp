// What the agent runtime adds on top of the HTTP round trip.
//
// One conversation turn of three model calls (triage hands off, the specialist calls a
// tool, then answers) against the fake Chat Completions server on loopback, compared
// in the same run with the same three request bodies sent bare through the same
// client. Goal: the runtime adds at most 5 µs per model call (overhead_us), at most
// 1.8 µs per call of its own work (BM_RuntimeTurnInProcess), and through a client that
// answers send_chat_completion itself at most 1 µs more (BM_RuntimeTurnOverridingClient).
//
// BM_TurnVersusBareRequests   both, as interleaved pairs (the order alternates); counters
//                               per model call: runtime_us, bare_us (means), overhead_us
//                               (median over the pairs of runtime minus bare), ratio
// BM_TurnVersusBareRequestsSubclassed
//                             the same through a client subclass that only adds a header
//                             (an override of a protected hook)
// BM_TurnVersusBareRequestsDecorated
//                             the same through a decorator: a subclass that overrides
//                             send_chat_completion, counts the call and sends it through
//                             the base class
// BM_RuntimeTurnHttp          the turn alone (time per turn)
// BM_BareRequestsHttp         the three bare requests alone (time per three)
// BM_RuntimeTurnInProcess     the turn against an in-process model (no HTTP): the
//                             runtime's own cost, three model calls per iteration
// BM_RuntimeTurnOverridingClient
//                             the in-process turn through a client subclass that
//                             overrides send_chat_completion (a native adapter answering
//                             in process) and reads the request in the parts the runtime
//                             keeps: what the runtime adds for such a client
// BM_RuntimeTurnOverridingClientBodyForm
//                             the same adapter taking the whole body (request.body())
// BM_RuntimeTurnLongHistory   a one-call turn over HTTP whose input holds 1,000 earlier
//                             messages (a ~70 KB body); counters per_call_us and
//                             minor_faults (page faults of the process per call); the
//                             server's kept requests are dropped outside the timing
#include "agents/runtime.hpp"
#include "openai/client.hpp"
#include "testing/fake_openai_server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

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

// A client as a host may extend it: only a protected hook is overridden (one more
// header), so request bodies still go out as the runtime wrote them.
class HeaderClient : public vendrask::openai::AsyncOpenAI {
public:
    using AsyncOpenAI::AsyncOpenAI;

protected:
    void add_auth_headers(vendrask::openai::Headers& headers) const override {
        AsyncOpenAI::add_auth_headers(headers);
        headers.emplace_back("X-Tenant", "bench");
    }
};

// A decorator: overrides send_chat_completion to count the calls, then sends each
// through the base class, which writes the request's exact text.
class CountingClient : public HeaderClient {
public:
    using HeaderClient::HeaderClient;

protected:
    asio::awaitable<Json> send_chat_completion(const vendrask::openai::ChatCompletionRequest& request,
                                               vendrask::openai::RequestOptions options) override {
        calls_.fetch_add(1, std::memory_order_relaxed);
        co_return co_await AsyncOpenAI::send_chat_completion(request, std::move(options));
    }

private:
    std::atomic<std::size_t> calls_{0};
};

enum class ClientKind { plain, subclassed, decorated };

struct Http {
    FakeOpenAIServer server;
    std::shared_ptr<vendrask::openai::AsyncOpenAI> client;
    std::vector<Json> bodies;   // the three bodies one runtime turn sends

    explicit Http(ClientKind kind = ClientKind::plain) {
        script(server);
        vendrask::openai::ClientOptions options{.api_key = "sk-bench", .base_url = server.base_url()};
        if (kind == ClientKind::subclassed) {
            client = std::make_shared<HeaderClient>(std::move(options));
        } else if (kind == ClientKind::decorated) {
            client = std::make_shared<CountingClient>(std::move(options));
        } else {
            client = std::make_shared<vendrask::openai::AsyncOpenAI>(std::move(options));
        }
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

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// Each iteration is one pair: a turn through the runtime (its result destroyed inside
// the timing) and the same three bodies sent bare, in alternating order, after a few
// pairs of warm-up. The overhead is the median over the pairs, which a stray slow
// round trip does not move.
void turn_versus_bare(benchmark::State& state, ClientKind kind) {
    Http http(kind);
    auto model = rt::OpenAIProvider(http.client).get_model("gpt-test");
    Network net = make_network(model);
    learn_bodies(http, net);
    std::vector<double> runtime_s, bare_s, overhead_s;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            using clock = std::chrono::steady_clock;
            auto turn = [&]() -> asio::awaitable<double> {
                const auto t0 = clock::now();
                {
                    rt::RunResult result = co_await rt::Runner::run(net.triage, "Quero marcar uma consulta");
                    benchmark::DoNotOptimize(result);
                }
                co_return std::chrono::duration<double>(clock::now() - t0).count();
            };
            auto bare = [&]() -> asio::awaitable<double> {
                const auto t0 = clock::now();
                co_await bare_three(*http.client, http.bodies);
                co_return std::chrono::duration<double>(clock::now() - t0).count();
            };
            for (int i = 0; i < 20; ++i) {
                co_await turn();
                co_await bare();
            }
            bool runtime_first = true;
            for (auto _ : state) {
                double r = 0, b = 0;
                if (runtime_first) {
                    r = co_await turn();
                    b = co_await bare();
                } else {
                    b = co_await bare();
                    r = co_await turn();
                }
                runtime_first = !runtime_first;
                runtime_s.push_back(r);
                bare_s.push_back(b);
                overhead_s.push_back(r - b);
            }
        },
        asio::detached);
    io.run();
    const double pairs = static_cast<double>(runtime_s.size());
    double runtime_total = 0, bare_total = 0;
    for (double v : runtime_s) runtime_total += v;
    for (double v : bare_s) bare_total += v;
    state.counters["runtime_us"] = pairs > 0 ? runtime_total / pairs / 3.0 * 1e6 : 0;
    state.counters["bare_us"] = pairs > 0 ? bare_total / pairs / 3.0 * 1e6 : 0;
    state.counters["overhead_us"] = median(overhead_s) / 3.0 * 1e6;
    state.counters["ratio"] = bare_total > 0 ? runtime_total / bare_total : 0;
}

void BM_TurnVersusBareRequests(benchmark::State& state) { turn_versus_bare(state, ClientKind::plain); }
BENCHMARK(BM_TurnVersusBareRequests)->UseRealTime()->MinTime(2.0);

void BM_TurnVersusBareRequestsSubclassed(benchmark::State& state) { turn_versus_bare(state, ClientKind::subclassed); }
BENCHMARK(BM_TurnVersusBareRequestsSubclassed)->UseRealTime()->MinTime(2.0);

void BM_TurnVersusBareRequestsDecorated(benchmark::State& state) { turn_versus_bare(state, ClientKind::decorated); }
BENCHMARK(BM_TurnVersusBareRequestsDecorated)->UseRealTime()->MinTime(2.0);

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

// The same replies from an in-process model, read by the Chat Completions model's own
// reply parser. Each reply is parsed from text once and then handed out shared, as an
// in-process model can: the figure is the runtime's work, not copies of a fixture.
class CannedModel : public rt::Model {
public:
    asio::awaitable<rt::ModelResponse> get_response(rt::ModelRequest request) override {
        static const rt::SharedJson replies[3] = {reply_for_call(0), reply_for_call(1), reply_for_call(2)};
        benchmark::DoNotOptimize(request);
        co_return rt::OpenAIChatCompletionsModel::parse_response(replies[calls_++ % 3]);
    }

private:
    std::size_t calls_ = 0;
};

// Three-call turns through `model`, one per iteration, all in process; `per_call_us`
// is the time per model call.
void run_turns_in_process(benchmark::State& state, rt::ModelRef model) {
    Network net = make_network(std::move(model));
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

void BM_RuntimeTurnInProcess(benchmark::State& state) {
    run_turns_in_process(state, std::make_shared<CannedModel>());
}
BENCHMARK(BM_RuntimeTurnInProcess);

// A native adapter: a client subclass without an endpoint that answers
// send_chat_completion itself, in process, with the same replies. It reads the request
// (the model name, the message count) as an adapter would before translating it, in the
// parts the runtime keeps.
class AnsweringClient : public vendrask::openai::AsyncOpenAI {
public:
    AnsweringClient() : AsyncOpenAI(NoEndpoint{}) {}

protected:
    asio::awaitable<Json> send_chat_completion(const vendrask::openai::ChatCompletionRequest& request,
                                               vendrask::openai::RequestOptions) override {
        benchmark::DoNotOptimize(request.model().size());
        benchmark::DoNotOptimize(request.message_count());
        co_return reply_for_call(calls_++);
    }

private:
    std::size_t calls_ = 0;
};

// The same adapter taking the whole body (request.body()): the body is built per call,
// and the adapter owns it.
class AnsweringBodyClient : public vendrask::openai::AsyncOpenAI {
public:
    AnsweringBodyClient() : AsyncOpenAI(NoEndpoint{}) {}

protected:
    asio::awaitable<Json> send_chat_completion(const vendrask::openai::ChatCompletionRequest& request,
                                               vendrask::openai::RequestOptions) override {
        Json body = request.body();
        benchmark::DoNotOptimize(body["model"].get_ref<const std::string&>().size());
        benchmark::DoNotOptimize(body["messages"].size());
        co_return reply_for_call(calls_++);
    }

private:
    std::size_t calls_ = 0;
};

// The adapter's own share of a call: copying its reply out and freeing it later, which
// the in-process model does not do (it hands out one shared reply). Timed apart, per
// call, over the same three replies, once per process.
double time_adapter_reply_us() {
    constexpr int rounds = 20000;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t call = 0; call < 3; ++call) {
            Json reply = reply_for_call(call);
            benchmark::DoNotOptimize(reply);
        }
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / (3.0 * rounds);
}

void BM_RuntimeTurnOverridingClient(benchmark::State& state) {
    run_turns_in_process(state, rt::OpenAIProvider(std::make_shared<AnsweringClient>()).get_model("gpt-test"));
    static const double adapter_reply_us = time_adapter_reply_us();
    state.counters["adapter_reply_us"] = adapter_reply_us;
}
BENCHMARK(BM_RuntimeTurnOverridingClient);

void BM_RuntimeTurnOverridingClientBodyForm(benchmark::State& state) {
    run_turns_in_process(state, rt::OpenAIProvider(std::make_shared<AnsweringBodyClient>()).get_model("gpt-test"));
}
BENCHMARK(BM_RuntimeTurnOverridingClientBodyForm);

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// 1,000 earlier messages, user and assistant in turn, ~70 bytes of text each.
Json long_history() {
    Json history = Json::array();
    for (int i = 0; i < 1000; ++i) {
        const bool user = i % 2 == 0;
        history.push_back(Json{{"role", user ? "user" : "assistant"},
                               {"content", (user ? "Pergunta " : "Resposta ") + std::to_string(i) +
                                               ": quero saber o horário de atendimento na unidade centro."}});
    }
    return history;
}

void BM_RuntimeTurnLongHistory(benchmark::State& state) {
    FakeOpenAIServer server;
    const auto reply = FakeResponse::json(vendrask::testing::chat_completion_text("Atendemos das 8h às 18h."));
    server.set_handler([reply](const vendrask::testing::FakeRequest&) { return reply; });
    auto client = std::make_shared<vendrask::openai::AsyncOpenAI>(
        vendrask::openai::ClientOptions{.api_key = "sk-bench", .base_url = server.base_url()});
    auto agent = std::make_shared<rt::Agent>(rt::Agent{.name = "Answer Agent",
                                                       .instructions = std::string(1500, 'a'),
                                                       .model = rt::OpenAIProvider(client).get_model("gpt-test")});
    const Json history = long_history();
    long faults = 0;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                // The caller's own copy of its history is made outside the timing.
                state.PauseTiming();
                rt::Input input(history);
                const long before = minor_faults();
                state.ResumeTiming();
                {
                    rt::RunResult result = co_await rt::Runner::run(agent, std::move(input));
                    benchmark::DoNotOptimize(result);
                }
                state.PauseTiming();
                faults += minor_faults() - before;
                // The test server parses and keeps every body it receives; that is
                // its cost, not the runtime's.
                server.clear_requests();
                state.ResumeTiming();
            }
        },
        asio::detached);
    io.run();
    state.counters["per_call_us"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["minor_faults"] =
        state.iterations() > 0 ? static_cast<double>(faults) / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_RuntimeTurnLongHistory)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
