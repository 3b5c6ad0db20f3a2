// Function tools (documentation parsing, schema, invocation) and handoff tools.
#include "agents/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::runtime {
namespace {

namespace asio = boost::asio;
using core::Json;

// Drives the tool's coroutine to its end on a private io_context and hands back its text, so the
// tests can call it like a plain function. An exception that leaves the coroutine is thrown again
// here, which is what lets EXPECT_THROW see a cancellation. Without a ctx, a default-constructed
// context serves for the one call.
std::string invoke(Tool& tool, std::string arguments, RunContextWrapper* ctx = nullptr) {
    RunContextWrapper local;
    RunContextWrapper& context = ctx ? *ctx : local;
    asio::io_context io;
    std::string out;
    std::exception_ptr failure;
    asio::co_spawn(io, tool.invoke(context, std::move(arguments)), [&](std::exception_ptr e, std::string r) {
        // The exception is kept rather than thrown here, because a throw from the completion
        // handler would come out of io.run() instead.
        failure = e;
        out = std::move(r);
    });
    // Nothing has run before this call. It returns once the context has no work left, so the
    // handler has filled out and failure by then, and the locals it refers to are still alive.
    io.run();
    if (failure) std::rethrow_exception(failure);
    return out;
}

// Shaped like an indented documentation text: the summary starts at column 0 and the rest shares a
// margin of 4. clean_doc takes the margin from the later lines alone, which puts "Args:" at 0 and
// the parameters at 4, and drops the blank last line.
const char* const SLOTS_DOC =
    "List available appointment slots in the given window.\n\n    Args:\n        start_date: ISO date (YYYY-MM-DD) "
    "the search starts at, inclusive.\n        end_date: ISO date the search ends at, inclusive.\n        "
    "professional_id: Optional filter by professional/staff identifier.\n    ";

TEST(ParseDoc, SummaryAndParameterDescriptions) {
    struct Case {
        std::string doc;
        std::string description;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // In the typed case the margin is 4, so after clean-up "a (str)" stands at 4 and "continues
    // here." at 8; being deeper than the items, it joins a's text after a line break. "Beta: with
    // colon." stays whole because param_line splits at the first colon after the name. In the last
    // case the summary stops at "Returns:", and the parser then skips ahead to "Args:".
    const std::vector<Case> cases = {
        {SLOTS_DOC,
         "List available appointment slots in the given window.",
         {{"start_date", "ISO date (YYYY-MM-DD) the search starts at, inclusive."},
          {"end_date", "ISO date the search ends at, inclusive."},
          {"professional_id", "Optional filter by professional/staff identifier."}}},
        {"Book a previously listed slot for the given patient.\n\n    Args:\n        slot_id: Identifier of the slot "
         "returned by ``list_available_slots``.\n        patient_id: Identifier of the patient/customer.\n        "
         "notes: Optional free-form notes attached to the appointment.\n    ",
         "Book a previously listed slot for the given patient.",
         {{"slot_id", "Identifier of the slot returned by ``list_available_slots``."},
          {"patient_id", "Identifier of the patient/customer."},
          {"notes", "Optional free-form notes attached to the appointment."}}},
        {"Only a summary.", "Only a summary.", {}},
        {"", "", {}},
        // Typed names, continuation lines, and a section that ends the list.
        {"First line.\n    Second line.\n\n    Args:\n        a (str): Alpha\n            continues here.\n        b: "
         "Beta: with colon.\n\n    Returns:\n        x: not a parameter.\n",
         "First line.\nSecond line.",
         {{"a", "Alpha\ncontinues here."}, {"b", "Beta: with colon."}}},
        // Parameters section after another section; summary with two paragraphs.
        {"Para one.\n\nPara two.\n\nReturns:\n    text\nArgs:\n    q: Query.\n",
         "Para one.\n\nPara two.",
         {{"q", "Query."}}},
    };
    for (const auto& c : cases) {
        DocInfo info = parse_doc(c.doc);
        EXPECT_EQ(info.description, c.description) << c.doc;
        // Whole lists are compared, so order counts and an extra entry fails, such as x from below
        // "Returns:", a header at the section level that ends the list.
        EXPECT_EQ(info.param_descriptions, c.params) << c.doc;
    }
}

TEST(FunctionTool, SchemaAndDefinitionForTextParameters) {
    // The lambda returns text, not an awaitable, so this picks the SyncToolFunction overload,
    // which wraps it in a coroutine.
    auto tool = function_tool("list_available_slots", SLOTS_DOC, {{"start_date"}, {"end_date"}, {"professional_id", true}},
                              [](RunContextWrapper&, const Json&) -> std::string { return ""; });
    EXPECT_EQ(tool->name, "list_available_slots");
    EXPECT_EQ(tool->description, "List available appointment slots in the given window.");
    // professional_id is optional yet still listed in "required"; only its anyOf type tells the
    // model that null is allowed.
    Json expected = Json::parse(R"({
        "type": "function",
        "function": {
            "name": "list_available_slots",
            "description": "List available appointment slots in the given window.",
            "parameters": {
                "type": "object",
                "properties": {
                    "start_date": {"type": "string", "description": "ISO date (YYYY-MM-DD) the search starts at, inclusive."},
                    "end_date": {"type": "string", "description": "ISO date the search ends at, inclusive."},
                    "professional_id": {"anyOf": [{"type": "string"}, {"type": "null"}],
                                        "description": "Optional filter by professional/staff identifier."}
                },
                "required": ["start_date", "end_date", "professional_id"],
                "additionalProperties": false
            },
            "strict": true
        }
    })");
    EXPECT_EQ(tool->chat_completions_definition(), expected);
}

TEST(FunctionTool, ParameterWithoutDescriptionHasNone) {
    auto tool = function_tool("f", "Does f.", {{"x"}}, [](RunContextWrapper&, const Json&) -> std::string { return ""; });
    // The text has no "Args:" section, so parse_doc returns no parameter descriptions and the
    // schema leaves the key out instead of writing an empty one.
    EXPECT_EQ(tool->params_json_schema["properties"]["x"], Json({{"type", "string"}}));
}

TEST(FunctionTool, BadDeclarationsAreRefused) {
    auto fn = [](RunContextWrapper&, const Json&) -> std::string { return ""; };
    EXPECT_THROW(function_tool("", "d", {}, fn), UserError);
    // The names alone decide: a differing optional flag does not make the second "a" a separate
    // parameter.
    EXPECT_THROW(function_tool("f", "d", {{"a"}, {"a", true}}, fn), UserError);
    EXPECT_THROW(function_tool("f", "d", {{""}}, fn), UserError);
}

TEST(FunctionTool, CallableGetsEveryDeclaredParameterByName) {
    Json seen;
    auto tool = function_tool("create_appointment", "Book.", {{"slot_id"}, {"patient_id"}, {"notes", true}},
                              [&](RunContextWrapper&, const Json& args) -> std::string {
                                  // A copy is needed, since args refers to an object inside the
                                  // invoke coroutine that is gone when the checks below run.
                                  seen = args;
                                  return "booked";
                              });
    EXPECT_EQ(invoke(*tool, R"({"patient_id": "p1", "slot_id": "s1"})"), "booked");
    EXPECT_EQ(seen["slot_id"], "s1");
    EXPECT_EQ(seen["patient_id"], "p1");
    // Presence is checked first because operator[] on a non-const object inserts a null for an
    // absent key, so the is_null check alone would pass even if invoke had added nothing.
    EXPECT_TRUE(seen.contains("notes"));
    EXPECT_TRUE(seen["notes"].is_null());
    // An empty text counts as given: invoke puts null only where the key is absent or already
    // null.
    EXPECT_EQ(invoke(*tool, R"({"patient_id": "p1", "slot_id": "s1", "notes": ""})"), "booked");
    EXPECT_EQ(seen["notes"], "");
}

// The callable gets the arguments exactly as the JSON parser reads them (plus a null
// for each optional parameter left out), in the plain form models send most and in
// every form near it: spacing, escapes, non-ASCII text, repeated keys, other values.
TEST(FunctionTool, ArgumentsReadAsTheJsonParserReadsThem) {
    // {"a": "x", "k1": "v", ..., "kN": "v", "k1": "w"}: N + 2 members, one key repeated.
    auto many_members = [](int n) {
        // The counts sit around the 32 members read_flat_arguments can hold. With n = 31, a and k1
        // to k31 fill the list and the repeated k1 is the 33rd member, refused by the limit before
        // the search for repeats. With n = 32, k32 is already one too many. Both then go to
        // core::loads.
        std::string text = R"({"a": "x")";
        for (int i = 1; i <= n; ++i) text += ", \"k" + std::to_string(i) + "\": \"v\"";
        return text + R"(, "k1": "w"})";
    };
    Json seen;
    bool called = false;
    auto tool = function_tool("f", "F.", {{"a"}, {"b", true}}, [&](RunContextWrapper&, const Json& args) -> std::string {
        seen = args;
        called = true;
        return "ok";
    });
    const std::vector<std::string> texts = {
        R"({"a": "x"})",
        R"({"a":"x","b":"y"})",
        R"({"b": "y", "a": "x"})",
        R"({"a": "x", "b": null})",
        " \t\r\n{ \"a\" :\n\"x\" , \"b\"\t:\tnull }\r\n ",
        R"({"a": ""})",
        R"({"a": "x", "c": "z", "d": null})",
        R"({"a": "x", "a": "y"})",
        R"({"a": "x", "b": "1", "a": "z"})",
        R"({"a": "li\"ne\\two\n"})",
        R"({"a": "\u00e9t\u00e9"})",
        "{\"a\": \"caf\xc3\xa9\"}",
        "{\"a\": \"x\x7f\"}",
        R"({"a": "x", "n": 1.50, "t": true, "f": false, "o": {"k": [1, "v"]}})",
        R"({"a": "x", "inf": Infinity})",
        R"({"a": "x"} )",
        many_members(31),
        many_members(32),
        many_members(2000),
    };
    for (const auto& text : texts) {
        // Reset for each text, as seen keeps the previous round's arguments and would otherwise be
        // compared when the callable had not run.
        called = false;
        EXPECT_EQ(invoke(*tool, text), "ok") << text;
        ASSERT_TRUE(called) << text;
        Json expected = core::loads(text);
        // Repeats what invoke does for the optional b, so that the null it adds does not count as
        // a difference.
        if (!expected.contains("b") || expected["b"].is_null()) expected["b"] = nullptr;
        // The written forms are compared, so equal values that are written differently would fail
        // too.
        EXPECT_EQ(core::dumps(seen), core::dumps(expected)) << text;
    }
    // Near the plain form but not JSON: refused as the parser refuses it.
    const std::string invalid = "An error occurred while running the tool. Please try again. Error: Invalid JSON input for tool f: ";
    // Each text must fail in both readers. For "nullx" the flat reader accepts the first four
    // letters, then finds x where a comma or closing brace must stand and gives up; core::loads
    // then throws, and invoke echoes the arguments unchanged after the prefix.
    for (const std::string text : {R"({"a": "x",})", R"({"a": "x"} {)", R"({"a" "x"})", "{\"a\": \"x\ty\"}",
                                   R"({"a": "x")", R"({"a": nul})", R"({"a": "x", "b": nullx})", "{\"a\": \"x\xff\"}"}) {
        called = false;
        EXPECT_EQ(invoke(*tool, text), invalid + text) << text;
        EXPECT_FALSE(called) << text;
    }
}

