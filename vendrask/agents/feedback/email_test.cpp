#include "vendrask/agents/feedback/email.hpp"

#include "core/errors.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "testing/smtp_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace em = vendrask::agents::feedback::email;
namespace st = vendrask::agents::feedback::storage;
using vendrask::core::Json;
using vendrask::testing::EnvGuard;
using vendrask::testing::LogCapture;
using vendrask::testing::SmtpPeer;
using vendrask::testing::SmtpPeerOptions;

namespace {

constexpr const char* kLogger = "vendrask.agents.feedback.email";
constexpr const char* kRecipient = "cliente.final@example.org";

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + piece.size())) ++n;
    return n;
}

// Every captured record with its error report, for failure messages.
std::string dump(const LogCapture& logs) {
    std::string out;
    for (const auto& r : logs.records()) out += r.levelname + " " + r.message + "\n" + r.exception_report + "\n";
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// No captured message or attached error report may show any of these texts.
void expect_not_logged(const LogCapture& logs, const std::vector<std::string>& secrets) {
    for (const auto& record : logs.records()) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
            EXPECT_EQ(record.exception_report.find(secret), std::string::npos) << record.exception_report;
        }
    }
}

// Re-reads the SMTP settings when destroyed; declared before the EnvGuard of a fixture,
// it runs after the environment is restored.
struct SettingsReload {
    ~SettingsReload() {
        try {
            em::detail::reload_smtp_settings();
        } catch (...) {
        }
    }
};

class SmtpSettingsTest : public ::testing::Test {
protected:
    LogCapture quiet;   // keeps the load-time warnings off the test output
    void SetUp() override {
        for (const char* name :
             {"SMTP_HOST", "SMTP_PORT", "SMTP_USER", "SMTP_PASSWORD", "SMTP_FROM", "FEEDBACK_EMAIL_DESTINO"}) {
            env.unset(name);
        }
    }
    SettingsReload reload;
    EnvGuard env;
};

TEST_F(SmtpSettingsTest, LoadWarningsAndDefaults) {
    struct Case {
        const char* user;
        const char* password;
        const char* destino;
        bool configured;
        std::vector<std::string> warnings;
    };
    const std::string disabled =
        "SMTP not configured (SMTP_USER/SMTP_PASSWORD missing). Feedback emails will be disabled. Set env vars to "
        "enable.";
    const std::string no_team = "FEEDBACK_EMAIL_DESTINO not set. Feedback emails will have no default destination.";
    for (const auto& c : std::vector<Case>{{"u", "", nullptr, false, {disabled}},
                                           {"", "p", "t@x.io", false, {disabled}},
                                           {nullptr, nullptr, nullptr, false, {disabled}},
                                           {"u", "p", nullptr, true, {no_team}},
                                           {"u", "p", "", true, {no_team}},
                                           {"u", "p", "t@x.io", true, {}}}) {
        c.user ? env.set("SMTP_USER", c.user) : env.unset("SMTP_USER");
        c.password ? env.set("SMTP_PASSWORD", c.password) : env.unset("SMTP_PASSWORD");
        c.destino ? env.set("FEEDBACK_EMAIL_DESTINO", c.destino) : env.unset("FEEDBACK_EMAIL_DESTINO");
        LogCapture logs;
        const auto& s = em::detail::reload_smtp_settings();
        EXPECT_EQ(s.SMTP_CONFIGURED, c.configured);
        EXPECT_EQ(logs.messages(kLogger, vendrask::core::logging::WARNING), c.warnings);
    }
    const auto& s = em::smtp_settings();
    EXPECT_EQ(s.SMTP_PORT, 587);
    EXPECT_EQ(s.SMTP_HOST, em::DEFAULT_SMTP_HOST);
    EXPECT_EQ(s.SMTP_FROM, em::DEFAULT_SMTP_FROM);
    EXPECT_EQ(em::FEEDBACK_EMAIL_DESTINO(), "t@x.io");

    env.set("SMTP_HOST", "");
    env.set("SMTP_PORT", " 2525\n");
    EXPECT_EQ(em::detail::reload_smtp_settings().SMTP_PORT, 2525);
    EXPECT_EQ(em::smtp_settings().SMTP_HOST, "");   // set, even empty, wins over the default
}

