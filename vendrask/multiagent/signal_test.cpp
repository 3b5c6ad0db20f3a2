#include "vendrask/multiagent/signal.hpp"

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/typed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vendrask::multiagent::signal {
namespace {

namespace typed = core::typed;
using core::Json;

Json valid_signal() {
    return Json::parse(R"({"agent_name": "risco", "verdict": "approve", "confidence": 80, "reasoning": "ok"})");
}

std::vector<std::string> field_names(const typed::ModelType& type) {
    std::vector<std::string> names;
    for (const auto& f : type.fields()) names.push_back(f.name);
    return names;
}

std::vector<std::string> failing_fields(const typed::ValidationError& e) {
    std::vector<std::string> out;
    for (const auto& d : e.errors()) out.push_back(d.loc_text());
    return out;
}

TEST(AgentSignal, FieldsInOrderWithTheirRules) {
    const auto& type = *AgentSignal();
    EXPECT_EQ(type.name(), "AgentSignal");
    EXPECT_EQ(field_names(type),
              (std::vector<std::string>{"agent_name", "verdict", "confidence", "reasoning", "metadata"}));
    EXPECT_EQ(type.required_fields(),
              (std::vector<std::string>{"agent_name", "verdict", "confidence", "reasoning"}));
    EXPECT_EQ(type.find_field("verdict")->type.members(),
              (std::vector<std::string>{"approve", "reject", "neutral", "escalate"}));
}

TEST(AgentSignal, ConfidenceBoundsAndVerdictVocabulary) {
    struct Case {
        const char* field;
        Json value;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{
             {"confidence", 0, true},
             {"confidence", 100, true},
             {"confidence", -1, false},
             {"confidence", 101, false},
             {"confidence", 50.5, false},
             {"confidence", "80", false},
             {"verdict", "escalate", true},
             {"verdict", "neutral", true},
             {"verdict", "reject", true},
             {"verdict", "Escalate", false},
             {"verdict", "approved", false},
             {"verdict", "", false},
             {"agent_name", 7, false},
         }) {
        Json input = valid_signal();
        input[c.field] = c.value;
        if (c.valid) {
            EXPECT_NO_THROW(AgentSignal()->validate(input)) << c.field << "=" << c.value.dump();
        } else {
            try {
                AgentSignal()->validate(input);
                ADD_FAILURE() << "accepted " << c.field << "=" << c.value.dump();
            } catch (const typed::ValidationError& e) {
                EXPECT_EQ(failing_fields(e), std::vector<std::string>{c.field}) << c.value.dump();
            }
        }
    }
}

TEST(AgentSignal, EveryRequiredFieldIsReportedWhenMissing) {
    try {
        AgentSignal()->validate(Json::object());
        FAIL() << "no error";
    } catch (const typed::ValidationError& e) {
        EXPECT_EQ(failing_fields(e),
                  (std::vector<std::string>{"agent_name", "verdict", "confidence", "reasoning"}));
        EXPECT_EQ(e.title(), "AgentSignal");
    }
}

TEST(AgentSignal, MetadataDefaultIsOwnedByEachInstance) {
    auto first = AgentSignal()->validate(valid_signal());
    auto second = AgentSignal()->validate(valid_signal());
    first.set("metadata", Json{{"k", 1}});
    EXPECT_EQ(first.get("metadata"), (Json{{"k", 1}}));
    EXPECT_EQ(second.get("metadata"), Json::object());
}

TEST(AgentSignal, UnknownKeysAreDroppedAndExportKeepsFieldOrder) {
    auto text = R"({"reasoning": "r", "extra": true, "confidence": 5, "verdict": "reject", "agent_name": "a"})";
    auto signal = AgentSignal()->validate_json(text);
    EXPECT_EQ(signal.to_json_text(),
              R"({"agent_name": "a", "verdict": "reject", "confidence": 5, "reasoning": "r", "metadata": {}})");
    EXPECT_FALSE(signal.to_json().contains("extra"));
}

TEST(SignalSubclass, ExtraFieldsFollowTheBaseFieldsWithTheirDefaults) {
    auto pricing = signal_subclass("PricingSignal", {
                                                        {"estimate", typed::FieldType::number()},
                                                        {"segment", {typed::FieldType::text(), Json("")}},
                                                        {"note", {typed::FieldType::optional(typed::FieldType::text()),
                                                                  Json(nullptr)}},
                                                    });
    EXPECT_EQ(pricing->name(), "PricingSignal");
    EXPECT_TRUE(pricing->is_subtype_of(*AgentSignal()));
    EXPECT_EQ(pricing->required_fields(),
              (std::vector<std::string>{"agent_name", "verdict", "confidence", "reasoning", "estimate"}));

    Json input = valid_signal();
    input["estimate"] = 12.5;
    auto instance = pricing->validate(input);
    EXPECT_EQ(instance.to_json_text(),
              R"({"agent_name": "risco", "verdict": "approve", "confidence": 80, "reasoning": "ok", )"
              R"("metadata": {}, "estimate": 12.5, "segment": "", "note": null})");

    // The base rules still hold, and the bare-type field is required.
    try {
        Json bad = valid_signal();
        bad["confidence"] = 101;
        bad["verdict"] = "approved";
        pricing->validate(bad);
        FAIL() << "no error";
    } catch (const typed::ValidationError& e) {
        EXPECT_EQ(failing_fields(e), (std::vector<std::string>{"verdict", "confidence", "estimate"}));
        EXPECT_EQ(e.title(), "PricingSignal");
    }
}

TEST(SignalSubclass, EmptyExtrasGiveTheBaseFieldsUnderTheNewName) {
    auto plain = signal_subclass("Plain", {});
    EXPECT_EQ(plain->name(), "Plain");
    EXPECT_EQ(field_names(*plain), field_names(*AgentSignal()));
}

TEST(SignalSubclass, EveryCallMakesADistinctType) {
    auto a = signal_subclass("Twin", {{"x", typed::FieldType::integer()}});
    auto b = signal_subclass("Twin", {{"x", typed::FieldType::integer()}});
    EXPECT_NE(a, b);
    Json input = valid_signal();
    input["x"] = 1;
    EXPECT_FALSE(a->validate(input) == b->validate(input));   // instances of different types
}

TEST(SignalSubclass, RefusesAnExtraFieldThatWouldReplaceABaseField) {
    for (const char* name : {"agent_name", "verdict", "confidence", "reasoning", "metadata"}) {
        try {
            signal_subclass("Loose", {{name, typed::FieldType::any()}});
            ADD_FAILURE() << "accepted " << name;
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("signal_subclass('Loose'): extra field '") + name +
                                                 "' is already a field of AgentSignal; redefining it would drop its "
                                                 "rules. Choose another name.");
        }
    }
}

TEST(SignalSubclass, MalformedExtrasAreReportedByTheModelFacility) {
    // A default that does not fit its type, and a repeated name.
    EXPECT_THROW(signal_subclass("Bad", {{"n", {typed::FieldType::integer(), Json("text")}}}), core::ValueError);
    EXPECT_THROW(signal_subclass("Bad", {{"n", typed::FieldType::integer()}, {"n", typed::FieldType::text()}}),
                 core::ValueError);
}

}  // namespace
}  // namespace vendrask::multiagent::signal
