/*
 * Exercises the typed model API through GoogleTest. The tests build model types, feed them JSON
 * values or text, and check the stored values, the error lists, the exported text and the
 * generated schemas. Helper functions return shared types held in function-local statics, so
 * repeated calls give the same ModelType object; instance equality and the pointer comparisons
 * below depend on that. Expected failures go through errors_of, which turns the exception into a
 * list, or through a try block when the message itself matters. The registry is the one piece of
 * mutable global state, so its tests run under a fixture that empties it.
 */
#include "core/typed.hpp"

#include "core/errors.hpp"
#include "core/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vendrask::core::typed;
using vendrask::core::Json;
using vendrask::core::KeyError;
using vendrask::core::ValueError;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Passed as `default_factory`, so a field that is missing gets a new array from a call instead of
// a copy of a stored value.
Json empty_list() { return Json::array(); }
Json empty_map() { return Json::object(); }

// One required field followed by two with defaults. The input {"topic": "generic"} is therefore
// enough to validate, and the two others can be tested for defaults, bounds and null handling.
ModelTypePtr flow_output() {
    static const auto type = ModelType::create(
        "FlowOutput",
        {
            {.name = "topic",
             .type = FieldType::enumeration({"FlowTopic", {"generic", "custom"}, "Enumeration of available flow topics."}),
             .description = "O tópico identificado para o fluxo de atendimento."},
            {.name = "confidence", .type = FieldType::number(), .default_value = 0.0,
             .description = "Nível de confiança na classificação do tópico (0-1).", .ge = 0.0, .le = 1.0},
            {.name = "reasoning", .type = FieldType::text(), .default_value = "",
             .description = "Explicação do raciocínio para a classificação."},
        },
        "Output model for the Flow Agent.");
    return type;
}

// The free-form mapping `answers_collected` makes this the type that cannot have a strict schema;
// its two factory fields serve the tests on defaults.
ModelTypePtr interview_output() {
    static const auto type = ModelType::create(
        "InterviewOutput",
        {
            {.name = "topic", .type = FieldType::text()},
            {.name = "questions_asked", .type = FieldType::list_of(FieldType::text()), .default_factory = empty_list},
            {.name = "answers_collected", .type = FieldType::mapping(), .default_factory = empty_map},
            {.name = "is_complete", .type = FieldType::boolean(), .default_value = false},
        },
        "Output model for the Interview Agent.");
    return type;
}

// `follow_up_reason` is both optional and defaulted to null, so null is a valid value for it with
// or without `null_as_default`.
ModelTypePtr answer_output() {
    static const auto type = ModelType::create(
        "AnswerOutput",
        {
            {.name = "response", .type = FieldType::text()},
            {.name = "sources_used", .type = FieldType::list_of(FieldType::text()), .default_factory = empty_list},
            {.name = "follow_up_needed", .type = FieldType::boolean(), .default_value = false},
            {.name = "follow_up_reason", .type = FieldType::optional(FieldType::text()), .default_value = nullptr},
        },
        "Output model for the Answer Agent.");
    return type;
}

// Created without a documentation text. `metadata` is the only field with a default, so an input
// must give the other four; the integer bounds 0 to 100 are inclusive.
ModelTypePtr agent_signal() {
    static const auto type = ModelType::create(
        "AgentSignal",
        {
            {.name = "agent_name", .type = FieldType::text()},
            {.name = "verdict", .type = FieldType::literal({"approve", "reject", "neutral", "escalate"})},
            {.name = "confidence", .type = FieldType::integer(), .ge = 0, .le = 100},
            {.name = "reasoning", .type = FieldType::text()},
            {.name = "metadata", .type = FieldType::mapping(), .default_factory = empty_map},
        });
    return type;
}

// The smallest valid input for agent_signal: the four required fields, with `metadata` left to its
// factory. It is returned by value, so a test can alter its copy without affecting the others.
Json signal_input() {
    return Json{{"agent_name", "risk"}, {"verdict", "approve"}, {"confidence", 80}, {"reasoning", "ok"}};
}

// The error list of a validation that must fail.
std::vector<ErrorDetail> errors_of(const ModelTypePtr& type, const Json& input, ValidateOptions options = {}) {
    // Only the exception matters, so the returned instance is dropped.
    try {
        type->validate(input, options);
    } catch (const ValidationError& e) {
        return e.errors();
    }
    // ADD_FAILURE records the failure and carries on, which is needed here because FAIL and the
    // ASSERT macros return void and cannot be used in a function with a return value. The caller
    // then gets an empty list, so an ASSERT_EQ on the size protects any indexing after it.
    ADD_FAILURE() << "validation of " << input.dump() << " succeeded";
    return {};
}

}  // namespace

