/*
 * Checks the word splitter and the last-message lookup through tables, and run_analysis through
 * whole records. The record() and user() helpers build the input; the tests then compare payloads,
 * reasons and counts, often with de-duplication on and then off. Length limits are tested with
 * two-byte letters, so counting bytes instead of code points would fail.
 */
#include "vendrask/tuning/analyzer.hpp"

#include "core/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vendrask::tuning::analyzer {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Json record(const std::string& agent, const std::string& description, Json messages = nullptr) {
    Json r = {{"agent_name", agent}, {"description", description}};
    // Without messages the key is left out altogether, which exercises the missing-value path
    // rather than a null.
    if (!messages.is_null()) r["messages"] = std::move(messages);
    return r;
}

// Content is a Json, not a string, so the tables can pass numbers and lists of parts as well as
// texts.
Json user(const Json& content) { return {{"role", "user"}, {"content", content}}; }

std::vector<std::string> keywords(const std::vector<Suggestion>& suggestions) {
    std::vector<std::string> out;
    for (const auto& s : suggestions) {
        // Non-fatal by need: the ASSERT form returns without a value and so does not compile in a
        // function that returns one.
        EXPECT_EQ(s.change_type, "add_triage_keyword");
        out.push_back(s.payload.at("keyword").get<std::string>());
    }
    return out;
}

TEST(TuningExtractWords, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> words;
    };
    // One row runs through eight of the nine stop words, followed by four short words that are not
    // on the list; the ninth, "nao", has a row of its own.
    const Case cases[] = {
        {"", {}},
        {"Quero cancelar meu pedido", {"quero", "cancelar", "meu", "pedido"}},
        {"não nao", {"não"}},                                   // only the plain form is a stop word
        {"a b cd", {"cd"}},                                     // one-letter words dropped
        {"R$ 50,00", {"50", "00"}},
        {"CANCELAR", {"cancelar"}},
        {"na que com para uma por dos das da do de em", {"da", "do", "de", "em"}},
        {"AÇÃO ÚNICA", {"ação", "única"}},                      // upper case lowered, accents kept
        {"vôo", {"vôo"}},                                       // U+00F4 is inside the range
        {"aûb", {}},                                            // U+00FB ends a word: "a", "b"
        {"x÷y", {"x÷y"}},                                       // U+00F7 lies inside the range
        {"über", {"ber"}},                                      // ü is U+00FC
        {"  pedido\t\n", {"pedido"}},
        {"pedido pedido", {"pedido", "pedido"}},
        {"\xff\xfe boleto", {"boleto"}},                        // invalid bytes are not letters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(detail::extract_words(c.text), c.words);
    }
    // "ab" passes the default minimum of 2, so its absence shows that the argument is honoured.
    EXPECT_EQ(detail::extract_words("ab abc", 3), std::vector<std::string>{"abc"});
}

