// The agent network end to end on loopback peers: the example client's standard network
// on the fake model server with the feedback tools writing the tickets file and mailing
// through a real SMTP server; a custom network's rewired handoffs; a parallel network
// with one fan-out agent timing out.
#include "vendrask/network.hpp"

#include "agents/openai_provider.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/regex.hpp"
#include "core/typed.hpp"
#include "openai/client.hpp"
#include "testing/process_state.hpp"
#include "testing/run_sync.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "testing/smtp_peer.hpp"
#include "vendrask/agents/feedback/email.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/multiagent/parallel.hpp"
#include "vendrask/multiagent/signal.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/utils/provhub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace storage = agents::feedback::storage;
namespace email = agents::feedback::email;
using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

using vendrask::testing::run_sync;

// The tests write into this tree's copy, not into it: SetUp copies the folder to a temporary
// directory, and the networks are built from there, so tickets.json lands in the copy.
const fs::path kExampleRoot = fs::path(VENDRASK_SOURCE_DIR) / "examples" / "templates";

// One conversation message; callers put it in Json::array because a run takes a list of messages.
Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

// The names of the tools a model request offers.
std::set<std::string> offered_tools(const Json& body) {
    // A set drops order and repeats, so tests can compare it with an expected set without
    // depending on the order in which the request lists its tools.
    std::set<std::string> out;
    // A request without a "tools" key gives the empty set; at() below would throw on it.
    if (!body.contains("tools")) return out;
    for (const auto& t : body.at("tools")) out.insert(t.at("function").at("name").get<std::string>());
    return out;
}

// Narrows offered_tools to the handoffs. rfind with position 0 matches only at the start of the
// name, so "transfer_to_triage_agent" stays and "criar_ticket" drops out.
std::set<std::string> transfer_tools(const Json& body) {
    std::set<std::string> out;
    for (const auto& name : offered_tools(body))
        if (name.rfind("transfer_to_", 0) == 0) out.insert(name);
    return out;
}

// Looks at the first message alone and gives an empty string when it is not a system message. The
// parallel test relies on this to recognise the agent that has no instructions.
std::string system_text(const Json& body) {
    const Json& first = body.at("messages").at(0);
    return first.at("role") == "system" ? first.at("content").get<std::string>() : std::string();
}

// The name of the tool whose result is the last message, looked up by its call id.
std::string last_tool_name(const Json& messages) {
    // The list must not be empty, since back() needs an element.
    const Json& last = messages.back();
    // An empty name means that the last message is no tool result, as on the opening user turn.
    // The scripted handlers use this to tell the first step from later ones.
    if (last.at("role") != "tool") return {};
    const std::string id = last.at("tool_call_id");
    // A tool message carries just the call id, so the name comes from the assistant message that
    // made the call: a result for "call_ticket" leads to the call with that id and gives
    // "criar_ticket". The first match wins, so ids must differ within a conversation.
    for (const auto& m : messages) {
        // Plain assistant text has no tool_calls, and at() would throw on it.
        if (m.at("role") != "assistant" || !m.contains("tool_calls")) continue;
        for (const auto& call : m.at("tool_calls"))
            if (call.at("id") == id) return call.at("function").at("name");
    }
    // A result whose id no assistant message holds also gives an empty name, the same as no tool
    // result.
    return {};
}

