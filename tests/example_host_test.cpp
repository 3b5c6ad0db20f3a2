// The example chat host end to end: the example client's standard network, the offline
// model on loopback, the conversation loop the vendrask-chat program runs, and the
// tickets file on disk.
#ifdef VENDRASK_HAVE_CHAT_HOST

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "apps/chat_host.hpp"
#include "apps/offline_model.hpp"

#include "agents/openai_provider.hpp"
#include "agents/errors.hpp"
#include "core/json.hpp"
#include "openai/client.hpp"
#include "testing/process_state.hpp"
#include "testing/guards.hpp"
#include "vendrask/agents/escalation.hpp"
#include "vendrask/agents/feedback/email.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/utils/provhub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace chat = vendrask::apps::chat;
namespace offline = vendrask::apps::offline;
namespace storage = vendrask::agents::feedback::storage;
using vendrask::core::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives chat sessions and their conversation loop against a model server on loopback, then checks
// replies, steps, history and the files written. The fixture clears the environment and resets
// process-wide state before it points the default client at its own server, since that client is
// shared by the whole process. Single turns go through send(), which runs one coroutine to its
// end; loop tests feed a whole stream and inspect the printed text. A response queued on the
// server is used for the next model request, which lets a test force a verdict or an error at a
// known point. The plain tests cover text helpers and need no server.
const fs::path kTemplates = fs::path(VENDRASK_SOURCE_DIR) / "examples" / "templates";
const fs::path kScript = fs::path(VENDRASK_SOURCE_DIR) / "examples" / "conversation.txt";

using vendrask::testing::reset_process_state;

// Modification times of every file under a folder, to show a run wrote nothing there.
std::map<std::string, fs::file_time_type> snapshot(const fs::path& folder) {
    // Keyed by path, so comparing two snapshots also reveals added and removed entries, not just
    // rewritten ones. The recursive walk includes subfolders themselves.
    std::map<std::string, fs::file_time_type> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out[entry.path().string()] = entry.last_write_time();
    return out;
}

// The offline model on loopback, fresh settings, no SMTP, and a temporary tickets file.
class ExampleHostTest : public ::testing::Test {
protected:
    // The order matters: variables are cleared before settings are read again, and the offline
    // model is selected after the reset so that it applies on top of the fresh state.
    void SetUp() override {
        for (const char* name : {"PROVIDER", "OPENAI_API_KEY", "OPENAI_BASE_URL", "CUSTOM_BASE_URL", "CUSTOM_API_KEY",
                                 "DEFAULT_MODEL", "FEEDBACK_STORAGE_PATH", "VENDRASK_HOPCAP",
                                 "VENDRASK_REQUIRE_USER_CONTEXT", "VENDRASK_REQUIRE_GUARDRAILS", "SMTP_HOST",
                                 "SMTP_PORT", "SMTP_USER", "SMTP_PASSWORD", "SMTP_FROM", "FEEDBACK_EMAIL_DESTINO"}) {
            // Goes through the guard, which puts the original values back when the fixture is
            // destroyed.
            env.unset(name);
        }
        // The provider module writes these where absent; leave the environment as found.
        for (const auto& [name, value] : vendrask::utils::provhub::TRACING_SWITCHES) env.unset(std::string(name));
        // Has to follow the unsets above, so that SMTP settings from the developer's shell don't
        // reach the feedback agent's e-mail tool.
        vendrask::agents::feedback::email::detail::reload_smtp_settings();
        reset_process_state();
        offline::use_offline_model(model.base_url());
        (void)vendrask::utils::provhub::get_async_client();
    }
    // Runs before the fixture's members are destroyed, so shared state is reset while the server
    // it points at still exists.
    void TearDown() override { reset_process_state(); }

    // Sets no escalations file; tests that read escalation records build their own session with
    // one. Sessions from the same test share the tickets path.
    std::unique_ptr<chat::ChatSession> session() {
        return std::make_unique<chat::ChatSession>(
            chat::ChatOptions{.templates_root = kTemplates, .client = "aurora", .tickets_file = tickets});
    }

