// Agent networks from several threads: two tenants' networks built at once, turns of both
// tenants on a 6-thread io_context with a strand per conversation, tenant B rebuilt while
// tenant A's turns run, and overlapping turns of one network with a user loader. The
// model is the fake Chat Completions server on loopback; its reply names the tenant of
// the instructions it was sent and the user's message, so a turn that ran with another
// tenant's agents, or another conversation's messages, shows. Run under ThreadSanitizer
// by scripts/test-tsan.
#include "vendrask/network.hpp"

#include "agents/runtime.hpp"
#include "openai/client.hpp"
#include "testing/process_state.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/templates.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::network {
namespace {

namespace asio = boost::asio;
using core::Json;

constexpr int POOL_THREADS = 6;
constexpr int CONVERSATIONS = 6;   // per tenant
constexpr int TURNS = 3;           // per conversation

// The text of the last message with the given role, or empty text.
std::string last_content(const Json& messages, const std::string& role) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->value("role", "") == role && it->contains("content") && (*it)["content"].is_string())
            return (*it)["content"].get<std::string>();
    }
    return {};
}

// "<tenant marker of the system prompt>|<last user message>".
testing::FakeResponse echo(const testing::FakeRequest& request) {
    const Json& messages = request.body.at("messages");
    const std::string system = messages.empty() ? std::string() : messages.at(0).value("content", "");
    std::string tenant = "?";
    for (const char* marker : {"TENANT-ALFA", "TENANT-BETA"})
        if (system.find(marker) != std::string::npos) tenant = marker;
    return testing::FakeResponse::json(testing::chat_completion_text(tenant + "|" + last_content(messages, "user")));
}

class NetworkConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        reset_all();
        testing::unset_build_environment(env);
        server.set_handler(echo);
        runtime::set_default_openai_client(std::make_shared<openai::AsyncOpenAI>(
            openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url()}));
        for (const auto& [client, marker] : {std::pair{"alfa", "TENANT-ALFA"}, std::pair{"beta", "TENANT-BETA"}}) {
            dir.write(std::string(client) + "/triage_config.yaml",
                      std::string("custom_prompt: \"Você atende o cliente ") + marker + ".\"\n");
        }
    }
    void TearDown() override { reset_all(); }

    static void reset_all() { testing::reset_process_state(); }

    std::shared_ptr<AgentNetwork> build(const std::string& client, StandardNetworkOptions options = {}) {
        options.templates_root = dir.path();
        options.client = client;
        options.feedback_storage_path = dir.path() / (client + "-tickets.json");
        return create_standard_network(std::move(options));
    }

    // One conversation of TURNS turns on its own strand; every reply must name the
    // network's tenant and this conversation's own message.
    asio::awaitable<void> conversation(std::shared_ptr<AgentNetwork> network, std::string marker, std::string id,
                                       std::atomic<int>& bad) {
        Json messages = Json::array();
        for (int turn = 0; turn < TURNS; ++turn) {
            const std::string text = id + "-t" + std::to_string(turn);
            messages.push_back({{"role", "user"}, {"content", text}});
            Json input = messages;
            std::string reply = co_await network->run(std::move(input));
            if (reply != marker + "|" + text) ++bad;
            messages.push_back({{"role", "assistant"}, {"content", reply}});
        }
    }

    testing::FakeOpenAIServer server;
    testing::TempDir dir;
    testing::EnvGuard env;
};

