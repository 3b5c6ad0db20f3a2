// The parallel network's fan-out time limit changed by a host thread while runs of the
// network are under way on a thread pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vendrask/multiagent/parallel.hpp"

#include "agents/model.hpp"
#include "core/json.hpp"
#include "core/typed.hpp"
#include "testing/guards.hpp"
#include "vendrask/multiagent/signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vendrask::multiagent::parallel {
namespace {

namespace asio = boost::asio;
using core::Json;
using namespace std::chrono_literals;

constexpr const char* SIGNAL_PATH = "client_resources.signals.AgentSignal";

// A model that keeps no state between calls, so that calls on several threads at once
// share nothing: each answers its fixed text after a short real wait.
class FixedReplyModel : public runtime::Model {
public:
    explicit FixedReplyModel(std::string text) : text_(std::move(text)) {}

    asio::awaitable<runtime::ModelResponse> get_response(runtime::ModelRequest) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        co_await timer.async_wait(asio::use_awaitable);
        runtime::ModelResponse response;
        response.content = text_;
        response.usage = runtime::Usage{.requests = 1, .input_tokens = 10, .output_tokens = 5, .total_tokens = 15};
        co_return response;
    }

private:
    const std::string text_;
};

std::string signal_text(const std::string& agent) {
    return Json{{"agent_name", agent}, {"verdict", "approve"}, {"confidence", 80}, {"reasoning", "porque sim"}}.dump();
}

class ParallelConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("VENDRASK_OUTPUT_SCHEMA_PREFIX");
        env.unset("VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA");
        core::typed::clear_model_types();
        core::typed::register_model_type(SIGNAL_PATH, signal::AgentSignal());
    }
    void TearDown() override { core::typed::clear_model_types(); }

    testing::EnvGuard env;
};

// The limit is written from a host thread over and over while runs on four threads read it,
// each fan-out task when it holds its permit: no torn or racing read (ThreadSanitizer
// watches this test), and every run ends with the coordinator's reply.
TEST_F(ParallelConcurrency, TheTimeLimitChangesFromAnotherThreadDuringRuns) {
    ParallelNetworkFields fields{.agent_metadata = std::make_shared<AgentMetadataRegistry>()};
    for (const std::string name : {"risco", "preco", "fraude", "prazo"}) {
        fields.agents.set(name, std::make_shared<runtime::Agent>(runtime::Agent{
                                    .name = name, .model = std::make_shared<FixedReplyModel>(signal_text(name))}));
        fields.agent_metadata->set(name, AgentMetadata{.output_schema = SIGNAL_PATH});
        fields.fanout.push_back(name);
    }
    fields.agents.set("chefe", std::make_shared<runtime::Agent>(runtime::Agent{
                                   .name = "chefe", .model = std::make_shared<FixedReplyModel>("Resposta final.")}));
    fields.coordinator = "chefe";
    fields.max_concurrency = 2;   // tasks wait for permits, then read the limit
    fields.timeout_s = 30.0;
    auto network = std::make_shared<ParallelNetwork>(fields);

    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::thread host([&] {
        for (long i = 0; !stop.load(); ++i) {
            network->timeout_s = (i % 2 == 0) ? 45.0 : 60.0;
            writes.fetch_add(1);
            std::this_thread::yield();
        }
    });

    asio::thread_pool pool(4);
    const Json messages = Json::array({Json{{"role", "user"}, {"content", "Posso parcelar em 12x?"}}});
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < 40; ++i) {
        auto run = network->run(messages);
        runs.push_back(asio::co_spawn(asio::make_strand(pool), std::move(run), asio::use_future));
    }
    for (auto& run : runs) EXPECT_EQ(run.get(), "Resposta final.");
    stop.store(true);
    host.join();
    pool.join();

    EXPECT_GT(writes.load(), 0);
    const double last = network->timeout_s;
    EXPECT_TRUE(last == 45.0 || last == 60.0) << last;
}

}  // namespace
}  // namespace vendrask::multiagent::parallel
