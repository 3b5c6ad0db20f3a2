// The run loop, driven by a scripted model.
#include "agents/runtime.hpp"
#include "testing/run_sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::runtime {
namespace {

namespace asio = boost::asio;
using core::Json;

using vendrask::testing::run_sync;

// Plain function around the coroutine: run_sync drives Runner::run to its end and gives back the
// result, or lets its exception reach the test. Since callers write their braced options, such as
// {.max_turns = 3}, in a normal call and not inside a co_await expression, they keep to the rule
// in runner.hpp.
RunResult run(std::shared_ptr<Agent> agent, Input input, RunOptions options = {}) {
    return run_sync(Runner::run(std::move(agent), std::move(input), std::move(options)));
}

// The default usage stands for one request with 10 input and 5 output tokens, so the total must be
// 15. The first test compares the run's usage with exactly these numbers; change them together.
ModelResponse text_reply(std::string text, Usage usage = {.requests = 1, .input_tokens = 10, .output_tokens = 5,
                                                           .total_tokens = 15}) {
    return ModelResponse{.content = std::move(text), .usage = usage};
}

// A reply that carries tool calls and leaves the content unset, which the transcript later shows
// as "content": null. Handoffs are scripted through it as well, as calls to transfer_to_<name>.
ModelResponse calls_reply(std::vector<ToolCall> calls) {
    return ModelResponse{.tool_calls = std::move(calls),
                         .usage = {.requests = 1, .input_tokens = 10, .output_tokens = 5, .total_tokens = 15}};
}

// A model that answers from a script and records every request. A step may also be a
// function (for replies that depend on the request or that wait).
class ScriptedModel : public Model {
public:
    using Step = std::function<asio::awaitable<ModelResponse>(const ModelRequest&)>;

    // The lambda is a coroutine that reads its captured reply when it is resumed, so the closure
    // has to outlive the awaitable it returned. get_response sees to that by holding the step in
    // its own frame.
    void reply(ModelResponse r) {
        steps.push_back([r](const ModelRequest&) -> asio::awaitable<ModelResponse> { co_return r; });
    }
    // For replies that must wait or look at the request. The cancellation tests use it to park a
    // model call on a long timer.
    void step(Step s) { steps.push_back(std::move(s)); }

    // Records the request first and looks at the script second, so a call past the end of the
    // script still counts in requests. Being a coroutine, it throws "script exhausted" when
    // awaited, and the run fails with it.
    asio::awaitable<ModelResponse> get_response(ModelRequest request) override {
        requests.push_back(request);
        if (steps.empty()) throw std::runtime_error("script exhausted");
        // The step is moved into this coroutine's frame before it is popped. Calling steps.front()
        // and then popping it would destroy the closure while its coroutine still reads the
        // captures.
        Step s = std::move(steps.front());
        steps.pop_front();
        // The step receives a reference into the requests vector. It stays good as long as no
        // further request is pushed, so a step must not let another call to the same model start
        // while it still uses the reference.
        co_return co_await s(requests.back());
    }

    // Consumed from the front, one step for each model call. Agents sharing one model therefore
    // draw from one script, in the order in which they take their turns.
    std::deque<Step> steps;
    // Recorded requests stay alive as long as the model, together with the tool and handoff lists
    // they carry. Those handoffs own their target agents, which matters wherever an agent
    // reachable from here owns this same model.
    std::vector<ModelRequest> requests;
};

// The model is given as an object, so no provider is asked for it. Leaving out the instructions
// gives the empty text, for which the run sends no system message.
std::shared_ptr<Agent> make_agent(std::string name, std::shared_ptr<Model> model, std::string instructions = "") {
    return std::make_shared<Agent>(
        Agent{.name = std::move(name), .instructions = std::move(instructions), .model = std::move(model)});
}

// Renders the request's tools as the provider would receive them and returns the names in order.
// Function tools come before handoffs, for instance {"lookup", "transfer_to_helper_agent"}.
std::vector<std::string> tool_names(const ModelRequest& request) {
    std::vector<std::string> names;
    for (const auto& t : chat_completions_tools(request)) names.push_back(t["function"]["name"]);
    return names;
}

// The smallest run: one call, one text, one item. It also fixes where the instructions travel: in
// system_instructions of the request, and neither in its input nor in the list returned for the
// next turn, which here holds just the user and assistant messages.
TEST(Runner, TextReplyEndsTheRunWithTheInstructionsAsSystemMessage) {
    auto model = std::make_shared<ScriptedModel>();
    model->reply(text_reply("Olá!"));
    auto agent = make_agent("Solo", model, "Be brief.");

    RunResult result = run(agent, "oi");

    EXPECT_EQ(result.final_output, Json("Olá!"));
    EXPECT_EQ(result.final_output_text(), "Olá!");
    EXPECT_EQ(result.last_agent, agent);
    ASSERT_EQ(model->requests.size(), 1u);
    EXPECT_EQ(model->requests[0].system_instructions, std::optional<std::string>("Be brief."));
    EXPECT_EQ(model->requests[0].input, Json::parse(R"([{"role": "user", "content": "oi"}])"));
    EXPECT_EQ(result.to_input_list(),
              Json::parse(R"([{"role": "user", "content": "oi"}, {"role": "assistant", "content": "Olá!"}])"));
    ASSERT_EQ(result.new_items.size(), 1u);
    EXPECT_EQ(result.new_items[0].type, RunItemType::message_output);
    EXPECT_EQ(result.usage, (Usage{.requests = 1, .input_tokens = 10, .output_tokens = 5, .total_tokens = 15}));
}

// The requests of one agent in a run share its tool and handoff lists rather than
// copying them per call; the handoffs lead to the agent's targets.
TEST(Runner, RequestsOfOneAgentShareItsToolAndHandoffLists) {
    auto model = std::make_shared<ScriptedModel>();
    auto agent = make_agent("Solo", model);
    // Its own model: the requests kept by `model` hold the handoff to it.
    auto helper = make_agent("Helper Agent", std::make_shared<ScriptedModel>());
    // The tool does nothing of interest; two calls to it merely stretch the run to three model
    // calls, so that there are several requests whose lists can be compared.
    agent->tools = {function_tool("lookup", "Looks up.", {},
                                  [](RunContextWrapper&, const Json&) -> std::string { return "found"; })};
    agent->handoffs = {helper};
    model->reply(calls_reply({ToolCall{.id = "c1", .name = "lookup", .arguments = "{}"}}));
    model->reply(calls_reply({ToolCall{.id = "c2", .name = "lookup", .arguments = "{}"}}));
    model->reply(text_reply("done"));
    run(agent, "oi");
    // Emptied before the checks, so the handoff found below comes from the list the requests carry
    // and not from the agent's own vector. The local variable helper still owns the target.
    agent->handoffs.clear();
    ASSERT_EQ(model->requests.size(), 3u);
    for (const auto& request : model->requests) {
        // Compares addresses and not contents: equal but separately copied lists would fail here.
        EXPECT_EQ(&request.tools.get(), &model->requests[0].tools.get());
        EXPECT_EQ(&request.handoffs.get(), &model->requests[0].handoffs.get());
        ASSERT_EQ(request.tools.size(), 1u);
        EXPECT_EQ(request.tools[0], agent->tools[0]);
        ASSERT_EQ(request.handoffs.size(), 1u);
        EXPECT_EQ(request.handoffs[0].agent, helper);
        EXPECT_EQ(tool_names(request), (std::vector<std::string>{"lookup", "transfer_to_helper_agent"}));
    }
}

// Empty text must leave the field unset. A present but empty string would be a different request,
// so the check is on has_value().
TEST(Runner, EmptyInstructionsSendNoSystemMessage) {
    auto model = std::make_shared<ScriptedModel>();
    model->reply(text_reply("ok"));
    run(make_agent("Solo", model, ""), "oi");
    EXPECT_FALSE(model->requests.at(0).system_instructions.has_value());
}

// Two handoffs in one reply: the first one in the reply's order decides, and the second is still
// answered with a tool message. Chat Completions expects an answer for each tool call id, so
// dropping the second would leave a transcript the next model call could not use.
TEST(Runner, FirstHandoffWinsAndTheTranscriptContinuesUnderTheNewAgent) {
    auto triage_model = std::make_shared<ScriptedModel>();
    auto billing_model = std::make_shared<ScriptedModel>();
    auto support_model = std::make_shared<ScriptedModel>();
    // The tool name comes from the agent's name in lower case with the space turned into an
    // underscore: "Billing Agent" is offered as transfer_to_billing_agent. The scripted calls
    // below depend on it.
    auto billing = make_agent("Billing Agent", billing_model, "You handle billing.");
    billing->handoff_description = "Invoices and payments.";
    auto support = make_agent("Support Agent", support_model, "You handle support.");
    auto triage = make_agent("Triage Agent", triage_model, "Route the user.");
    triage->handoffs = {billing, support};

    triage_model->reply(calls_reply({{"c1", "transfer_to_billing_agent", "{}"},
                                     {"c2", "transfer_to_support_agent", "{}"}}));
    billing_model->reply(text_reply("Sua fatura está paga."));

    RunResult result = run(triage, "Minha fatura");

    EXPECT_EQ(result.final_output_text(), "Sua fatura está paga.");
    EXPECT_EQ(result.last_agent, billing);
    // The support model has no script, so if it were asked the run would fail with "script
    // exhausted"; this line makes the expectation explicit.
    EXPECT_TRUE(support_model->requests.empty());
    ASSERT_EQ(triage_model->requests.size(), 1u);
    EXPECT_EQ(tool_names(triage_model->requests[0]),
              (std::vector<std::string>{"transfer_to_billing_agent", "transfer_to_support_agent"}));
    ASSERT_EQ(billing_model->requests.size(), 1u);
    const auto& second = billing_model->requests[0];
    // The system message changes with the agent while the transcript goes on. The billing agent
    // sees the user's text and both handoff answers under its own instructions, not under those of
    // triage.
    EXPECT_EQ(second.system_instructions, std::optional<std::string>("You handle billing."));
    Json expected = Json::parse(R"([
        {"role": "user", "content": "Minha fatura"},
        {"role": "assistant", "content": null, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "transfer_to_billing_agent", "arguments": "{}"}},
            {"id": "c2", "type": "function", "function": {"name": "transfer_to_support_agent", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "c1", "content": "{\"assistant\": \"Billing Agent\"}"},
        {"role": "tool", "tool_call_id": "c2", "content": "Multiple handoffs detected, ignoring this one."}
    ])");
    EXPECT_EQ(second.input, expected);
    // The handed-to agent's own handoffs (none) are offered, not triage's.
    EXPECT_TRUE(second.handoffs.empty());
}