TEST(Typed, DefaultsFillMissingFields) {
    auto out = flow_output()->validate(Json{{"topic", "generic"}});
    EXPECT_EQ(out.get("topic"), "generic");
    // The number kind is checked apart from the value, because an integer 0 would also compare
    // equal to 0.0.
    EXPECT_TRUE(out.get("confidence").is_number_float());
    EXPECT_EQ(out.get("confidence"), 0.0);
    EXPECT_EQ(out.get("reasoning"), "");
    EXPECT_EQ(flow_output()->required_fields(), std::vector<std::string>{"topic"});
}

TEST(Typed, DefaultFactoriesGiveEachInstanceItsOwnValue) {
    // The factory captures this counter by reference, so it is declared before the type and
    // outlives it.
    int calls = 0;
    auto type = ModelType::create("Counter", {{.name = "items", .type = FieldType::list_of(FieldType::text()),
                                               .default_factory = [&calls] {
                                                   ++calls;
                                                   return Json::array();
                                               }}});
    // Two instances of one type, both lacking the list. Changing the list in `a` must leave the
    // one in `b` empty, which would fail if instances shared their default.
    auto a = interview_output()->validate(Json{{"topic", "x"}});
    auto b = interview_output()->validate(Json{{"topic", "x"}});
    a.set("questions_asked", Json::array({"Qual o seu nome?"}));
    EXPECT_EQ(a.get("questions_asked").size(), 1u);
    EXPECT_TRUE(b.get("questions_asked").empty());
    EXPECT_TRUE(b.get("answers_collected").is_object());

    type->validate(Json::object());
    type->validate(Json::object());
    type->validate(Json{{"items", Json::array()}});
    // Three validations but two calls: the third input supplies `items`, so its default is not
    // needed. The exact count also shows that creating the type does not run the factory.
    EXPECT_EQ(calls, 2);
}

TEST(Typed, NumericBounds) {
    // One row per check: the value goes into `field` of an otherwise valid input, and `error`
    // gives the expected error type.
    struct Case {
        ModelTypePtr type;
        const char* field;
        Json value;
        const char* error;  // nullptr: valid
    };
    // The same field name as in flow_output but with no bounds, so 1.5 and -2.0 are accepted here.
    auto knowledge = ModelType::create("KnowledgeToolResult", {{.name = "confidence", .type = FieldType::number(), .default_value = 0.0}});
    // Exclusive bounds refuse their own limits: 0.0 fails `gt` and 1.0 fails `lt`, while 0.5
    // passes.
    auto exclusive = ModelType::create("Exclusive", {{.name = "x", .type = FieldType::number(), .gt = 0.0, .lt = 1.0}});
    // Every ordered comparison with NaN is false, so it satisfies neither bound. The expected
    // result is still a single error, for `ge`, so a value that fails several bounds reports just
    // the first.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two rows cross the number kinds: integer 1 goes into a number field, and 100.0 goes into an
    // integer field because its value is integral.
    const Case cases[] = {
        {flow_output(), "confidence", 0.0, nullptr},
        {flow_output(), "confidence", 1.0, nullptr},
        {flow_output(), "confidence", 1, nullptr},
        {flow_output(), "confidence", -0.01, "greater_than_equal"},
        {flow_output(), "confidence", 1.01, "less_than_equal"},
        {flow_output(), "confidence", nan, "greater_than_equal"},
        {knowledge, "confidence", 1.5, nullptr},
        {knowledge, "confidence", -2.0, nullptr},
        {agent_signal(), "confidence", 0, nullptr},
        {agent_signal(), "confidence", 100, nullptr},
        {agent_signal(), "confidence", -1, "greater_than_equal"},
        {agent_signal(), "confidence", 101, "less_than_equal"},
        {agent_signal(), "confidence", 100.0, nullptr},
        {exclusive, "x", 0.5, nullptr},
        {exclusive, "x", 0.0, "greater_than"},
        {exclusive, "x", 1.0, "less_than"},
    };
    for (const auto& c : cases) {
        // Starts from an input that already holds the required fields, so the field under test is
        // the only one that can fail. The type is chosen by pointer; the two local types have a
        // single field, so an empty object will do for them.
        Json input = c.type == agent_signal() ? signal_input() : (c.type == flow_output() ? Json{{"topic", "custom"}} : Json::object());
        input[c.field] = c.value;
        SCOPED_TRACE(c.type->name() + " " + input.dump());
        if (c.error == nullptr) {
            auto inst = c.type->validate(input);
            // Both sides are read as double because the stored kind may differ from the given one,
            // such as 100.0 stored as the integer 100.
            EXPECT_EQ(inst.get(c.field).get<double>(), c.value.get<double>());
        } else {
            auto errors = errors_of(c.type, input);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].type, c.error);
            EXPECT_EQ(errors[0].loc_text(), c.field);
        }
    }
    // Bounds are held as double but printed in the kind of the field: the limit reads "100" for
    // this integer field and "1.0" for the number field below, even though the input there is the
    // integer 2.
    auto errors = errors_of(agent_signal(), [] { auto j = signal_input(); j["confidence"] = 101; return j; }());
    EXPECT_EQ(errors[0].msg, "Input should be less than or equal to 100");
    errors = errors_of(flow_output(), Json{{"topic", "generic"}, {"confidence", 2}});
    EXPECT_EQ(errors[0].msg, "Input should be less than or equal to 1.0");
}