TEST_F(SmtpSettingsTest, PortThatIsNotAnIntegerMakesTheModuleUnusable) {
    env.set("SMTP_PORT", "smtp");
    EXPECT_THROW(em::detail::reload_smtp_settings(), vendrask::core::ValueError);
    EXPECT_THROW(em::smtp_settings(), vendrask::core::ValueError);
    EXPECT_THROW(em::_enviar_email("a@b.io", "s", "<p>x</p>"), vendrask::core::ValueError);
}

TEST(EmailAddressCheck, AcceptsAndRefuses) {
    for (const char* good : {"ana.maria+suporte@mail.exemplo.br", "a@b.co", "x_y%z-w@d-1.example.com",
                             "ana@example.com\n", "A1@B2.COM"}) {
        EXPECT_TRUE(em::_validar_email(good)) << good;
    }
    for (const char* bad : {"ana@example.c", "anaexample.com", "ana @example.com", "ana@exa mple.com",
                            "joão@example.com", "ana@exámple.com", "ana@example.com\n\n", "ana@example.com ",
                            "@example.com", "ana@", "ana@.com", "ana@example.c0m", "ana@@example.com", ""}) {
        EXPECT_FALSE(em::_validar_email(bad)) << bad;
    }
}

// ---- message text ------------------------------------------------------------------------------