    // The coroutine runs on the calling thread: run() returns once the turn has no work left, so
    // the future is ready by then. get() rethrows whatever the turn threw, which is how a
    // guardrail stop reaches EXPECT_THROW.
    static chat::Turn send(chat::ChatSession& s, const std::string& text) {
        boost::asio::io_context io;
        auto future = boost::asio::co_spawn(io, s.send(text), boost::asio::use_future);
        io.run();
        return future.get();
    }

    // Reads the file again on each call, so a test can compare its state after successive turns.
    Json tickets_json() const { return vendrask::core::loads(vendrask::testing::TempDir::read(tickets)); }

    // The bodies of the model requests that offered this tool.
    std::vector<Json> requests_offering(const std::string& tool) {
        std::vector<Json> out;
        for (const auto& r : model.server().requests()) {
            for (const auto& t : r.body.value("tools", Json::array()))
                if (t["function"]["name"] == tool) out.push_back(r.body);
        }
        return out;
    }

    // Members are destroyed in reverse order: the server goes first, then the temporary folder,
    // and the environment is restored last.
    vendrask::testing::EnvGuard env;
    vendrask::testing::TempDir dir;
    // Must stay declared after dir, which its initializer uses.
    fs::path tickets = dir / "out" / "example-tickets.json";
    offline::OfflineModelServer model;
};

// One step of a turn as the test expects it: "handoff:<agent>" or "<tool>".
std::vector<std::string> step_names(const chat::Turn& turn) {
    // Keeps the order of the steps but drops the acting agent and the arguments. A turn that hands
    // off and then calls a tool becomes {"handoff:Knowledge Agent", "go_to_rag"}.
    std::vector<std::string> out;
    for (const auto& step : turn.steps)
        out.push_back(step.kind == chat::TurnStep::Kind::handoff ? "handoff:" + step.target : step.target);
    return out;
}

