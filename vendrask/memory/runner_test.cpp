// Long-term memory end to end: turns of two tenants whose users share an id, run through
// their networks on the loopback model server with one memory store; the turn saves; the
// end of a session.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vendrask/memory/runner.hpp"

#include "agents/openai_provider.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "openai/client.hpp"
#include "testing/run_sync.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/config.hpp"
#include "vendrask/history.hpp"
#include "vendrask/vendrask.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace vendrask::memory::runner {
namespace {

namespace asio = boost::asio;
using core::Json;

using vendrask::testing::run_sync;

Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

// A memory store of the host's own kind (it does not derive from MemoryBackend): keeps
// the text of every saved message per (tenant, user) and gives them all back to a search
// of the same tenant and user.
class RecordingMemory {
public:
    struct Saved {
        Json messages;
        backend::SaveOptions options;
    };
    std::vector<Saved> saves;
    std::vector<backend::SearchOptions> searches;
    std::vector<backend::SessionEndOptions> ended;
    bool fail_saves = false;

    asio::awaitable<std::string> search_async(std::string query, backend::SearchOptions options) {
        (void)query;
        searches.push_back(options);
        std::string out;
        for (const auto& text : store_[{options.tenant_id.value_or(""), options.user_id.value_or("")}]) {
            if (!out.empty()) out += "\n";
            out += text;
        }
        co_return out;
    }
    asio::awaitable<void> save_conversation_async(Json messages, backend::SaveOptions options) {
        if (fail_saves) throw std::runtime_error("store unavailable");
        auto& texts = store_[{options.tenant_id.value_or(""), options.user_id.value_or("")}];
        for (const auto& m : messages) texts.push_back(m.at("role").get<std::string>() + ": " + history::message_text(m));
        saves.push_back({std::move(messages), std::move(options)});
        co_return;
    }
    asio::awaitable<void> on_session_end(backend::SessionEndOptions options) {
        ended.push_back(std::move(options));
        co_return;
    }

private:
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> store_;
};

class MemoryRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::reset_runtime_settings();
        config::settings::reset_config();
        client = std::make_shared<openai::AsyncOpenAI>(
            openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url()});
        runtime::set_default_openai_client(client);
    }
    void TearDown() override {
        runtime::reset_runtime_settings();
        config::settings::reset_config();
    }

    // A network of one triage agent for `tenant`, whose user loader always finds user
    // "u1", using the shared memory store.
    std::shared_ptr<network::AgentNetwork> tenant_network(const std::string& tenant) {
        auto triage = std::make_shared<runtime::Agent>(
            runtime::Agent{.name = "Triage Agent", .instructions = "Você atende a " + tenant + "."});
        triage->model = std::string("gpt-test");
        auto net = std::make_shared<network::AgentNetwork>(network::AgentNetworkFields{
            .triage = triage,
            .current_client = tenant,
            .user_loader = [](const Json&) { return std::optional<models::UserContext>(models::UserContext{.user_id = "u1"}); },
            .memory_backend = backend::as_memory_backend(memory),
            .memory_context_block_tag = "memoria",
        });
        return net;
    }

    // The messages of the model request `index`.
    Json sent(std::size_t index) const { return server.requests().at(index).body.at("messages"); }

    static bool mentions(const Json& messages, const std::string& text) {
        for (const auto& m : messages)
            if (history::message_text(m).find(text) != std::string::npos) return true;
        return false;
    }

    testing::FakeOpenAIServer server;
    std::shared_ptr<openai::AsyncOpenAI> client;
    std::shared_ptr<RecordingMemory> memory = std::make_shared<RecordingMemory>();
};