// Builds the expected tool name from an agent's display name: "Flow Agent" gives
// "transfer_to_flow_agent". The cast to unsigned char is needed because std::tolower is undefined
// for negative values, which non-ASCII bytes can be where char is signed.
std::string transfer_name(const std::string& display_name) {
    std::string out = "transfer_to_";
    for (char c : display_name) out += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Gives each test its own template copy and fake model server, with a client for that server
// installed as the process default. The process-wide state is reset on both sides of a test, so
// neither an earlier test nor this one leaks into the next.
class NetworkEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        // Values from the developer's shell would change the outcome, for example by moving the
        // tickets file. A test that needs mail sets the SMTP variables again through use_smtp.
        for (const char* name : {"VENDRASK_REQUIRE_USER_CONTEXT", "VENDRASK_REQUIRE_GUARDRAILS", "VENDRASK_HOPCAP",
                                 "FEEDBACK_STORAGE_PATH", "FEEDBACK_EMAIL_DESTINO", "SMTP_HOST", "SMTP_PORT",
                                 "SMTP_USER", "SMTP_PASSWORD", "SMTP_FROM"}) {
            env.unset(name);
        }
        // The base URL is the fake server's, which keeps the model requests on loopback.
        client = std::make_shared<openai::AsyncOpenAI>(
            openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url()});
        // The tests build their networks without passing a client, so the runs have to find this
        // one as the default.
        runtime::set_default_openai_client(client);
        // Without the recursive option the client folders below the root, such as "aurora", would
        // not be copied.
        fs::copy(kExampleRoot, dir.path(), fs::copy_options::recursive);
    }
    void TearDown() override {
        reset();
        // Drops the extra CA file that use_smtp may have set, so it does not carry over to a later
        // test.
        email::set_smtp_transport_options({});
        // An exception leaving TearDown would count as a failure of a test whose body has already
        // finished, so it is swallowed.
        try {
            email::detail::reload_smtp_settings();
        } catch (...) {
        }
    }
    static void reset() { testing::reset_process_state(); }

    // Points the mail tool at the given peer. Call it before the run that sends mail, and keep the
    // peer alive until that run is over.
    void use_smtp(const testing::SmtpPeer& peer) {
        env.set("SMTP_HOST", peer.host());
        env.set("SMTP_PORT", std::to_string(peer.port()));
        env.set("SMTP_USER", peer.options().user);
        env.set("SMTP_PASSWORD", peer.options().password);
        env.set("SMTP_FROM", "atendimento@livrariaaurora.com.br");
        // The reload must follow all five variables, since it is what brings the new values into
        // the settings.
        email::detail::reload_smtp_settings();
        email::set_smtp_transport_options({.extra_ca_file = peer.ca_file()});
    }

    testing::EnvGuard env;
    testing::TempDir dir;
    // Declared before client, so it is destroyed after it: members go in reverse order, and the
    // fixture's reference to the client is dropped while the server still exists.
    testing::FakeOpenAIServer server;
    std::shared_ptr<openai::AsyncOpenAI> client;
};

// The scripted model of the feedback conversation: the scope checker says "in scope",
// triage hands off to feedback, which registers the ticket, mails the confirmation and
// answers with the protocol.
testing::FakeResponse feedback_conversation(const testing::FakeRequest& request) {
    // Each answer depends on the request alone, with no counter or other state. That is why the
    // tenant tests can play the same script several times over one server.
    const Json& body = request.body;
    const Json& messages = body.at("messages");
    // Has to come first: the scope check is told apart by its response_format, and none of the
    // later branches fits it.
    if (body.contains("response_format")) {
        return testing::FakeResponse::json(
            testing::chat_completion_text(R"({"is_in_scope": true, "reasoning": "Reclamação sobre um pedido."})"));
    }
    const auto tools = offered_tools(body);
    // Matches triage, which can hand off to feedback but cannot create tickets. The second half
    // keeps an agent that already has the ticket tool from being sent to feedback again.
    if (tools.count("transfer_to_feedback_agent") && !tools.count("criar_ticket")) {
        return testing::FakeResponse::json(
            testing::chat_completion_tool_calls({{.name = "transfer_to_feedback_agent", .id = "call_handoff"}}));
    }
    // After the handoff the latest tool result marks the step: transfer, then ticket, then mail,
    // then the closing text.
    const std::string last = last_tool_name(messages);
    // The arguments are fixed whatever the user wrote, so the tests look for these strings in the
    // tickets file and in the mail's recipient.
    if (last == "transfer_to_feedback_agent") {
        return testing::FakeResponse::json(testing::chat_completion_tool_calls(
            {{.name = "criar_ticket",
              .arguments = {{"tipo", "reclamacao"},
                            {"descricao", "Pedido 4471 chegou com a capa do livro rasgada."},
                            {"email_usuario", "marina@example.com"},
                            {"nome_usuario", "Marina"}},
              .id = "call_ticket"}}));
    }
    if (last == "criar_ticket") {
        const std::string result = messages.back().at("content");
        // The protocol is generated during the run, so the script has to read it from the tool's
        // result as a model would. The pattern takes eight digits and six uppercase hex digits,
        // such as AUR-12345678-0A1B2C.
        auto found = core::regex::Pattern("AUR-[0-9]{8}-[0-9A-F]{6}").search(result);
        // The fallback text keeps the handler from reading an empty match when the ticket tool
        // returned no protocol.
        const std::string protocol = found ? found->group(0).value_or("") : "sem-protocolo";
        return testing::FakeResponse::json(testing::chat_completion_tool_calls(
            {{.name = "enviar_email_confirmacao", .arguments = {{"protocolo", protocol}}, .id = "call_mail"}}));
    }
    if (last == "enviar_email_confirmacao") {
        return testing::FakeResponse::json(
            testing::chat_completion_text("Registrei sua reclamação e enviei a confirmação para o seu e-mail."));
    }
    // A request outside the script gets an error, so an unexpected route does not pass as a
    // plausible reply.
    return testing::FakeResponse::error(400, "unexpected request in the script");
}

