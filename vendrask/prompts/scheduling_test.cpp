/*
 * Checks the scheduling prompt from three sides: whole texts against golden copies, the part after
 * SCHEDULING_OUTPUT against pieces joined from the shared prompt texts, and a few stretches
 * spelled out by hand. The default prompt ends exactly with SCHEDULING_OUTPUT, so whatever the
 * disabled actions and locations add can be read as its tail. The detail helpers are also called
 * directly, which shows that the blocks themselves carry no leading line break and that the join
 * supplies it. Location entries come in two forms, records and JSON mappings, and the tests expect
 * both to print the same lines.
 */
#include "vendrask/prompts/scheduling.hpp"

#include "tests/prompt_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vendrask::prompts::scheduling;
using vendrask::core::Json;
using vendrask::templates::Location;
using vendrask::templates::LocationDict;
using vendrask::templates::LocationEntry;
namespace pt = vendrask::testing::prompt_texts;
namespace detail = vendrask::prompts::scheduling::detail;
using Names = std::vector<std::string>;

// Returns one list line without a line break at its end, so callers add "\n" between two bullets
// themselves. The table picks the wording for the same action: ENABLED_BULLETS or DISABLED_BULLETS
// with "cancel_appointment" are two different keys.
std::string bullet(const std::string& table, const std::string& action) {
    return "- " + pt::text("scheduling." + table + "." + action);
}

// The text after SCHEDULING_OUTPUT.
std::string tail(const std::string& prompt) {
    // The search runs from the end, so the cut is made at the last occurrence even if the same
    // wording also stood earlier in the prompt.
    const auto pos = prompt.rfind(SCHEDULING_OUTPUT);
    EXPECT_NE(pos, std::string::npos);
    return prompt.substr(pos + SCHEDULING_OUTPUT.size());
}

// The entries go from complete to sparse. The first is a record with every printed field, the
// second a mapping with a numeric id, a null name, an empty city and a window end with a trailing
// blank, and the third has no id and an empty name. Tests also take single entries by index, so
// their order matters.
const std::vector<LocationEntry> LOCATIONS = {
    Location{.id = "sp-1",
             .name = "Unidade Paulista",
             .city = "São Paulo",
             .window_start = "2025-01-01",
             .window_end = "2025-06-30",
             .address_full = "Av. Paulista, 1000",
             .maps_url = "https://maps.example/sp"},
    LocationDict{{"id", 7}, {"name", nullptr}, {"city", ""}, {"window_end", "2025-03-01 "}},
    LocationDict{{"name", ""}, {"window_start", "2025-02-01"}, {"maps_url", "https://maps.example/x"}},
};

// Leaving the options out, using an untouched builder and passing the default texts explicitly
// must all give the same string. The empty tail shows that without disabled actions or locations
// nothing follows the output section, not even a line break.
TEST(SchedulingPrompt, DefaultPromptIsTheTenSectionsWithTheDefaultTexts) {
    const std::string text = get_scheduling_prompt();
    EXPECT_EQ(text, pt::golden("scheduling.default"));
    EXPECT_EQ(SchedulingPromptBuilder{}.build(), text);
    EXPECT_EQ(tail(text), "");
    EXPECT_EQ(get_scheduling_prompt({.scheduling_about = std::string(DEFAULT_SCHEDULING_ABOUT),
                                     .scheduling_template = std::string(DEFAULT_SCHEDULING_TEMPLATE),
                                     .scheduling_format = std::string(DEFAULT_SCHEDULING_FORMAT)}),
              text);
}

// A text made of one blank is kept as given and does not fall back to the default, so the template
// section holds a line with just that blank.
TEST(SchedulingPrompt, ClientTextsReplaceTheDefaultsAndBlanksAreValues) {
    const std::string text =
        get_scheduling_prompt({.scheduling_about = "Clínica X.", .scheduling_template = " ", .scheduling_format = "F"});
    EXPECT_NE(text.find("Escopo de atuação:\nClínica X.\n\n"), std::string::npos);
    // The line breaks are part of the check: the template text is followed by three, the format
    // text by two, and then the output section starts.
    EXPECT_NE(text.find("\n[TEMPLATE]\n \n\n\n[FORMAT]\nF\n\n" + std::string(SCHEDULING_OUTPUT)), std::string::npos);
    EXPECT_EQ(text.find(DEFAULT_SCHEDULING_TEMPLATE), std::string::npos);
}

// Names are matched exactly and by case. Listing free slots cannot be switched off, and an empty,
// unknown or differently cased name leaves the prompt byte for byte the same, with no empty
// restriction block.
TEST(SchedulingPrompt, UnrecognisedActionNamesAreIgnored) {
    const std::string plain = get_scheduling_prompt();
    for (const Names& names : {Names{"list_available_slots"}, Names{"delete_everything", ""},
                               Names{"Cancel_appointment", "CREATE_APPOINTMENT"}}) {
        EXPECT_EQ(get_scheduling_prompt({.disabled_actions = names}), plain);
    }
}