// Three kinds of tool result in one run: a normal value, a handler that throws, and arguments that
// are not JSON. The last two come back to the model as text so that it can try again; they do not
// fail the run.
TEST(Runner, ToolOutputAndToolErrorsGoBackToTheModel) {
    auto model = std::make_shared<ScriptedModel>();
    // Counts how often the handler of lookup is entered. The lambda captures it by reference, so
    // it must outlive the run, as a local of the test does.
    int calls = 0;
    auto ok = function_tool("lookup", "Looks up.\n\nArgs:\n    key: The key.\n", {{"key"}},
                            [&](RunContextWrapper&, const Json& args) -> std::string {
                                ++calls;
                                return "value of " + args["key"].get<std::string>();
                            });
    auto bad = function_tool("explode", "Fails.", {}, [](RunContextWrapper&, const Json&) -> std::string {
        throw core::ValueError("boom");
    });
    auto agent = make_agent("Tools", model);
    agent->tools = {ok, bad};
    model->reply(calls_reply({{"a", "lookup", R"({"key": "k1"})"}, {"b", "explode", "{}"}}));
    model->reply(calls_reply({{"c", "lookup", "{not json"}}));
    model->reply(text_reply("done"));

    RunResult result = run(agent, "go");

    EXPECT_EQ(result.final_output_text(), "done");
    // Two lookup calls were scripted, but the one with "{not json" is turned into an error text
    // before the handler is entered, so the count stays at 1.
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(model->requests.size(), 3u);
    // The recorded input is the transcript as it stood at that call: user, assistant, tool a, tool
    // b, hence 4 messages. The run went on to 7 messages afterwards, and the recorded request must
    // not grow with it.
    const Json& t2 = model->requests[1].input;
    ASSERT_EQ(t2.size(), 4u);
    EXPECT_EQ(t2[2], Json::parse(R"({"role": "tool", "tool_call_id": "a", "content": "value of k1"})"));
    EXPECT_EQ(t2[3]["tool_call_id"], "b");
    EXPECT_EQ(t2[3]["content"], "An error occurred while running the tool. Please try again. Error: boom");
    const Json& t3 = model->requests[2].input;
    // The third request ends with the answer to call c, after the assistant message that made the
    // call. Looking at back() checks that the tool message was the last thing added before the
    // model was asked again.
    EXPECT_EQ(t3.back()["tool_call_id"], "c");
    EXPECT_EQ(t3.back()["content"],
              "An error occurred while running the tool. Please try again. Error: Invalid JSON input for tool "
              "lookup: {not json");
    // new_items: call, output, call, output, call, output, message
    std::vector<RunItemType> types;
    // A reply with two calls gives call, output, call, output, and not both calls followed by both
    // outputs. In the transcript, by contrast, both calls sit in one assistant message, which is
    // why raw_item needs the mapping checked below.
    for (const auto& item : result.new_items) types.push_back(item.type);
    EXPECT_EQ(types, (std::vector<RunItemType>{RunItemType::tool_call, RunItemType::tool_call_output,
                                               RunItemType::tool_call, RunItemType::tool_call_output,
                                               RunItemType::tool_call, RunItemType::tool_call_output,
                                               RunItemType::message_output}));
    // Each item's Chat Completions form, read from the transcript.
    const Json& transcript = result.transcript;
    // A tool call item points at one entry inside an assistant message, and an output item at a
    // whole tool message. With a and b in message 1, item 0 is tool_calls[0] and item 2 is
    // tool_calls[1] of that message; call c is the first entry of message 4.
    EXPECT_EQ(result.raw_item(result.new_items[0]), transcript[1]["tool_calls"][0]);
    EXPECT_EQ(result.raw_item(result.new_items[0])["function"]["name"], "lookup");
    EXPECT_EQ(result.raw_item(result.new_items[1]), transcript[2]);
    EXPECT_EQ(result.raw_item(result.new_items[2])["id"], "b");
    EXPECT_EQ(result.raw_item(result.new_items[3]), transcript[3]);
    EXPECT_EQ(result.raw_item(result.new_items[4]), transcript[4]["tool_calls"][0]);
    EXPECT_EQ(result.raw_item(result.new_items[5]), transcript[5]);
    EXPECT_EQ(result.raw_item(result.new_items[6]), Json::parse(R"({"role": "assistant", "content": "done"})"));
}

// Some replies may lack call ids. The run has to fill them in, distinct from each other, and use
// the same id in the assistant message and in the tool message that answers it, or the two could
// not be matched.
TEST(Runner, ToolCallsWithoutIdsGetIdsTheirToolMessagesAnswer) {
    auto model = std::make_shared<ScriptedModel>();
    auto agent = make_agent("Tools", model);
    agent->tools = {function_tool("ping", "Ping.", {}, [](RunContextWrapper&, const Json&) -> std::string {
        return "pong";
    })};
    // The second call also has an empty argument text, so one reply covers both the missing id and
    // the missing arguments.
    model->reply(calls_reply({{"", "ping", "{}"}, {"", "ping", ""}}));
    model->reply(text_reply("done"));
    run(agent, "go");
    const Json& t = model->requests.at(1).input;
    const Json& calls = t[1]["tool_calls"];
    ASSERT_EQ(calls.size(), 2u);
    // The generated ids are compared with each other, not with fixed texts, so their form may
    // change as long as they stay distinct and are repeated in the answers.
    EXPECT_NE(calls[0]["id"], calls[1]["id"]);
    EXPECT_EQ(t[2]["tool_call_id"], calls[0]["id"]);
    EXPECT_EQ(t[3]["tool_call_id"], calls[1]["id"]);
    EXPECT_EQ(t[3]["content"], "pong");   // empty argument text counts as {}
}