TEST_F(ExampleHostTest, TheDemoScriptWalksEveryPathWithTheExpectedAgentsAndTools) {
    const auto before = snapshot(kTemplates);
    const fs::path escalations = dir / "out" / "escalations.jsonl";
    // Built by hand instead of with session() because this test also needs the escalations file.
    auto s = std::make_unique<chat::ChatSession>(chat::ChatOptions{
        .templates_root = kTemplates, .client = "aurora", .tickets_file = tickets, .escalations_file = escalations});
    EXPECT_EQ(s->tickets_file(), tickets);

    // What one message should lead to. The steps must match exactly and in order, while the reply
    // only has to contain the given text, because protocols differ between runs.
    struct Step {
        std::string agent;   // empty: the scope guardrail stops the turn
        std::vector<std::string> steps;
        std::string reply_contains;
    };
    // One entry per message in the script, in script order. The checks after the loop rely on
    // these positions: 1 is the knowledge answer, 2 the booking, 3 the escalation and 5 the
    // complaint.
    const std::vector<Step> expected = {
        {"Triage Agent", {}, "Como posso ajudar"},
        {"Knowledge Agent", {"handoff:Knowledge Agent", "go_to_rag"}, "Segundo o documento \"Política de Entregas\""},
        {"Scheduling Agent", {"handoff:Scheduling Agent", "list_available_slots", "create_appointment"},
         "20/12/2026 às 14:00"},
        {"Escalation Agent", {"handoff:Escalation Agent", "registrar_escalacao"}, "ESC-"},
        {"", {}, ""},
        {"Feedback Agent", {"handoff:Feedback Agent", "criar_ticket", "enviar_email_confirmacao"}, "AUR-"},
        {"Farewell Agent", {"handoff:Farewell Agent"}, "Até logo"},
    };

    std::ifstream script(kScript);
    ASSERT_TRUE(script) << kScript;
    std::vector<chat::Turn> turns;
    std::string line;
    while (std::getline(script, line)) {
        auto text = chat::message_from_line(line);
        // Blank and comment lines don't advance the index, so notes can be added to the script
        // without shifting the table.
        if (!text) continue;
        // Counts messages handled so far, which holds only because both branches below push a
        // turn.
        const std::size_t i = turns.size();
        // Stops the test before expected[i] would read past the end of the table.
        ASSERT_LT(i, expected.size()) << "more messages in the script than expected: " << *text;
        if (expected[i].agent.empty()) {
            EXPECT_THROW(send(*s, *text), vendrask::runtime::InputGuardrailTripwireTriggered) << *text;
            // A placeholder with only the user's text. Without it the later turns would move down
            // by one, and turns[5] would be the farewell instead of the complaint.
            turns.push_back({.user = *text});
            continue;
        }
        chat::Turn turn = send(*s, *text);
        EXPECT_EQ(turn.agent, expected[i].agent) << *text;
        EXPECT_EQ(step_names(turn), expected[i].steps) << *text;
        EXPECT_THAT(turn.reply, HasSubstr(expected[i].reply_contains)) << *text;
        turns.push_back(std::move(turn));
    }
    // Catches a script that ends early, and makes the fixed indexes below valid.
    ASSERT_EQ(turns.size(), expected.size());

    // The knowledge answer comes from the delivery policy's section on delivery times.
    EXPECT_THAT(turns[1].reply, HasSubstr("capitais do Sudeste em até 3 dias úteis"));
    // The booking carries the date, time and name the user gave.
    EXPECT_EQ(turns[2].steps[2].arguments,
              R"({"slot_id": "2026-12-20T14:00", "patient_id": "Carla Dias", "notes": ")" + turns[2].user + "\"}");

    // One escalation record, in the file the host was given, with the protocol the reply quoted.
    const auto records = vendrask::agents::escalation::read_escalations(escalations);
    // Must stop the test on a mismatch, since records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["nome"], "Paulo Lima");
    EXPECT_EQ(records[0]["contato"], "(21) 98765-4321");
    EXPECT_THAT(turns[3].reply, HasSubstr(records[0]["protocolo"].get<std::string>()));

    // One ticket, with what the user said, in the file the host was given.
    ASSERT_TRUE(fs::exists(tickets));
    const Json file = tickets_json();
    ASSERT_EQ(file["tickets"].size(), 1u) << file.dump(2);
    // The tickets form an object, not an array, so the only entry is reached through the iterator
    // without knowing its key. The size check above ensures there is one.
    const Json& ticket = file["tickets"].begin().value();
    const std::string protocol = ticket["protocolo"];
    EXPECT_THAT(protocol, ::testing::StartsWith("AUR-"));   // the client's prefix
    EXPECT_EQ(ticket["tipo"], "reclamacao");
    EXPECT_EQ(ticket["email_usuario"], "marina.souza@example.com");
    EXPECT_EQ(ticket["nome_usuario"], "Marina Souza");
    EXPECT_THAT(ticket["descricao"].get<std::string>(), HasSubstr("capa do livro rasgada"));
    // The feedback agent's reply carries the protocol, and says the e-mail did not go out
    // (no SMTP here), as the tool reported.
    EXPECT_THAT(turns[5].reply, HasSubstr(protocol));
    EXPECT_THAT(turns[5].reply, HasSubstr("Não consegui enviar o e-mail"));

    // The guardrail's turn stayed out of the history; every other turn is in it.
    EXPECT_EQ(s->history().size(), 2 * (expected.size() - 1));
    // The network remembers the agent that closed the latest turn, here the goodbye.
    EXPECT_EQ(s->network()->last_agent_name, "Farewell Agent");

    // The example folder was left alone.
    EXPECT_EQ(snapshot(kTemplates), before);
}