TEST(FunctionTool, FaultsComeBackAsErrorText) {
    auto tool = function_tool("f", "F.", {{"a"}, {"b", true}}, [](RunContextWrapper&, const Json& args) -> std::string {
        // Indexing a const object needs the key to exist; a is required, so invoke has already
        // checked that it is there and is text.
        if (args["a"] == "boom") throw core::ValueError("bad value for a");
        // With an empty message, invoke falls back to the exception's type name.
        if (args["a"] == "weird") throw std::runtime_error("");
        return "ok";
    });
    const std::string prefix = "An error occurred while running the tool. Please try again. Error: ";
    // The checks run in stages: parse, object or not, then the declared parameters in order. "[1,
    // 2]" parses but stops at the second stage, and null for the required a reads as left out. An
    // undeclared member is not checked, so "extra": 1 passes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{oops", prefix + "Invalid JSON input for tool f: {oops"},
        {"[1, 2]", prefix + "Invalid JSON input for tool f: expected a JSON object, got [1, 2]"},
        {"{}", prefix + "Missing required argument 'a' for tool f"},
        {R"({"a": null})", prefix + "Missing required argument 'a' for tool f"},
        {R"({"a": 5})", prefix + "Argument 'a' of tool f must be text"},
        {R"({"a": "x", "b": ["list"]})", prefix + "Argument 'b' of tool f must be text"},
        {R"({"a": "boom"})", prefix + "bad value for a"},
        {R"({"a": "weird"})", prefix + core::exception_type_name(std::make_exception_ptr(std::runtime_error("")))},
        {R"({"a": "x", "extra": 1})", "ok"},
    };
    for (const auto& [args, expected] : cases) EXPECT_EQ(invoke(*tool, args), expected) << args;
}

