// The agent runtime from several threads at once: one set of agents (a handoff cycle and a
// function tool) shared by runs on many threads, each thread with its own io_context. The
// first runs race on building each agent's cached definitions; every run must send the
// same requests and end the same way. The process-wide settings are read and written
// meanwhile. Run under ThreadSanitizer by scripts/test-tsan.
#include "agents/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::runtime {
namespace {

namespace asio = boost::asio;
using core::Json;

constexpr int THREADS = 8;
constexpr int RUNS = 25;

// Hands off, calls the tool, answers; records the tools each request offered.
class TurnModel : public Model {
public:
    asio::awaitable<ModelResponse> get_response(ModelRequest request) override {
        offered.push_back(chat_completions_tools(request));
        ModelResponse r;
        r.usage = Usage{.requests = 1, .input_tokens = 3, .output_tokens = 2, .total_tokens = 5};
        switch (calls++) {
            case 0: r.tool_calls = {{.id = "h", .name = "transfer_to_scheduling_agent", .arguments = "{}"}}; break;
            case 1: r.tool_calls = {{.id = "t", .name = "slots", .arguments = R"({"day": "2024-05-01"})"}}; break;
            default: r.content = "Temos horário às 10h."; r.finish_reason = "stop"; break;
        }
        co_return r;
    }
    int calls = 0;
    std::vector<Json> offered;
};

TEST(RuntimeConcurrency, SharedAgentsServeRunsOnManyThreads) {
    auto slots = function_tool("slots", "Lista horários.\n\nArgs:\n    day: O dia.\n", {{"day"}},
                               [](RunContextWrapper&, const Json& args) -> std::string {
                                   return "livre em " + args["day"].get<std::string>();
                               });
    auto scheduling = std::make_shared<Agent>(
        Agent{.name = "Scheduling Agent", .handoff_description = "Agenda.", .instructions = "Agende.", .tools = {slots}});
    auto triage = std::make_shared<Agent>(
        Agent{.name = "Triage Agent", .instructions = "Encaminhe.", .handoffs = {scheduling}});
    scheduling->handoffs = {triage};

    struct Outcome {
        std::vector<std::string> outputs;
        std::vector<std::vector<Json>> offered;
        std::int64_t tokens = 0;
    };
    std::vector<Outcome> outcomes(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int k = 0; k < THREADS; ++k) {
        threads.emplace_back([&, k] {
            Outcome& out = outcomes[static_cast<std::size_t>(k)];
            start.arrive_and_wait();
            asio::io_context io;
            for (int i = 0; i < RUNS; ++i) {
                if (k == 0) set_default_model_name("m" + std::to_string(i));
                (void)get_default_model_name();
                (void)is_tracing_disabled();
                auto model = std::make_shared<TurnModel>();
                RunOptions options;
                options.run_config = RunConfig{.model = std::shared_ptr<Model>(model)};
                auto pending = asio::co_spawn(io, Runner::run(triage, "Quero marcar", std::move(options)),
                                              asio::use_future);
                io.restart();
                io.run();
                RunResult result = pending.get();
                out.outputs.push_back(result.final_output_text());
                out.offered.push_back(model->offered);
                out.tokens += result.usage.total_tokens;
            }
        });
    }
    for (auto& t : threads) t.join();
    reset_runtime_settings();

    const auto& reference = outcomes[0].offered.at(0);
    ASSERT_EQ(reference.size(), 3u);
    for (const auto& out : outcomes) {
        ASSERT_EQ(out.outputs.size(), static_cast<std::size_t>(RUNS));
        EXPECT_EQ(out.tokens, 15 * RUNS);
        for (std::size_t i = 0; i < out.outputs.size(); ++i) {
            EXPECT_EQ(out.outputs[i], "Temos horário às 10h.");
            EXPECT_EQ(out.offered[i], reference);
        }
    }
    EXPECT_EQ(reference[0].size(), 1u);   // triage offers its handoff
    EXPECT_EQ(reference[1].size(), 2u);   // the specialist: its tool and its handoff back
    scheduling->handoffs.clear();
    triage->handoffs.clear();
}

}  // namespace
}  // namespace vendrask::runtime