TEST_F(ExampleHostTest, TheConversationLoopPrintsTheScriptAndVerboseSteps) {
    auto s = session();
    std::ifstream script(kScript);
    ASSERT_TRUE(script) << kScript;
    std::ostringstream out, err;
    // Same script as the previous test, but the loop itself reads the lines, so parsing, echo and
    // printing are covered as well.
    const auto summary = chat::run_conversation(*s, script, out, err, {.verbose = true});

    // All seven messages count as turns, including the one the guardrail stops; that stop isn't a
    // failure.
    EXPECT_EQ(summary.turns, 7u);
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_EQ(err.str(), "");
    const std::string printed = out.str();
    // Each message is echoed after "> ", and the reply follows behind the answering agent's name
    // in brackets.
    EXPECT_THAT(printed, HasSubstr("> Olá, boa tarde!\n[Triage Agent] "));
    // Step lines come between the echo and the reply, in the order the steps happened. The handoff
    // names both agents; the tool call shows its arguments.
    EXPECT_THAT(printed, HasSubstr("> Qual o prazo de entrega para o Rio?\n"
                                   "  -> handoff: Triage Agent -> Knowledge Agent\n"
                                   "  -> Knowledge Agent: go_to_rag {\"question\": \"Qual o prazo de entrega para o Rio?\"}\n"
                                   "[Knowledge Agent] "));
    EXPECT_THAT(printed, HasSubstr("\n[Guardrail] "));
    EXPECT_THAT(printed, HasSubstr("  -> Feedback Agent: enviar_email_confirmacao {\"protocolo\": \"AUR-"));

    // Without --verbose, no step lines.
    auto quiet = session();
    std::istringstream in("Qual o prazo de entrega para o Rio?\n");
    std::ostringstream quiet_out;
    chat::run_conversation(*quiet, in, quiet_out, err);
    // Step lines start with this arrow, so its absence shows that none were printed.
    EXPECT_THAT(quiet_out.str(), Not(HasSubstr("  -> ")));
}

TEST_F(ExampleHostTest, HistoryCarriesAComplaintAcrossTurnsUntilTheEmailArrives) {
    auto s = session();

    auto first = send(*s, "Oi! Quero registrar uma reclamação: o pedido AUR-1001 chegou com o livro amassado.");
    // The complaint has no e-mail address yet, so the feedback agent takes over from triage but
    // can only ask for one.
    EXPECT_EQ(first.path, (std::vector<std::string>{"Triage Agent", "Feedback Agent"}));
    EXPECT_EQ(first.agent, "Feedback Agent");
    EXPECT_THAT(first.reply, HasSubstr("e-mail"));
    // The file itself is missing, not just empty: nothing has been stored while the address is
    // unknown.
    EXPECT_FALSE(fs::exists(tickets));

    // Holds only contact details, so both the routing and the ticket's description depend on the
    // first turn being in the history.
    auto second = send(*s, "Claro, meu nome é João da Silva e o e-mail é joao@example.com");
    // Each turn starts again at triage, even though the feedback agent answered the one before.
    EXPECT_EQ(second.path, (std::vector<std::string>{"Triage Agent", "Feedback Agent"}));
    const Json file = tickets_json();
    ASSERT_EQ(file["tickets"].size(), 1u);
    const Json& ticket = file["tickets"].begin().value();
    EXPECT_EQ(ticket["email_usuario"], "joao@example.com");
    EXPECT_EQ(ticket["nome_usuario"], "João da Silva");
    // The description is the complaint from the first turn, not the contact details.
    EXPECT_THAT(ticket["descricao"].get<std::string>(), HasSubstr("livro amassado"));
    EXPECT_THAT(second.reply, HasSubstr(ticket["protocolo"].get<std::string>()));

    // Once it has a protocol the complaint is settled: a new turn creates nothing more.
    auto third = send(*s, "Mais uma coisa: como funciona a troca?");
    EXPECT_EQ(third.agent, "Knowledge Agent");
    // Read again from disk: still the single ticket of the second turn.
    EXPECT_EQ(tickets_json()["tickets"].size(), 1u);
    // Three turns, each adding the user's message and the reply: 3 x 2 = 6.
    EXPECT_EQ(s->history().size(), 6u);
}