TEST(TuningLastUserMessage, Table) {
    struct Case {
        const char* label;
        Json record;
        std::string expected;
    };
    // Two rows mark the limit of the backward search. A trailing 3 and "solto" are not mappings
    // and are skipped until "ok" is reached, whereas a user entry with the content 5 ends the
    // search, and "antes" before it is not used.
    const Case cases[] = {
        {"user then assistant",
         {{"messages", {user("a"), {{"role", "assistant"}, {"content", "b"}}}}}, "a"},
        {"parts: image then text",
         {{"messages", {user(Json::array({{{"type", "image_url"}, {"image_url", "x"}}, {{"type", "text"}, {"text", "oi"}}}))}}},
         "oi"},
        {"number content hides earlier text",
         {{"messages", {user("antes"), user(5)}}}, ""},
        {"empty messages, message used",
         {{"messages", Json::array()}, {"message", {user("da mensagem")}}}, "da mensagem"},
        {"messages as text", {{"messages", "texto solto"}}, "texto solto"},
        {"nothing", Json::object(), ""},
        {"no user", {{"messages", {{{"role", "assistant"}, {"content", "x"}}}}}, ""},
        {"entries that are not mappings", {{"messages", {user("ok"), "solto", 3}}}, "ok"},
        {"text part without text", {{"messages", {user(Json::array({{{"type", "text"}}}))}}}, ""},
        {"no text part", {{"messages", {user(Json::array({"x", {{"type", "image"}}}))}}}, ""},
        {"content kept as written", {{"messages", {user("  Olá  ")}}}, "  Olá  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(detail::last_user_message(c.record), c.expected);
    }
}

TEST(TuningAnalysis, RecordsWithoutAFileYieldNothing) {
    EXPECT_TRUE(run_analysis(std::vector<Json>{}).empty());
    // The text holds both escalation and complaint words, so only the lack of a matching file can
    // explain an empty result.
    for (const char* agent : {"Usage Agent", "Scheduling Agent", "Farewell Agent", "Flow Agent", "Nobody", ""}) {
        SCOPED_TRACE(agent);
        EXPECT_TRUE(run_analysis({record(agent, "quero falar com humano, reclamação")}).empty());
    }
    // A record without an agent name is looked up under the empty name.
    EXPECT_TRUE(run_analysis({Json{{"description", "quero cancelar"}}}).empty());
}

TEST(TuningAnalysis, TriageTakesTheFirstFiveWords) {
    // The text has six words, so "mesmo" is cut by the limit of five. The outer spaces must be
    // gone from the reason.
    auto out = run_analysis({record("Triage Agent", "  Quero cancelar meu pedido agora mesmo ")});
    EXPECT_THAT(keywords(out), ElementsAre("quero", "cancelar", "meu", "pedido", "agora"));
    for (const auto& s : out) {
        EXPECT_EQ(s.yaml_file, "triage_config.yaml");
        EXPECT_EQ(s.agent_name, "Triage Agent");
        // The keyword is taken from the payload itself, so this line checks the target and that no
        // other keys exist; the words were checked above.
        EXPECT_EQ(s.payload, (Json{{"target_agent", "Triage Agent"}, {"keyword", s.payload["keyword"]}}));
        // Holds only while Json keeps insertion order: sorted keys would put "keyword" first.
        EXPECT_EQ(s.payload.begin().key(), "target_agent");
        EXPECT_EQ(s.reason, "Quero cancelar meu pedido agora mesmo");
    }
}

TEST(TuningAnalysis, TriageFallsBackToTheLastUserMessage) {
    const std::string message = "Preciso da segunda via do boleto";
    // The blank description is trimmed to nothing, so both inputs must take the words and the
    // reason from the message.
    for (const char* description : {"", "   "}) {
        auto out = run_analysis({record("Triage Agent", description, {user(message)})});
        // "da" and "do" are not stop words and fill two of the five places, which leaves out
        // "boleto".
        EXPECT_THAT(keywords(out), ElementsAre("preciso", "da", "segunda", "via", "do"));
        for (const auto& s : out) EXPECT_EQ(s.reason, "From user message: " + message);
    }
    // The reason holds the first 80 characters (code points) of the message.
    std::string longer;
    for (int i = 0; i < 90; ++i) longer += "é";
    auto out = run_analysis({record("Triage Agent", "", {user("palavra " + longer)})});
    ASSERT_FALSE(out.empty());
    // "palavra " takes 8 of the 80 code points; the other 72 are "é" at two bytes each, hence 144
    // bytes of `longer`.
    EXPECT_EQ(out[0].reason, "From user message: palavra " + longer.substr(0, (80 - 8) * 2));
}

TEST(TuningAnalysis, DescriptionWordsComeBeforeMessageWords) {
    // "na" is a stop word and takes no place, so the message adds two words.
    auto out = run_analysis({record("Triage Agent", "pedido", {user("atraso na entrega")})});
    EXPECT_THAT(keywords(out), ElementsAre("pedido", "atraso", "entrega"));
    // Nothing here is usable: "a" and "e" are too short, and "na" and "que" are stop words.
    EXPECT_TRUE(run_analysis({record("Triage Agent", "a na", {user("que e")})}).empty());
}

TEST(TuningAnalysis, DeduplicationKeepsTheFirst) {
    EXPECT_EQ(run_analysis({record("Triage Agent", "pedido pedido")}).size(), 1u);
    EXPECT_EQ(run_analysis({record("Triage Agent", "pedido pedido")}, false).size(), 2u);
    // The splitter drops the exclamation mark, so both records give the same key but different
    // reasons, and the reason shows which one was kept.
    std::vector<Json> two = {record("Triage Agent", "pedido"), record("Triage Agent", "pedido!")};
    auto on = run_analysis(two);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].reason, "pedido");
    EXPECT_EQ(run_analysis(two, false).size(), 2u);
    // A repeated word still takes a place among the five.
    EXPECT_THAT(keywords(run_analysis({record("Triage Agent", "aa aa aa aa aa bb")})), ElementsAre("aa"));
}