TEST(SmtpErrorRedaction, CredentialsGoWhereTheyStandAndWordsStayWhole) {
    struct Case {
        const char* label;
        std::string user, password, text, expected;
    };
    const Case cases[] = {
        {"a one-letter user inside words", "u", "p", "Operation timed out after 600 milliseconds",
         "Operation timed out after 600 milliseconds"},
        {"a password inside a longer word", "mailer", "pass", "password refused; bypass", "password refused; bypass"},
        {"a URL's user information", "ana", "s3cr3t", "Failed to connect to smtp://ana:s3cr3t@mail.example.com:587/",
         "Failed to connect to smtp://<redacted>@mail.example.com:587/"},
        {"user information the settings do not name", "ana", "x", "smtps://outra:senha@h/ and http://h/p@q",
         "smtps://<redacted>@h/ and http://h/p@q"},
        {"the AUTH PLAIN token", "ana", "s3cr3t", "sent AUTH PLAIN AGFuYQBzM2NyM3Q=\r\n535 no",
         "sent AUTH PLAIN <redacted>\r\n535 no"},
        {"the AUTH LOGIN exchange", "ana", "s3cr3t", "AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\nYW5h\r\nczNjcjN0",
         "AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n<redacted>\r\n<redacted>"},
        {"credentials standing as words", "mailer@example.com", "peer-password",
         "login of mailer@example.com failed (peer-password).", "login of <redacted> failed (<redacted>)."},
        {"empty credentials change nothing", "", "", "Connection refused", "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(em::detail::redact_credentials(c.text, c.user, c.password), c.expected);
    }
}

TEST(MimeMessageText, HeadersPartsAndRefusals) {
    std::string message = em::detail::build_message("Olá, seu ticket", "Atendimento Ação <noreply@x.io>",
                                                     "ana@example.com", "<p>oi</p>", std::string("oi"));
    auto headers_end = message.find("\r\n\r\n");
    std::string headers = message.substr(0, headers_end + 2);
    EXPECT_EQ(headers.find("Content-Type: multipart/alternative; boundary="), 0u);
    EXPECT_LT(headers.find("MIME-Version: 1.0"), headers.find("Subject: "));
    EXPECT_LT(headers.find("Subject: "), headers.find("From: "));
    EXPECT_LT(headers.find("From: "), headers.find("To: ana@example.com\r\n"));
    EXPECT_NE(headers.find("Subject: =?utf-8?b?"), std::string::npos);
    EXPECT_NE(headers.find("?= <noreply@x.io>\r\n"), std::string::npos);
    EXPECT_EQ(headers.find("Date:"), std::string::npos);
    EXPECT_EQ(headers.find("Message-ID:"), std::string::npos);
    EXPECT_LT(message.find("text/plain"), message.find("text/html"));
    for (auto pos = message.find('\n'); pos != std::string::npos; pos = message.find('\n', pos + 1)) {
        ASSERT_EQ(message[pos - 1], '\r');   // CRLF everywhere
    }

    EXPECT_EQ(count(em::detail::build_message("s", "f@x.io", "t@x.io", "<p/>", std::nullopt), "Content-Type: text/"), 1u);
    EXPECT_EQ(count(em::detail::build_message("s", "f@x.io", "t@x.io", "<p/>", std::string()), "Content-Type: text/"), 1u);

    EXPECT_THROW(em::detail::build_message("Oi\r\nBcc: x@y.io", "f@x.io", "t@x.io", "", std::nullopt),
                 vendrask::core::ValueError);
    EXPECT_THROW(em::detail::build_message("s", "f@x.io", "t@x.io\nBcc: x@y.io", "", std::nullopt),
                 vendrask::core::ValueError);
    EXPECT_THROW(em::detail::build_message("s", "f@x.io\r", "t@x.io", "", std::nullopt), vendrask::core::ValueError);
}

// ---- sending against a real server ---------------------------------------------------------------

class SmtpSendTest : public ::testing::Test {
protected:
    LogCapture quiet;
    void SetUp() override {
        env.set("SMTP_USER", "mailer@example.com");
        env.set("SMTP_PASSWORD", "peer-password");
        env.set("SMTP_FROM", "Atendimento Ação <noreply@example.com>");
        env.set("FEEDBACK_EMAIL_DESTINO", "equipe@example.com");
    }
    void TearDown() override { em::set_smtp_transport_options({}); }

    // Points the sender at the peer and trusts the peer's authority.
    void use(const SmtpPeer& peer, std::chrono::milliseconds connect = std::chrono::seconds(10),
             std::chrono::milliseconds total = std::chrono::seconds(30)) {
        env.set("SMTP_HOST", peer.host());
        env.set("SMTP_PORT", std::to_string(peer.port()));
        em::detail::reload_smtp_settings();
        em::set_smtp_transport_options(
            {.connect_timeout = connect, .total_timeout = total, .extra_ca_file = peer.ca_file()});
    }

    bool send(const std::string& to = kRecipient) {
        return em::_enviar_email(to, "Confirmação do ticket TKT-20240305-ABC123", "<p>Olá, <b>Ana</b> — tudo certo</p>",
                                 std::string("Olá, Ana — tudo certo"));
    }

    void expect_failure_logged(const LogCapture& logs) {
        auto errors = logs.records(kLogger, vendrask::core::logging::ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, "Erro ao enviar email");
        EXPECT_TRUE(errors[0].has_exception());
        expect_not_logged(logs, {kRecipient, "peer-password"});
    }

    SettingsReload reload;
    EnvGuard env;
};

TEST_F(SmtpSendTest, DeliveredAndDecoded) {
    SmtpPeer peer;
    use(peer);
    LogCapture logs;
    ASSERT_TRUE(send()) << dump(logs);

    auto mail = peer.deliveries();
    ASSERT_EQ(mail.size(), 1u);
    const auto& m = mail[0];
    EXPECT_EQ(m.mail_from, "noreply@example.com");
    EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{kRecipient});
    EXPECT_EQ(m.header("Subject"), "Confirmação do ticket TKT-20240305-ABC123");
    EXPECT_EQ(m.header("From"), "Atendimento Ação <noreply@example.com>");
    EXPECT_EQ(m.header("To"), kRecipient);
    EXPECT_EQ(m.header_names(),
              (std::vector<std::string>{"Content-Type", "MIME-Version", "Subject", "From", "To"}));
    EXPECT_EQ(m.decoded["content_type"], "multipart/alternative");
    EXPECT_TRUE(m.decoded["defects"].empty()) << m.decoded["defects"].dump();
    ASSERT_EQ(m.decoded["parts"].size(), 2u);
    EXPECT_EQ(m.decoded["parts"][0]["content_type"], "text/plain");
    EXPECT_EQ(m.decoded["parts"][0]["charset"], "utf-8");
    EXPECT_EQ(m.decoded["parts"][0]["text"], "Olá, Ana — tudo certo");
    EXPECT_EQ(m.decoded["parts"][1]["content_type"], "text/html");
    EXPECT_EQ(m.decoded["parts"][1]["charset"], "utf-8");
    EXPECT_EQ(m.decoded["parts"][1]["text"], "<p>Olá, <b>Ana</b> — tudo certo</p>");

    // TLS before login, login before mail, QUIT at the end.
    auto events = peer.events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[0]["command"], "EHLO");
    EXPECT_EQ(events[0]["tls"], false);
    EXPECT_EQ(events[1]["command"], "EHLO");
    EXPECT_EQ(events[1]["tls"], true);
    EXPECT_EQ(events[2]["command"], "AUTH");
    EXPECT_EQ(events[2]["success"], true);
    EXPECT_EQ(events[3]["command"], "MAIL");
    EXPECT_EQ(events[3]["authenticated"], true);
    EXPECT_EQ(events.back()["command"], "QUIT");

    EXPECT_EQ(logs.messages(kLogger, vendrask::core::logging::INFO),
              std::vector<std::string>{"Email enviado para destinatário"});
    expect_not_logged(logs, {kRecipient, "peer-password"});
}