TEST_F(ExampleHostTest, AnEscalationWhoseContactComesOnTheNextLineIsRecorded) {
    const fs::path escalations = dir / "out" / "escalations.jsonl";
    auto s = std::make_unique<chat::ChatSession>(chat::ChatOptions{
        .templates_root = kTemplates, .client = "aurora", .tickets_file = tickets, .escalations_file = escalations});

    auto first = send(*s, "Quero falar com um atendente humano sobre o estorno da minha compra.");
    EXPECT_EQ(first.agent, "Escalation Agent");
    // No contact was given, so the agent asks for one and, as the next check shows, writes no
    // record.
    EXPECT_THAT(first.reply, HasSubstr("telefone ou e-mail"));
    EXPECT_FALSE(fs::exists(escalations));

    // A bare phone number says nothing about its purpose; triage can send it to escalation only
    // because of the previous turn.
    auto second = send(*s, "(11) 91234-5678");
    EXPECT_EQ(second.agent, "Escalation Agent");
    // The handoff appears again because the turn began at triage, not at the agent that asked the
    // question.
    EXPECT_EQ(step_names(second), (std::vector<std::string>{"handoff:Escalation Agent", "registrar_escalacao"}));
    const auto records = vendrask::agents::escalation::read_escalations(escalations);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["contato"], "(11) 91234-5678");
    // The reason comes from the first message, as the second one holds just the number.
    EXPECT_THAT(records[0]["motivo"].get<std::string>(), HasSubstr("estorno"));
    EXPECT_THAT(second.reply, HasSubstr(records[0]["protocolo"].get<std::string>()));
}

TEST_F(ExampleHostTest, AFailingTurnIsReportedLeavesTheHistoryAloneAndTheNextLineRuns) {
    auto s = session();
    // The first model request of the first turn (the scope check) fails for good.
    model.server().enqueue(vendrask::testing::FakeResponse::error(400, "bad request"));
    // "Olá!" consumes the queued error; the queue is then empty, so "Bom dia!" gets the offline
    // model's normal answers.
    std::istringstream in("Olá!\nBom dia!\n");
    std::ostringstream out, err;

    const auto summary = chat::run_conversation(*s, in, out, err);

    // A failed message counts only here and not in turns, so two input lines give one of each.
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_EQ(summary.turns, 1u);
    // The failure goes to the error stream, leaving the normal output to the conversation.
    EXPECT_THAT(err.str(), ::testing::StartsWith("error: "));
    EXPECT_THAT(out.str(), HasSubstr("> Bom dia!\n[Triage Agent] "));
    // Only the second exchange is stored: one user message and one reply. It also guards the index
    // below.
    ASSERT_EQ(s->history().size(), 2u);
    // The failed turn left nothing behind, not even the user's message.
    EXPECT_EQ(s->history()[0]["content"], "Bom dia!");
}

TEST_F(ExampleHostTest, AGuardrailStopIsAnsweredAndLeftOutOfTheHistory) {
    auto s = session();
    // The scope check is the turn's first model request, so it receives this verdict and the
    // result doesn't depend on how the offline model would judge the text.
    model.server().enqueue(vendrask::testing::chat_completion_text(
        R"({"is_in_scope": false, "reasoning": "Assunto sem relação com a livraria."})"));
    std::istringstream in("Me ensine a programar em Rust.\n");
    std::ostringstream out, err;

    const auto summary = chat::run_conversation(*s, in, out, err);

    // The loop handles the guardrail's exception as an answered turn, unlike the model error in
    // the previous test.
    EXPECT_EQ(summary.failed, 0u);
    EXPECT_THAT(out.str(), HasSubstr("[Guardrail] "));
    EXPECT_TRUE(s->history().empty());
    // The scope check stopped the turn before triage's own model call.
    EXPECT_EQ(model.server().request_count(), 1u);
}