TEST_F(MemoryRunnerTest, TheSecondTurnSeesTheFirstTurnsMemoryOfItsOwnTenantOnly) {
    auto acme = tenant_network("acme");
    auto globex = tenant_network("globex");

    // First turn of each tenant; the same user id in both.
    server.enqueue(testing::chat_completion_text("Anotado: pedido 4411."));
    EXPECT_EQ(run_sync(run_with_memory(acme, Json::array({user("Meu pedido é o 4411.")}), {.session_id = "s-a"})),
              "Anotado: pedido 4411.");
    server.enqueue(testing::chat_completion_text("Anotado: reserva 9090."));
    run_sync(run_with_memory(globex, Json::array({user("Minha reserva é a 9090.")}), {.session_id = "s-g"}));
    // Nothing was in memory yet: no block in the first requests.
    EXPECT_FALSE(mentions(sent(0), "<memoria>"));
    EXPECT_FALSE(mentions(sent(1), "<memoria>"));

    // The saves: the incoming messages plus the reply, with user, session and tenant.
    ASSERT_EQ(memory->saves.size(), 2u);
    EXPECT_EQ(memory->saves[0].messages,
              Json::array({user("Meu pedido é o 4411."),
                           Json{{"role", "assistant"}, {"content", "Anotado: pedido 4411."}}}));
    EXPECT_EQ(memory->saves[0].options.user_id, "u1");
    EXPECT_EQ(memory->saves[0].options.session_id, "s-a");
    EXPECT_EQ(memory->saves[0].options.tenant_id, "acme");
    EXPECT_EQ(memory->saves[1].options.tenant_id, "globex");

    // Second turns.
    server.enqueue(testing::chat_completion_text("Seu pedido é o 4411."));
    run_sync(run_with_memory(acme, Json::array({user("Qual é o meu pedido?")}), {.session_id = "s-a"}));
    server.enqueue(testing::chat_completion_text("Sua reserva é a 9090."));
    run_sync(run_with_memory(globex, Json::array({user("Qual é a minha reserva?")}), {.session_id = "s-g"}));

    const Json acme_second = sent(2);
    ASSERT_EQ(acme_second.size(), 3u);   // instructions, memory block, the question
    EXPECT_EQ(acme_second[1],
              (Json{{"role", "system"},
                    {"content", "<memoria>\nuser: Meu pedido é o 4411.\nassistant: Anotado: pedido 4411.\n</memoria>"}}));
    EXPECT_EQ(acme_second[2], user("Qual é o meu pedido?"));
    EXPECT_FALSE(mentions(acme_second, "9090"));

    const Json globex_second = sent(3);
    EXPECT_TRUE(mentions(globex_second, "Minha reserva é a 9090."));
    EXPECT_FALSE(mentions(globex_second, "4411"));

    // Every search went out with the tenant and the loaded user.
    ASSERT_EQ(memory->searches.size(), 4u);
    for (const auto& search : memory->searches) EXPECT_EQ(search.user_id, "u1");
    EXPECT_EQ(memory->searches[2].tenant_id, "acme");
    EXPECT_EQ(memory->searches[3].tenant_id, "globex");
}

TEST_F(MemoryRunnerTest, ExplicitIdsWinAndAFailedSaveDoesNotFailTheTurn) {
    auto acme = tenant_network("acme");
    server.enqueue(testing::chat_completion_text("ok"));
    run_sync(run_with_memory(acme, Json::array({user("oi")}), {.user_id = "u9", .tenant_id = "acme-eu"}));
    ASSERT_EQ(memory->saves.size(), 1u);
    EXPECT_EQ(memory->saves[0].options.user_id, "u9");
    EXPECT_EQ(memory->saves[0].options.tenant_id, "acme-eu");
    EXPECT_EQ(memory->saves[0].options.session_id, std::nullopt);

    memory->fail_saves = true;
    testing::LogCapture logs;
    server.enqueue(testing::chat_completion_text("resposta"));
    EXPECT_EQ(run_sync(run_with_memory(acme, Json::array({user("meu cpf é 123")}))), "resposta");
    auto errors = logs.records("vendrask.memory.runner", core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].has_exception());
    EXPECT_EQ(errors[0].message.find("123"), std::string::npos);
}