TEST(Typed, CoercionRules) {
    // Every field has a default, so each row can supply one field alone and any error must come
    // from that field.
    auto type = ModelType::create("Mixed", {
        {.name = "i", .type = FieldType::integer(), .default_value = 0},
        {.name = "f", .type = FieldType::number(), .default_value = 0.0},
        {.name = "b", .type = FieldType::boolean(), .default_value = false},
        {.name = "s", .type = FieldType::text(), .default_value = ""},
        {.name = "l", .type = FieldType::list_of(FieldType::integer()), .default_factory = empty_list},
        {.name = "m", .type = FieldType::mapping_of(FieldType::text()), .default_factory = empty_map},
        {.name = "a", .type = FieldType::any(), .default_value = nullptr},
    });
    // `stored` is the expected value after conversion; it is read only for valid rows, and failing
    // rows fill it with null.
    struct Case {
        const char* field;
        Json input;
        const char* error;  // nullptr: valid
        Json stored;
    };
    // Integer fields have several distinct failures: 2.5 has a fraction (int_from_float), infinity
    // is not finite (finite_number), and 1e30 is integral but too large for a 64-bit integer
    // (int_type). Booleans and numeric strings are refused rather than converted, in both
    // directions.
    const Case cases[] = {
        {"i", 2.0, nullptr, 2},
        {"i", -7, nullptr, -7},
        {"i", 2.5, "int_from_float", nullptr},
        {"i", "2", "int_type", nullptr},
        {"i", true, "int_type", nullptr},
        {"i", nullptr, "int_type", nullptr},
        {"i", std::numeric_limits<double>::infinity(), "finite_number", nullptr},
        {"i", 1e30, "int_type", nullptr},
        {"f", 3, nullptr, 3.0},
        {"f", "1.5", "float_type", nullptr},
        {"f", false, "float_type", nullptr},
        {"b", true, nullptr, true},
        {"b", 1, "bool_type", nullptr},
        {"b", "true", "bool_type", nullptr},
        {"s", "ação", nullptr, "ação"},
        {"s", 5, "string_type", nullptr},
        {"l", Json::array({1, 2.0}), nullptr, Json::array({1, 2})},
        {"l", "1,2", "list_type", nullptr},
        {"m", Json{{"k", "v"}}, nullptr, Json{{"k", "v"}}},
        {"m", Json::array(), "dict_type", nullptr},
        {"a", Json::array({nullptr, 1, "x"}), nullptr, Json::array({nullptr, 1, "x"})},
    };
    for (const auto& c : cases) {
        // The inner pair starts with a string, so the nested braces build an object with one
        // member and not an array.
        Json input{{c.field, c.input}};
        SCOPED_TRACE(input.dump());
        if (c.error == nullptr) {
            auto inst = type->validate(input);
            EXPECT_EQ(inst.get(c.field), c.stored);
            // Equality alone would let 3 pass for 3.0, so the JSON kind is compared as well. This
            // is what proves that 2.0 became an integer and that 3 became a float.
            EXPECT_EQ(inst.get(c.field).type(), c.stored.type());
        } else {
            auto errors = errors_of(type, input);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].type, c.error);
        }
    }
    // Element and value errors point into the container.
    auto errors = errors_of(type, Json{{"l", Json::array({1, "x", 3, 4.5})}, {"m", Json{{"k", 1}}}});
    // Validation goes on past a failing element: 1 and 3 pass, "x" at index 1 and 4.5 at index 3
    // fail, and then the mapping value 1 fails because text is expected. Paths use the list index
    // or the mapping key.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].loc_text(), "l.1");
    EXPECT_EQ(errors[1].loc_text(), "l.3");
    EXPECT_EQ(errors[2].loc_text(), "m.k");
}

TEST(Typed, LiteralAndEnumerationMembers) {
    for (const char* ok : {"approve", "reject", "neutral", "escalate"}) {
        auto j = signal_input();
        j["verdict"] = ok;
        EXPECT_EQ(agent_signal()->validate(j).get("verdict"), ok);
    }
    // Near misses: wrong case, a longer word that begins with a member, an empty text and a
    // number. The number gives the same literal_error as a wrong text, not an error about its
    // type.
    for (const Json& bad : {Json("Escalate"), Json("approved"), Json(""), Json(1)}) {
        auto j = signal_input();
        j["verdict"] = bad;
        auto errors = errors_of(agent_signal(), j);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].type, "literal_error");
        // Members appear in declaration order, separated by commas, with "or" before the last.
        // With two members, as in the enumeration below, only the "or" remains.
        EXPECT_EQ(errors[0].msg, "Input should be 'approve', 'reject', 'neutral' or 'escalate'");
    }
    auto errors = errors_of(flow_output(), Json{{"topic", "Generic"}});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].type, "enum");
    EXPECT_EQ(errors[0].msg, "Input should be 'generic' or 'custom'");
}