// A call to a name the agent does not offer ends the run, unlike a failing tool, whose error goes
// back as text. The message names both the tool and the agent, so a log line is enough to find the
// setup.
TEST(Runner, UnknownToolIsAModelFault) {
    auto model = std::make_shared<ScriptedModel>();
    model->reply(calls_reply({{"a", "no_such_tool", "{}"}}));
    auto agent = make_agent("Solo", model);
    try {
        run(agent, "go");
        FAIL() << "expected ModelBehaviorError";
    } catch (const ModelBehaviorError& e) {
        EXPECT_STREQ(e.what(), "Tool no_such_tool not found in agent Solo");
        EXPECT_EQ(e.type_name(), "ModelBehaviorError");
    }
}

TEST(Runner, MaxTurnsExceeded) {
    auto model = std::make_shared<ScriptedModel>();
    auto agent = make_agent("Loop", model);
    agent->tools = {function_tool("again", "Again.", {}, [](RunContextWrapper&, const Json&) -> std::string {
        return "x";
    })};
    // Five replies for a limit of three, so the script cannot be what stops the run: a run that
    // ignored the limit would make further calls and end with a different exception.
    for (int i = 0; i < 5; ++i) model->reply(calls_reply({{"", "again", "{}"}}));
    try {
        run(agent, "go", {.max_turns = 3});
        FAIL() << "expected MaxTurnsExceeded";
    } catch (const MaxTurnsExceeded& e) {
        EXPECT_STREQ(e.what(), "Max turns (3) exceeded");
        // Callers may catch the limit either as an error of the agents library or as a general
        // core error, so both base classes are part of what the test holds in place.
        EXPECT_TRUE(dynamic_cast<const AgentsException*>(&e));
        EXPECT_TRUE(dynamic_cast<const core::Error*>(&e));
    }
    // The limit counts model calls and is enforced before a fourth one is made. The third reply,
    // still a tool call, is what makes a fourth necessary.
    EXPECT_EQ(model->requests.size(), 3u);
}

// Same loop without options. Twelve replies are scripted so that the tenth call is ended by the
// default limit and not by an empty script; a change of DEFAULT_MAX_TURNS must be followed here.
TEST(Runner, DefaultTurnLimitIsTen) {
    auto model = std::make_shared<ScriptedModel>();
    auto agent = make_agent("Loop", model);
    agent->tools = {function_tool("again", "Again.", {}, [](RunContextWrapper&, const Json&) -> std::string {
        return "x";
    })};
    for (int i = 0; i < 12; ++i) model->reply(calls_reply({{"", "again", "{}"}}));
    EXPECT_THROW(run(agent, "go"), MaxTurnsExceeded);
    EXPECT_EQ(model->requests.size(), 10u);
}

TEST(Runner, UsageIsSummedOverEveryModelCall) {
    auto model = std::make_shared<ScriptedModel>();
    auto other_model = std::make_shared<ScriptedModel>();
    auto other = make_agent("Other", other_model);
    auto agent = make_agent("First", model);
    agent->handoffs = {other};
    agent->tools = {function_tool("t", "T.", {}, [](RunContextWrapper&, const Json&) -> std::string { return ""; })};
    // Overwrites the usage of a scripted reply with numbers that differ from call to call, so a
    // sum that missed a call or counted one twice would show. The total is derived as in + out,
    // for example 100 + 7 = 107.
    auto with_usage = [](ModelResponse r, std::int64_t in, std::int64_t out) {
        r.usage = {.requests = 1, .input_tokens = in, .output_tokens = out, .total_tokens = in + out};
        return r;
    };
    model->reply(with_usage(calls_reply({{"", "t", "{}"}}), 100, 7));
    model->reply(with_usage(calls_reply({{"", "transfer_to_other", "{}"}}), 120, 3));
    other_model->reply(with_usage(text_reply("fim"), 140, 20));

    RunResult result = run(agent, "go");
    // The sum crosses the handoff: input 100 + 120 + 140 = 360, output 7 + 3 + 20 = 30, total 390,
    // over 3 requests, the last of them made by the other agent's model.
    EXPECT_EQ(result.usage, (Usage{.requests = 3, .input_tokens = 360, .output_tokens = 30, .total_tokens = 390}));
    // Tools and hooks see the usage through the context wrapper, and the result has its own field;
    // at the end of the run the two must agree.
    EXPECT_EQ(result.context_wrapper->usage, result.usage);
    EXPECT_EQ(result.raw_responses.size(), 3u);
}