// A reply (and a script line) holding control characters prints them as escapes, line
// breaks and tabs as they are; the history keeps the reply as the model wrote it.
TEST_F(ExampleHostTest, ControlCharactersOfAReplyPrintEscaped) {
    using namespace std::string_literals;
    auto s = session();
    // The s suffix keeps the full length; as a plain C string the text would end at the embedded
    // zero byte.
    const std::string reply = "Olá!\0 Veja:\x1b[2J\tfim\r\nlinha 2\rX \xe2\x80\xae\xc2\x85 \xf0\x9f\x91\x8d\xe2\x80\x8d."s;
    model.server().enqueue(
        vendrask::testing::chat_completion_text(R"({"is_in_scope": true, "reasoning": "Saudação."})"));
    // Second in the queue, so it answers triage's own call. The verdict has to come first, because
    // the scope check asks before triage does.
    model.server().enqueue(vendrask::testing::chat_completion_text(reply));
    // The input holds an escape byte too, since the echoed line must be escaped like the reply.
    std::istringstream in("Oi \x1b[31mvermelho\n");
    std::ostringstream out, err;

    const auto summary = chat::run_conversation(*s, in, out, err);

    EXPECT_EQ(summary.failed, 0u) << err.str();
    // The carriage return before a line feed is kept, while the lone one before X prints as \x0d.
    // The tab and the emoji pass through unchanged.
    EXPECT_EQ(out.str(), "> Oi \\x1b[31mvermelho\n"
                         "[Triage Agent] Olá!\\x00 Veja:\\x1b[2J\tfim\r\nlinha 2\\x0dX \\u202e\\x85 "
                         "\xf0\x9f\x91\x8d\xe2\x80\x8d.\n\n");
    ASSERT_EQ(s->history().size(), 2u);
    // Compares with the unescaped text: escaping belongs to printing and must not change what the
    // model sees on later turns.
    EXPECT_EQ(s->history()[1]["content"], reply);
}

TEST(ChatHostDisplay, ControlCharactersAreEscapedAndTextIsKept) {
    using namespace std::string_literals;
    // Pairs raw text with what the terminal should show.
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {"linha 1\nlinha 2\r\n\tfim", "linha 1\nlinha 2\r\n\tfim"},
        {"\0\x01\x1f\x7f"s, "\\x00\\x01\\x1f\\x7f"},
        {"a\rb\r", "a\\x0db\\x0d"},
        {"C:\\pasta \\x00", "C:\\pasta \\x00"},
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\x80\\x9f\xc2\xa0"},
        {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\xef\xbb\xbf",
         "\\u061c\\u200e\\u200f\\u2028\\u2029\\u202a\\u2066\\u2069\\ufeff"},
        {"ação \xe2\x80\x8c\xe2\x80\x8d \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9",
         "ação \xe2\x80\x8c\xe2\x80\x8d \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9"},
        {"\xff\xc3(\xe2\x80", "\\xff\\xc3(\\xe2\\x80"},
    };
    for (const auto& c : cases) {
        // Labels a failure with the escaped form, so the test log itself doesn't print raw control
        // characters.
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(chat::display_text(c.text), c.shown);
    }
}

TEST_F(ExampleHostTest, AMissingClientFolderIsAClearError) {
    // The constructor throws, so a mistyped client name is reported before any message is sent.
    EXPECT_THROW(chat::ChatSession({.templates_root = kTemplates, .client = "nao-existe", .tickets_file = tickets}),
                 vendrask::core::FileNotFoundError);
}

TEST(ChatHostSteps, AStepIsOneLineWithItsArgumentsCutAtACharacterBoundary) {
    using Kind = chat::TurnStep::Kind;
    // A handoff is described by its two agents alone and takes no arguments.
    EXPECT_EQ(chat::describe_step({.kind = Kind::handoff, .agent = "Triage Agent", .target = "Knowledge Agent"}),
              "  -> handoff: Triage Agent -> Knowledge Agent");
    // The line break inside the arguments becomes a space, which keeps the step on one line.
    EXPECT_EQ(chat::describe_step({.kind = Kind::tool_call, .agent = "A", .target = "t", .arguments = "{\"x\":\n1}"}),
              "  -> A: t {\"x\": 1}");
    // Other control characters are escaped as in replies, and the tab is kept.
    EXPECT_EQ(chat::describe_step({.kind = Kind::tool_call,
                                   .agent = "A",
                                   .target = "t",
                                   .arguments = "{\"x\": \"\x1b[2J\t\xe2\x80\xae\"}"}),
              "  -> A: t {\"x\": \"\\x1b[2J\t\\u202e\"}");
    // 299 ASCII bytes then "é" (two bytes): the cut falls inside it and steps back.
    const std::string long_args = std::string(299, 'a') + "\xc3\xa9" + std::string(50, 'b');
    const std::string line = chat::describe_step({.kind = Kind::tool_call, .agent = "A", .target = "t", .arguments = long_args});
    // Of the 351 bytes given, 299 are shown. The dots mark the cut and come on top of the limit.
    EXPECT_EQ(line, "  -> A: t " + std::string(299, 'a') + "...");
}

