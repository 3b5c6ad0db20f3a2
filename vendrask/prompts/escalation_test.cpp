/*
 * Checks the two formatters of the escalation agent and the prompt that takes their output. Tables
 * of inputs show that unset values give empty text or the caller's default, that set values give
 * fixed wording in fixed order, and that misshapen values throw. The prompt tests compare whole
 * texts with goldens and then search for short fragments where sections meet. The tests share no
 * state and can run in any order.
 */
#include "vendrask/prompts/escalation.hpp"

#include "core/errors.hpp"
#include "tests/prompt_texts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vendrask::prompts::escalation;
using vendrask::core::Json;
namespace pt = vendrask::testing::prompt_texts;

// An empty array counts as unset here, while an array with an entry throws in
// InputOfTheWrongShapeIsATypeError, so emptiness has to be judged before shape. The same holds
// inside the mapping: null, false and 0 are skipped, but 3 or true is an error.
TEST(FormatEscalationTriggers, NothingToFormatGivesEmptyText) {
    const std::vector<std::optional<Json>> inputs = {
        std::nullopt,
        Json(nullptr),
        Json::object(),
        Json{{"explicit_request", Json::array()}, {"frustration", Json::array()},
             {"topics_requiring_human", Json::array()}},
        Json{{"other", Json::array({"x"})}},
        Json{{"frustration", nullptr}, {"explicit_request", false}, {"topics_requiring_human", 0}},
        Json::array(),
    };
    for (const auto& input : inputs) EXPECT_EQ(format_escalation_triggers(input), "") << (input ? input->dump() : "none");
}

TEST(FormatEscalationTriggers, LinesInFixedOrderWhateverTheMappingOrder) {
    const Json triggers = {{"topics_requiring_human", {"jurídico", "contrato"}},
                           {"frustration", {"não funciona"}},
                           {"ignored", {"x"}},
                           {"explicit_request", {"humano", "atendente", "pessoa real"}}};
    EXPECT_EQ(format_escalation_triggers(triggers),
              "Pedidos explícitos: humano, atendente, pessoa real\n"
              "Indicadores de frustração: não funciona\n"
              "Tópicos que requerem humano: jurídico, contrato");
    EXPECT_EQ(format_escalation_triggers(Json{{"frustration", {"a"}}}), "Indicadores de frustração: a");
}

TEST(FormatEscalationTriggers, InputOfTheWrongShapeIsATypeError) {
    const std::vector<Json> inputs = {
        Json{{"frustration", 3}},
        Json{{"frustration", true}},
        Json{{"frustration", "um texto"}},  // a text is not a list of texts
        Json{{"frustration", {{"k", "v"}}}},
        Json{{"explicit_request", {"ok", 1}}},
        Json{{"explicit_request", {"ok", nullptr}}},
        Json::array({"x"}),
        Json("texto"),
    };
    for (const auto& input : inputs) {
        EXPECT_THROW(format_escalation_triggers(input), vendrask::core::TypeError) << input.dump();
    }
}

// Each channel stays out for its own reason: phone has the flag off, email has no flag, whatsapp
// has 0, and fax is switched on but is not a known kind.
TEST(FormatEscalationChannels, NothingEnabledGivesTheDefaultUnchanged) {
    const std::vector<std::optional<Json>> inputs = {
        std::nullopt,
        Json(nullptr),
        Json::object(),
        Json{{"phone", {{"enabled", false}, {"number", "1"}}},
             {"email", {{"address", "a@b.c"}}},
             {"whatsapp", {{"enabled", 0}}},
             {"fax", {{"enabled", true}}}},
        Json{{"phone", Json::object()}},
    };
    for (const auto& input : inputs) {
        EXPECT_EQ(format_escalation_channels(input, "padrão"), "padrão");
        EXPECT_EQ(format_escalation_channels(input, ""), "");
    }
}

// The flag counts by being set, not by its meaning, so the text "no" enables email just as 1
// enables phone. The number 11999990000 does not fit in 32 bits and must still be written with all
// its digits.
TEST(FormatEscalationChannels, EnabledChannelsInFixedOrder) {
    const Json channels = {
        {"whatsapp", {{"enabled", true}, {"number", 11999990000LL}, {"hours", "24h"}}},
        {"email", {{"enabled", "no"}, {"address", "suporte@acme.com"}, {"sla", "1 dia útil"}}},
        {"phone", {{"enabled", 1}, {"number", "0800 123"}, {"hours", "8h-18h"}}},
    };
    EXPECT_EQ(format_escalation_channels(channels, "padrão"),
              "Telefone: 0800 123 (8h-18h) | Email: suporte@acme.com (1 dia útil) | WhatsApp: 11999990000 (24h)");
}