TEST(SchedulingPrompt, OneDisabledActionAppendsTheRestrictionBlock) {
    // The first "\n" is the join between the output section and the block. There is no bullet here
    // for consulting free slots because the allowed-actions head already ends with that line, as
    // the handwritten check below shows.
    const std::string expected = "\n" + pt::text("scheduling.allowed_actions_head") +
                                 bullet("ENABLED_BULLETS", "create_appointment") + "\n" +
                                 bullet("ENABLED_BULLETS", "reschedule_appointment") +
                                 pt::text("scheduling.unavailable_actions_head") +
                                 bullet("DISABLED_BULLETS", "cancel_appointment") +
                                 pt::text("scheduling.restriction_rules");
    EXPECT_EQ(tail(get_scheduling_prompt({.disabled_actions = {"cancel_appointment"}})), expected);
    // Spelled out once by hand: the lists follow their heads, one blank line before each next head.
    EXPECT_NE(expected.find("- Consultar horários disponíveis.\n- Marcar novos agendamentos.\n"
                            "- Remarcar agendamentos existentes.\n\n[AÇÕES NÃO DISPONÍVEIS]\n"),
              std::string::npos);
    // This guards the other seam, where the last unavailable action meets the rules. The expected
    // text is built from shared pieces, so a wrong line break inside one of them would otherwise
    // go unnoticed.
    EXPECT_NE(expected.find("para cancelar.\n\n[REGRAS DE RESTRIÇÃO]\n"), std::string::npos);
}

// The lists follow a fixed order of actions and not the caller's: cancel before create in the
// input still prints create first. In the second input the repeated cancel is printed once and "x"
// is dropped, so four names give the same two bullets.
TEST(SchedulingPrompt, TwoDisabledActionsAreListedInFixedOrder) {
    const std::string expected = pt::text("scheduling.allowed_actions_head") +
                                 bullet("ENABLED_BULLETS", "reschedule_appointment") +
                                 pt::text("scheduling.unavailable_actions_head") +
                                 bullet("DISABLED_BULLETS", "create_appointment") + "\n" +
                                 bullet("DISABLED_BULLETS", "cancel_appointment") +
                                 pt::text("scheduling.restriction_rules");
    for (const Names& names : {Names{"cancel_appointment", "create_appointment"},
                               Names{"create_appointment", "cancel_appointment", "cancel_appointment", "x"}}) {
        EXPECT_EQ(tail(get_scheduling_prompt({.disabled_actions = names})), "\n" + expected);
        // The helper returns the block without the line break in front, which is why only the
        // prompt's tail is compared with "\n" added.
        EXPECT_EQ(detail::build_restrictions_block(names), expected);
    }
}

// What counts is the set of distinct known names, not the length of the list. Both inputs hold
// four names, one with a miscased extra and one with a repeated create, and both reduce to the
// same three actions. The fallback then stands alone, with no list of allowed actions, although
// consulting slots was never named.
TEST(SchedulingPrompt, AllThreeDisabledAppendTheFallbackInstead) {
    const Names all = {"cancel_appointment", "create_appointment", "reschedule_appointment", "Cancel_appointment"};
    const std::string text = get_scheduling_prompt({.disabled_actions = all});
    EXPECT_EQ(text, pt::golden("scheduling.all_off"));
    EXPECT_EQ(tail(text), "\n" + std::string(detail::FALLBACK_ALL_OFF));
    EXPECT_EQ(text.find("[AÇÕES PERMITIDAS]"), std::string::npos);
    EXPECT_EQ(get_scheduling_prompt({.disabled_actions = {"reschedule_appointment", "create_appointment",
                                                          "cancel_appointment", "create_appointment"}}),
              text);
}