// Checks one complaint at each end it reaches: the reply, the tickets file, the SMTP peer and the
// requests the model server recorded. The protocol found in the file ties the ticket to the mail.
TEST_F(NetworkEndToEnd, TheExampleClientRegistersAComplaintAndMailsTheConfirmation) {
    testing::SmtpPeer peer;
    use_smtp(peer);
    server.set_handler(feedback_conversation);

    // The onboarding and scheduling agents asked for here are both among the triage targets
    // expected further down.
    auto network = network::create_standard_network(
        {.templates_root = dir.path(), .client = "aurora", .include_onboarding = true, .include_scheduling = true});
    const std::string reply = run_sync(network->run(Json::array({user("Meu pedido 4471 chegou com a capa rasgada, quero reclamar.")})));
    EXPECT_EQ(reply, "Registrei sua reclamação e enviei a confirmação para o seu e-mail.");

    // The tickets file in the client's folder holds the complaint.
    const fs::path tickets_file = dir.path() / "aurora" / "tickets.json";
    ASSERT_TRUE(fs::exists(tickets_file));
    const Json tickets = core::loads(testing::TempDir::read(tickets_file));
    // Searching the dumped text keeps these checks independent of how the file groups its tickets.
    const std::string text = core::dumps(tickets);
    EXPECT_THAT(text, HasSubstr("Pedido 4471 chegou com a capa do livro rasgada."));
    EXPECT_THAT(text, HasSubstr("marina@example.com"));
    // One ticket was registered in a fresh folder, so the first match is its protocol. The
    // assertion after it guards the dereference.
    auto match = core::regex::Pattern("AUR-[0-9]{8}-[0-9A-F]{6}").search(text);
    ASSERT_TRUE(match);
    const std::string protocol = match->group(0).value_or("");

    // The confirmation reached the SMTP server, addressed to the customer.
    const auto deliveries = peer.deliveries();
    // Stops the test here unless exactly one mail arrived, since the next lines index the first
    // delivery.
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_THAT(deliveries[0].rcpt_tos, ElementsAre("marina@example.com"));
    EXPECT_THAT(deliveries[0].header("Subject").value_or(""), HasSubstr(protocol));

    // The model requests: the guardrail check, triage, then feedback three times.
    const auto requests = server.requests();
    // Leaving out the guardrail's request makes the indexes follow the agents: 0 is triage, and 1
    // to 3 are feedback creating the ticket, sending the mail and answering.
    std::vector<Json> agent_requests;
    for (const auto& r : requests)
        if (!r.body.contains("response_format")) agent_requests.push_back(r.body);
    ASSERT_EQ(agent_requests.size(), 4u);

    // Each agent ran with its own instructions as the system message.
    EXPECT_EQ(system_text(agent_requests[0]), network->triage->instructions_text());
    for (std::size_t i = 1; i < agent_requests.size(); ++i)
        EXPECT_EQ(system_text(agent_requests[i]), network->feedback->instructions_text());
    // The equalities above would also hold for generic instructions, so these look for the
    // client's own name, ticket prefix and extra rule in the text.
    EXPECT_THAT(network->triage->instructions_text(), HasSubstr("Livraria Aurora"));
    EXPECT_THAT(network->feedback->instructions_text(), HasSubstr("AUR"));
    EXPECT_THAT(network->feedback->instructions_text(),
                HasSubstr("Peça sempre o número do pedido quando o ticket for sobre uma compra."));

    // The handoff graph as the model saw it.
    std::set<std::string> triage_targets;
    for (const char* name : {"Flow Agent", "Interview Agent", "Confirmation Agent", "Knowledge Agent", "Usage Agent",
                             "Scheduling Agent", "Farewell Agent", "Onboarding Agent", "Escalation Agent",
                             "Feedback Agent"}) {
        triage_targets.insert(transfer_name(name));
    }
    // Comparing whole sets makes a surplus handoff fail as well as a missing one.
    EXPECT_EQ(transfer_tools(agent_requests[0]), triage_targets);
    EXPECT_EQ(transfer_tools(agent_requests[1]),
              (std::set<std::string>{"transfer_to_triage_agent", "transfer_to_escalation_agent"}));
    const auto feedback_tools = offered_tools(agent_requests[1]);
    EXPECT_TRUE(feedback_tools.count("criar_ticket") && feedback_tools.count("enviar_email_confirmacao"));

    // The guardrail checked the user's message before triage answered.
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].body.contains("response_format"));
}