// Punctuation stays when the fields are empty, so "Telefone:" is followed by two spaces, one on
// each side of the missing number.
TEST(FormatEscalationChannels, MissingAndNullFieldsAreWrittenEmpty) {
    EXPECT_EQ(format_escalation_channels(Json{{"phone", {{"enabled", true}}}}, "d"), "Telefone:  ()");
    EXPECT_EQ(format_escalation_channels(Json{{"email", {{"enabled", true}, {"address", nullptr}, {"sla", 2.5}}}}, "d"),
              "Email:  (2.5)");
}

// A known kind that is present but null throws, whereas a missing kind merely counts as not
// enabled. The default text is no fallback for such input.
TEST(FormatEscalationChannels, InputOfTheWrongShapeIsATypeError) {
    const std::vector<Json> inputs = {
        Json{{"phone", nullptr}},
        Json{{"email", "suporte@acme.com"}},
        Json{{"whatsapp", {"enabled"}}},
        Json::array({"phone"}),
    };
    for (const auto& input : inputs) {
        EXPECT_THROW(format_escalation_channels(input, "d"), vendrask::core::TypeError) << input.dump();
    }
}

TEST(EscalationPrompt, DefaultPromptMatchesTheGolden) {
    const std::string text = get_escalation_prompt();
    EXPECT_EQ(text, pt::golden("escalation.default"));
    EXPECT_EQ(EscalationPromptBuilder{}.build(), text);
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // opens with two line feeds.
    EXPECT_EQ(text.rfind("\n\n", 0), 0u);
    EXPECT_NE(text.find(std::string(DEFAULT_ESCALATION_TRIGGERS) + "\n\n\n## Diretrizes"), std::string::npos);
    EXPECT_EQ(text.find("## Canais Disponíveis"), std::string::npos);
}

TEST(EscalationPrompt, ConfiguredPromptMatchesTheGolden) {
    const Json triggers = {{"topics_requiring_human", {"cancelamento"}},
                           {"explicit_request", {"humano", "atendente"}},
                           {"ignored", {"x"}}};
    const Json channels = {{"whatsapp", {{"enabled", true}, {"number", 11999990000LL}}},
                           {"email", {{"enabled", "no"}, {"address", "a@b.c"}, {"sla", "24h"}}},
                           {"phone", {{"enabled", false}, {"number", "0800"}}}};
    EXPECT_EQ(get_escalation_prompt({.escalation_triggers = format_escalation_triggers(triggers),
                                     .escalation_channels = format_escalation_channels(channels, "padrão")}),
              pt::golden("escalation.configured"));
}

TEST(EscalationPrompt, ChannelSectionFollowsTheTriggerSection) {
    const std::string text = get_escalation_prompt({.escalation_channels = "Telefone: 0800 (8h)"});
    EXPECT_NE(text.find(std::string(DEFAULT_ESCALATION_TRIGGERS) +
                        "\n\n## Canais Disponíveis\n\nTelefone: 0800 (8h)\n\n\n## Diretrizes"),
              std::string::npos);
}

// A single space is not empty, so it replaces the default section and is not trimmed away. The
// line searched for in front of it is the last one of ESCALATION_IDENTIFY, which fixes the
// section's place too.
TEST(EscalationPrompt, GivenTriggersReplaceTheWholeDefaultSectionUnchanged) {
    const std::string blank = get_escalation_prompt({.escalation_triggers = " "});
    EXPECT_EQ(blank.find("## Gatilhos de Escalação"), std::string::npos);
    EXPECT_NE(blank.find("- Questões jurídicas, financeiras ou críticas\n\n \n\n\n## Diretrizes"), std::string::npos);
}

TEST(EscalationPromptBuilder, BuildsWhatThePromptFunctionBuilds) {
    EXPECT_EQ(EscalationPromptBuilder{.escalation_channels = "Email: x (y)"}.build(),
              get_escalation_prompt({.escalation_channels = "Email: x (y)"}));
    // The extra brackets stop the preprocessor from reading the comma between the two initialisers
    // as a macro argument separator.
    EXPECT_EQ((EscalationPromptBuilder{.escalation_triggers = "T", .escalation_channels = "C"}.build()),
              get_escalation_prompt({.escalation_triggers = "T", .escalation_channels = "C"}));
}

}  // namespace