TEST_F(SmtpSendTest, OneConnectionPerMessageAndHtmlOnly) {
    SmtpPeer peer;
    use(peer);
    LogCapture logs;
    ASSERT_TRUE(em::_enviar_email("a@example.com", "Primeiro", "<p>1</p>")) << dump(logs);
    ASSERT_TRUE(em::_enviar_email("b@example.com", "Segundo", "<p>2</p>", std::string())) << dump(logs);
    auto mail = peer.deliveries();
    ASSERT_EQ(mail.size(), 2u);
    for (const auto& m : mail) {
        ASSERT_EQ(m.decoded["parts"].size(), 1u);
        EXPECT_EQ(m.decoded["parts"][0]["content_type"], "text/html");
    }
    auto commands = peer.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "AUTH"), 2);   // a new session each time
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 2);
}

TEST_F(SmtpSendTest, LoginMechanismWhenPlainIsNotOffered) {
    SmtpPeer peer({.auth_mechanisms = {"LOGIN"}});
    use(peer);
    LogCapture logs;
    ASSERT_TRUE(send()) << dump(logs);
    auto events = peer.events();
    auto auth = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["command"] == "AUTH"; });
    ASSERT_NE(auth, events.end());
    EXPECT_EQ((*auth)["mechanism"], "LOGIN");
    EXPECT_EQ((*auth)["success"], true);
    EXPECT_EQ(peer.deliveries().size(), 1u);
}

TEST_F(SmtpSendTest, WrongPassword) {
    SmtpPeer peer({.password = "the-real-one"});
    use(peer);
    LogCapture logs;
    EXPECT_FALSE(send());
    expect_failure_logged(logs);
    EXPECT_TRUE(peer.deliveries().empty());
    EXPECT_FALSE(contains(peer.commands(), "MAIL"));
    EXPECT_TRUE(contains(peer.commands(), "QUIT"));
}

TEST_F(SmtpSendTest, RefusedRecipient) {
    SmtpPeer peer({.refused_recipients = {kRecipient}});
    use(peer);
    LogCapture logs;
    EXPECT_FALSE(send());
    expect_failure_logged(logs);   // the server's reply echoes the address; the log must not
    EXPECT_TRUE(peer.deliveries().empty());
    EXPECT_FALSE(contains(peer.commands(), "DATA"));
    EXPECT_TRUE(contains(peer.commands(), "QUIT"));
}