// Builds from two threads at once each get their own tenant's configuration.
TEST_F(NetworkConcurrency, TwoNetworksBuiltAtOnceEachGetTheirOwnTenant) {
    constexpr int ROUNDS = 10;
    std::atomic<int> bad{0};
    std::latch start(2);
    auto builder = [&](std::string client, std::string marker) {
        start.arrive_and_wait();
        for (int i = 0; i < ROUNDS; ++i) {
            auto network = build(client);
            if (network->current_client != client) ++bad;
            if (network->triage->instructions_text().find(marker) == std::string::npos) ++bad;
            if (!network->feedback) ++bad;
        }
    };
    std::thread a(builder, "alfa", "TENANT-ALFA");
    std::thread b(builder, "beta", "TENANT-BETA");
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

// Both tenants' conversations at once, a strand each, on a 6-thread io_context; tenant
// B is rebuilt meanwhile from another thread and its new networks join in.
TEST_F(NetworkConcurrency, TwoTenantsOnAThreadPoolWhileTenantBIsRebuilt) {
    auto alfa = build("alfa");
    auto beta = build("beta");
    std::atomic<int> bad{0};
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < POOL_THREADS; ++i) pool.emplace_back([&] { io.run(); });

    std::vector<std::future<void>> done;
    auto start = [&](std::shared_ptr<AgentNetwork> network, const std::string& marker, const std::string& id) {
        done.push_back(asio::co_spawn(asio::make_strand(io), conversation(std::move(network), marker, id, bad),
                                      asio::use_future));
    };
    for (int c = 0; c < CONVERSATIONS; ++c) {
        start(alfa, "TENANT-ALFA", "alfa-c" + std::to_string(c));
        start(beta, "TENANT-BETA", "beta-c" + std::to_string(c));
    }
    // Tenant B rebuilt while the turns run; each new network serves a conversation too.
    std::vector<std::shared_ptr<AgentNetwork>> rebuilt;
    std::thread rebuilder([&] {
        for (int i = 0; i < 4; ++i) rebuilt.push_back(build("beta"));
    });
    rebuilder.join();
    for (std::size_t i = 0; i < rebuilt.size(); ++i) start(rebuilt[i], "TENANT-BETA", "beta-r" + std::to_string(i));

    for (auto& f : done) f.get();
    work.reset();
    for (auto& t : pool) t.join();
    EXPECT_EQ(bad.load(), 0);
}

// Overlapping turns of one network with a user loader: every turn's own user reaches
// its hook, whatever the other turns loaded meanwhile.
TEST_F(NetworkConcurrency, OverlappingTurnsOfOneNetworkKeepTheirOwnUser) {
    StandardNetworkOptions options;
    options.user_loader = [](const Json& messages) {
        return std::optional<models::UserContext>(models::UserContext{.user_id = messages.at(0).at("name").get<std::string>()});
    };
    auto network = build("alfa", options);
    std::atomic<int> mismatched{0};
    std::atomic<int> hooks{0};
    network->pre_run_hook = [&](Json messages, const history::TurnState& turn) -> asio::awaitable<Json> {
        ++hooks;
        if (!turn.user || turn.user->user_id != messages.at(0).at("name").get<std::string>()) ++mismatched;
        co_return messages;
    };

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < POOL_THREADS; ++i) pool.emplace_back([&] { io.run(); });
    std::vector<std::future<TurnResult>> results;
    constexpr int USERS = 24;
    for (int u = 0; u < USERS; ++u) {
        const std::string user = "user-" + std::to_string(u);
        Json messages = Json::array({{{"role", "user"}, {"name", user}, {"content", "oi de " + user}}});
        results.push_back(asio::co_spawn(asio::make_strand(io), network->run_turn(std::move(messages)),
                                         asio::use_future));
    }
    for (int u = 0; u < USERS; ++u) {
        TurnResult result = results[static_cast<std::size_t>(u)].get();
        const std::string user = "user-" + std::to_string(u);
        EXPECT_EQ(result.output, "TENANT-ALFA|oi de " + user);
        ASSERT_TRUE(result.turn.user);
        EXPECT_EQ(result.turn.user->user_id, user);
    }
    work.reset();
    for (auto& t : pool) t.join();
    EXPECT_EQ(hooks.load(), USERS);
    EXPECT_EQ(mismatched.load(), 0);
    // The shared slot holds one of the users, whole.
    auto last = network->loaded_user_context.get();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->user_id.rfind("user-", 0), 0u);
}

}  // namespace
}  // namespace vendrask::network