// One turn as the README shows a host passing the conversation's tenant, in a coroutine.
asio::awaitable<std::string> turn_for_tenant(std::shared_ptr<network::AgentNetwork> net, Json messages,
                                             std::optional<std::string> tenant) {
    // The options are a named object and not a braced temporary inside the co_await, which GCC 12
    // would destroy twice.
    network::NetworkRunOptions options;
    // Without a tenant the context stays empty, which is the case that must end in the default
    // bucket.
    if (tenant) options.context = models::ContextNote{.tenant_id = *tenant};
    // The network and the messages are by-value parameters, so they live in the coroutine frame
    // and outlast the caller's temporaries while the run is suspended.
    std::string reply = co_await net->run(std::move(messages), std::move(options));
    co_return reply;
}

// A multi-tenant host passes each conversation's tenant in the run options' context:
// through the network's run, each ticket lands in its tenant's bucket; a turn without a
// context stores in the default bucket.
TEST_F(NetworkEndToEnd, TheRunContextKeepsTenantsTicketsApart) {
    server.set_handler(feedback_conversation);
    auto network = network::create_standard_network({.templates_root = dir.path(), .client = "aurora"});
    // The turns run one after another on the same network, so a tenant kept from an earlier turn
    // would show up as a wrong count in the last one, which has none.
    for (const std::optional<std::string>& tenant : {std::optional<std::string>("acme"),
                                                     std::optional<std::string>("globex"),
                                                     std::optional<std::string>()}) {
        (void)run_sync(turn_for_tenant(network, Json::array({user("Quero reclamar do pedido 4471.")}), tenant));
    }
    EXPECT_EQ(storage::_listar_tickets({.tenant_id = "acme"}).size(), 1u);
    EXPECT_EQ(storage::_listar_tickets({.tenant_id = "globex"}).size(), 1u);
    // Listing without a tenant gives the default bucket alone: 1 here, not the 3 tickets stored in
    // all.
    EXPECT_EQ(storage::_listar_tickets().size(), 1u);
    // Reading the file as well checks the split on disk apart from what the listing function
    // reports.
    const Json doc = core::loads(testing::TempDir::read(dir.path() / "aurora" / "tickets.json"));
    ASSERT_TRUE(doc.contains("tenants"));
    EXPECT_EQ(doc["tenants"]["acme"].size(), 1u);
    EXPECT_EQ(doc["tenants"]["globex"].size(), 1u);
    EXPECT_EQ(doc["tenants"]["_default"].size(), 1u);
}