TEST(TuningAnalysis, EscalationTriggers) {
    // "FALAR COM" matches a hint only after lower-casing, yet the phrase must keep the capitals as
    // written.
    auto out = run_analysis({record("Escalation Agent", "Cliente quer FALAR COM alguém")});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].change_type, "add_escalation_trigger");
    EXPECT_EQ(out[0].yaml_file, "escalation_config.yaml");
    EXPECT_EQ(out[0].payload, (Json{{"trigger_phrase", "Cliente quer FALAR COM alguém"}}));
    EXPECT_TRUE(run_analysis({record("Escalation Agent", "Resposta demorou")}).empty());
    EXPECT_EQ(run_analysis({record("Escalation Agent", "Esforço sobre-humano")}).size(), 1u);  // inside a word
    EXPECT_TRUE(run_analysis({record("Escalation Agent", "Tratamento desumano")}).empty());  // no "humano" in it
    EXPECT_EQ(run_analysis({record("Escalation Agent", "RECLAMAÇÃO grave")}).size(), 1u);

    std::string description = "pessoa ";
    for (int i = 0; i < 143; ++i) description += "ã";  // 150 characters, 293 bytes
    auto longer = run_analysis({record("Escalation Agent", description)});
    ASSERT_EQ(longer.size(), 1u);
    const std::string phrase = longer[0].payload["trigger_phrase"];
    // 100 code points are the 7 one-byte characters of "pessoa " and 93 "ã" of two bytes, 193
    // bytes in all.
    EXPECT_EQ(phrase, description.substr(0, 7 + 93 * 2));
    // The cut applies to the phrase alone; the reason carries all 150 characters.
    EXPECT_EQ(longer[0].reason, description);

    std::vector<Json> same = {record("Escalation Agent", "quero um humano"), record("Escalation Agent", "quero um humano")};
    EXPECT_EQ(run_analysis(same).size(), 1u);
    EXPECT_EQ(run_analysis(same, false).size(), 2u);
}

TEST(TuningAnalysis, FeedbackComplaints) {
    // The texts differ, and one uses the accented and one the plain spelling, but feedback
    // suggestions share a constant key, so one remains.
    std::vector<Json> two = {record("Feedback Agent", "Minha RECLAMAÇÃO não foi ouvida"),
                             record("Feedback Agent", "outra reclamacao")};
    auto on = run_analysis(two);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].change_type, "feedback_ensure_reclamacao");
    EXPECT_EQ(on[0].yaml_file, "feedback_config.yaml");
    EXPECT_EQ(on[0].payload, (Json{{"suggestion", "ensure reclamacao ticket type and high priority"}}));
    EXPECT_EQ(on[0].reason, "Minha RECLAMAÇÃO não foi ouvida");
    EXPECT_EQ(run_analysis(two, false).size(), 2u);
    EXPECT_TRUE(run_analysis({record("Feedback Agent", "uma sugestão")}).empty());
}

TEST(TuningAnalysis, KeysOfDifferentKindsNeverMatch) {
    // The same text as a keyword and as a trigger phrase both survive de-duplication.
    auto out = run_analysis({record("Triage Agent", "humano"), record("Escalation Agent", "humano")});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].change_type, "add_triage_keyword");
    EXPECT_EQ(out[1].change_type, "add_escalation_trigger");
}

TEST(TuningAnalysis, MalformedRecordsAreErrors) {
    EXPECT_THROW(run_analysis({Json::array({1})}), core::TypeError);
    EXPECT_THROW(run_analysis({Json{{"agent_name", 7}}}), core::TypeError);
    // The agent name is valid here, so the error can come only from the description being a list.
    EXPECT_THROW(run_analysis({Json{{"agent_name", "Triage Agent"}, {"description", {1, 2}}}}), core::TypeError);
    // Missing or empty values are never errors.
    EXPECT_NO_THROW(run_analysis({Json{{"agent_name", nullptr}, {"description", false}}}));
}

}  // namespace
}  // namespace vendrask::tuning::analyzer