// Combines both optional blocks. The name list_available_slots has no effect here either, so only
// cancelling is restricted.
TEST(SchedulingPrompt, LocationsBlockWithMixedEntriesMatchesTheGolden) {
    const std::string text =
        get_scheduling_prompt({.disabled_actions = {"cancel_appointment", "list_available_slots"}, .locations = LOCATIONS});
    EXPECT_EQ(text, pt::golden("scheduling.cancel_off_locations"));
    // The block is last, after the restriction block.
    EXPECT_GT(text.find("[LOCAIS]"), text.find("[REGRAS DE RESTRIÇÃO]"));
    // Entry 2 has a null name, so its id 7 serves as the title, and its empty city drops the dash.
    // Its missing start leaves two blanks before "até", while the blank after its end date is
    // trimmed. Entry 3 has neither name nor id, so only the number and a blank remain, and its
    // open window ends at "até" with no trailing blank.
    const std::string lines =
        "Locais disponíveis:\n"
        "1. Unidade Paulista — São Paulo (id: sp-1)\n"
        "   Janela: 2025-01-01 até 2025-06-30\n"
        "   Endereço: Av. Paulista, 1000\n"
        "   Mapa: https://maps.example/sp\n"
        "2. 7 (id: 7)\n"
        "   Janela:  até 2025-03-01\n"
        "3. \n"
        "   Janela: 2025-02-01 até\n"
        "   Mapa: https://maps.example/x\n";
    // Stops the test when the prompt is shorter than the expected lines, since the unsigned
    // subtraction below would wrap around.
    ASSERT_GE(text.size(), lines.size());
    EXPECT_EQ(text.substr(text.size() - lines.size()), lines);
}

// Covers values that look empty but are not. The id 0 is printed and also stands in for the
// missing name, and false is printed as "False". A null window end with no start gives no window
// line. The blank after "2025-01-01 " stays because more text follows it. Text in place of a
// mapping still takes its number, with every field empty, and the unknown key "extra" is ignored.
TEST(SchedulingPrompt, LocationLines) {
    const std::string head = pt::text("scheduling.locations_head");
    const std::vector<LocationEntry> entries = {
        LocationDict{{"id", 0}, {"city", "Recife"}, {"extra", "ignorado"}},
        Location{.name = "Centro", .window_start = "2025-01-01 ", .address_full = "Rua A, 1"},
        LocationDict{{"id", false}, {"name", 3.5}, {"window_end", nullptr}},
        LocationDict("não é um mapeamento"),
    };
    EXPECT_EQ(detail::build_locations_block(entries), head +
                                                          "1. 0 — Recife (id: 0)\n"
                                                          "2. Centro\n"
                                                          "   Janela: 2025-01-01  até\n"
                                                          "   Endereço: Rua A, 1\n"
                                                          "3. 3.5 (id: False)\n"
                                                          "4. \n");
}

// The locations block needs at least two entries. With one, the prompt equals the one built
// without locations, whether the entry is a full record or a sparse mapping, and with or without a
// restriction block.
TEST(SchedulingPrompt, ZeroOrOneLocationIsNotMentioned) {
    const std::string plain = get_scheduling_prompt({.disabled_actions = {"create_appointment"}});
    EXPECT_EQ(get_scheduling_prompt({.disabled_actions = {"create_appointment"}, .locations = {LOCATIONS[0]}}), plain);
    EXPECT_EQ(get_scheduling_prompt({.locations = {LOCATIONS[1]}}), get_scheduling_prompt());
}

TEST(SchedulingPrompt, MappingAndRecordEntriesReadAlike) {
    const Location record{.id = "r1", .name = "N", .city = "C", .window_start = "s", .window_end = "e",
                          .address_full = "a", .maps_url = "m"};
    // The keys are given in reverse order, so equal results show that fields are looked up by name
    // and not by position.
    const LocationDict mapping = {{"maps_url", "m"}, {"address_full", "a"}, {"window_end", "e"}, {"window_start", "s"},
                                  {"city", "C"},     {"name", "N"},         {"id", "r1"}};
    // The last key belongs to neither form: both must answer with an empty string and not an
    // error.
    for (const char* key : {"id", "name", "city", "window_start", "window_end", "address_full", "maps_url", "other"}) {
        EXPECT_EQ(detail::location_field(record, key), detail::location_field(mapping, key)) << key;
    }
    EXPECT_EQ(detail::location_field(record, "other"), "");
    // The entry is given twice because a single location prints no block, and the comparison would
    // then say nothing about the lines.
    EXPECT_EQ(get_scheduling_prompt({.locations = {record, record}}),
              get_scheduling_prompt({.locations = {mapping, mapping}}));
}

// Every option is set to something other than its default, so a field the builder failed to pass
// on would change the text and show up here.
TEST(SchedulingPromptBuilder, BuildsWhatThePromptFunctionBuilds) {
    const SchedulingPromptBuilder builder{.scheduling_about = "A",
                                          .scheduling_template = "T",
                                          .scheduling_format = "F",
                                          .disabled_actions = {"reschedule_appointment"},
                                          .locations = LOCATIONS};
    EXPECT_EQ(builder.build(), get_scheduling_prompt({.scheduling_about = "A",
                                                      .scheduling_template = "T",
                                                      .scheduling_format = "F",
                                                      .disabled_actions = {"reschedule_appointment"},
                                                      .locations = LOCATIONS}));
}

}  // namespace