TEST_F(MemoryRunnerTest, WithoutABackendItIsAPlainTurn) {
    auto acme = tenant_network("acme");
    acme->memory_backend = nullptr;
    server.enqueue(testing::chat_completion_text("ok"));
    EXPECT_EQ(run_sync(vendrask::run_with_memory(acme, Json::array({user("oi")}))), "ok");
    EXPECT_TRUE(memory->saves.empty());
    EXPECT_THROW(run_sync(run_with_memory(nullptr, Json::array())), core::ValueError);
}

TEST_F(MemoryRunnerTest, AFailedTurnSavesNothing) {
    auto acme = tenant_network("acme");
    EXPECT_THROW(run_sync(run_with_memory(acme, Json("não é uma lista"))), core::TypeError);
    EXPECT_TRUE(memory->saves.empty());
}

TEST_F(MemoryRunnerTest, EndSessionReachesTheBackend) {
    auto acme = tenant_network("acme");
    Json turns = Json::array({user("oi")});
    run_sync(vendrask::end_session(*acme, {.session_id = "s-a", .user_id = "u1", .turns = turns}));
    ASSERT_EQ(memory->ended.size(), 1u);
    EXPECT_EQ(memory->ended[0].session_id, "s-a");
    EXPECT_EQ(memory->ended[0].user_id, "u1");
    EXPECT_EQ(memory->ended[0].turns, turns);

    EXPECT_THROW(run_sync(end_session(*acme, {.session_id = ""})), core::ValueError);
    acme->memory_backend = nullptr;
    EXPECT_NO_THROW(run_sync(end_session(*acme, {.session_id = "s-b"})));
    EXPECT_EQ(memory->ended.size(), 1u);
}

// The header's example, as written, inside a coroutine (run under the sanitizers too):
// the option records are named before the co_await.
TEST_F(MemoryRunnerTest, TheHeadersExampleRunsInsideACoroutine) {
    auto example = [](std::shared_ptr<network::AgentNetwork> network, Json messages) -> asio::awaitable<std::string> {
        memory::runner::RunWithMemoryOptions options{.user_id = "u-17", .session_id = "s-42"};
        std::string reply = co_await memory::runner::run_with_memory(network, messages, std::move(options));
        memory::backend::SessionEndOptions end{.session_id = "s-42", .user_id = "u-17"};
        co_await vendrask::end_session(*network, std::move(end));
        co_return reply;
    };
    server.enqueue(testing::chat_completion_text("Anotado."));
    EXPECT_EQ(run_sync(example(tenant_network("acme"), Json::array({user("Meu pedido é o 4411.")}))), "Anotado.");
    ASSERT_EQ(memory->saves.size(), 1u);
    EXPECT_EQ(memory->saves[0].options.user_id, "u-17");
    EXPECT_EQ(memory->saves[0].options.session_id, "s-42");
    ASSERT_EQ(memory->ended.size(), 1u);
    EXPECT_EQ(memory->ended[0].session_id, "s-42");
    EXPECT_EQ(memory->ended[0].user_id, "u-17");
}

// vendrask/history.hpp's example, as written, inside a coroutine (run under the
// sanitizers too): the view the network gives is a temporary of a plain call, which is
// safe there.
TEST_F(MemoryRunnerTest, TheHistoryHeadersExampleRunsInsideACoroutine) {
    auto example = [](std::shared_ptr<network::AgentNetwork> net, Json messages) -> asio::awaitable<Json> {
        network::AgentNetwork& network = *net;
        history::TurnState turn;
        core::Json input = co_await history::apply_pre_run_hook(network.pre_run_view(), messages, turn);
        EXPECT_EQ(turn.user ? turn.user->user_id : "-", "u1");
        co_return input;
    };
    const Json input = run_sync(example(tenant_network("acme"), Json::array({user("Oi")})));
    EXPECT_EQ(input, Json::array({user("Oi")}));
    ASSERT_EQ(memory->searches.size(), 1u);
    EXPECT_EQ(memory->searches[0].tenant_id, "acme");
}

}  // namespace
}  // namespace vendrask::memory::runner