TEST_F(SmtpSendTest, NoStarttlsOffered) {
    SmtpPeer peer({.offer_starttls = false});
    use(peer);
    LogCapture logs;
    EXPECT_FALSE(send());
    expect_failure_logged(logs);
    auto commands = peer.commands();
    EXPECT_FALSE(contains(commands, "AUTH"));
    EXPECT_FALSE(contains(commands, "MAIL"));
    EXPECT_TRUE(peer.deliveries().empty());
}

TEST_F(SmtpSendTest, NoAuthOfferedAfterStarttls) {
    // This server would take mail from anyone; the sender must still refuse.
    SmtpPeer peer({.offer_auth = false});
    use(peer);
    LogCapture logs;
    EXPECT_FALSE(send());
    expect_failure_logged(logs);
    EXPECT_NE(logs.records(kLogger, vendrask::core::logging::ERROR)[0].exception_report.find("AUTH"),
              std::string::npos);
    auto commands = peer.commands();
    EXPECT_FALSE(contains(commands, "MAIL"));
    EXPECT_TRUE(contains(commands, "QUIT"));
    EXPECT_TRUE(peer.deliveries().empty());
}

TEST_F(SmtpSendTest, CertificateForAnotherHostName) {
    SmtpPeer peer({.certificate_names = {"mail.elsewhere.test"}});
    use(peer);
    LogCapture logs;
    EXPECT_FALSE(send());
    expect_failure_logged(logs);
    EXPECT_FALSE(contains(peer.commands(), "AUTH"));
    EXPECT_TRUE(peer.deliveries().empty());
}

TEST_F(SmtpSendTest, UntrustedAuthorityStaysUntrusted) {
    SmtpPeer peer;
    use(peer);
    em::set_smtp_transport_options({.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(30)});
    LogCapture logs;
    EXPECT_FALSE(send());
    expect_failure_logged(logs);
    EXPECT_FALSE(contains(peer.commands(), "AUTH"));
}

TEST_F(SmtpSendTest, SilentServerTimesOut) {
    SmtpPeer peer({.silent = true});
    use(peer, std::chrono::milliseconds(300), std::chrono::milliseconds(600));
    LogCapture logs;
    EXPECT_FALSE(send());
    expect_failure_logged(logs);
    EXPECT_NE(logs.records(kLogger, vendrask::core::logging::ERROR).at(0).exception_report.find("TimeoutError"),
              std::string::npos);
}

TEST_F(SmtpSendTest, AShortUserNameLeavesTheErrorTextReadable) {
    env.set("SMTP_USER", "u");
    env.set("SMTP_PASSWORD", "o");
    SmtpPeer peer({.silent = true});
    use(peer, std::chrono::milliseconds(300), std::chrono::milliseconds(600));
    LogCapture logs;
    EXPECT_FALSE(send());
    const std::string report = logs.records(kLogger, vendrask::core::logging::ERROR).at(0).exception_report;
    EXPECT_EQ(report.find("<redacted>"), std::string::npos) << report;
    EXPECT_NE(report.find("timed out"), std::string::npos) << report;
}

TEST_F(SmtpSendTest, NothingListening) {
    int port = 0;
    {
        SmtpPeer gone;
        port = gone.port();
    }
    env.set("SMTP_HOST", "127.0.0.1");
    env.set("SMTP_PORT", std::to_string(port));
    em::detail::reload_smtp_settings();
    LogCapture logs;
    EXPECT_FALSE(send());
    expect_failure_logged(logs);
}

TEST_F(SmtpSendTest, HeaderWithLineBreakIsRefusedBeforeConnecting) {
    SmtpPeer peer;
    use(peer);
    LogCapture logs;
    EXPECT_FALSE(em::_enviar_email(kRecipient, "Oi\r\nBcc: outro@example.com", "<p>x</p>"));
    EXPECT_FALSE(em::_enviar_email("a@example.com\r\nBcc: outro@example.com", "Oi", "<p>x</p>"));
    EXPECT_TRUE(peer.commands().empty());
    EXPECT_EQ(logs.messages(kLogger, vendrask::core::logging::ERROR).size(), 2u);
}