TEST(Typed, OneErrorListsEveryFailingField) {
    try {
        // Three given values break their rules and `reasoning` is absent, which makes four errors.
        // `metadata` is also absent but has a default, and `extra` is not a field, so neither adds
        // one.
        agent_signal()->validate(Json{{"agent_name", 7}, {"verdict", "maybe"}, {"confidence", 101}, {"extra", 1}});
        FAIL() << "no error";
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.title(), "AgentSignal");
        ASSERT_EQ(e.error_count(), 4u);
        // Pins the full message. Values are written in Python style with single quotes, and the
        // "missing" entry shows the whole input object, including the key `extra` that validation
        // otherwise drops.
        EXPECT_EQ(std::string(e.what()),
                  "4 validation errors for AgentSignal\n"
                  "agent_name\n"
                  "  Input should be a valid string [type=string_type, input_value=7, input_type=int]\n"
                  "verdict\n"
                  "  Input should be 'approve', 'reject', 'neutral' or 'escalate' [type=literal_error, input_value='maybe', input_type=str]\n"
                  "confidence\n"
                  "  Input should be less than or equal to 100 [type=less_than_equal, input_value=101, input_type=int]\n"
                  "reasoning\n"
                  "  Field required [type=missing, input_value={'agent_name': 7, 'verdict': 'maybe', 'confidence': 101, 'extra': 1}, input_type=dict]");
        // Errors follow field order, so the missing `reasoning` comes fourth, after the three bad
        // values.
        EXPECT_EQ(e.errors()[3].type, "missing");
        EXPECT_EQ(e.type_name(), "ValidationError");
        // Callers that catch the general kind see it too.
        const ValueError& general = e;
        EXPECT_THAT(general.what(), HasSubstr("validation errors"));
    }
}

TEST(Typed, NestedModelsAndListsOfModels) {
    // The default 1 satisfies `ge` 1; a default outside its own bounds would make create() throw.
    auto item = ModelType::create("Item", {
        {.name = "name", .type = FieldType::text()},
        {.name = "qty", .type = FieldType::integer(), .default_value = 1, .ge = 1},
    });
    auto order = ModelType::create("Order", {
        {.name = "items", .type = FieldType::list_of_model(item)},
        {.name = "main", .type = FieldType::optional(FieldType::model(item)), .default_value = nullptr},
    });
    // Covers nested clean-up in one input: the first item has its keys out of order and an unknown
    // `x`, while the second item and `main` lack `qty`. The export puts `name` first, drops `x`
    // and fills in 1 for each missing `qty`.
    auto inst = order->validate(Json::parse(R"({"items": [{"qty": 2, "name": "a", "x": 0}, {"name": "b"}], "main": {"name": "c"}})"));
    EXPECT_EQ(inst.to_json_text(),
              R"({"items": [{"name": "a", "qty": 2}, {"name": "b", "qty": 1}], "main": {"name": "c", "qty": 1}})");

    // Item 0 is valid. Item 1 gives two errors, a missing `name` and a `qty` of 0 below the
    // minimum of 1; item 2 is a number instead of an object, and `main` is a text, for four in
    // total.
    auto errors = errors_of(order, Json::parse(R"({"items": [{"name": "a"}, {"qty": 0}, 5], "main": "c"})"));
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].loc_text(), "items.1.name");
    EXPECT_EQ(errors[0].type, "missing");
    EXPECT_EQ(errors[1].loc_text(), "items.1.qty");
    EXPECT_EQ(errors[2].loc_text(), "items.2");
    EXPECT_EQ(errors[2].type, "model_type");
    EXPECT_EQ(errors[2].msg, "Input should be a valid dictionary or instance of Item");
    // The optional wrapper adds no step of its own to the path.
    EXPECT_EQ(errors[3].loc_text(), "main");
}