// A history with an old tool call is sent on unchanged, including the null content. The call to
// lookup in it is not run again: this agent has no tools, and the run still ends normally.
TEST(Runner, MessageListInputIsReplayedAsGiven) {
    auto model = std::make_shared<ScriptedModel>();
    model->reply(text_reply("terceira"));
    Json history = Json::parse(R"([
        {"role": "user", "content": "primeira"},
        {"role": "assistant", "content": null, "tool_calls": [
            {"id": "x1", "type": "function", "function": {"name": "lookup", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "x1", "content": "found"},
        {"role": "assistant", "content": "segunda"},
        {"role": "user", "content": "e agora?"}
    ])");
    RunResult result = run(make_agent("Solo", model, "sys"), history);
    EXPECT_EQ(model->requests.at(0).input, history);
    Json expected = history;
    expected.push_back(Json{{"role", "assistant"}, {"content", "terceira"}});
    EXPECT_EQ(result.to_input_list(), expected);
    // The kind of input is remembered, so a list comes back as a list, cut from the front of the
    // transcript and without the reply that was added after it.
    EXPECT_FALSE(result.input().is_text());
    EXPECT_EQ(result.input().items(), history);
}

// A model that keeps nothing of its requests.
class ForgetfulModel : public Model {
public:
    // Drops the request when the call is over, so no recorded copy holds on to the conversation
    // while the next test compares storage addresses. It needs no script either and can serve
    // several runs.
    asio::awaitable<ModelResponse> get_response(ModelRequest) override { co_return text_reply("ok"); }
};

// A message list is held once: the run adopts the caller's list as its transcript when
// the caller let go of it, and copies it only when the caller still holds it.
TEST(Runner, InputListIsAdoptedOnceAndACallersCopyStaysAsGiven) {
    auto agent = make_agent("Solo", std::make_shared<ForgetfulModel>(), "sys");
    const Json history = Json::parse(R"([{"role": "user", "content": "primeira"},
                                        {"role": "assistant", "content": "segunda"},
                                        {"role": "user", "content": "terceira"}])");

    Input moved(history);
    // The address of the array object serves as its identity. Moving a Json value hands over the
    // same array, while a copy allocates another. Appending the reply may move the elements but
    // not the array object itself, so the comparison still holds with four messages. It must be
    // taken before the input is moved away.
    const auto* storage = &moved.items().get_ref<const Json::array_t&>();
    RunResult adopted = run(agent, std::move(moved));
    EXPECT_EQ(&adopted.transcript.get_ref<const Json::array_t&>(), storage);
    ASSERT_EQ(adopted.transcript.size(), 4u);
    EXPECT_EQ(adopted.input().items(), history);

    Input kept(history);
    // The input is passed by value while kept stays in scope, so the list has a second holder. The
    // run must then append to its own copy; otherwise the caller's three messages would become
    // four.
    RunResult copied = run(agent, kept);
    EXPECT_EQ(kept.items(), history);
    EXPECT_EQ(copied.transcript.size(), 4u);
    EXPECT_NE(&copied.transcript.get_ref<const Json::array_t&>(), &kept.items().get_ref<const Json::array_t&>());

    // Text input takes the other path: it becomes the first message of the transcript, and input()
    // turns that message back into the plain text.
    RunResult text = run(agent, "oi");
    EXPECT_TRUE(text.input().is_text());
    EXPECT_EQ(text.input().text(), "oi");
}

// Fixed instructions are copied once and shared by the requests that carry them; a
// change of the text is seen by the next request.
TEST(Runner, FixedInstructionsAreSharedUntilTheyChange) {
    auto model = std::make_shared<ScriptedModel>();
    for (int i = 0; i < 3; ++i) model->reply(text_reply("ok"));
    auto agent = make_agent("Solo", model, "Be brief.");
    run(agent, "a");
    run(agent, "b");
    // Changes the text between runs. Requests sent earlier must keep what they were sent with, so
    // the shared copy has to be replaced and not edited in place; the second request still reading
    // "Be brief." shows that.
    agent->append_instructions(" Be kind.");
    run(agent, "c");
    ASSERT_EQ(model->requests.size(), 3u);
    // An address comparison: two runs of the same agent with unchanged text carry one and the same
    // string object, not two equal ones.
    EXPECT_EQ(&*model->requests[0].system_instructions, &*model->requests[1].system_instructions);
    EXPECT_EQ(model->requests[1].system_instructions, "Be brief.");
    EXPECT_EQ(model->requests[2].system_instructions, "Be brief. Be kind.");
    EXPECT_EQ(agent->instructions_text(), "Be brief. Be kind.");
}

// The cases are an object in place of a list, an element that is not an object, a message without
// a role, and a role that is not a string. Each one must be refused before a model call; the model
// has no script, so a call would give another exception type than UserError.
TEST(Runner, MalformedInputListIsRefused) {
    const std::vector<Json> cases = {
        Json::object(),
        Json::parse(R"(["text"])"),
        Json::parse(R"([{"content": "no role"}])"),
        Json::parse(R"([{"role": 3, "content": "x"}])"),
    };
    for (const auto& items : cases) {
        auto model = std::make_shared<ScriptedModel>();
        EXPECT_THROW(run(make_agent("Solo", model), Input(items)), UserError) << items.dump();
        EXPECT_TRUE(model->requests.empty());
    }
}

// A JSON string is a valid input although it is not a list: it is treated like plain text and
// wrapped in a user message.
TEST(Runner, JsonStringInputIsText) {
    auto model = std::make_shared<ScriptedModel>();
    model->reply(text_reply("ok"));
    run(make_agent("Solo", model), Input(Json("oi")));
    EXPECT_EQ(model->requests.at(0).input, Json::parse(R"([{"role": "user", "content": "oi"}])"));
}

// The missing agent is reported as a UserError raised from the run, so callers can handle it
// together with the other mistakes in their input.
TEST(Runner, NullStartAgentIsRefused) { EXPECT_THROW(run(nullptr, "x"), UserError); }

// A caller's context object for the tests below: user is read by the instructions function, and
// seen is filled by a tool to show that changes reach the caller's own object.
struct Note {
    std::string user;
    std::vector<std::string> seen;
};

TEST(Runner, DynamicInstructionsAndToolsSeeTheCallersContext) {
    auto model = std::make_shared<ScriptedModel>();
    auto agent = make_agent("Ctx", model);
    int prompts = 0;
    // The function is called again for each model call, so the counter in the text goes from #1 to
    // #2 within one run. An instructions function should therefore be cheap and must tolerate
    // repeated calls.
    agent->instructions = [&prompts](RunContextWrapper& ctx, const Agent& a) {
        ++prompts;
        return a.name + " serving " + ctx.context_as<Note>()->user + " #" + std::to_string(prompts);
    };
    agent->tools = {function_tool("remember", "Remember.\n\nArgs:\n  what: Thing.", {{"what"}},
                                  [](RunContextWrapper& ctx, const Json& args) -> std::string {
                                      ctx.context_as<Note>()->seen.push_back(args["what"]);
                                      return "ok";
                                  })};
    model->reply(calls_reply({{"", "remember", R"({"what": "café"})"}}));
    model->reply(text_reply("done"));

    Note note{.user = "ana"};
    // The address is passed, not the object. With a Note by value the std::any would hold a copy,
    // and the tool's push_back would not be seen in note.
    run(agent, "go", {.context = &note});

    EXPECT_EQ(note.seen, (std::vector<std::string>{"café"}));
    ASSERT_EQ(model->requests.size(), 2u);
    EXPECT_EQ(model->requests[0].system_instructions, std::optional<std::string>("Ctx serving ana #1"));
    EXPECT_EQ(model->requests[1].system_instructions, std::optional<std::string>("Ctx serving ana #2"));
}

// context_as finds a Note whether the std::any holds the object or a shared pointer to it; the
// test above covers the plain pointer. With no context, or one of another type such as the int 5,
// it gives null, so a callback that is not sure of its context has to check the pointer.
TEST(Runner, ContextAsSeesValuesPointersAndSharedPointers) {
    RunContextWrapper by_value{.context = Note{.user = "v"}};
    EXPECT_EQ(by_value.context_as<Note>()->user, "v");
    auto shared = std::make_shared<Note>(Note{.user = "s"});
    RunContextWrapper by_shared{.context = shared};
    EXPECT_EQ(by_shared.context_as<Note>(), shared.get());
    RunContextWrapper empty;
    EXPECT_EQ(empty.context_as<Note>(), nullptr);
    RunContextWrapper other{.context = 5};
    EXPECT_EQ(other.context_as<Note>(), nullptr);
}

// An exception from the instructions function leaves the run with its own type, here KeyError. The
// instructions are needed to build the request, so the model has not been asked by then.
TEST(Runner, InstructionsFunctionErrorFailsTheRun) {
    auto model = std::make_shared<ScriptedModel>();
    auto agent = make_agent("Ctx", model);
    agent->instructions = [](RunContextWrapper&, const Agent&) -> std::string { throw core::KeyError("'x'"); };
    EXPECT_THROW(run(agent, "go"), core::KeyError);
    EXPECT_TRUE(model->requests.empty());
}

// --- guardrails ---

InputGuardrail tripping_guardrail(std::string name, bool trip, int* calls) {
    // Builds a guardrail that trips or passes as told and counts its calls through the pointer, so
    // the caller's int must outlive the run. The last user text goes into output_info, which lets
    // a test check both what the guardrail was shown and that its output reaches the exception.
    return input_guardrail(std::move(name),
                           [trip, calls](RunContextWrapper&, const Agent&, const Input& input) {
                               ++*calls;
                               return GuardrailFunctionOutput{.output_info = Json{{"seen", input.last_user_text()}},
                                                              .tripwire_triggered = trip};
                           });
}

// The scripted tool call would set tool_ran if the model were asked. Since the guardrails finish
// before the first model call, neither the model nor the tool is reached.
TEST(Runner, GuardrailTripwireStopsTheRunBeforeTheModelSeesTheInput) {
    auto model = std::make_shared<ScriptedModel>();
    bool tool_ran = false;
    auto agent = make_agent("Guarded", model);
    agent->tools = {function_tool("act", "Act.", {}, [&](RunContextWrapper&, const Json&) -> std::string {
        tool_ran = true;
        return "";
    })};
    int calls = 0;
    agent->input_guardrails = {tripping_guardrail("scope", true, &calls)};
    model->reply(calls_reply({{"", "act", "{}"}}));
    try {
        run(agent, "fora do escopo");
        FAIL() << "expected InputGuardrailTripwireTriggered";
    } catch (const InputGuardrailTripwireTriggered& e) {
        // The exception carries the guardrail itself and its full output, so a host can tell which
        // check tripped and why without parsing the message.
        EXPECT_EQ(e.guardrail_result.guardrail.get_name(), "scope");
        EXPECT_EQ(e.guardrail_result.output.output_info, Json({{"seen", "fora do escopo"}}));
        EXPECT_TRUE(e.guardrail_result.output.tripwire_triggered);
        EXPECT_STREQ(e.what(), "Guardrail scope triggered tripwire");
    }
    EXPECT_FALSE(tool_ran);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(model->requests.empty());   // the tripped input never reached the model
}

TEST(Runner, GuardrailsOfTheStartingAgentRunOnceOnTheFirstTurnOnly) {
    auto model = std::make_shared<ScriptedModel>();
    auto next_model = std::make_shared<ScriptedModel>();
    auto next = make_agent("Next", next_model);
    int next_calls = 0;
    // Set to trip if it were called, so running the guardrails of an agent reached by handoff
    // would make the whole run fail as well as raise the count.
    next->input_guardrails = {tripping_guardrail("never", true, &next_calls)};
    auto agent = make_agent("Start", model);
    agent->handoffs = {next};
    agent->tools = {function_tool("t", "T.", {}, [](RunContextWrapper&, const Json&) -> std::string { return ""; })};
    int a = 0, b = 0;
    agent->input_guardrails = {tripping_guardrail("a", false, &a), tripping_guardrail("b", false, &b)};
    // The starting agent takes two turns, a tool call and then the handoff. That is what separates
    // "once per run" from "once per turn": both counters must still be 1 at the end.
    model->reply(calls_reply({{"", "t", "{}"}}));
    model->reply(calls_reply({{"", "transfer_to_next", "{}"}}));
    next_model->reply(text_reply("ok"));

    RunResult result = run(agent, "oi");
    EXPECT_EQ(result.final_output_text(), "ok");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(next_calls, 0);
    ASSERT_EQ(result.input_guardrail_results.size(), 2u);
    EXPECT_EQ(result.input_guardrail_results[0].guardrail.get_name(), "a");
    EXPECT_EQ(result.input_guardrail_results[1].guardrail.get_name(), "b");
}

TEST(Runner, GuardrailErrorFailsTheRun) {
    auto model = std::make_shared<ScriptedModel>();
    // A good reply is ready, so a run that swallowed the checker's error would end normally and
    // the test would notice. A broken guardrail must not count as a passed one.
    model->reply(text_reply("hi"));
    auto agent = make_agent("Start", model);
    agent->input_guardrails = {input_guardrail("broken", [](RunContextWrapper&, const Agent&, const Input&)
                                                             -> GuardrailFunctionOutput {
        throw core::RuntimeError("checker down");
    })};
    EXPECT_THROW(run(agent, "oi"), core::RuntimeError);
}

TEST(Runner, GuardrailsRunInOrderAndTheFirstTripwireStopsTheRest) {
    auto model = std::make_shared<ScriptedModel>();
    model->reply(text_reply("never"));
    auto agent = make_agent("Start", model);
    int a = 0, b = 0, c = 0;
    // The tripping guardrail sits in the middle: a has to run before it, and c must not run after
    // it. With two guardrails one of these two sides could not be checked.
    agent->input_guardrails = {tripping_guardrail("a", false, &a), tripping_guardrail("b", true, &b),
                               tripping_guardrail("c", false, &c)};
    try {
        run(agent, "oi");
        FAIL() << "expected InputGuardrailTripwireTriggered";
    } catch (const InputGuardrailTripwireTriggered& e) {
        EXPECT_EQ(e.guardrail_result.guardrail.get_name(), "b");
    }
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 0);
}