TEST_F(SmtpSendTest, NotConfiguredOpensNoConnection) {
    SmtpPeer peer;
    use(peer);
    env.set("SMTP_PASSWORD", "");
    em::detail::reload_smtp_settings();
    LogCapture logs;
    EXPECT_FALSE(send());
    EXPECT_EQ(logs.messages(kLogger, vendrask::core::logging::WARNING),
              std::vector<std::string>{"SMTP not configured — email not sent"});
    EXPECT_TRUE(peer.commands().empty());
}

// ---- bodies ----------------------------------------------------------------------------------------

class EmailBodyTest : public ::testing::Test {
protected:
    void SetUp() override { st::detail::reset_feedback_storage(); }
    void TearDown() override { st::detail::reset_feedback_storage(); }

    static st::Ticket ticket() {
        using namespace std::chrono;
        return st::Ticket{.protocolo = "TKT-20240102-0A1B2C",
                          .tipo = "duvida",
                          .descricao = "Linha 1\nLinha 2",
                          .email_usuario = "ana@example.com",
                          .nome_usuario = "Ana",
                          .telefone_usuario = "+55 11 99999-0000",
                          .data_criacao = st::DateTime{local_days{year{2024} / 1 / 2}.time_since_epoch() + hours{3} +
                                                       minutes{4} + seconds{59}}};
    }
};

TEST_F(EmailBodyTest, ConfirmationContent) {
    std::string html = em::_gerar_email_confirmacao(
        ticket(), Json{{"brand_color", "#123456"}, {"brand_name", "Acme"}, {"sla_message", "Em até 2h."}});
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(count(html, "#123456"), 3u);
    EXPECT_EQ(count(html, "TKT-20240102-0A1B2C"), 2u);
    EXPECT_NE(html.find(">Acme</h1>"), std::string::npos);
    EXPECT_NE(html.find("Olá <strong>Ana</strong>,"), std::string::npos);
    EXPECT_NE(html.find(">Dúvida</td>"), std::string::npos);
    EXPECT_NE(html.find(">🟡 Normal</td>"), std::string::npos);
    EXPECT_NE(html.find(">02/01/2024 às 03:04</td>"), std::string::npos);
    EXPECT_NE(html.find(">Em até 2h.</p>"), std::string::npos);
    EXPECT_NE(html.find("💡 Guarde o protocolo <strong>TKT-20240102-0A1B2C</strong> para acompanhamento."),
              std::string::npos);
    EXPECT_NE(html.find("name=\"viewport\" content=\"width=device-width, initial-scale=1.0\""), std::string::npos);
}

TEST_F(EmailBodyTest, TeamContent) {
    std::string html = em::_gerar_email_equipe(ticket(), Json{{"brand_color", "#123456"}, {"brand_name", "Acme"}});
    EXPECT_NE(html.find("🎫 Novo Ticket - Acme</h2>"), std::string::npos);
    EXPECT_NE(html.find("❓ Dúvida"), std::string::npos);
    EXPECT_NE(html.find("background-color: #ffc107; color: white;"), std::string::npos);
    EXPECT_NE(html.find(">NORMAL</span>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"mailto:ana@example.com\">ana@example.com</a>"), std::string::npos);
    EXPECT_NE(html.find(">+55 11 99999-0000</td>"), std::string::npos);
    EXPECT_NE(html.find("white-space: pre-wrap;\">Linha 1\nLinha 2</p>"), std::string::npos);
    EXPECT_EQ(html.find("viewport"), std::string::npos);
}

