// The agent network: building a client's standard network, and what a network turn adds
// on top of the agent runtime.
//
// BM_BuildExampleStandardNetwork   create_standard_network for the example client
//                                  (every YAML file read, all twelve agents built and
//                                  wired), files unchanged since the previous build
//                                  and older than two seconds.
//                                  Goal: at most 1 ms, so a host can rebuild per request.
// BM_BuildExampleStandardNetworkCold
//                                  the same with the parse cache emptied before every
//                                  build: each file is parsed once per build (the first
//                                  build after start, or after every file changed)
// BM_ReadNestedAnchors             a 390 KB client file whose sixty anchors nest around
//                                  a list of 130 000 items and no alias uses them: read
//                                  (counter refused = 0) holding the list once, not sixty
//                                  times over; the counter peak_rss_mb is the process's
//                                  peak resident size
// BM_ReadHostileYaml/N             a file of nothing but nesting, each under the 4 MiB
//                                  size limit: 0 = 4 MiB of "[", 1 = "{a: " x 1M,
//                                  2 = "&a [" x 1M, 3 = "!!seq [" x 590k, 4 = 2M "[" then
//                                  2M "]"; refused at the depth limit (refused = 1).
//                                  Goal: well under a second, peak_rss_mb within 64 MB
//                                  (run each alone: --benchmark_filter=BM_ReadHostileYaml/0)
// BM_TurnThroughNetwork            AgentNetwork::run with an in-process model: copy of
//                                  the messages, pre-run step, turn limit, one model call
// BM_TurnThroughRunner             the same turn through Runner::run directly; the
//                                  difference with the previous one is the network's
//                                  own cost per turn
// BM_ExampleNetworkTurnHttp        one turn of the example client's network against the
//                                  fake model server: the scope guardrail's check, then
//                                  triage answering (two HTTP model calls)
#include "vendrask/network.hpp"

#include "agents/openai_provider.hpp"
#include "agents/runtime.hpp"
#include "openai/client.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/templates/manager.hpp"
#include "vendrask/templates/yaml_reader.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = vendrask::runtime;
namespace net = vendrask::network;
using vendrask::core::Json;

// The example client copied into a temporary root, so that nothing is written beside
// the sources.
const fs::path& example_root() {
    static vendrask::testing::TempDir dir;
    static const bool copied = [] {
        fs::copy(fs::path(VENDRASK_SOURCE_DIR) / "examples" / "templates", dir.path(), fs::copy_options::recursive);
        // A file changed in the last two seconds is read again and compared on every
        // build (its time stamps cannot yet tell a later edit apart). A deployed client
        // folder is older than that: wait until the copies are, so the steady state is
        // what is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        return true;
    }();
    (void)copied;
    return dir.path();
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> aw) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

void BM_BuildExampleStandardNetwork(benchmark::State& state) {
    const fs::path root = example_root();
    for (auto _ : state) {
        auto network = net::create_standard_network(
            {.templates_root = root, .client = "aurora", .include_onboarding = true, .include_scheduling = true});
        benchmark::DoNotOptimize(network.get());
    }
}
BENCHMARK(BM_BuildExampleStandardNetwork)->Unit(benchmark::kMicrosecond);

void BM_BuildExampleStandardNetworkCold(benchmark::State& state) {
    const fs::path root = example_root();
    for (auto _ : state) {
        vendrask::templates::detail::clear_yaml_cache();
        auto network = net::create_standard_network(
            {.templates_root = root, .client = "aurora", .include_onboarding = true, .include_scheduling = true});
        benchmark::DoNotOptimize(network.get());
    }
    state.counters["parses_per_build"] = benchmark::Counter(
        static_cast<double>(vendrask::templates::detail::yaml_cache_stats().parses), benchmark::Counter::kDefaults);
}
BENCHMARK(BM_BuildExampleStandardNetworkCold)->Unit(benchmark::kMicrosecond);