// A run context holding the note in any form a host may keep it (by value, by pointer or
// shared_ptr, const or not) reaches the tools through the network's run: each ticket lands
// in its own tenant's bucket, none in the default one.
TEST_F(NetworkEndToEnd, TheTenantIsReadFromTheRunContextHoweverTheNoteIsHeld) {
    server.set_handler(feedback_conversation);
    auto network = network::create_standard_network({.templates_root = dir.path(), .client = "aurora"});
    // Two of the cases store the addresses of these notes, so both must outlive every run below.
    const models::ContextNote by_pointer{.tenant_id = "por-ponteiro"};
    models::ContextNote by_mutable_pointer{.tenant_id = "por-ponteiro-mutavel"};
    // std::any matches the exact type it holds: a pointer to a const note and one to a mutable
    // note are different types, and so are the two shared_ptr forms. Each form therefore needs a
    // case of its own.
    struct Case {
        std::string tenant;
        std::any context;
    };
    // The tenant repeats the id inside the note and differs from case to case, so a ticket filed
    // under the wrong tenant cannot go unnoticed.
    const std::vector<Case> cases = {
        {"por-valor", models::ContextNote{.tenant_id = "por-valor"}},
        {"por-ponteiro-mutavel", &by_mutable_pointer},
        {"por-ponteiro", &by_pointer},
        {"compartilhado", std::make_shared<models::ContextNote>(models::ContextNote{.tenant_id = "compartilhado"})},
        {"compartilhado-const",
         std::make_shared<const models::ContextNote>(models::ContextNote{.tenant_id = "compartilhado-const"})},
    };
    for (const auto& c : cases) {
        network::NetworkRunOptions options;
        // This copies the std::any: the by-value note is duplicated, while the pointer forms still
        // refer to the same note.
        options.context = c.context;
        (void)run_sync(network->run(Json::array({user("Quero reclamar do pedido 4471.")}), std::move(options)));
    }
    const Json doc = core::loads(testing::TempDir::read(dir.path() / "aurora" / "tickets.json"));
    ASSERT_TRUE(doc.contains("tenants"));
    // A form that was not recognised would fall back to this bucket, so its absence covers all the
    // cases at once.
    EXPECT_FALSE(doc["tenants"].contains("_default"));
    for (const auto& c : cases) {
        EXPECT_EQ(storage::_listar_tickets({.tenant_id = c.tenant}).size(), 1u) << c.tenant;
        // The empty default turns a missing bucket into a count of 0, which fails with the
        // tenant's name instead of throwing.
        EXPECT_EQ(doc["tenants"].value(c.tenant, Json::object()).size(), 1u) << c.tenant;
    }
    EXPECT_TRUE(storage::_listar_tickets().empty());
}