TEST(Typed, ValidationFromJsonText) {
    auto inst = agent_signal()->validate_json(R"({"agent_name": "a", "verdict": "neutral", "confidence": 50, "reasoning": "r"})");
    EXPECT_EQ(inst.get("confidence"), 50);

    struct Case {
        std::string text;
        const char* type;
    };
    // Separates two failures: text that does not parse is json_invalid, while valid JSON that is
    // not an object, such as [1, 2], parses and then fails as model_type. The byte 0xFF in the
    // last row can never occur in UTF-8.
    const Case cases[] = {
        {"{\"agent_name\": ", "json_invalid"},
        {"", "json_invalid"},
        {"not json", "json_invalid"},
        {"[1, 2]", "model_type"},
        {"\"text\"", "model_type"},
        {"{\"a\": \"\xff\"", "json_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            agent_signal()->validate_json(c.text);
            ADD_FAILURE() << "no error";
        } catch (const ValidationError& e) {
            ASSERT_EQ(e.error_count(), 1u);
            EXPECT_EQ(e.errors()[0].type, c.type);
            // The error concerns the whole input, so its path is empty and the message has no path
            // line: the indented text directly follows the title line. The title also uses the
            // singular "error" for a count of one.
            EXPECT_TRUE(e.errors()[0].loc.empty());
            EXPECT_THAT(e.what(), HasSubstr("1 validation error for AgentSignal\n  "));
        }
    }
    // A long input is shortened in the message but kept whole in the error.
    const std::string long_text = "{" + std::string(500, 'x');
    try {
        agent_signal()->validate_json(long_text);
        FAIL() << "no error";
    } catch (const ValidationError& e) {
        // The cut is tested loosely: no run of 200 letters may remain, and the shown part must end
        // in "..." with no closing quote. The exact length is left open.
        EXPECT_THAT(e.what(), Not(HasSubstr(std::string(200, 'x'))));
        EXPECT_THAT(e.what(), HasSubstr("xxx..., input_type=str]"));
        EXPECT_EQ(e.errors()[0].input, long_text);
    }
}

TEST(Typed, UnknownKeysAreDroppedAndExportKeepsFieldOrder) {
    auto inst = answer_output()->validate(Json::parse(R"({"follow_up_needed": true, "other": 1, "response": "Olá"})"));
    EXPECT_EQ(inst.to_json_text(),
              R"({"response": "Ol\u00e1", "sources_used": [], "follow_up_needed": true, "follow_up_reason": null})");
    Json exported = inst.to_json();
    EXPECT_FALSE(exported.contains("other"));
    std::vector<std::string> keys;
    // Collects the keys by iterating, so the test covers their order as well as their presence.
    // The input gave `follow_up_needed` before `response`, yet field order decides.
    for (const auto& [k, v] : exported.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"response", "sources_used", "follow_up_needed", "follow_up_reason"}));
    EXPECT_THROW(inst.get("other"), KeyError);
}

TEST(Typed, SetValidatesTheField) {
    auto inst = agent_signal()->validate(signal_input());
    // set() applies the same conversion as validate(), so 5.0 is accepted for the integer field.
    inst.set("confidence", 5.0);
    EXPECT_EQ(inst.get("confidence"), 5);
    EXPECT_THROW(inst.set("confidence", 200), ValidationError);
    EXPECT_THROW(inst.set("verdict", "yes"), ValidationError);
    // A refused set() leaves the earlier value in place, so the instance stays valid after the
    // exception.
    EXPECT_EQ(inst.get("verdict"), "approve");
    EXPECT_THROW(inst.set("nope", 1), KeyError);
    auto other = agent_signal()->validate(signal_input());
    // Both instances have the same type and differ only in `confidence`, 5 against 80. Once the
    // second is set to 5 they compare equal.
    EXPECT_FALSE(inst == other);
    other.set("confidence", 5);
    EXPECT_TRUE(inst == other);
}

TEST(Typed, NullAsDefaultForStrictOutputs) {
    // Without the option, null is simply a value of the wrong type, even though the field has a
    // default.
    auto errors = errors_of(flow_output(), Json{{"topic", "generic"}, {"confidence", nullptr}});
    EXPECT_EQ(errors[0].type, "float_type");
    // `confidence` and `reasoning` both have a default and do not accept null, the two conditions
    // for the replacement to apply.
    auto inst = flow_output()->validate(Json{{"topic", "generic"}, {"confidence", nullptr}, {"reasoning", nullptr}},
                                        {.null_as_default = true});
    EXPECT_EQ(inst.get("confidence"), 0.0);
    EXPECT_EQ(inst.get("reasoning"), "");
    // A required field never takes null, and a nullable field keeps its null.
    errors = errors_of(flow_output(), Json{{"topic", nullptr}}, {.null_as_default = true});
    EXPECT_EQ(errors[0].type, "enum");
    auto answer = answer_output()->validate(Json{{"response", "r"}, {"follow_up_reason", nullptr}}, {.null_as_default = true});
    EXPECT_TRUE(answer.get("follow_up_reason").is_null());
}