void BM_ReadNestedAnchors(benchmark::State& state) {
    std::string doc = "root: ";
    for (int level = 0; level < 60; ++level) {
        doc += "&a" + std::to_string(level) + "\n" + std::string(2 * (level + 1), ' ') + "- ";
    }
    doc += "[";
    for (int i = 0; i < 130000; ++i) doc += i ? ", x" : "x";
    doc += "]\n";
    bool refused = false;
    for (auto _ : state) {
        try {
            auto parsed = vendrask::templates::detail::parse_yaml_text(doc, "nested_anchors.yaml");
            benchmark::DoNotOptimize(parsed.get());
            refused = false;
        } catch (const vendrask::templates::TemplateError&) {
            refused = true;
        }
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["file_kb"] = static_cast<double>(doc.size()) / 1024.0;
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ReadNestedAnchors)->Unit(benchmark::kMillisecond);

std::string hostile_yaml(std::int64_t kind) {
    auto repeat = [](std::string_view unit, std::size_t times) {
        std::string out;
        out.reserve(unit.size() * times);
        for (std::size_t i = 0; i < times; ++i) out += unit;
        return out;
    };
    switch (kind) {
        case 0:
            return std::string(4 * 1024 * 1024, '[');
        case 1:
            return repeat("{a: ", 1'000'000);
        case 2:
            return repeat("&a [", 1'000'000);
        case 3:
            return repeat("!!seq [", 590'000);
        default:
            return std::string(2'000'000, '[') + std::string(2'000'000, ']');
    }
}

void BM_ReadHostileYaml(benchmark::State& state) {
    vendrask::testing::TempDir dir;
    const fs::path file = dir.write("hostile.yaml", hostile_yaml(state.range(0)));
    bool refused = false;
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(vendrask::templates::manager::read_yaml_file(file));
            refused = false;
        } catch (const vendrask::templates::TemplateError&) {
            refused = true;
        }
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["refused"] = refused ? 1 : 0;
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ReadHostileYaml)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

class CannedModel : public rt::Model {
public:
    asio::awaitable<rt::ModelResponse> get_response(rt::ModelRequest) override {
        rt::ModelResponse reply;
        reply.content = "Olá! Em que posso ajudar?";
        reply.usage = {.requests = 1, .input_tokens = 10, .output_tokens = 5, .total_tokens = 15};
        co_return reply;
    }
};

std::shared_ptr<rt::Agent> canned_triage() {
    auto triage = std::make_shared<rt::Agent>(
        rt::Agent{.name = "Triage Agent", .instructions = std::string(2000, 'x')});
    triage->model = std::shared_ptr<rt::Model>(std::make_shared<CannedModel>());
    return triage;
}

Json conversation() {
    Json messages = Json::array();
    for (int i = 0; i < 10; ++i) {
        messages.push_back({{"role", "user"}, {"content", "Mensagem do cliente número " + std::to_string(i)}});
        messages.push_back({{"role", "assistant"}, {"content", "Resposta do atendimento número " + std::to_string(i)}});
    }
    messages.push_back({{"role", "user"}, {"content", "Quero saber do meu pedido."}});
    return messages;
}

void BM_TurnThroughNetwork(benchmark::State& state) {
    asio::io_context io;
    auto network = std::make_shared<net::AgentNetwork>(net::AgentNetworkFields{.triage = canned_triage()});
    const Json messages = conversation();
    for (auto _ : state) {
        std::string reply = run_on(io, network->run(messages));
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_TurnThroughNetwork)->Unit(benchmark::kMicrosecond);

void BM_TurnThroughRunner(benchmark::State& state) {
    asio::io_context io;
    auto triage = canned_triage();
    const Json messages = conversation();
    for (auto _ : state) {
        rt::RunOptions options;
        options.max_turns = 16;
        rt::RunResult result = run_on(io, rt::Runner::run(triage, rt::Input(messages), std::move(options)));
        benchmark::DoNotOptimize(result.final_output);
    }
}
BENCHMARK(BM_TurnThroughRunner)->Unit(benchmark::kMicrosecond);

void BM_ExampleNetworkTurnHttp(benchmark::State& state) {
    vendrask::testing::FakeOpenAIServer server;
    server.set_handler([](const vendrask::testing::FakeRequest& request) {
        if (request.body.contains("response_format")) {
            return vendrask::testing::FakeResponse::json(
                vendrask::testing::chat_completion_text(R"({"is_in_scope": true, "reasoning": "ok"})"));
        }
        return vendrask::testing::FakeResponse::json(
            vendrask::testing::chat_completion_text("Olá! Em que posso ajudar?"));
    });
    auto client = std::make_shared<vendrask::openai::AsyncOpenAI>(
        vendrask::openai::ClientOptions{.api_key = "sk-bench", .base_url = server.base_url()});
    rt::set_default_openai_client(client);
    auto network = net::create_standard_network({.templates_root = example_root(), .client = "aurora"});
    const Json messages = conversation();
    asio::io_context io;
    for (auto _ : state) {
        std::string reply = run_on(io, network->run(messages));
        benchmark::DoNotOptimize(reply);
    }
    rt::reset_runtime_settings();
}
BENCHMARK(BM_ExampleNetworkTurnHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
