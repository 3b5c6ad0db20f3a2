// The parallel network against a model server with a fixed latency.
//
// Ten fan-out agents and a coordinator run against the fake Chat Completions server on
// loopback; every reply takes 50 ms. With max_concurrency 10 the fan-out runs in one
// wave, so a turn should take about two model latencies (fan-out, then coordinator):
// goal, wall time within 1.3x of 100 ms. With max_concurrency 2 the fan-out takes five
// waves; the run must never have more than 2 fan-out calls in flight. With a keep-alive
// pool of 4 connections under a fan-out of 10, six calls of every run open a connection
// of their own; the goal of one wave still holds (loopback handshakes are cheap, so this
// case shows the pool's bookkeeping, not TLS).
//
// Arguments: max_concurrency, keep-alive pool size of the client.
//
// Counters per run:
//   wall_ms          wall time of one run
//   latency_ratio    wall time / (waves + 1) model latencies
//   peak_in_flight   most fan-out model calls in flight at once (client side)
// The label reads "ok" when the goal of the case holds, otherwise what failed.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agents/openai_provider.hpp"
#include "agents/runtime.hpp"
#include "core/typed.hpp"
#include "openai/client.hpp"
#include "testing/fake_openai_server.hpp"
#include "vendrask/multiagent/parallel.hpp"
#include "vendrask/multiagent/signal.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace asio = boost::asio;
namespace rt = vendrask::runtime;
namespace parallel = vendrask::multiagent::parallel;
using vendrask::core::Json;
using vendrask::testing::FakeOpenAIServer;
using vendrask::testing::FakeResponse;

constexpr auto LATENCY = std::chrono::milliseconds(50);
constexpr int FANOUT = 10;
constexpr const char* SIGNAL_PATH = "client_resources.signals.AgentSignal";

// Counts the calls in flight through it.
class CountingModel : public rt::Model {
public:
    explicit CountingModel(std::shared_ptr<rt::Model> inner) : inner_(std::move(inner)) {}
    asio::awaitable<rt::ModelResponse> get_response(rt::ModelRequest request) override {
        ++current;
        peak = std::max(peak, current);
        struct Down {
            int& n;
            ~Down() { --n; }
        } down{current};
        co_return co_await inner_->get_response(std::move(request));
    }
    int current = 0;
    int peak = 0;

private:
    std::shared_ptr<rt::Model> inner_;
};

struct Setup {
    FakeOpenAIServer server;
    std::shared_ptr<CountingModel> fanout_model;
    std::shared_ptr<parallel::ParallelNetwork> network;

    Setup(int max_concurrency, std::size_t pool_size) {
        server.set_handler([](const vendrask::testing::FakeRequest& request) {
            const std::string system = request.body["messages"][0]["content"].get<std::string>();
            std::string text = "Resposta consolidada.";
            if (system != "coordinator") {
                Json signal = {{"agent_name", system},
                               {"verdict", "approve"},
                               {"confidence", 90},
                               {"reasoning", "dentro da política"}};
                text = signal.dump();
            }
            return FakeResponse::json(vendrask::testing::chat_completion_text(text)).with_delay(LATENCY);
        });
        vendrask::core::typed::register_model_type(SIGNAL_PATH, vendrask::multiagent::signal::AgentSignal());
        auto client = std::make_shared<vendrask::openai::AsyncOpenAI>(
            vendrask::openai::ClientOptions{.api_key = "sk-bench",
                                            .base_url = server.base_url(),
                                            .max_retries = 0,
                                            .max_keepalive_connections = pool_size});
        auto http_model = std::make_shared<rt::OpenAIChatCompletionsModel>("gpt-bench", client);
        fanout_model = std::make_shared<CountingModel>(http_model);

        parallel::ParallelNetworkFields fields{.agent_metadata = std::make_shared<parallel::AgentMetadataRegistry>()};
        for (int i = 0; i < FANOUT; ++i) {
            const std::string name = "agent_" + std::to_string(i);
            fields.agents.set(name, std::make_shared<rt::Agent>(
                                        rt::Agent{.name = name, .instructions = name, .model = fanout_model}));
            fields.agent_metadata->set(name, parallel::AgentMetadata{.output_schema = SIGNAL_PATH});
            fields.fanout.push_back(name);
        }
        fields.agents.set("coordinator",
                          std::make_shared<rt::Agent>(rt::Agent{
                              .name = "coordinator", .instructions = "coordinator", .model = http_model}));
        fields.coordinator = "coordinator";
        fields.max_concurrency = max_concurrency;
        network = std::make_shared<parallel::ParallelNetwork>(std::move(fields));
    }
};

std::string run_once(asio::io_context& ctx, parallel::ParallelNetwork& network, const Json& messages) {
    std::string reply;
    std::exception_ptr error;
    asio::co_spawn(ctx, network.run(messages), [&](std::exception_ptr e, std::string r) {
        error = e;
        reply = std::move(r);
    });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
    return reply;
}

void BM_ParallelRun(benchmark::State& state) {
    const int max_concurrency = static_cast<int>(state.range(0));
    const auto pool_size = static_cast<std::size_t>(state.range(1));
    Setup setup(max_concurrency, pool_size);
    asio::io_context ctx;
    const Json messages = Json::array({{{"role", "user"}, {"content", "Posso parcelar em 12x sem juros?"}}});

    run_once(ctx, *setup.network, messages);   // warm-up: connections opened
    setup.fanout_model->peak = 0;

    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(run_once(ctx, *setup.network, messages));
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    const double wall_ms = total_ms / static_cast<double>(state.iterations());
    const int waves = (FANOUT + max_concurrency - 1) / max_concurrency;
    const double ratio = wall_ms / (static_cast<double>(waves + 1) * static_cast<double>(LATENCY.count()));
    state.counters["wall_ms"] = wall_ms;
    state.counters["latency_ratio"] = ratio;
    state.counters["peak_in_flight"] = setup.fanout_model->peak;
    state.counters["pool"] = static_cast<double>(pool_size);

    std::string label = "ok";
    if (setup.fanout_model->peak > max_concurrency) label = "BOUND EXCEEDED";
    else if (max_concurrency >= FANOUT && ratio > 1.3) label = "SLOW (> 1.3x two latencies)";
    state.SetLabel(label);
}
BENCHMARK(BM_ParallelRun)
    ->ArgNames({"max_concurrency", "pool"})
    ->Args({10, 100})
    ->Args({2, 100})
    ->Args({FANOUT, 4})   // fan-out above the pool size
    ->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