TEST(Typed, DerivedTypesAddFieldsAfterTheBase) {
    // One extra field is required and one has a default, so an input valid for the base lacks
    // exactly `estimate`.
    auto risk = derive("RiskSignal", agent_signal(),
                       {{.name = "estimate", .type = FieldType::number()},
                        {.name = "segment", .type = FieldType::text(), .default_value = ""}});
    EXPECT_EQ(risk->name(), "RiskSignal");
    EXPECT_TRUE(risk->is_subtype_of(*agent_signal()));
    // The relation runs one way: a base is not a subtype of the type derived from it.
    EXPECT_FALSE(agent_signal()->is_subtype_of(*risk));
    auto input = signal_input();
    input["estimate"] = 2;
    auto inst = risk->validate(input);
    // The base fields come first, including `metadata` filled by its factory, and then the extras.
    // The integer 2 given for `estimate` is stored as a float and printed as 2.0.
    EXPECT_EQ(inst.to_json_text(),
              R"({"agent_name": "risk", "verdict": "approve", "confidence": 80, "reasoning": "ok", "metadata": {}, "estimate": 2.0, "segment": ""})");

    // The base rules still hold; the extra required field is required.
    auto errors = errors_of(risk, signal_input());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].loc_text(), "estimate");
    input["confidence"] = 101;
    input["verdict"] = "approved";
    // `estimate` is still in this input, so both errors come from rules inherited from the base:
    // 101 exceeds the maximum of 100, and "approved" is not a member.
    EXPECT_EQ(errors_of(risk, input).size(), 2u);

    // Same arguments, distinct types; no extras keeps the base fields under the new name.
    auto plain1 = derive("Plain", agent_signal(), {});
    auto plain2 = derive("Plain", agent_signal(), {});
    EXPECT_NE(plain1, plain2);
    EXPECT_EQ(plain1->fields().size(), 5u);
    EXPECT_EQ(plain1->name(), "Plain");
    // The field values are equal, but the two instances belong to different ModelType objects, so
    // they do not compare equal. Sharing a name and a base is not enough.
    EXPECT_FALSE(plain1->validate(signal_input()) == plain2->validate(signal_input()));
}

TEST(Typed, DerivationRefusesReusedFieldNames) {
    try {
        // The extra field is valid by itself, default included, so the reused name is the only
        // reason to throw. The message must name both the field and the base type.
        derive("Bad", agent_signal(), {{.name = "confidence", .type = FieldType::number(), .default_value = 0.5}});
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'confidence'"));
        EXPECT_THAT(e.what(), HasSubstr("'AgentSignal'"));
    }
    // Here the name `x` is not in the base; the clash lies between the two extra fields.
    EXPECT_THROW(derive("Bad", agent_signal(), {{.name = "x", .type = FieldType::text()}, {.name = "x", .type = FieldType::text()}}),
                 ValueError);
    EXPECT_THROW(derive("Bad", nullptr, {}), ValueError);
}

TEST(Typed, DefinitionErrors) {
    // Each definition breaks one rule, so a throw can be traced to it: a repeated name, an empty
    // name, `ge` on text, a length on an integer, a default of the wrong type, and a default of -1
    // below the minimum of 0.
    EXPECT_THROW(ModelType::create("M", {{.name = "a", .type = FieldType::text()}, {.name = "a", .type = FieldType::text()}}),
                 ValueError);
    EXPECT_THROW(ModelType::create("M", {{.name = "", .type = FieldType::text()}}), ValueError);
    EXPECT_THROW(ModelType::create("M", {{.name = "a", .type = FieldType::text(), .ge = 0}}), ValueError);
    EXPECT_THROW(ModelType::create("M", {{.name = "a", .type = FieldType::integer(), .min_length = 1}}), ValueError);
    EXPECT_THROW(ModelType::create("M", {{.name = "a", .type = FieldType::integer(), .default_value = "x"}}), ValueError);
    EXPECT_THROW(ModelType::create("M", {{.name = "a", .type = FieldType::integer(), .default_value = -1, .ge = 0}}), ValueError);
    // These two throw while the field type is being built, before any model exists.
    EXPECT_THROW(FieldType::literal({}), ValueError);
    EXPECT_THROW(FieldType::model(nullptr), ValueError);
    // Bounds and lengths reach through optional.
    auto m = ModelType::create("M", {{.name = "a", .type = FieldType::optional(FieldType::text()), .default_value = nullptr,
                                      .min_length = 2, .max_length = 3}});
    // Lengths count code points, not bytes. One "ã" takes two bytes in UTF-8 and would pass a
    // minimum of 2 if bytes were counted; likewise three of them take six bytes and still fit the
    // maximum of 3.
    EXPECT_EQ(errors_of(m, Json{{"a", "ã"}})[0].msg, "String should have at least 2 characters");
    EXPECT_EQ(errors_of(m, Json{{"a", "ãããã"}})[0].type, "string_too_long");
    EXPECT_EQ(m->validate(Json{{"a", "ããã"}}).get("a"), "ããã");
}

