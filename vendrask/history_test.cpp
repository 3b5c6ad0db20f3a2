// The pre-run step: user loading, the history window, long-term memory and the host's hook.
#include "vendrask/history.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "vendrask/memory/backend.hpp"
#include "testing/run_sync.hpp"
#include "testing/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::history {
namespace {

namespace asio = boost::asio;
using core::Json;

using vendrask::testing::run_sync;

Json msg(const std::string& role, const std::string& content) { return {{"role", role}, {"content", content}}; }

// The content is null, as in a message that only calls a tool. The window looks at roles alone, so
// the id matters to a reader pairing call and result, not to the trimming.
Json assistant_call(const std::string& id) {
    return {{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls", Json::array({{{"id", id}, {"type", "function"},
                                         {"function", {{"name", "f"}, {"arguments", "{}"}}}}})}};
}

Json tool_result(const std::string& id) { return {{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}}; }

// ---- HistoryWindow -------------------------------------------------------------------

TEST(HistoryWindowTest, KeepsTheLatestMessagesAndTheSystemOnes) {
    // One system message and five others. The system message does not use up the limit, which is
    // why "last three" expects four entries.
    const Json conversation = Json::array({msg("system", "S"), msg("user", "u1"), msg("assistant", "a1"),
                                           msg("user", "u2"), msg("assistant", "a2"), msg("user", "u3")});
    struct Case {
        const char* label;
        HistoryWindow window;
        Json expected;
    };
    // For "last three" the window starts at 5 - 3 = 2, which is "u2". The last row has no limit
    // but still may not take the shortcut that returns the list as it is, because the system
    // message must go.
    const std::vector<Case> cases = {
        {"no limit", {}, conversation},
        {"last three", {.max_messages = 3},
         Json::array({msg("system", "S"), msg("user", "u2"), msg("assistant", "a2"), msg("user", "u3")})},
        {"limit above the size", {.max_messages = 50}, conversation},
        {"system dropped", {.max_messages = 2, .keep_system_messages = false},
         Json::array({msg("assistant", "a2"), msg("user", "u3")})},
        {"no limit, system dropped", {.keep_system_messages = false},
         Json::array({msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2"), msg("assistant", "a2"),
                      msg("user", "u3")})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.window.apply(conversation), c.expected) << c.label;
}

TEST(HistoryWindowTest, NeverStartsWithAToolResultWhoseCallWasCut) {
    // All six count towards the limit. A limit of 4 starts at index 2, the first tool result; both
    // results are skipped and the window starts at index 4, leaving two messages.
    const Json conversation = Json::array({msg("user", "u1"), assistant_call("c1"), tool_result("c1"),
                                           tool_result("c1b"), msg("assistant", "feito"), msg("user", "u2")});
    // The window of 4 would start at the first tool result.
    EXPECT_EQ((HistoryWindow{.max_messages = 4}.apply(conversation)),
              Json::array({msg("assistant", "feito"), msg("user", "u2")}));
    // One more message puts the start at index 1, the call itself, so its results stay and all
    // five are kept.
    EXPECT_EQ((HistoryWindow{.max_messages = 5}.apply(conversation)),
              Json::array({assistant_call("c1"), tool_result("c1"), tool_result("c1b"), msg("assistant", "feito"),
                           msg("user", "u2")}));
}

TEST(HistoryWindowTest, RefusesANonList) {
    // Even the default window, which would return its input untouched, checks the type first.
    EXPECT_THROW(HistoryWindow{}.apply(Json::object()), core::TypeError);
}

// A window of 0 would send the agents a conversation without the user's own message.
TEST(HistoryWindowTest, RefusesAWindowOfZero) {
    const Json conversation = Json::array({msg("system", "S"), msg("user", "oi")});
    EXPECT_THROW(HistoryWindow{.max_messages = 0}.apply(conversation), core::ValueError);
    // Refused whether or not system messages are kept: a list with only the system message left
    // would still lack the user's.
    EXPECT_THROW((HistoryWindow{.max_messages = 0, .keep_system_messages = false}.apply(conversation)),
                 core::ValueError);
    // The smallest limit allowed. There is one message besides the system one, so nothing is cut.
    EXPECT_EQ(HistoryWindow{.max_messages = 1}.apply(conversation), conversation);
}

TEST(MessageTextTest, TextAndContentParts) {
    EXPECT_EQ(message_text(msg("user", "oi")), "oi");
    // The image part has no "text" member and is passed over without a trace: the result has one
    // line break, not an empty line in the middle.
    EXPECT_EQ(message_text({{"role", "user"},
                            {"content", Json::array({{{"type", "text"}, {"text", "a"}},
                                                     {{"type", "image_url"}, {"image_url", "x"}},
                                                     {{"type", "text"}, {"text", "b"}}})}}),
              "a\nb");
    // A missing content is not an error and reads as empty text.
    EXPECT_EQ(message_text({{"role", "user"}}), "");
}

// ---- apply_pre_run_hook --------------------------------------------------------------

class RecordingMemory : public memory::backend::MemoryBackend {
public:
    // Filled in step with "searches", so the same index in both describes one call.
    std::vector<std::string> queries;
    std::vector<memory::backend::SearchOptions> searches;
    std::string answer = "Cliente prefere entregas pela manhã.";
    bool fail = false;
    bool cancel = false;

    asio::awaitable<std::string> search_async(std::string query, memory::backend::SearchOptions options) override {
        queries.push_back(query);
        searches.push_back(options);
        // This is how Asio reports a cancelled operation. As the function is a coroutine, the
        // error is raised when the search is awaited, inside the step's try block, not when it is
        // called.
        if (cancel) throw boost::system::system_error(asio::error::operation_aborted);
        if (fail) throw core::RuntimeError("memory service unreachable");
        co_return answer;
    }
    // The pre-run step only searches, so saving has nothing to do here.
    asio::awaitable<void> save_conversation_async(Json, memory::backend::SaveOptions) override { co_return; }
};

// A network's view: settings in `view`, the shared run state in `last_user` / `warned`.
class PreRunHookTest : public ::testing::Test {
protected:
    // Plays one turn. The view is copied for each call while its pointers lead to the same slot
    // and flag, so two calls in a test act as two turns of one network. When the step throws,
    // "last_turn" keeps its earlier value.
    Json run(Json messages) {
        TurnState turn;
        Json out = run_sync(apply_pre_run_hook(view, std::move(messages), turn));
        last_turn = turn;
        return out;
    }

    LastLoadedUser last_user;
    SharedFlag warned;
    // Only the client and the shared state are set; each test switches on the steps it needs.
    PreRunView view{.client = "acme", .last_loaded_user = &last_user, .warned_memory_block_missing = &warned};
    TurnState last_turn;
};

TEST_F(PreRunHookTest, WithNothingSetTheListPassesUnchanged) {
    const Json input = Json::array({msg("user", "oi")});
    EXPECT_EQ(run(input), input);
    // The type is checked even when no step is set that would read the list.
    EXPECT_THROW(run(Json::object()), core::TypeError);
}

TEST_F(PreRunHookTest, StepsRunInOrderLoaderWindowMemoryHook) {
    // Only the loader and the hook write here. The place of window and memory shows in what the
    // query and the hook received.
    std::vector<std::string> order;
    Json loader_saw;
    view.user_loader = [&](const Json& messages) {
        order.push_back("loader");
        loader_saw = messages;
        return std::optional<models::UserContext>(models::UserContext{.user_id = "u-42"});
    };
    // Drops "antiga", which the loader must still have seen.
    view.history_window = HistoryWindow{.max_messages = 2};
    auto memory = std::make_shared<RecordingMemory>();
    view.memory_backend = memory;
    view.memory_context_block_tag = "memoria";
    Json hook_saw;
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame.
    // The step's own copy of the view holds that object while the hook is awaited.
    view.pre_run_hook = [&](Json messages) -> asio::awaitable<Json> {
        order.push_back("hook");
        // Copied before the hook adds its message, so that it shows exactly what the step handed
        // over.
        hook_saw = messages;
        messages.push_back(msg("system", "do anfitrião"));
        co_return messages;
    };

    const Json input = Json::array({msg("user", "antiga"), msg("assistant", "a"), msg("user", "a entrega atrasou")});
    const Json out = run(input);

    EXPECT_EQ(order, (std::vector<std::string>{"loader", "hook"}));
    EXPECT_EQ(loader_saw, input);   // the loader sees the whole conversation
    ASSERT_TRUE(last_turn.user);
    EXPECT_EQ(last_turn.user->user_id, "u-42");
    ASSERT_TRUE(last_user.get());
    EXPECT_EQ(last_user.get()->user_id, "u-42");
    // An ASSERT, because the lines below index the first search.
    ASSERT_EQ(memory->queries, std::vector<std::string>{"a entrega atrasou"});
    EXPECT_EQ(memory->searches[0].tenant_id, std::optional<std::string>("acme"));
    EXPECT_EQ(memory->searches[0].user_id, std::optional<std::string>("u-42"));
    // The window leaves two messages with the question at index 1. The block goes in at 1 and
    // pushes the question to 2.
    const Json expected_before_hook =
        Json::array({msg("assistant", "a"),
                     msg("system", "<memoria>\nCliente prefere entregas pela manhã.\n</memoria>"),
                     msg("user", "a entrega atrasou")});
    EXPECT_EQ(hook_saw, expected_before_hook);
    Json expected = expected_before_hook;
    expected.push_back(msg("system", "do anfitrião"));
    EXPECT_EQ(out, expected);
    // A tag was set, so the missing-block warning must not have been used up.
    EXPECT_FALSE(warned);
}

TEST_F(PreRunHookTest, WithoutATagTheDefaultTagIsUsedAndThatIsLoggedOnce) {
    view.memory_backend = std::make_shared<RecordingMemory>();
    // Covers both runs below, so one record in total means that the second run stayed silent.
    testing::LogCapture logs;
    const Json out = run(Json::array({msg("user", "oi")}));
    run(Json::array({msg("user", "oi de novo")}));
    const std::string tag(DEFAULT_MEMORY_CONTEXT_TAG);
    // The only message is the user's, at index 0, so the block in front of it becomes the first
    // entry.
    EXPECT_EQ(out[0].at("content"), "<" + tag + ">\nCliente prefere entregas pela manhã.\n</" + tag + ">");
    EXPECT_EQ(logs.records("vendrask.history", core::logging::WARNING).size(), 1u);
    EXPECT_TRUE(warned);
}

TEST_F(PreRunHookTest, NothingFoundOrNoUserMessageInjectsNothing) {
    auto memory = std::make_shared<RecordingMemory>();
    memory->answer = "";
    view.memory_backend = memory;
    const Json input = Json::array({msg("user", "oi")});
    EXPECT_EQ(run(input), input);
    const Json only_system = Json::array({msg("system", "s")});
    EXPECT_EQ(run(only_system), only_system);
    // Two runs but one query: the list with only a system message has no text to search for, so
    // the backend is not asked.
    EXPECT_EQ(memory->queries.size(), 1u);
}

TEST_F(PreRunHookTest, AFailingMemorySearchIsLoggedAndTheTurnGoesOn) {
    auto memory = std::make_shared<RecordingMemory>();
    memory->fail = true;
    view.memory_backend = memory;
    testing::LogCapture logs;
    const Json input = Json::array({msg("user", "oi")});
    // The failure leaves no mark on the conversation, not even an empty block.
    EXPECT_EQ(run(input), input);
    const auto warnings = logs.records("vendrask.history", core::logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    // The record carries the error itself, so the reason for the failed search is not lost when
    // the turn goes on.
    EXPECT_TRUE(warnings[0].has_exception());
}

TEST_F(PreRunHookTest, CancellationOfTheMemorySearchPropagates) {
    auto memory = std::make_shared<RecordingMemory>();
    memory->cancel = true;
    view.memory_backend = memory;
    // Written out instead of EXPECT_THROW so that the error code can be compared too: the
    // cancellation has to arrive unchanged.
    try {
        run(Json::array({msg("user", "oi")}));
        FAIL() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
}

TEST_F(PreRunHookTest, LoaderErrorsReachTheCaller) {
    // A failing loader ends the turn, unlike a failing memory search. Going on would mean
    // answering without knowing whose conversation it is.
    view.user_loader = [](const Json&) -> std::optional<models::UserContext> {
        throw core::LookupError("user store down");
    };
    EXPECT_THROW(run(Json::array({msg("user", "oi")})), core::LookupError);
}

// Waits before answering when the query asks for it, so that a second turn can start
// meanwhile.
class SlowMemory : public memory::backend::MemoryBackend {
public:
    asio::awaitable<std::string> search_async(std::string query, memory::backend::SearchOptions options) override {
        // Noted before any waiting, so the list gives the order in which the searches began.
        users.push_back(options.user_id.value_or("-"));
        if (query == "devagar") {
            // The timer runs on the coroutine's own executor. Waiting on it suspends this turn and
            // leaves the io_context free to run the other one.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return std::string();
    }
    asio::awaitable<void> save_conversation_async(Json, memory::backend::SaveOptions) override { co_return; }
    std::vector<std::string> users;
};

// Two overlapping turns of one network: each sees its own user, in the memory search and
// in the host's hook, although the second turn loaded its user while the first waited.
TEST_F(PreRunHookTest, OverlappingTurnsEachSeeTheirOwnUser) {
    // The user is read from the message itself, so each turn has a known owner to compare with.
    view.user_loader = [](const Json& messages) {
        return std::optional<models::UserContext>(models::UserContext{.user_id = messages.at(0).at("name").get<std::string>()});
    };
    auto memory = std::make_shared<SlowMemory>();
    view.memory_backend = memory;
    std::vector<std::string> hook_saw;
    view.pre_run_hook = [&](Json messages, const TurnState& turn) -> asio::awaitable<Json> {
        hook_saw.push_back(turn.user ? turn.user->user_id : "-");
        co_return messages;
    };
    // The strings are taken by value so that they live in the coroutine's frame, as does the turn
    // state, which has to outlast the awaited step. The lambda is a named variable because its
    // captures must last until io.run() returns.
    auto turn_of = [&](std::string user, std::string text) -> asio::awaitable<void> {
        TurnState turn;
        Json messages = Json::array({{{"role", "user"}, {"name", user}, {"content", text}}});
        co_await apply_pre_run_hook(view, std::move(messages), turn);
        // For "ana" this runs after "bruno" has overwritten the shared slot, so it holds only if
        // the turn keeps its own user.
        EXPECT_EQ(turn.user->user_id, user);
    };
    asio::io_context io;
    // The handler rethrows, so an error in a turn leaves io.run() and fails the test.
    asio::co_spawn(io, turn_of("ana", "devagar"), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    asio::co_spawn(io, turn_of("bruno", "rápido"), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run();
    EXPECT_EQ(memory->users, (std::vector<std::string>{"ana", "bruno"}));
    // The reverse of the search order: "ana" searches first and waits 30 ms, "bruno" passes
    // through search and hook meanwhile, and then the hook of "ana" runs, still with her own user.
    EXPECT_EQ(hook_saw, (std::vector<std::string>{"bruno", "ana"}));
    // The shared slot holds whoever loaded last.
    ASSERT_TRUE(last_user.get());
    EXPECT_EQ(last_user.get()->user_id, "bruno");
}

TEST_F(PreRunHookTest, WithoutALoaderTheTurnTakesTheUserTheHostSet) {
    // No loader is set in this test, so the slot is the only source of a user, for the turn and
    // for the search alike.
    last_user.set(models::UserContext{.user_id = "fixo"});
    auto memory = std::make_shared<RecordingMemory>();
    view.memory_backend = memory;
    run(Json::array({msg("user", "oi")}));
    ASSERT_TRUE(last_turn.user);
    EXPECT_EQ(last_turn.user->user_id, "fixo");
    EXPECT_EQ(memory->searches.at(0).user_id, std::optional<std::string>("fixo"));
}

TEST_F(PreRunHookTest, BothHookFormsAreAccepted) {
    view.user_loader = [](const Json&) { return std::optional<models::UserContext>(models::UserContext{.user_id = "u"}); };
    // The one-argument form is wrapped in a function that drops the turn state, so the step calls
    // both forms the same way.
    view.pre_run_hook = [](Json messages) -> asio::awaitable<Json> {
        messages.push_back(msg("system", "simples"));
        co_return messages;
    };
    EXPECT_EQ(run(Json::array({msg("user", "oi")})).back(), msg("system", "simples"));
    view.pre_run_hook = [](Json messages, const TurnState& turn) -> asio::awaitable<Json> {
        // Reading the user's id shows that the loader ran before the hook and that the hook got
        // this turn's state.
        messages.push_back(msg("system", turn.user->user_id));
        co_return messages;
    };
    EXPECT_EQ(run(Json::array({msg("user", "oi")})).back(), msg("system", "u"));
    // Assigning null goes through the hook's null constructor and leaves it empty, which the step
    // takes as no hook set.
    view.pre_run_hook = nullptr;
    EXPECT_FALSE(view.pre_run_hook);
}

}  // namespace
}  // namespace vendrask::history
