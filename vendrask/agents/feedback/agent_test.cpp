#include "vendrask/agents/feedback/agent.hpp"

#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "testing/smtp_peer.hpp"
#include "vendrask/agents/feedback/email.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config.hpp"
#include "vendrask/models.hpp"
#include "vendrask/prompts/feedback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>

namespace asio = boost::asio;
namespace fa = vendrask::agents::feedback::agent;
namespace em = vendrask::agents::feedback::email;
namespace st = vendrask::agents::feedback::storage;
using vendrask::core::Json;
using vendrask::runtime::Agent;
using vendrask::runtime::RunContextWrapper;
using vendrask::runtime::Tool;
using vendrask::testing::EnvGuard;
using vendrask::testing::LogCapture;
using vendrask::testing::SmtpPeer;

namespace {

const std::string kPrefix(vendrask::config::RECOMMENDED_PROMPT_PREFIX);

std::vector<std::string> tool_names(const Agent& agent) {
    std::vector<std::string> out;
    for (const auto& t : agent.tools) out.push_back(t->name);
    return out;
}

std::shared_ptr<Tool> tool_named(const Agent& agent, const std::string& name) {
    for (const auto& t : agent.tools) {
        if (t->name == name) return t;
    }
    return nullptr;
}

std::string call(Tool& tool, RunContextWrapper& context, const Json& args) {
    asio::io_context io;
    std::string out;
    std::exception_ptr failure;
    asio::co_spawn(io, tool.invoke(context, args.dump()), [&](std::exception_ptr e, std::string r) {
        failure = e;
        out = std::move(r);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return out;
}

// The first "<prefix>-<8 digits>-<6 upper-case hex>" in the text, or "".
std::string find_protocol(const std::string& text, const std::string& prefix) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    auto hex = [&](char c) { return digit(c) || (c >= 'A' && c <= 'F'); };
    const std::size_t length = prefix.size() + 1 + 8 + 1 + 6;
    for (auto pos = text.find(prefix + "-"); pos != std::string::npos; pos = text.find(prefix + "-", pos + 1)) {
        if (pos + length > text.size()) break;
        std::string_view candidate(text.data() + pos, length);
        std::string_view date = candidate.substr(prefix.size() + 1, 8);
        std::string_view unique = candidate.substr(prefix.size() + 10, 6);
        if (std::all_of(date.begin(), date.end(), digit) && candidate[prefix.size() + 9] == '-' &&
            std::all_of(unique.begin(), unique.end(), hex)) {
            return std::string(candidate);
        }
    }
    return "";
}

class ExtraTool : public Tool {
public:
    explicit ExtraTool(std::string n) : Tool(std::move(n)) {}
    Json chat_completions_definition() const override { return Json::object(); }
    asio::awaitable<std::string> invoke(RunContextWrapper&, std::string) override { co_return "ok"; }
};

struct SettingsReload {
    ~SettingsReload() {
        try {
            em::detail::reload_smtp_settings();
        } catch (...) {
        }
    }
};

class FeedbackAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.unset("FEEDBACK_STORAGE_PATH");
        env.unset("SMTP_PORT");
        st::detail::reset_feedback_storage();
    }
    void TearDown() override {
        st::detail::reset_feedback_storage();
        em::set_smtp_transport_options({});
    }
    LogCapture logs;
    SettingsReload reload;
    EnvGuard env;
    vendrask::testing::TempDir dir;
};

TEST_F(FeedbackAgentTest, DefaultsBuildThePromptToolsAndLogLine) {
    auto agent = fa::create_feedback_agent();
    EXPECT_EQ(agent->name, "Feedback Agent");
    EXPECT_EQ(agent->handoff_description,
              "Registra dúvidas, feedbacks, reclamações, sugestões e elogios dos usuários através de tickets com "
              "protocolo.");
    EXPECT_EQ(agent->instructions_text(), kPrefix + "\n" + vendrask::prompts::feedback::get_feedback_prompt({}));
    EXPECT_EQ(tool_names(*agent), (std::vector<std::string>{"criar_ticket", "enviar_email_confirmacao"}));
    EXPECT_TRUE(agent->handoffs.empty());
    EXPECT_TRUE(agent->input_guardrails.empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(agent->model));
    EXPECT_EQ(logs.messages("vendrask.agents.feedback.agent", vendrask::core::logging::INFO),
              std::vector<std::string>{"Created agent: name=Feedback Agent, tools=2, handoffs=0"});
}