TEST(Runner, AwaitableGuardrailAndUnnamedGuardrail) {
    auto model = std::make_shared<ScriptedModel>();
    auto agent = make_agent("Start", model);
    // Built without input_guardrail() and without a name, so the label in the message is the
    // fallback "InputGuardrail".
    agent->input_guardrails = {InputGuardrail{
        .guardrail_function = [](RunContextWrapper&, const Agent& a,
                                 const Input&) -> asio::awaitable<GuardrailFunctionOutput> {
            // The short timer makes the guardrail really suspend, so the run has to await it. An
            // awaitable that finished at once would not show that.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            co_return GuardrailFunctionOutput{.output_info = a.name, .tripwire_triggered = true};
        }}};
    try {
        run(agent, "oi");
        FAIL() << "expected InputGuardrailTripwireTriggered";
    } catch (const InputGuardrailTripwireTriggered& e) {
        EXPECT_STREQ(e.what(), "Guardrail InputGuardrail triggered tripwire");
        EXPECT_EQ(e.guardrail_result.output.output_info, Json("Start"));
    }
}

// --- cancellation ---

// Races a run against a short timer; the run's outcome (its exception) is returned.
std::exception_ptr run_cancelled_by_timer(std::shared_ptr<Agent> agent) {
    asio::io_context io;
    std::exception_ptr run_error;
    bool timer_won = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Long enough for the run to reach its waiting step, and far shorter than the 30
            // seconds that step would take, so the timer should win the race.
            asio::steady_timer timer(ex, std::chrono::milliseconds(5));
            // With wait_for_one the first operation to finish cancels the other, and the group
            // completes once both have ended. So e_run holds what the run made of its cancellation
            // and not merely a note that it lost. The result value is of no interest here.
            auto [order, e_run, result, e_timer] =
                co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(ex, Runner::run(agent, "oi"), asio::deferred), timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // order lists the operations by completion, numbered as they were passed: 0 is the
            // run, 1 is the timer. order[0] == 1 thus means that the timer ended first; without
            // that check a run that failed early could be mistaken for a cancelled one.
            timer_won = order[0] == 1;
            run_error = e_run;
        },
        asio::detached);
    // Returns once the coroutine and both operations are finished. The locals captured by
    // reference above are read after this point, so nothing can still be writing to them.
    io.run();
    EXPECT_TRUE(timer_won);
    return run_error;
}

// True just for Asio's operation_aborted code. Another system error or an exception of another
// type gives false, so a cancellation that was wrapped or translated on its way out of the run is
// noticed.
bool is_aborted(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Stands for slow work inside a model or a tool. It notes through the reference that the
// cancellation arrived and throws it on; swallowing it would let the caller go on as if the wait
// had ended normally. The flag must outlive the coroutine.
asio::awaitable<void> wait_long(bool& cancelled) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        cancelled = e.code() == asio::error::operation_aborted;
        throw;
    }
}

TEST(Runner, CancellingTheRunCancelsTheModelCall) {
    auto model = std::make_shared<ScriptedModel>();
    bool cancelled = false;
    model->step([&](const ModelRequest&) -> asio::awaitable<ModelResponse> {
        co_await wait_long(cancelled);
        co_return text_reply("too late");
    });
    std::exception_ptr error = run_cancelled_by_timer(make_agent("Slow", model));
    // Two separate facts: the cancellation reached the innermost wait, and it came back out of the
    // run as an abort.
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(is_aborted(error));
}

// Errors thrown by a tool normally become text for the model. A cancellation must be let through
// instead, or the run would carry on after its caller had given it up.
TEST(Runner, CancellationInsideAToolIsNotTurnedIntoText) {
    auto model = std::make_shared<ScriptedModel>();
    bool cancelled = false;
    auto agent = make_agent("Slow", model);
    agent->tools = {function_tool("wait", "Waits.", {},
                                  [&](RunContextWrapper&, const Json&) -> asio::awaitable<std::string> {
                                      co_await wait_long(cancelled);
                                      co_return "done";
                                  })};
    model->reply(calls_reply({{"", "wait", "{}"}}));
    // This reply is there to expose the wrong behaviour: if the abort were turned into an error
    // text, the model would be asked again, and the count of requests would be 2 instead of 1.
    model->reply(text_reply("should not be asked"));
    std::exception_ptr error = run_cancelled_by_timer(agent);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(is_aborted(error));
    EXPECT_EQ(model->requests.size(), 1u);
}

// --- structured output ---

