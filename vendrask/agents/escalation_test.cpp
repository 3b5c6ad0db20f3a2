#include "vendrask/agents/escalation.hpp"

#include "agents/runtime.hpp"
#include "core/errors.hpp"
#include "testing/run_sync.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "testing/silent_server.hpp"
#include "testing/smtp_peer.hpp"
#include "vendrask/agents/feedback/email.hpp"
#include "vendrask/models.hpp"
#include "vendrask/prompts/escalation.hpp"
#include "vendrask/templates.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <sys/stat.h>

#include <cctype>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::agents::escalation {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;
using testing::TempDir;

using vendrask::testing::run_sync;

// Checks `text` against a shape where '9' stands for a digit, 'X' for an upper-case hex
// digit and '+' for a sign; every other character stands for itself.
bool matches_shape(const std::string& text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (shape[i]) {
            case '9': if (!std::isdigit(c)) return false; break;
            case 'X': if (!std::isdigit(c) && !(c >= 'A' && c <= 'F')) return false; break;
            case '+': if (c != '+' && c != '-') return false; break;
            default: if (text[i] != shape[i]) return false;
        }
    }
    return true;
}

std::string call(const std::shared_ptr<runtime::Tool>& tool, const Json& args, models::ContextNote* note = nullptr) {
    runtime::RunContextWrapper ctx;
    if (note) ctx.context = note;
    return run_sync(tool->invoke(ctx, core::dumps(args)));
}

class EscalationTest : public ::testing::Test {
protected:
    fs::path file() const { return dir.path() / "acme" / "escalations.jsonl"; }
    std::shared_ptr<runtime::FunctionTool> tool(std::optional<std::string> notify = std::string()) {
        return make_registrar_escalacao_tool({.storage_path = file(),
                                              .notify_email = std::move(notify),
                                              .urgent_keywords = {"fraude", "Cobrança duplicada"},
                                              .high_keywords = {"extraviado"}});
    }
    TempDir dir;
};

TEST_F(EscalationTest, RecordsTheHandOverDurablyAndGivesTheProtocol) {
    models::ContextNote note;
    note.tenant_id = "acme";
    note.user_id = "u-1";
    note.session_id = "s-9";
    note.user_name = "Ana Souza";
    note.user_email = "ana@example.com";
    std::string reply = call(tool(), {{"motivo", "Quer falar com um atendente sobre o pedido"}}, &note);

    auto records = read_escalations(file());
    ASSERT_EQ(records.size(), 1u);
    const Json& r = records[0];
    std::string protocolo = r["protocolo"];
    EXPECT_TRUE(matches_shape(protocolo, "ESC-99999999-XXXXXX")) << protocolo;
    EXPECT_NE(reply.find("Protocolo: " + protocolo), std::string::npos) << reply;
    EXPECT_EQ(r["tenant_id"], "acme");
    EXPECT_EQ(r["user_id"], "u-1");
    EXPECT_EQ(r["session_id"], "s-9");
    EXPECT_EQ(r["nome"], "Ana Souza");            // from the run context
    EXPECT_EQ(r["contato"], "ana@example.com");
    EXPECT_EQ(r["motivo"], "Quer falar com um atendente sobre o pedido");
    EXPECT_EQ(r["urgencia"], "normal");
    EXPECT_TRUE(matches_shape(r["criado_em"].get<std::string>(), "9999-99-99T99:99:99+99:99")) << r["criado_em"];
    // Contact data: readable by the owner only.
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second record is appended, never replacing the first.
    call(tool(), {{"motivo", "Outro assunto"}, {"nome", "Bruno"}, {"contato", "11 9999-0000"}});
    records = read_escalations(file());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["protocolo"], protocolo);
    EXPECT_EQ(records[1]["nome"], "Bruno");
    EXPECT_NE(records[1]["protocolo"], protocolo);
    EXPECT_TRUE(records[1]["tenant_id"].is_null());
}