TEST_F(FeedbackAgentTest, InstructionComposition) {
    namespace fp = vendrask::prompts::feedback;
    const std::vector<std::string> types = {"duvida", "elogio"};
    std::string body = fp::get_feedback_prompt(
        {.ticket_types = types, .protocol_prefix = "ACM", .brand_name = "Acme", .sla_message = "Em 2h."});
    auto full = fa::create_feedback_agent({.protocol_prefix = "ACM",
                                           .email_brand_name = "Acme",
                                           .email_sla_message = "Em 2h.",
                                           .ticket_types = types,
                                           .custom_instructions = "",
                                           .yaml_instructions = "Regras do cliente.",
                                           .style_instructions = "\n\nTom: formal.",
                                           .single_reply = true});
    EXPECT_EQ(full->instructions_text(), kPrefix + "\n" + body + "\n\nRegras do cliente." + "\n\nTom: formal." +
                                             std::string(fa::FEEDBACK_SINGLE_REPLY_SUFFIX));

    auto custom = fa::create_feedback_agent({.protocol_prefix = "XYZ", .custom_instructions = "Só registre."});
    EXPECT_EQ(custom->instructions_text(), kPrefix + " Só registre.");
    EXPECT_EQ(st::_protocol_prefix(), "XYZ");   // the store is configured all the same
}

TEST_F(FeedbackAgentTest, ListsModelAndExtraTools) {
    auto helper = std::make_shared<Agent>(Agent{.name = "Triage Agent"});
    auto extra1 = std::make_shared<ExtraTool>("consultar_pedido");
    auto extra2 = std::make_shared<ExtraTool>("abrir_chamado");
    auto agent = fa::create_feedback_agent({.handoffs = vendrask::agents::factory::AgentList{helper},
                                            .tools = vendrask::agents::factory::ToolList{extra1, extra2},
                                            .name = "Feedback Acme",
                                            .model = std::string("gpt-x")});
    EXPECT_EQ(tool_names(*agent), (std::vector<std::string>{"criar_ticket", "enviar_email_confirmacao",
                                                            "consultar_pedido", "abrir_chamado"}));
    ASSERT_EQ(agent->handoffs.size(), 1u);
    EXPECT_EQ(agent->handoffs[0], helper);
    EXPECT_EQ(std::get<std::string>(agent->model), "gpt-x");
    EXPECT_EQ(logs.messages("vendrask.agents.feedback.agent", vendrask::core::logging::INFO).back(),
              "Created agent: name=Feedback Acme, tools=4, handoffs=1");

    EXPECT_TRUE(std::holds_alternative<std::monostate>(
        fa::create_feedback_agent({.model = std::string()})->model));
    EXPECT_EQ(tool_names(*fa::create_feedback_agent({.tools = vendrask::agents::factory::ToolList{}})).size(), 2u);
}

TEST_F(FeedbackAgentTest, StoreTakesTheLastCallsSettings) {
    Json& shared = st::_email_config();
    fa::create_feedback_agent({.protocol_prefix = "AAA", .email_brand_color = "#111111", .email_brand_name = "A",
                               .ticket_types = std::vector<std::string>{"duvida"}});
    fa::create_feedback_agent({.protocol_prefix = "BBB", .email_brand_color = "#222222", .email_brand_name = "B"});
    EXPECT_EQ(st::_protocol_prefix(), "BBB");
    EXPECT_EQ(&st::_email_config(), &shared);
    EXPECT_EQ(shared["brand_color"], "#222222");
    EXPECT_EQ(shared["brand_name"], "B");
    EXPECT_EQ(shared["enabled"], true);
    EXPECT_FALSE(st::_allowed_ticket_types().has_value());
    EXPECT_EQ(st::_get_storage_path(), std::filesystem::current_path() / "feedback_tickets.json");
}

TEST_F(FeedbackAgentTest, EachAgentsMailCarriesItsOwnBrand) {
    SmtpPeer peer;
    env.set("SMTP_HOST", peer.host());
    env.set("SMTP_PORT", std::to_string(peer.port()));
    env.set("SMTP_USER", peer.options().user);
    env.set("SMTP_PASSWORD", peer.options().password);
    env.set("FEEDBACK_EMAIL_DESTINO", "");
    em::detail::reload_smtp_settings();
    em::set_smtp_transport_options({.extra_ca_file = peer.ca_file()});

    auto first = fa::create_feedback_agent({.protocol_prefix = "AAA", .email_brand_name = "Primeira"});
    auto second = fa::create_feedback_agent({.protocol_prefix = "BBB", .email_brand_name = "Segunda"});
    st::configure_feedback_storage({.storage_path = dir / "tickets.json"});

    RunContextWrapper context;
    std::string created = call(*tool_named(*first, "criar_ticket"), context,
                               {{"tipo", "duvida"}, {"descricao", "d"}, {"email_usuario", "a@example.com"}});
    std::string protocolo = find_protocol(created, "AAA");
    ASSERT_FALSE(protocolo.empty()) << created;
    std::string out = call(*tool_named(*first, "enviar_email_confirmacao"), context, {{"protocolo", protocolo}});
    EXPECT_NE(out.find("enviado ao usuário"), std::string::npos) << out;

    auto mail = peer.deliveries();
    ASSERT_EQ(mail.size(), 1u);
    std::string html = mail[0].decoded["parts"].back()["text"];
    EXPECT_NE(html.find(">Primeira</h1>"), std::string::npos);
    EXPECT_EQ(html.find("Segunda"), std::string::npos);
    EXPECT_NE(second, nullptr);
}

}  // namespace
