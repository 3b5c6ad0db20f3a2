// The pre-run step: user loading, the history window, long-term memory and the host's hook.
#include "vendrask/history.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/config.hpp"
#include "vendrask/network.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::history {
namespace {

namespace asio = boost::asio;
using core::Json;

template <class T>
T run_sync(asio::awaitable<T> aw) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

Json msg(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }

Json assistant_call(const std::string& id) {
    return {{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls", Json::array({{{"id", id}, {"type", "function"},
                                         {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}};
}

Json tool_result(const std::string& id) { return {{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}}; }

// ---- HistoryWindow -------------------------------------------------------------------

TEST(HistoryWindowTest, KeepsTheLatestMessagesAndTheSystemOnes) {
    const Json conversation = Json::array({msg("system", "S"), msg("user", "u1"), msg("assistant", "a1"),
                                           msg("user", "u2"), msg("assistant", "a2"), msg("user", "u3")});
    struct Case {
        const char* label;
        HistoryWindow window;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"no limit", {}, conversation},
        {"last three", {.max_messages = 3},
         Json::array({msg("system", "S"), msg("user", "u2"), msg("assistant", "a2"), msg("user", "u3")})},
        {"limit above the size", {.max_messages = 50}, conversation},
        {"zero keeps only system", {.max_messages = 0}, Json::array({msg("system", "S")})},
        {"system dropped", {.max_messages = 2, .keep_system_messages = false},
         Json::array({msg("assistant", "a2"), msg("user", "u3")})},
        {"no limit, system dropped", {.keep_system_messages = false},
         Json::array({msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2"), msg("assistant", "a2"),
                      msg("user", "u3")})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.window.apply(conversation), c.expected) << c.label;
}

TEST(HistoryWindowTest, NeverStartsWithAToolResultWhoseCallWasCut) {
    const Json conversation = Json::array({msg("user", "u1"), assistant_call("c1"), tool_result("c1"),
                                           tool_result("c1b"), msg("assistant", "feito"), msg("user", "u2")});
    // The window of 4 would start at the first tool result.
    EXPECT_EQ((HistoryWindow{.max_messages = 4}.apply(conversation)),
              Json::array({msg("assistant", "feito"), msg("user", "u2")}));
    EXPECT_EQ((HistoryWindow{.max_messages = 5}.apply(conversation)),
              Json::array({assistant_call("c1"), tool_result("c1"), tool_result("c1b"), msg("assistant", "feito"),
                           msg("user", "u2")}));
}

TEST(HistoryWindowTest, RefusesANonList) {
    EXPECT_THROW(HistoryWindow{}.apply(Json::object()), core::TypeError);
}

TEST(MessageTextTest, TextAndContentParts) {
    EXPECT_EQ(message_text(msg("user", "oi")), "oi");
    EXPECT_EQ(message_text({{"role", "user"},
                            {"content", Json::array({{{"type", "text"}, {"text", "a"}},
                                                     {{"type", "image_url"}, {"image_url", "x"}},
                                                     {{"type", "text"}, {"text", "b"}}})}}),
              "a\nb");
    EXPECT_EQ(message_text({{"role", "user"}}), "");
}

// ---- apply_pre_run_hook --------------------------------------------------------------

class RecordingMemory : public memory::backend::MemoryBackend {
public:
    std::vector<std::string> queries;
    std::vector<memory::backend::SearchOptions> searches;
    std::string answer = "Cliente prefere entregas pela manhã.";
    bool fail = false;
    bool cancel = false;

    asio::awaitable<std::string> search_async(std::string query, memory::backend::SearchOptions options) override {
        queries.push_back(query);
        searches.push_back(options);
        if (cancel) throw boost::system::system_error(asio::error::operation_aborted);
        if (fail) throw core::RuntimeError("memory service unreachable");
        co_return answer;
    }
    asio::awaitable<void> save_conversation_async(Json, memory::backend::SaveOptions) override { co_return; }
};

class PreRunHookTest : public ::testing::Test {
protected:
    void SetUp() override { config::settings::reset_config(); }
    network::AgentNetwork network{{.current_client = "acme"}};
};

TEST_F(PreRunHookTest, WithNothingSetTheListPassesUnchanged) {
    const Json input = Json::array({msg("user", "oi")});
    EXPECT_EQ(run_sync(apply_pre_run_hook(network, input)), input);
    EXPECT_THROW(run_sync(apply_pre_run_hook(network, Json::object())), core::TypeError);
}

TEST_F(PreRunHookTest, StepsRunInOrderLoaderWindowMemoryHook) {
    std::vector<std::string> order;
    Json loader_saw;
    network.user_loader = [&](const Json& messages) {
        order.push_back("loader");
        loader_saw = messages;
        return std::optional<models::UserContext>(models::UserContext{.user_id = "u-42"});
    };
    network.history_window = HistoryWindow{.max_messages = 2};
    auto memory = std::make_shared<RecordingMemory>();
    network.memory_backend = memory;
    network.memory_context_block_tag = "memoria";
    Json hook_saw;
    network.pre_run_hook = [&](Json messages) -> asio::awaitable<Json> {
        order.push_back("hook");
        hook_saw = messages;
        messages.push_back(msg("system", "do anfitrião"));
        co_return messages;
    };

    const Json input = Json::array({msg("user", "antiga"), msg("assistant", "a"), msg("user", "a entrega atrasou")});
    const Json out = run_sync(apply_pre_run_hook(network, input));

    EXPECT_EQ(order, (std::vector<std::string>{"loader", "hook"}));
    EXPECT_EQ(loader_saw, input);   // the loader sees the whole conversation
    ASSERT_TRUE(network.loaded_user_context);
    EXPECT_EQ(network.loaded_user_context->user_id, "u-42");
    ASSERT_EQ(memory->queries, std::vector<std::string>{"a entrega atrasou"});
    EXPECT_EQ(memory->searches[0].tenant_id, std::optional<std::string>("acme"));
    EXPECT_EQ(memory->searches[0].user_id, std::optional<std::string>("u-42"));
    const Json expected_before_hook =
        Json::array({msg("assistant", "a"),
                     msg("system", "<memoria>\nCliente prefere entregas pela manhã.\n</memoria>"),
                     msg("user", "a entrega atrasou")});
    EXPECT_EQ(hook_saw, expected_before_hook);
    Json expected = expected_before_hook;
    expected.push_back(msg("system", "do anfitrião"));
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(network._warned_memory_block_missing);
}

TEST_F(PreRunHookTest, WithoutATagTheDefaultTagIsUsedAndThatIsLoggedOnce) {
    network.memory_backend = std::make_shared<RecordingMemory>();
    testing::LogCapture logs;
    const Json out = run_sync(apply_pre_run_hook(network, Json::array({msg("user", "oi")})));
    run_sync(apply_pre_run_hook(network, Json::array({msg("user", "oi de novo")})));
    const std::string tag(DEFAULT_MEMORY_CONTEXT_TAG);
    EXPECT_EQ(out[0].at("content"), "<" + tag + ">\nCliente prefere entregas pela manhã.\n</" + tag + ">");
    EXPECT_EQ(logs.records("vendrask.history", core::logging::WARNING).size(), 1u);
    EXPECT_TRUE(network._warned_memory_block_missing);
}

TEST_F(PreRunHookTest, NothingFoundOrNoUserMessageInjectsNothing) {
    auto memory = std::make_shared<RecordingMemory>();
    memory->answer = "";
    network.memory_backend = memory;
    const Json input = Json::array({msg("user", "oi")});
    EXPECT_EQ(run_sync(apply_pre_run_hook(network, input)), input);
    const Json only_system = Json::array({msg("system", "s")});
    EXPECT_EQ(run_sync(apply_pre_run_hook(network, only_system)), only_system);
    EXPECT_EQ(memory->queries.size(), 1u);
}

TEST_F(PreRunHookTest, AFailingMemorySearchIsLoggedAndTheTurnGoesOn) {
    auto memory = std::make_shared<RecordingMemory>();
    memory->fail = true;
    network.memory_backend = memory;
    testing::LogCapture logs;
    const Json input = Json::array({msg("user", "oi")});
    EXPECT_EQ(run_sync(apply_pre_run_hook(network, input)), input);
    const auto warnings = logs.records("vendrask.history", core::logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].has_exception());
}

TEST_F(PreRunHookTest, CancellationOfTheMemorySearchPropagates) {
    auto memory = std::make_shared<RecordingMemory>();
    memory->cancel = true;
    network.memory_backend = memory;
    try {
        run_sync(apply_pre_run_hook(network, Json::array({msg("user", "oi")})));
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

TEST_F(PreRunHookTest, LoaderErrorsReachTheCaller) {
    network.user_loader = [](const Json&) -> std::optional<models::UserContext> {
        throw core::LookupError("user store down");
    };
    EXPECT_THROW(run_sync(apply_pre_run_hook(network, Json::array({msg("user", "oi")}))), core::LookupError);
}

}  // namespace
}  // namespace vendrask::history