TEST_F(EscalationTest, UrgencyComesFromTheModelOrTheConfiguredKeywords) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"motivo", "Suspeita de FRAUDE no cartão"}}, "urgente"},
        {{{"motivo", "cobrança duplicada na fatura"}}, "urgente"},
        {{{"motivo", "Pedido extraviado"}}, "alta"},
        {{{"motivo", "Dúvida geral"}}, "normal"},
        {{{"motivo", "Dúvida geral"}, {"urgencia", "Urgente"}}, "urgente"},
        {{{"motivo", "Pedido extraviado"}, {"urgencia", "qualquer"}}, "alta"},
    };
    for (const auto& [args, expected] : cases) {
        call(tool(), args);
        EXPECT_EQ(read_escalations(file()).back()["urgencia"], expected) << args.dump();
    }
}

TEST_F(EscalationTest, AMissingReasonAsksForItAndRecordsNothing) {
    std::string reply = call(tool(), {{"motivo", "   "}});
    EXPECT_NE(reply.find("Informe o motivo"), std::string::npos);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(EscalationTest, ATornLastLineDoesNotSwallowTheNewRecord) {
    dir.write("acme/escalations.jsonl", "{\"protocolo\": \"ESC-20240101-AAAAAA\"}\n{\"protocolo\": \"ESC-2024");
    testing::LogCapture logs;
    std::string reply = call(tool(), {{"motivo", "Depois da queda"}});
    auto records = read_escalations(file());
    ASSERT_EQ(records.size(), 2u) << reply << "\n" << TempDir::read(file());
    EXPECT_EQ(records[0]["protocolo"], "ESC-20240101-AAAAAA");
    EXPECT_EQ(records[1]["motivo"], "Depois da queda");
    auto warnings = logs.records("vendrask.agents.escalation", core::logging::WARNING);
    ASSERT_FALSE(warnings.empty());
    for (const auto& w : warnings) EXPECT_NE(w.message.find("line 2 is not a record"), std::string::npos) << w.message;
}

TEST_F(EscalationTest, AFailedSaveIsReportedTruthfullyWithoutAProtocol) {
    dir.write("blocked", "a file where a folder should be");
    auto broken = make_registrar_escalacao_tool({.storage_path = dir.path() / "blocked" / "escalations.jsonl",
                                                 .notify_email = std::string()});
    testing::LogCapture logs;
    std::string reply = call(broken, {{"motivo", "Quero um humano"}});
    EXPECT_NE(reply.find("Não foi possível registrar"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("ESC-"), std::string::npos);
    auto errors = logs.records("vendrask.agents.escalation", core::logging::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].has_exception());
}

TEST_F(EscalationTest, NoTeamAddressMeansNoEmailAndAFailedEmailKeepsTheRecord) {
    EXPECT_NE(call(tool(std::string()), {{"motivo", "a"}}).find("fila da equipe"), std::string::npos);
    testing::EnvGuard env;
    env.unset("SMTP_USER");
    env.unset("SMTP_PASSWORD");
    feedback::email::detail::reload_smtp_settings();
    std::string reply = call(tool(std::string("equipe@example.com")), {{"motivo", "b"}});
    EXPECT_NE(reply.find("Não foi possível avisar a equipe"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Protocolo: ESC-"), std::string::npos);
    EXPECT_EQ(read_escalations(file()).size(), 2u);
    feedback::email::detail::reload_smtp_settings();
}

TEST_F(EscalationTest, ASilentMailServerDoesNotStopTheEventLoop) {
    testing::SilentServer silent;
    testing::EnvGuard env;
    env.set("SMTP_HOST", "127.0.0.1");
    env.set("SMTP_PORT", std::to_string(silent.port()));
    env.set("SMTP_USER", "loja");
    env.set("SMTP_PASSWORD", "segredo");
    feedback::email::detail::reload_smtp_settings();
    feedback::email::set_smtp_transport_options(
        {.connect_timeout = std::chrono::milliseconds(1500), .total_timeout = std::chrono::milliseconds(1500)});
    testing::LogCapture quiet;

    asio::io_context io;
    int ticks = 0;
    bool done = false;
    std::string reply;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (!done) {
                timer.expires_after(std::chrono::milliseconds(100));
                co_await timer.async_wait(asio::use_awaitable);
                if (!done) ++ticks;
            }
        },
        asio::detached);
    runtime::RunContextWrapper ctx;
    auto registrar = tool(std::string("equipe@example.com"));
    asio::co_spawn(io, registrar->invoke(ctx, core::dumps(Json{{"motivo", "quero falar com alguém"}})),
                   [&](std::exception_ptr, std::string r) {
                       reply = std::move(r);
                       done = true;
                   });
    io.run();
    feedback::email::set_smtp_transport_options({});
    feedback::email::detail::reload_smtp_settings();

    EXPECT_NE(reply.find("Não foi possível avisar a equipe"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Protocolo: ESC-"), std::string::npos) << reply;
    EXPECT_GE(ticks, 10);   // about 1.5 s of waiting for the server, with the loop ticking
}

TEST_F(EscalationTest, TheTeamIsNotifiedThroughTheSmtpPeer) {
    testing::SmtpPeer peer;
    testing::EnvGuard env;
    env.set("SMTP_HOST", peer.host());
    env.set("SMTP_PORT", std::to_string(peer.port()));
    env.set("SMTP_USER", peer.options().user);
    env.set("SMTP_PASSWORD", peer.options().password);
    env.set("SMTP_FROM", "noreply@example.com");
    env.set("FEEDBACK_EMAIL_DESTINO", "equipe@example.com");
    feedback::email::detail::reload_smtp_settings();
    feedback::email::set_smtp_transport_options({.extra_ca_file = peer.ca_file()});

    // No address given: the feedback module's team address.
    std::string reply = call(tool(std::nullopt), {{"motivo", "Cobrança duplicada <cartão>"}, {"nome", "Ana & Cia"}});
    feedback::email::set_smtp_transport_options({});
    feedback::email::detail::reload_smtp_settings();

    EXPECT_NE(reply.find("avisada por e-mail"), std::string::npos) << reply;
    auto mail = peer.deliveries();
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].rcpt_tos, std::vector<std::string>{"equipe@example.com"});
    std::string protocolo = read_escalations(file()).at(0)["protocolo"];
    EXPECT_EQ(mail[0].header("Subject"), "Nova escalação " + protocolo + " (urgente)");
    std::string html = mail[0].decoded["parts"].back()["text"];
    EXPECT_NE(html.find("Cobrança duplicada &lt;cartão&gt;"), std::string::npos) << html;   // escaped
    EXPECT_NE(html.find("Ana &amp; Cia"), std::string::npos);
}

TEST_F(EscalationTest, FactoryInstructionsAndTools) {
    templates::configure_template_manager(dir.path(), "acme");
    auto agent = create_escalation_agent({
        .escalation_triggers = "Pedidos explícitos: humano",
        .escalation_channels = "Telefone: 4002 (9h)",
        .business_hours = Json{{"weekdays", "09:00-18:00"}, {"sunday", "fechado"}},
        .priority_keywords_urgent = Json::array({"fraude"}),
        .priority_keywords_high = std::nullopt,
        .yaml_instructions = "Confirme o contato.",
    });
    templates::reset_template_manager();
    EXPECT_EQ(agent->name, "Escalation Agent");
    std::string expected = prompts::escalation::get_escalation_prompt(
                               {.escalation_triggers = "Pedidos explícitos: humano",
                                .escalation_channels = "Telefone: 4002 (9h)"}) +
                           "\n## Horário de Atendimento Humano\n\n- weekdays: 09:00-18:00\n- sunday: fechado\n" +
                           "\n## Prioridade\n\n- Urgência \"urgente\" quando o motivo envolver: fraude\n"
                           "- Nos demais casos, urgência \"normal\".\n" +
                           "\n\nConfirme o contato.";
    EXPECT_EQ(agent->instructions_text(), expected);
    ASSERT_EQ(agent->tools.size(), 1u);
    EXPECT_EQ(agent->tools[0]->name, "registrar_escalacao");
    // The default file is in the client's folder of the build.
    call(agent->tools[0], {{"motivo", "x"}});
    EXPECT_EQ(read_escalations(file()).size(), 1u);

    EXPECT_THROW(create_escalation_agent({.priority_keywords_urgent = Json("fraude")}), core::TypeError);
    EXPECT_THROW(create_escalation_agent({.priority_keywords_high = Json::array({1})}), core::TypeError);
    auto custom = create_escalation_agent({.yaml_instructions = "E isto.", .custom_instructions = "Só isto."});
    EXPECT_EQ(custom->instructions_text(), "Só isto.\n\nE isto.");
}

}  // namespace
}  // namespace vendrask::agents::escalation