TEST_F(NetworkEndToEnd, ACustomNetworkOffersOnlyTheRewiredHandoffs) {
    server.set_handler([](const testing::FakeRequest& request) {
        const Json& body = request.body;
        if (body.contains("response_format")) {
            return testing::FakeResponse::json(
                testing::chat_completion_text(R"({"is_in_scope": true, "reasoning": "Pergunta sobre frete."})"));
        }
        // The second condition ends the script: once the handoff's result is the last message, the
        // request gets the text answer even if the agent also offers a transfer to knowledge.
        if (offered_tools(body).count("transfer_to_knowledge_agent") && last_tool_name(body.at("messages")).empty())
            return testing::FakeResponse::json(
                testing::chat_completion_tool_calls({{.name = "transfer_to_knowledge_agent"}}));
        return testing::FakeResponse::json(
            testing::chat_completion_text("O frete é grátis acima de R$ 150 para as capitais."));
    });

    // The map uses short keys such as "triage", while the model sees tool names such as
    // "transfer_to_triage_agent".
    auto network = network::create_custom_network({
        .templates_root = dir.path(),
        .client = "aurora",
        .network_config = network::HandoffMap{{"triage", {"knowledge", "farewell"}}, {"knowledge", {"triage"}}},
    });
    const std::string reply = run_sync(network->run(Json::array({user("Quanto custa o frete?")})));
    EXPECT_EQ(reply, "O frete é grátis acima de R$ 150 para as capitais.");

    std::vector<Json> agent_requests;
    for (const auto& r : server.requests())
        if (!r.body.contains("response_format")) agent_requests.push_back(r.body);
    // One request from triage, which hands off, and one from knowledge, which answers.
    ASSERT_EQ(agent_requests.size(), 2u);
    EXPECT_EQ(system_text(agent_requests[0]), network->triage->instructions_text());
    EXPECT_EQ(transfer_tools(agent_requests[0]),
              (std::set<std::string>{"transfer_to_knowledge_agent", "transfer_to_farewell_agent"}));
    EXPECT_EQ(system_text(agent_requests[1]), network->knowledge->instructions_text());
    // A single target shows that the map's entry replaces the agent's standard handoffs and is not
    // added to them.
    EXPECT_EQ(transfer_tools(agent_requests[1]), (std::set<std::string>{"transfer_to_triage_agent"}));
    // An agent the map does not name keeps the standard wiring.
    std::vector<std::string> flow_targets;
    // Collected in a vector because ElementsAre also checks the order of the handoffs, which the
    // sets used above ignore.
    for (const auto& a : network->flow->handoffs) flow_targets.push_back(a->name);
    EXPECT_THAT(flow_targets, ElementsAre("Interview Agent", "Triage Agent", "Escalation Agent", "Feedback Agent"));
}