// Every enumeration a schema uses is defined once under $defs with its documentation,
// wherever it is used (list items, optional fields, nested models).
TEST(Typed, EnumerationsAreDefinedWithTheirDocumentation) {
    // Two enumerations share the name but have different values, so the schema must keep them
    // apart; the second also has no documentation.
    const Enumeration colour{"Colour", {"red", "blue"}, "Available colours."};
    const Enumeration other_colour{"Colour", {"green"}, ""};
    auto inner = ModelType::create("Inner", {{.name = "c", .type = FieldType::enumeration(colour)}});
    // Uses the first enumeration directly, as a list element and through a nested model, and the
    // second one inside an optional.
    auto type = ModelType::create(
        "Outer", {{.name = "a", .type = FieldType::enumeration(colour), .description = "A."},
                  {.name = "b", .type = FieldType::list_of(FieldType::enumeration(colour))},
                  {.name = "c", .type = FieldType::optional(FieldType::enumeration(other_colour)), .default_value = nullptr},
                  {.name = "d", .type = FieldType::model(inner)}});
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict);
        Json schema = json_schema(*type, {.strict = strict});
        EXPECT_EQ(schema["$defs"]["Colour"], Json::parse(R"({"type": "string", "title": "Colour",
            "description": "Available colours.", "enum": ["red", "blue"]})"));
        // The second enumeration gets a numbered key under $defs, while its title keeps the plain
        // name. Its empty documentation leaves out "description" altogether.
        EXPECT_EQ(schema["$defs"]["Colour2"], Json::parse(R"({"type": "string", "title": "Colour", "enum": ["green"]})"));
        EXPECT_TRUE(schema["$defs"].contains("Inner"));
        // Three entries: Colour, Colour2 and Inner. The three uses of the first enumeration add
        // only one.
        EXPECT_EQ(schema["$defs"].size(), 3u);
        // At the point of use the description is that of the field; the documentation of the
        // enumeration appears only under $defs.
        EXPECT_EQ(schema["properties"]["a"], Json::parse(R"({"type": "string", "enum": ["red", "blue"], "description": "A."})"));
    }
}

TEST(Typed, StrictSchemaShape) {
    Json schema = json_schema(*flow_output());
    // In strict form every property is listed as required, so the two fields with defaults become
    // nullable through "anyOf". The bounds stay inside the number branch, since they do not apply
    // to null, and the description stays outside it.
    Json expected = Json::parse(R"({
        "type": "object",
        "title": "FlowOutput",
        "description": "Output model for the Flow Agent.",
        "properties": {
            "topic": {"type": "string", "enum": ["generic", "custom"],
                      "description": "O tópico identificado para o fluxo de atendimento."},
            "confidence": {"anyOf": [{"type": "number", "minimum": 0.0, "maximum": 1.0}, {"type": "null"}],
                           "description": "Nível de confiança na classificação do tópico (0-1)."},
            "reasoning": {"anyOf": [{"type": "string"}, {"type": "null"}],
                          "description": "Explicação do raciocínio para a classificação."}
        },
        "required": ["topic", "confidence", "reasoning"],
        "additionalProperties": false,
        "$defs": {
            "FlowTopic": {"type": "string", "title": "FlowTopic",
                          "description": "Enumeration of available flow topics.", "enum": ["generic", "custom"]}
        }
    })");
    EXPECT_EQ(schema, expected);
    EXPECT_EQ(json_schema(*flow_output(), {.strict = false})["$defs"], expected["$defs"]);
    // Searching the serialized text covers every depth at once; the quotes restrict the match to
    // the whole word.
    EXPECT_EQ(vendrask::core::dumps(schema).find("\"default\""), std::string::npos);
    // Key order is part of what the model reads.
    EXPECT_EQ(schema.begin().key(), "type");

    // `why` is already optional and has no default, so its "anyOf" lists null once. `confidence`
    // has no default and stays a plain integer, with its bounds written as 0 and 100 rather than
    // 0.0 and 100.0.
    Json signal = json_schema(*ModelType::create("S", {{.name = "confidence", .type = FieldType::integer(), .ge = 0, .le = 100},
                                                       {.name = "why", .type = FieldType::optional(FieldType::text())}}));
    EXPECT_EQ(signal["properties"]["confidence"], Json::parse(R"({"type": "integer", "minimum": 0, "maximum": 100})"));
    EXPECT_EQ(signal["properties"]["why"], Json::parse(R"({"anyOf": [{"type": "string"}, {"type": "null"}]})"));
    EXPECT_FALSE(signal.contains("description"));
}

TEST(Typed, NonStrictSchemaCarriesDefaultsAndFreeFormMappings) {
    EXPECT_FALSE(strict_schema_possible(*interview_output()));
    EXPECT_TRUE(strict_schema_possible(*flow_output()));
    try {
        // The options default to strict, so this call must throw and name the field that prevents
        // it.
        json_schema(*interview_output());
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("'answers_collected'"));
    }
    Json schema = json_schema(*interview_output(), {.strict = false});
    // Only `topic` has neither a default nor a factory; unlike the strict form, the others are
    // left out of "required".
    EXPECT_EQ(schema["required"], Json::array({"topic"}));
    EXPECT_EQ(schema["additionalProperties"], false);
    // The {} shown here comes from the factory, so factory results are exported as "default" just
    // like fixed values.
    EXPECT_EQ(schema["properties"]["answers_collected"], Json::parse(R"({"type": "object", "default": {}})"));
    EXPECT_EQ(schema["properties"]["questions_asked"],
              Json::parse(R"({"type": "array", "items": {"type": "string"}, "default": []})"));
    EXPECT_EQ(json_schema(*flow_output(), {.strict = false})["properties"]["confidence"]["default"], 0.0);
    // A free-form mapping nested inside another model blocks strict mode too.
    auto outer = ModelType::create("Outer", {{.name = "inner", .type = FieldType::list_of_model(interview_output())}});
    EXPECT_FALSE(strict_schema_possible(*outer));
}