core::typed::ModelTypePtr verdict_type() {
    using core::typed::Field;
    using core::typed::FieldType;
    // is_in_scope has no default and is required, while reasoning falls back to an empty string.
    // Each call creates a new type object, so a test that compares types by pointer has to keep
    // the one it set.
    return core::typed::ModelType::create(
        "Verdict",
        {Field{.name = "is_in_scope", .type = FieldType::boolean(), .description = "In scope?"},
         Field{.name = "reasoning", .type = FieldType::text(), .default_value = Json(""), .description = "Why."}},
        "A verdict.");
}

TEST(Runner, StructuredOutputThatValidatesIsTheValue) {
    auto model = std::make_shared<ScriptedModel>();
    // The null for reasoning is on purpose: validation puts the field's default in its place, so
    // the final output holds "" and differs from the text the model sent.
    model->reply(text_reply(R"({"is_in_scope": true, "reasoning": null})"));
    auto agent = make_agent("Judge", model);
    agent->output_type = verdict_type();

    RunResult result = run(agent, "x");

    EXPECT_TRUE(result.final_output_validated);
    EXPECT_EQ(result.final_output, Json::parse(R"({"is_in_scope": true, "reasoning": ""})"));
    ASSERT_TRUE(result.final_output_instance.has_value());
    EXPECT_EQ(result.final_output_instance->get("is_in_scope"), Json(true));
    // The text form is written from the validated value and not copied from the reply, so the null
    // of the reply must not show up here.
    EXPECT_EQ(result.final_output_text(), R"({"is_in_scope": true, "reasoning": ""})");
    EXPECT_EQ(model->requests.at(0).output_type, agent->output_type);
}

TEST(Runner, StructuredOutputThatFailsValidationComesBackAsRawText) {
    // One text for each way to fail: not JSON, a required field missing, a string where a boolean
    // belongs, and nothing at all. One reply is scripted per run, so asking the model again after
    // a failed validation would exhaust the script.
    const std::vector<std::string> bad = {"not json at all", R"({"reasoning": "missing flag"})",
                                          R"({"is_in_scope": "yes"})", ""};
    for (const auto& text : bad) {
        auto model = std::make_shared<ScriptedModel>();
        model->reply(text_reply(text));
        auto agent = make_agent("Judge", model);
        agent->output_type = verdict_type();
        RunResult result = run(agent, "x");
        EXPECT_FALSE(result.final_output_validated) << text;
        EXPECT_FALSE(result.final_output_instance.has_value());
        EXPECT_EQ(result.final_output, Json(text));
        EXPECT_EQ(result.final_output_text(), text);
    }
}

// A strict schema has to name its properties, which a mapping with free keys cannot do, so the
// whole format falls back to strict = false. The flag and the schema must be made for the same
// mode; each half of the test checks both.
TEST(Runner, ResponseFormatIsStrictUnlessTheTypeHoldsAFreeFormMapping) {
    Json strict = response_format(*verdict_type());
    EXPECT_EQ(strict["type"], "json_schema");
    EXPECT_EQ(strict["json_schema"]["name"], "Verdict");
    EXPECT_EQ(strict["json_schema"]["strict"], true);
    EXPECT_EQ(strict["json_schema"]["schema"], core::typed::json_schema(*verdict_type(), {.strict = true}));

    using core::typed::Field;
    using core::typed::FieldType;
    auto loose = core::typed::ModelType::create(
        "Interview", {Field{.name = "answers", .type = FieldType::mapping(), .default_factory = [] {
                                return Json::object();
                            }}});
    Json f = response_format(*loose);
    EXPECT_EQ(f["json_schema"]["strict"], false);
    EXPECT_EQ(f["json_schema"]["schema"], core::typed::json_schema(*loose, {.strict = false}));
}

// --- model resolution ---

class RecordingProvider : public ModelProvider {
public:
    explicit RecordingProvider(std::shared_ptr<Model> m) : model(std::move(m)) {}
    std::shared_ptr<Model> get_model(std::optional<std::string> name) override {
        names.push_back(name.value_or("<none>"));
        return model;
    }
    std::shared_ptr<Model> model;
    std::vector<std::string> names;
};

TEST(Runner, ModelNamesGoThroughTheRunsProviderAndRunConfigModelOverrides) {
    auto model = std::make_shared<ScriptedModel>();
    auto provider = std::make_shared<RecordingProvider>(model);
    // The provider returns the same model for each name, so all three runs draw from this script
    // and the difference between them shows in the recorded names.
    for (int i = 0; i < 3; ++i) model->reply(text_reply("ok"));

    auto named = std::make_shared<Agent>(Agent{.name = "Named", .model = std::string("gpt-x")});
    run(named, "a", {.run_config = RunConfig{.model_provider = provider}});
    auto unnamed = std::make_shared<Agent>(Agent{.name = "Unnamed"});
    run(unnamed, "b", {.run_config = RunConfig{.model_provider = provider}});
    // The run's model is also given as a name here, so it goes through the provider just as an
    // agent's name does. The agent's own "gpt-x" must not be looked up in this run.
    run(named, "c", {.run_config = RunConfig{.model = std::string("override"), .model_provider = provider}});

    EXPECT_EQ(provider->names, (std::vector<std::string>{"gpt-x", "<none>", "override"}));
    EXPECT_EQ(model->requests.size(), 3u);
}

// Both models are objects this time, so no provider takes part. The agent's model has no script
// and would fail the run if it were chosen.
TEST(Runner, RunConfigModelObjectWinsOverTheAgentsModelObject) {
    auto agent_model = std::make_shared<ScriptedModel>();
    auto config_model = std::make_shared<ScriptedModel>();
    config_model->reply(text_reply("from config"));
    auto agent = make_agent("A", agent_model);
    RunResult r = run(agent, "x", {.run_config = RunConfig{.model = std::shared_ptr<Model>(config_model)}});
    EXPECT_EQ(r.final_output_text(), "from config");
    EXPECT_TRUE(agent_model->requests.empty());
}

TEST(Runner, RunConfigSettingsAreLaidOverTheAgentsSettings) {
    auto model = std::make_shared<ScriptedModel>();
    model->reply(text_reply("ok"));
    auto agent = make_agent("A", model);
    agent->model_settings = {.temperature = 0.2, .max_tokens = 100};
    // The run's settings replace field by field: temperature goes from 0.2 to 0.9, while
    // max_tokens, which the run leaves unset, stays at the agent's 100.
    run(agent, "x", {.run_config = RunConfig{.model_settings = ModelSettings{.temperature = 0.9}}});
    EXPECT_EQ(model->requests.at(0).model_settings, (ModelSettings{.temperature = 0.9, .max_tokens = 100}));
}

// --- hooks ---

class RecordingHooks : public RunHooks {
public:
    // One short text for each event, in the order of the calls. Comparing the whole list checks
    // order, count and agent at once.
    std::vector<std::string> events;
    asio::awaitable<void> on_agent_start(RunContextWrapper&, const Agent& a) override {
        events.push_back("start " + a.name);
        co_return;
    }
    // Reads the final output as a string, so these hooks fit agents with text output; a validated
    // object would make get<std::string>() throw.
    asio::awaitable<void> on_agent_end(RunContextWrapper&, const Agent& a, const Json& out) override {
        events.push_back("end " + a.name + " " + out.get<std::string>());
        co_return;
    }
    asio::awaitable<void> on_handoff(RunContextWrapper&, const Agent& from, const Agent& to) override {
        events.push_back("handoff " + from.name + "->" + to.name);
        co_return;
    }
    asio::awaitable<void> on_tool_start(RunContextWrapper&, const Agent&, const Tool& t) override {
        events.push_back("tool " + t.name);
        co_return;
    }
    // Receives the output as text, the same form in which it goes to the model.
    asio::awaitable<void> on_tool_end(RunContextWrapper&, const Agent&, const Tool& t, const std::string& r) override {
        events.push_back("tool_end " + t.name + "=" + r);
        co_return;
    }
    asio::awaitable<void> on_llm_start(RunContextWrapper&, const Agent& a, const ModelRequest&) override {
        events.push_back("llm " + a.name);
        co_return;
    }
};