TEST(FunctionTool, AwaitableCallableAndCancellationPropagates) {
    // Returns an awaitable, so the ToolFunction overload takes it without a wrapper.
    auto ok = function_tool("f", "F.", {}, [](RunContextWrapper&, const Json&) -> asio::awaitable<std::string> {
        co_return "async";
    });
    EXPECT_EQ(invoke(*ok, "{}"), "async");
    auto cancelled = function_tool("g", "G.", {}, [](RunContextWrapper&, const Json&) -> asio::awaitable<std::string> {
        // The co_return after the throw is not reached, but it makes the lambda a coroutine, so
        // the exception arises when invoke awaits it, not when it calls it.
        throw boost::system::system_error(asio::error::operation_aborted);
        co_return "";
    });
    EXPECT_THROW(invoke(*cancelled, "{}"), boost::system::system_error);
}

TEST(Handoff, ToolNameAndDescription) {
    // Each character outside letters, digits and underscore becomes one underscore, whatever its
    // length in bytes: "Olá 👋" gives "ol" and three underscores, for á, the space and the emoji.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"Billing Agent", "transfer_to_billing_agent"},
        {"FAQ-Bot 2", "transfer_to_faq_bot_2"},
        {"triage_agent", "transfer_to_triage_agent"},
        {"Agente de Triagem é", "transfer_to_agente_de_triagem__"},
        {"Olá 👋", "transfer_to_ol___"},
        {"", "transfer_to_"},
    };
    for (const auto& [name, tool] : names) EXPECT_EQ(default_handoff_tool_name(name), tool) << name;

    auto agent = std::make_shared<Agent>(Agent{.name = "Feedback Agent", .handoff_description = "Registra tickets."});
    Handoff h = handoff(agent);
    EXPECT_EQ(h.tool_name, "transfer_to_feedback_agent");
    EXPECT_EQ(h.tool_description, "Handoff to the Feedback Agent agent to handle the request. Registra tickets.");
    EXPECT_EQ(h.chat_completions_definition(), Json::parse(R"({"type": "function", "function": {
        "name": "transfer_to_feedback_agent",
        "description": "Handoff to the Feedback Agent agent to handle the request. Registra tickets.",
        "parameters": {"type": "object", "additionalProperties": false, "properties": {}, "required": []},
        "strict": true}})"));
    auto plain = std::make_shared<Agent>(Agent{.name = "Agente Único"});
    // Without a handoff description the sentence keeps its trailing space.
    EXPECT_EQ(handoff(plain).tool_description, "Handoff to the Agente Único agent to handle the request. ");
    EXPECT_EQ(handoff(plain).transfer_message(), "{\"assistant\": \"Agente \\u00danico\"}");
    EXPECT_THROW(handoff(nullptr), UserError);
}

}  // namespace
}  // namespace vendrask::runtime