TEST_F(EmailBodyTest, SettingsSource) {
    st::configure_feedback_storage({.email_brand_color = "#abcdef", .email_brand_name = "Loja",
                                    .email_sla_message = "Amanhã."});
    std::string shared = em::_gerar_email_confirmacao(ticket());
    EXPECT_EQ(count(shared, "#abcdef"), 3u);
    EXPECT_NE(shared.find(">Loja</h1>"), std::string::npos);
    EXPECT_NE(shared.find(">Amanhã.</p>"), std::string::npos);
    EXPECT_NE(em::_gerar_email_equipe(ticket()).find("Novo Ticket - Loja"), std::string::npos);

    std::string empty = em::_gerar_email_confirmacao(ticket(), Json::object());
    EXPECT_EQ(count(empty, "#4A90D9"), 3u);
    EXPECT_NE(empty.find(">Atendimento</h1>"), std::string::npos);
    EXPECT_NE(empty.find(">Retornaremos em breve.</p>"), std::string::npos);

    EXPECT_THROW(em::_gerar_email_confirmacao(ticket(), Json::array()), vendrask::core::TypeError);
    EXPECT_THROW(em::_gerar_email_equipe(ticket(), Json(3)), vendrask::core::TypeError);
}

TEST_F(EmailBodyTest, LabelsOutsideTheTables) {
    struct Case {
        std::string tipo, prioridade, confirmation_type, team_type, confirmation_priority, badge, badge_text;
    };
    for (const auto& c : std::vector<Case>{
             {"DUVIDA", "ALTA", "Dúvida", "❓ Dúvida", "🟠 Alta", "#fd7e14", "ALTA"},
             {"em_andamento", "aberto", "Em_Andamento", "Em_Andamento", "Aberto", "#6c757d", "ABERTO"},
             {"Problema", "urgente", "Problema", "⚠️ Problema", "🔴 Urgente", "#dc3545", "URGENTE"},
             {"<b>x</b>", "<i>", "&lt;B&gt;X&lt;/B&gt;", "&lt;B&gt;X&lt;/B&gt;", "&lt;I&gt;", "#6c757d", "&lt;I&gt;"}}) {
        auto t = ticket();
        t.tipo = c.tipo;
        t.prioridade = c.prioridade;
        std::string confirmation = em::_gerar_email_confirmacao(t, Json::object());
        std::string team = em::_gerar_email_equipe(t, Json::object());
        EXPECT_NE(confirmation.find(">" + c.confirmation_type + "</td>"), std::string::npos) << c.tipo;
        EXPECT_NE(confirmation.find(">" + c.confirmation_priority + "</td>"), std::string::npos) << c.prioridade;
        EXPECT_NE(team.find(c.team_type + "\n"), std::string::npos) << c.tipo;
        EXPECT_NE(team.find("background-color: " + c.badge + "; color: white; padding: 3px 10px;"), std::string::npos);
        EXPECT_NE(team.find(">" + c.badge_text + "</span>"), std::string::npos);
    }
}

TEST_F(EmailBodyTest, MissingNameAndPhoneAndEscaping) {
    auto t = ticket();
    t.nome_usuario = "";
    t.telefone_usuario = "";
    t.descricao = "<script>alert('x')</script> & \"aspas\"";
    t.email_usuario = "a\"b@example.com";
    std::string confirmation = em::_gerar_email_confirmacao(t, Json::object());
    std::string team = em::_gerar_email_equipe(t, Json::object());
    EXPECT_NE(confirmation.find("Olá <strong>Cliente</strong>,"), std::string::npos);
    EXPECT_EQ(count(team, ">Não informado</td>"), 2u);
    const std::string escaped = "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; &quot;aspas&quot;";
    EXPECT_NE(confirmation.find(escaped), std::string::npos);
    EXPECT_NE(team.find(escaped), std::string::npos);
    EXPECT_EQ(confirmation.find("<script>"), std::string::npos);
    EXPECT_EQ(team.find("<script>"), std::string::npos);
    EXPECT_NE(team.find("href=\"mailto:a&quot;b@example.com\""), std::string::npos);
}

}  // namespace