TEST(Runner, HooksSeeEveryStepInOrder) {
    auto triage_model = std::make_shared<ScriptedModel>();
    auto spec_model = std::make_shared<ScriptedModel>();
    auto spec = make_agent("Spec", spec_model);
    spec->tools = {function_tool("t", "T.", {}, [](RunContextWrapper&, const Json&) -> std::string { return "r"; })};
    auto triage = make_agent("Triage", triage_model);
    triage->handoffs = {spec};
    triage_model->reply(calls_reply({{"", "transfer_to_spec", "{}"}}));
    spec_model->reply(calls_reply({{"", "t", "{}"}}));
    spec_model->reply(text_reply("fim"));
    auto hooks = std::make_shared<RecordingHooks>();

    run(triage, "x", {.hooks = hooks});

    // Points worth keeping: triage gets no "end" because it gave no final output, the transfer
    // call appears as a handoff and not as a tool, and Spec starts once although it calls the
    // model twice.
    EXPECT_EQ(hooks->events, (std::vector<std::string>{"start Triage", "llm Triage", "handoff Triage->Spec",
                                                       "start Spec", "llm Spec", "tool t", "tool_end t=r",
                                                       "llm Spec", "end Spec fim"}));
}

TEST(Runner, RunConfigHooksServeWhenTheOptionsHaveNone) {
    auto model = std::make_shared<ScriptedModel>();
    auto agent = make_agent("Solo", model);
    // Both runs share this script, so the replies "a" and "b" also tell which run an "end" event
    // belongs to.
    model->reply(text_reply("a"));
    model->reply(text_reply("b"));
    auto from_config = std::make_shared<RecordingHooks>();
    auto from_options = std::make_shared<RecordingHooks>();

    run(agent, "x", {.run_config = RunConfig{.hooks = from_config}});
    EXPECT_EQ(from_config->events, (std::vector<std::string>{"start Solo", "llm Solo", "end Solo a"}));

    // Hooks passed in the options win; the run config's are then not called.
    from_config->events.clear();
    run(agent, "x", {.run_config = RunConfig{.hooks = from_config}, .hooks = from_options});
    EXPECT_TRUE(from_config->events.empty());
    EXPECT_EQ(from_options->events, (std::vector<std::string>{"start Solo", "llm Solo", "end Solo b"}));
}

// --- agents ---

TEST(Agent, CloneCopiesWithOverridesAndLeavesTheOriginalAlone) {
    auto tool = function_tool("t", "T.", {}, [](RunContextWrapper&, const Json&) -> std::string { return ""; });
    auto other = std::make_shared<Agent>(Agent{.name = "Other"});
    auto original = std::make_shared<Agent>(Agent{.name = "Orig",
                                                  .handoff_description = "desc",
                                                  .instructions = "be nice",
                                                  .tools = {tool},
                                                  .handoffs = {other},
                                                  .model = std::string("m1")});
    auto type = verdict_type();
    // Named fields replace the original's values; fields left out are copied. Nothing here touches
    // the original, which the checks on its name and output type confirm.
    auto copy = original->clone({.name = "Copy", .output_type = type});

    EXPECT_EQ(copy->name, "Copy");
    EXPECT_EQ(copy->output_type, type);
    EXPECT_EQ(copy->instructions_text(), "be nice");
    EXPECT_EQ(copy->handoff_description, std::optional<std::string>("desc"));
    // The lists compare equal because they hold the same tool and agent objects. The clone copies
    // the pointers, so editing a tool itself would be seen by both agents, while the lists are
    // separate.
    EXPECT_EQ(copy->tools, original->tools);
    EXPECT_EQ(copy->handoffs, original->handoffs);
    EXPECT_EQ(std::get<std::string>(copy->model), "m1");
    EXPECT_EQ(original->name, "Orig");
    EXPECT_EQ(original->output_type, nullptr);

    // Adds to the clone's list and text to prove that they are its own: the original must still
    // have one tool and its old instructions.
    copy->tools.push_back(tool);
    copy->append_instructions(" and brief");
    EXPECT_EQ(original->tools.size(), 1u);
    EXPECT_EQ(original->instructions_text(), "be nice");

    // A null given on purpose must count as an override and clear the type, not be taken for
    // "field left out".
    auto text_again = copy->clone({.output_type = nullptr});
    EXPECT_EQ(text_again->output_type, nullptr);
    // The explicit empty optional means "set to none". Leaving the field out, as in the first
    // clone, keeps "desc" instead.
    auto no_desc = original->clone({.handoff_description = std::optional<std::string>()});
    EXPECT_FALSE(no_desc->handoff_description.has_value());
}

// With a function as instructions there is no text to extend, so append_instructions refuses with
// a UserError and does not replace the function. Appending adds no separator: "a" and "b" give
// "ab".
TEST(Agent, TextHelpersRefuseFunctionInstructions) {
    Agent agent{.name = "F", .instructions = [](RunContextWrapper&, const Agent&) { return std::string("x"); }};
    EXPECT_FALSE(agent.has_text_instructions());
    EXPECT_THROW(agent.append_instructions("more"), UserError);
    Agent text{.name = "T", .instructions = "a"};
    text.append_instructions("b");
    EXPECT_EQ(text.instructions_text(), "ab");
}

}  // namespace
}  // namespace vendrask::runtime