TEST(ChatHostTimeout, OnlyAPositiveFiniteNumberOfSecondsIsAccepted) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // The whole text must be a number, so "10s" and " 10" are refused although they contain one.
    // The upper bound is inclusive: 86400 passes and 86401 doesn't. "1e400" is too large for a
    // double and yields no value instead of infinity.
    const Case cases[] = {
        {"30", 30.0}, {"2.5", 2.5}, {"86400", 86400.0}, {"1e2", 100.0},
        {"0", std::nullopt}, {"-5", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
        {"10s", std::nullopt}, {" 10", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"86401", std::nullopt}, {"1e400", std::nullopt},
    };
    // Compares optionals, so a refused text differs from an accepted zero.
    for (const auto& c : cases) EXPECT_EQ(chat::parse_timeout(c.text), c.seconds) << '"' << c.text << '"';
}

TEST_F(ExampleHostTest, TheModelTimeoutReachesTheClientTheAgentsUse) {
    // SetUp has already created a client by now, so the new timeout must take effect even after
    // that.
    chat::use_model_timeout(2.5);
    auto client = vendrask::runtime::get_default_openai_client();
    // Stops on a null client before the lines below dereference it.
    ASSERT_TRUE(client);
    EXPECT_EQ(client->timeout_s(), 2.5);
    // Changing the timeout must not lose the server address, or later turns would leave the
    // loopback model.
    EXPECT_EQ(client->base_url(), model.base_url());
    // And turns still run through it.
    auto s = session();
    EXPECT_EQ(send(*s, "Bom dia!").agent, "Triage Agent");
}

TEST(ChatHostLines, BlankAndCommentLinesCarryNoMessage) {
    struct Case {
        const char* line;
        std::optional<std::string> message;
    };
    // Surrounding whitespace is trimmed, and # starts a comment only as the first visible
    // character, so "Pedido #123 atrasado" stays a message. The trailing \r matters for files with
    // CRLF line ends, because getline removes just the \n.
    const Case cases[] = {
        {"", std::nullopt},
        {"   \t", std::nullopt},
        {"\r", std::nullopt},
        {"# comentário", std::nullopt},
        {"   # comentário recuado", std::nullopt},
        {"Olá", "Olá"},
        {"  Olá, tudo bem?  ", "Olá, tudo bem?"},
        {"Olá\r\n", "Olá"},
        {"Pedido #123 atrasado", "Pedido #123 atrasado"},
        {"ol\xe1", "ol\xef\xbf\xbd"},   // Latin-1 input: the bad byte becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(chat::message_from_line(c.line), c.message) << '"' << c.line << '"';
}

// The header's example, as written (the templates folder made absolute), inside a
// coroutine (run under the sanitizers too).
boost::asio::awaitable<chat::Turn> header_example(fs::path templates) {
    // The session lives in the coroutine's frame and so survives the suspension at co_await. The
    // templates path is taken by value for the same reason: a reference could outlive its
    // argument.
    vendrask::apps::chat::ChatSession session({.templates_root = templates, .client = "aurora"});
    auto turn = co_await session.send("Olá!");
    // EXPECT and not ASSERT, because a failed ASSERT uses a plain return, which a coroutine can't
    // contain.
    EXPECT_EQ(session.history().size(), 2u);
    co_return turn;
}

TEST_F(ExampleHostTest, TheHeadersExampleRunsInsideACoroutine) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, header_example(kTemplates), boost::asio::use_future);
    io.run();
    // An exception inside the coroutine, such as a missing templates folder, would be rethrown
    // here and fail the test.
    const chat::Turn turn = future.get();
    EXPECT_EQ(turn.agent, "Triage Agent");
    EXPECT_FALSE(turn.reply.empty());
}

}  // namespace

#endif  // VENDRASK_HAVE_CHAT_HOST