TEST_F(NetworkEndToEnd, AParallelNetworkGoesOnWithoutTheVerdictThatTimedOut) {
    // The configuration below names its output schema by this string, so the type must be
    // registered under the same name before the network is built.
    core::typed::register_model_type("client_resources.signals.AgentSignal", multiagent::signal::AgentSignal());
    // The limit of 0.3 s is a tenth of the slow agent's 3000 ms delay, which leaves a wide margin
    // on a busy machine. A concurrency of 3 lets all the fan-out agents start together, and
    // partial_ok lets the coordinator run on the two verdicts that arrive.
    dir.write("mesa/multiagent_config.yaml",
              "network_type: parallel\n"
              "agents:\n"
              "  risco:\n    output_schema: client_resources.signals.AgentSignal\n"
              "  preco:\n    output_schema: client_resources.signals.AgentSignal\n"
              "  estoque:\n    output_schema: client_resources.signals.AgentSignal\n"
              "  coordenador: {}\n"
              "fanout: [risco, preco, estoque]\n"
              "coordinator: coordenador\n"
              "parallel_timeout_s: 0.3\n"
              "parallel_max_concurrency: 3\n"
              "parallel_partial_ok: true\n");

    // The host supplies the coordinator and two verdict agents; "estoque" is a bare agent
    // (no instructions, hence no system message), and its model never answers in time.
    auto host_agent = [](const std::string& name, const std::string& instructions) {
        return std::make_shared<runtime::Agent>(runtime::Agent{.name = name, .instructions = instructions});
    };
    // The keys must equal the agent names in the configuration, as that is how a supplied agent is
    // matched to its place.
    std::map<std::string, network::AgentPtr> host_agents = {
        {"risco", host_agent("risco", "Avalie o risco de fraude do pedido.")},
        {"preco", host_agent("preco", "Avalie se o desconto pedido é aceitável.")},
        {"coordenador", host_agent("coordenador", "Junte os pareceres e responda ao cliente.")},
    };

    // Guards coordinator_payload, which the server's handler writes and the test body reads.
    std::mutex mutex;
    Json coordinator_payload;
    server.set_handler([&](const testing::FakeRequest& request) {
        // The fan-out requests may arrive in any order, so each is recognised by its instructions
        // and not by its position.
        const std::string system = system_text(request.body);
        // The late answer is a well-formed approval, so "estoque" can be missing from the signals
        // only because of the delay, not because its verdict was unreadable.
        if (system.empty()) {
            return testing::FakeResponse::json(testing::chat_completion_text(
                                                   R"({"agent_name": "estoque", "verdict": "approve", "confidence": 90, "reasoning": "Tarde demais."})"))
                .with_delay(std::chrono::milliseconds(3000));
        }
        if (system.rfind("Avalie o risco", 0) == 0) {
            return testing::FakeResponse::json(testing::chat_completion_text(
                R"({"agent_name": "risco", "verdict": "approve", "confidence": 80, "reasoning": "Cliente antigo."})"));
        }
        if (system.rfind("Avalie se o desconto", 0) == 0) {
            return testing::FakeResponse::json(testing::chat_completion_text(
                R"({"agent_name": "preco", "verdict": "reject", "confidence": 65, "reasoning": "Margem baixa."})"));
        }
        // Whatever is left is the coordinator's request. Its last message is JSON text holding the
        // collected signals, so it is parsed and kept for the checks after the run.
        std::lock_guard lock(mutex);
        coordinator_payload = core::loads(request.body.at("messages").back().at("content").get<std::string>());
        return testing::FakeResponse::json(
            testing::chat_completion_text("Podemos seguir com o pedido, mas sem o desconto."));
    });

    // Has to exist before the run, or the cost record would be logged with nothing capturing it.
    testing::LogCapture logs;
    auto network = network::create_parallel_network(
        {.templates_root = dir.path(), .client = "mesa", .custom_agents = host_agents});
    const std::string reply = run_sync(network->run(Json::array({user("Posso ter 30% de desconto no pedido 88?")})));
    EXPECT_EQ(reply, "Podemos seguir com o pedido, mas sem o desconto.");

    std::lock_guard lock(mutex);
    // If the coordinator was never asked, the payload is still null and the test stops here,
    // before at() would throw.
    ASSERT_TRUE(coordinator_payload.contains("signals"));
    const Json& signals = coordinator_payload.at("signals");
    EXPECT_TRUE(signals.contains("risco"));
    EXPECT_TRUE(signals.contains("preco"));
    EXPECT_FALSE(signals.contains("estoque"));
    // The two verdicts differ, so this also shows that each signal is filed under the agent that
    // gave it.
    EXPECT_EQ(signals.at("preco").at("verdict"), "reject");

    // The fan-out agents were forced internal, and one cost record counts the timeout.
    for (const auto& [name, metadata] : *network->agent_metadata) {
        // The coordinator is left out because it is the one that answers the user.
        if (name != "coordenador") {
            EXPECT_FALSE(metadata.exposed_to_user) << name;
        }
    }
    const auto cost = logs.records("vendrask.multiagent.parallel", core::logging::INFO);
    bool found = false;
    // The logger may hold other records, so they are skipped by message. The found flag keeps the
    // test from passing when no cost record exists and the loop checks nothing.
    for (const auto& record : cost) {
        if (record.message != "multiagent.parallel.cost") continue;
        found = true;
        // Three agents were started; two verdicts and one timeout account for all of them.
        EXPECT_EQ(record.extra.at("fanout_count"), 3);
        EXPECT_EQ(record.extra.at("success_count"), 2);
        EXPECT_EQ(record.extra.at("failure_count"), 1);
    }
    EXPECT_TRUE(found);
    // The registry is shared by the whole process, so the entry made at the top is removed again.
    core::typed::clear_model_types();
}

}  // namespace
}  // namespace vendrask