namespace vendrask::runtime {
namespace {

// A tool that runs another agent: its guardrail tripwire ends the outer run (the model is
// not told to try again); any other failure of the nested run goes back as text.
TEST(Runner, NestedGuardrailTripwireInAToolEndsTheRunOtherFailuresBecomeText) {
    auto inner_model = std::make_shared<ScriptedModel>();
    auto inner = make_agent("Inner", inner_model);
    inner->input_guardrails.push_back(input_guardrail(
        "scope", [](RunContextWrapper&, const Agent&, const Input& input) -> GuardrailFunctionOutput {
            // Trips for this one exact question, so the same inner agent can serve both halves of
            // the test.
            return {.output_info = Json{{"why", "fora do escopo"}}, .tripwire_triggered = input.text() == "proibido"};
        }));
    // The inner agent is captured by value, so the tool keeps it alive for as long as the tool
    // itself exists.
    auto ask = function_tool("ask_inner", "Asks the inner agent.", {{"q"}},
                             [inner](RunContextWrapper&, const Json& args) -> asio::awaitable<std::string> {
                                 RunOptions options;
                                 options.max_turns = 1;
                                 // The awaitable is made in its own statement and then moved into
                                 // the co_await, with the options in a named variable, in keeping
                                 // with the rule in runner.hpp about temporaries in co_await
                                 // expressions.
                                 auto pending = Runner::run(inner, args["q"].get<std::string>(), std::move(options));
                                 RunResult r = co_await std::move(pending);
                                 co_return r.final_output_text();
                             });
    auto outer_model = std::make_shared<ScriptedModel>();
    auto outer = make_agent("Outer", outer_model);
    outer->tools = {ask};

    // Tripwire: propagates out of the outer run.
    outer_model->reply(calls_reply({{.id = "c1", .name = "ask_inner", .arguments = R"({"q": "proibido"})"}}));
    try {
        run(outer, "oi");
        ADD_FAILURE() << "no tripwire";
    } catch (const InputGuardrailTripwireTriggered& e) {
        EXPECT_EQ(e.guardrail_result.guardrail.get_name(), "scope");
    }
    // The tool was called in the reply to the first request. A second request would mean that the
    // tripwire had been turned into a tool message.
    EXPECT_EQ(outer_model->requests.size(), 1u);
    EXPECT_TRUE(inner_model->requests.empty());

    // The nested run fails otherwise (turn limit): the outer model reads the error text.
    outer_model->steps.clear();
    outer_model->requests.clear();
    // The inner agent has no tool of this name, so the nested run ends with an exception that is
    // not a tripwire. The tool wrapper then reports it to the outer model as text.
    inner_model->reply(calls_reply({{.id = "i1", .name = "missing", .arguments = "{}"}}));
    outer_model->reply(calls_reply({{.id = "c2", .name = "ask_inner", .arguments = R"({"q": "permitido"})"}}));
    outer_model->reply(text_reply("Resolvido."));
    RunResult result = run(outer, "oi");
    EXPECT_EQ(result.final_output_text(), "Resolvido.");
    ASSERT_EQ(outer_model->requests.size(), 2u);
    const Json& tool_message = outer_model->requests[1].input->back();
    EXPECT_EQ(tool_message["role"], "tool");
    // rfind with position 0 is a "starts with" test. The fixed opening is checked and the nested
    // error's own wording is left open.
    EXPECT_EQ(tool_message["content"].get<std::string>().rfind(
                  "An error occurred while running the tool. Please try again. Error: ", 0),
              0u)
        << tool_message.dump();
}

// Definitions are built once per agent and reused; a change of the agent's lists, of a
// tool or of a handoff target shows in the next request.
TEST(Agent, DefinitionsAreReusedUntilTheAgentChanges) {
    auto tool = function_tool("f", "F.", {{"a"}}, [](RunContextWrapper&, const Json&) -> std::string { return ""; });
    auto target = std::make_shared<Agent>(Agent{.name = "Billing Agent", .handoff_description = "Cobranças."});
    auto agent = std::make_shared<Agent>(Agent{.name = "Triage Agent", .tools = {tool}, .handoffs = {target}});

    auto first = agent->definitions();
    EXPECT_EQ(agent->definitions(), first);
    // Compared with a rendering made from scratch, so the cached form is checked for its contents
    // and not just for being reused.
    EXPECT_EQ(first->prepared->tools, chat_completions_tools(agent->tools, {handoff(target)}));
    EXPECT_EQ(first->handoffs.at(0).tool_name, "transfer_to_billing_agent");
    // The cached handoff has its tool name but no agent. An owning pointer here would keep the
    // targets alive through the cache; the requests of a run carry the real agent.
    EXPECT_EQ(first->handoffs.at(0).agent, nullptr);

    // The changes are plain writes to members, with nothing to announce them, so definitions() has
    // to find them on its next call. They add up in this order: each case starts from the state
    // the earlier ones left, and the output type comes last.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"target description", [&] { target->handoff_description = "Faturas."; }},
        {"target name", [&] { target->name = "Finance Agent"; }},
        {"tool description", [&] { tool->description = "G."; }},
        {"tool schema", [&] { tool->params_json_schema["properties"]["a"]["description"] = "A."; }},
        {"tool strictness", [&] { tool->strict_json_schema = false; }},
        {"tool list", [&] { agent->tools.push_back(tool); }},
        {"handoff list", [&] { agent->handoffs.push_back(agent); }},
        {"output type", [&] {
             agent->output_type = core::typed::ModelType::create(
                 "T", {core::typed::Field{.name = "x", .type = core::typed::FieldType::text()}});
         }},
    };
    for (const auto& [label, change] : changes) {
        SCOPED_TRACE(label);
        // Holding the old definitions through the change also keeps their address taken, so a
        // newly built object cannot land on it and look unchanged.
        auto before = agent->definitions();
        change();
        auto after = agent->definitions();
        EXPECT_NE(after, before);
        // The expected handoffs are built anew from the agent's current list in each round, so
        // changes of a target's name or description are part of the expectation too.
        EXPECT_EQ(after->prepared->tools, chat_completions_tools(agent->tools, [&] {
                      std::vector<Handoff> hs;
                      for (const auto& t : agent->handoffs) hs.push_back(handoff(t));
                      return hs;
                  }()));
        // False on both sides until the last case sets an output type. This guards against a
        // response format appearing without a type as well as against one being left out.
        EXPECT_EQ(after->prepared->response_format.has_value(), agent->output_type != nullptr);
        // After the rebuild the cache must settle again; otherwise it would be rebuilt at each
        // call and the sharing between runs would be lost.
        EXPECT_EQ(agent->definitions(), after);
    }
    // A clone starts with its own definitions.
    auto copy = agent->clone();
    EXPECT_NE(copy->definitions(), agent->definitions());
    // One of the cases put the agent into its own handoff list. That is a cycle of shared
    // pointers, so it is broken by hand or the agent would not be freed.
    agent->handoffs.clear();
}

// The definitions never own agents: a handoff cycle cleared by its owner is freed.
TEST(Agent, DefinitionsKeepNoAgentAlive) {
    // The model is created outside the inner block and outlives the agents, so whatever it still
    // holds of them afterwards would keep them alive.
    auto model = std::make_shared<ScriptedModel>();
    std::weak_ptr<Agent> weak_a, weak_b;
    {
        auto a = make_agent("A", model);
        auto b = make_agent("B", model);
        a->handoffs = {b};
        b->handoffs = {a};
        // Both agents use this one model: the first reply is taken by a, which hands over to b,
        // and the second by b.
        model->reply(calls_reply({{.id = "h", .name = "transfer_to_b", .arguments = "{}"}}));
        model->reply(text_reply("fim"));
        // Declared inside the block because the result owns the last agent; living longer, it
        // would keep b alive and fail the check for another reason than the definitions.
        RunResult result = run(a, "oi");
        EXPECT_EQ(result.last_agent, b);
        // Makes sure that definitions exist for both agents before they are released. Without them
        // the test would pass without having tested anything.
        EXPECT_NE(a->definitions(), nullptr);
        EXPECT_NE(b->definitions(), nullptr);
        weak_a = a;
        weak_b = b;
        // The two handoff lists own the agents in a circle, and breaking it is the owner's duty.
        // The recorded requests go too, since their handoffs hold the targets. What could still
        // keep an agent alive after the block is the cached definitions.
        a->handoffs.clear();
        b->handoffs.clear();
        model->requests.clear();
    }
    EXPECT_TRUE(weak_a.expired());
    EXPECT_TRUE(weak_b.expired());
}

// The examples of runner.hpp and run_context.hpp, as written, inside a coroutine (run
// under the sanitizers too): the options are named before the co_await.
struct ContextNote {
    std::string text;
};

// The note is taken by reference, and its address goes into the options, so the caller must keep
// it alive until the coroutine has finished. run_sync waits for that. The agent is taken by value
// and lives in the coroutine's frame.
asio::awaitable<std::string> runner_header_example(std::shared_ptr<Agent> triage, ContextNote& note) {
    runtime::RunOptions options{.max_turns = 10, .context = &note};
    auto result = co_await runtime::Runner::run(triage, "Quero remarcar", std::move(options));
    std::string reply = result.final_output_text();
    co_return reply;
}

asio::awaitable<RunResult> run_context_header_example(std::shared_ptr<Agent> agent) {
    // The note lives in this coroutine's frame, so the pointer in the options is good during the
    // run but not after the return. The test accordingly reads just the final text of the result.
    ContextNote note{.text = "nota"};
    RunOptions options{.context = &note};
    co_return co_await Runner::run(agent, "oi", std::move(options));
}

TEST(Runner, TheHeadersExamplesRunInsideACoroutine) {
    auto model = std::make_shared<ScriptedModel>();
    // One script for two runs: the first example takes "Remarcado.", the second "Olá!". The order
    // of the two run_sync calls below must match.
    model->reply(text_reply("Remarcado."));
    model->reply(text_reply("Olá!"));
    auto agent = make_agent("Solo", model);
    ContextNote note;
    EXPECT_EQ(run_sync(runner_header_example(agent, note)), "Remarcado.");
    EXPECT_EQ(run_sync(run_context_header_example(agent)).final_output_text(), "Olá!");
    ASSERT_EQ(model->requests.size(), 2u);
    EXPECT_EQ(model->requests[0].input, Json::parse(R"([{"role": "user", "content": "Quero remarcar"}])"));
}

}  // namespace
}  // namespace vendrask::runtime