TEST(Typed, SchemaDefinitionsForNestedModels) {
    auto item = ModelType::create("Item", {{.name = "name", .type = FieldType::text()}}, "One line.");
    auto order = ModelType::create("Order", {
        {.name = "items", .type = FieldType::list_of_model(item)},
        {.name = "main", .type = FieldType::model(item), .description = "The main line."},
    });
    Json schema = json_schema(*order);
    Json item_def = Json::parse(R"({"type": "object", "title": "Item", "description": "One line.",
        "properties": {"name": {"type": "string"}}, "required": ["name"], "additionalProperties": false})");
    // Two fields use Item, yet it is defined once. The definition stays under $defs even though
    // `main` writes its copy in place.
    EXPECT_EQ(schema["$defs"], Json({{"Item", item_def}}));
    EXPECT_EQ(schema["properties"]["items"], Json::parse(R"({"type": "array", "items": {"$ref": "#/$defs/Item"}})"));
    // A reference cannot carry a description next to it: the definition is used in place.
    Json main = item_def;
    // The description of the field replaces "One line." from the model; the rest of the definition
    // is unchanged.
    main["description"] = "The main line.";
    EXPECT_EQ(schema["properties"]["main"], main);
    // Two different models with one name do not overwrite each other.
    auto other_item = ModelType::create("Item", {{.name = "code", .type = FieldType::integer()}});
    auto both = ModelType::create("Both", {{.name = "a", .type = FieldType::model(item)},
                                           {.name = "b", .type = FieldType::model(other_item)}});
    Json defs = json_schema(*both)["$defs"];
    ASSERT_EQ(defs.size(), 2u);
    // The first type met keeps the plain name, and the next one gets the suffix 2.
    EXPECT_TRUE(defs["Item"]["properties"].contains("name"));
    EXPECT_TRUE(defs["Item2"]["properties"].contains("code"));
}

class TypedRegistry : public ::testing::Test {
protected:
    // The registry outlives each test, so it is emptied both before and after. Otherwise earlier
    // registrations could appear in the list of names, and the ones made here could reach later
    // tests.
    void SetUp() override { clear_model_types(); }
    void TearDown() override { clear_model_types(); }
};

TEST_F(TypedRegistry, RegisterFindReplaceClear) {
    EXPECT_EQ(find_model_type("client_resources.signals.MySignal"), nullptr);
    register_model_type("client_resources.signals.MySignal", agent_signal());
    register_model_type("client_resources.other.Flow", flow_output());
    EXPECT_EQ(find_model_type("client_resources.signals.MySignal"), agent_signal());
    // A module path is not a type name, so the lookup gives null even though a registered name
    // begins with it.
    EXPECT_EQ(find_model_type("client_resources.signals"), nullptr);
    // A path matches only up to a dot: "client_resources.signals" and its parent
    // "client_resources" are found, while "client_resources.sig" is merely a prefix of a longer
    // part and is not.
    EXPECT_TRUE(is_model_module_registered("client_resources.signals"));
    EXPECT_TRUE(is_model_module_registered("client_resources"));
    EXPECT_FALSE(is_model_module_registered("client_resources.sig"));
    EXPECT_FALSE(is_model_module_registered(""));

    register_model_type("client_resources.signals.MySignal", flow_output());
    EXPECT_EQ(find_model_type("client_resources.signals.MySignal"), flow_output());
    // An empty registration is present but gives null, so find_model_type alone cannot tell it
    // from an unknown name; is_model_type_registered can.
    register_model_type("client_resources.signals.Empty", nullptr);
    EXPECT_TRUE(is_model_type_registered("client_resources.signals.Empty"));
    EXPECT_EQ(find_model_type("client_resources.signals.Empty"), nullptr);
    // Ascending order, not registration order: "other" sorts before "signals", and "Empty" before
    // "MySignal". The name registered twice is listed once.
    EXPECT_EQ(registered_model_type_names(),
              (std::vector<std::string>{"client_resources.other.Flow", "client_resources.signals.Empty",
                                        "client_resources.signals.MySignal"}));
    clear_model_types();
    EXPECT_TRUE(registered_model_type_names().empty());
    EXPECT_FALSE(is_model_module_registered("client_resources.signals"));
}
