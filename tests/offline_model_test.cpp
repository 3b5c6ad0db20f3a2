// The offline model of the example host: what it answers to each kind of request.
#ifdef VENDRASK_HAVE_CHAT_HOST

#include "apps/offline_model.hpp"

#include "core/errors.hpp"
#include "core/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace offline = vendrask::apps::offline;
using vendrask::core::Json;
using ::testing::HasSubstr;

constexpr const char* kTypes = "Tipo do ticket, um destes: reclamacao, sugestao, elogio, problema.";

Json tool(const std::string& name, const std::string& tipo_description = kTypes) {
    Json parameters = {{"type", "object"}, {"properties", Json::object()}};
    if (name == "criar_ticket") parameters["properties"]["tipo"] = {{"type", "string"}, {"description", tipo_description}};
    return {{"type", "function"}, {"function", {{"name", name}, {"description", ""}, {"parameters", parameters}}}};
}

Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
Json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

// An assistant call and the tool's result.
std::vector<Json> tool_round(const std::string& id, const std::string& name, const Json& args, const std::string& result) {
    return {{{"role", "assistant"},
             {"content", nullptr},
             {"tool_calls",
              Json::array({{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}}})}},
            {{"role", "tool"}, {"tool_call_id", id}, {"content", result}}};
}

Json body(const std::vector<Json>& transcript, const std::vector<Json>& tools = {}, const std::string& system = "") {
    Json messages = Json::array();
    if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
    for (const auto& m : transcript) messages.push_back(m);
    Json b = {{"model", "m"}, {"messages", messages}};
    if (!tools.empty()) b["tools"] = tools;
    return b;
}

struct Reply {
    std::optional<std::string> text;
    std::string call;   // name of the tool called, empty when none
    Json args;
};

Reply reply_to(const Json& request_body) {
    const Json message = offline::respond(request_body)["choices"][0]["message"];
    Reply r;
    if (message["content"].is_string()) r.text = message["content"].get<std::string>();
    if (message.contains("tool_calls")) {
        r.call = message["tool_calls"][0]["function"]["name"];
        r.args = Json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>());
    }
    return r;
}

const std::string kComplaint = "Quero reclamar: meu pedido chegou com a capa rasgada.";

TEST(OfflineModel, TheScopeCheckSaysInScope) {
    Json b = body({user("Olá")});
    b["response_format"] = {
        {"type", "json_schema"},
        {"json_schema",
         {{"name", "GuardrailValidationOutput"},
          {"schema", {{"type", "object"}, {"properties", {{"is_in_scope", {{"type", "boolean"}}}, {"reasoning", Json::object()}}}}}}}};
    const Reply r = reply_to(b);
    ASSERT_TRUE(r.text);
    EXPECT_EQ(Json::parse(*r.text)["is_in_scope"], true);
}

TEST(OfflineModel, TheLatestUserMessageAndTheOfferedToolsDecideTheMove) {
    const std::string closing_system = "Você é o agente de despedida.\n## Mensagem de encerramento\nAté a próxima leitura!\n";
    struct Case {
        const char* what;
        std::vector<Json> transcript;
        std::vector<Json> tools;
        std::string system;
        std::string call;            // expected tool call, or empty
        std::string text_contains;   // expected in the text when no call
    };
    const Case cases[] = {
        {"complaint is handed to feedback", {user(kComplaint)}, {tool("transfer_to_feedback_agent"), tool("transfer_to_farewell_agent")}, "", "transfer_to_feedback_agent", ""},
        {"goodbye is handed to farewell", {user("Obrigada, tchau!")}, {tool("transfer_to_feedback_agent"), tool("transfer_to_farewell_agent")}, "", "transfer_to_farewell_agent", ""},
        {"thanks with a complaint is a complaint", {user("Obrigado, mas o pedido chegou rasgado.")}, {tool("transfer_to_feedback_agent"), tool("transfer_to_farewell_agent")}, "", "transfer_to_feedback_agent", ""},
        {"farewell agent uses its closing message", {user("tchau")}, {}, closing_system, "", "Até a próxima leitura!"},
        {"goodbye without a closing message", {user("até logo")}, {}, "", "", "Até logo!"},
        {"greeting", {user("Boa tarde!")}, {tool("transfer_to_feedback_agent")}, "", "", "Como posso ajudar"},
        {"anything else asks what is needed", {user("Qual é o horário da loja?")}, {tool("transfer_to_feedback_agent")}, "", "", "o que você precisa"},
        {"complaint without e-mail: feedback asks for it", {user(kComplaint)}, {tool("criar_ticket"), tool("enviar_email_confirmacao")}, "", "", "e-mail"},
        {"a settled complaint is not handed on again", {user(kComplaint), assistant("Registrei com o protocolo AUR-20240501-0A1B2C."), user("Como faço uma troca?")}, {tool("transfer_to_feedback_agent")}, "", "", "o que você precisa"},
    };
    for (const auto& c : cases) {
        const Reply r = reply_to(body(c.transcript, c.tools, c.system));
        EXPECT_EQ(r.call, c.call) << c.what;
        if (c.call.empty()) {
            ASSERT_TRUE(r.text) << c.what;
            EXPECT_THAT(*r.text, HasSubstr(c.text_contains)) << c.what;
        }
    }
}

TEST(OfflineModel, TheTicketCarriesTheUsersWordsContactAndAnAcceptedType) {
    const std::vector<Json> tools = {tool("criar_ticket"), tool("enviar_email_confirmacao")};
    Reply r = reply_to(body({user("Olá, aqui é a Ana Lima"), user(kComplaint), assistant("Qual é o seu e-mail?"),
                             user("ana.lima@example.com")},
                            tools));
    ASSERT_EQ(r.call, "criar_ticket");
    EXPECT_EQ(r.args, (Json{{"tipo", "reclamacao"},
                            {"descricao", kComplaint},
                            {"email_usuario", "ana.lima@example.com"},
                            {"nome_usuario", "Ana Lima"},
                            {"prioridade", "alta"}}));

    r = reply_to(body({user("Tenho uma sugestão: vendam marcadores de página. Meu e-mail é a@b.com")}, tools));
    EXPECT_EQ(r.args["tipo"], "sugestao");
    EXPECT_EQ(r.args["prioridade"], "baixa");
    EXPECT_FALSE(r.args.contains("nome_usuario"));

    // Only the types the tool accepts are used.
    r = reply_to(body({user("Tenho uma sugestão: vendam marcadores. a@b.com")},
                      {tool("criar_ticket", "Tipo do ticket, um destes: duvida, outro.")}));
    EXPECT_EQ(r.args["tipo"], "outro");
}

TEST(OfflineModel, ToolResultsAreFollowedTruthfully) {
    const std::vector<Json> tools = {tool("criar_ticket"), tool("enviar_email_confirmacao")};
    const Json created_args = {{"tipo", "reclamacao"}, {"descricao", kComplaint}, {"email_usuario", "a@b.com"},
                               {"nome_usuario", "Ana Lima"}};
    std::vector<Json> t = {user(kComplaint + " a@b.com")};
    for (auto& m : tool_round("c1", "criar_ticket", created_args,
                              "Ticket registrado com sucesso. Protocolo: AUR-20240501-0A1B2C. Informe o protocolo."))
        t.push_back(m);

    Reply r = reply_to(body(t, tools));
    ASSERT_EQ(r.call, "enviar_email_confirmacao");
    EXPECT_EQ(r.args, (Json{{"protocolo", "AUR-20240501-0A1B2C"}}));

    struct Case {
        std::string result;
        std::string expected;
        std::string not_expected;
    };
    const Case cases[] = {
        {"E-mail de confirmação do ticket AUR-20240501-0A1B2C enviado ao usuário.", "Enviei a confirmação",
         "Não consegui enviar"},
        {"Não foi possível enviar o e-mail de confirmação do ticket AUR-20240501-0A1B2C. Informe o protocolo.",
         "Não consegui enviar", "Enviei"},
    };
    for (const auto& c : cases) {
        std::vector<Json> sent = t;
        for (auto& m : tool_round("c2", "enviar_email_confirmacao", {{"protocolo", "AUR-20240501-0A1B2C"}}, c.result))
            sent.push_back(m);
        r = reply_to(body(sent, tools));
        ASSERT_TRUE(r.text);
        EXPECT_THAT(*r.text, HasSubstr("AUR-20240501-0A1B2C"));
        EXPECT_THAT(*r.text, HasSubstr("Ana"));
        EXPECT_THAT(*r.text, HasSubstr(c.expected));
        EXPECT_THAT(*r.text, ::testing::Not(HasSubstr(c.not_expected)));
    }

    // A refused registration is explained, not retried blindly.
    std::vector<Json> refused = {user(kComplaint + " a@b")};
    for (auto& m : tool_round("c1", "criar_ticket", created_args,
                              "Não foi possível registrar o ticket: o e-mail informado não é um endereço válido."))
        refused.push_back(m);
    r = reply_to(body(refused, tools));
    EXPECT_EQ(r.call, "");
    ASSERT_TRUE(r.text);
    EXPECT_THAT(*r.text, HasSubstr("e-mail válido"));
}

TEST(OfflineModel, HandOffsStopAfterThreeInOneTurn) {
    std::vector<Json> t = {user(kComplaint)};
    const std::vector<Json> tools = {tool("transfer_to_feedback_agent")};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reply_to(body(t, tools)).call, "transfer_to_feedback_agent") << i;
        for (auto& m : tool_round("h" + std::to_string(i), "transfer_to_feedback_agent", Json::object(),
                                  R"({"assistant": "Feedback Agent"})"))
            t.push_back(m);
    }
    const Reply r = reply_to(body(t, tools));
    EXPECT_EQ(r.call, "");
    EXPECT_TRUE(r.text);
}

TEST(OfflineModel, MalformedRequestsAreRefused) {
    EXPECT_THROW(offline::respond(Json::object()), vendrask::core::ValueError);
    EXPECT_THROW(offline::respond(Json{{"messages", "oi"}}), vendrask::core::ValueError);

    vendrask::testing::FakeRequest request;
    request.method = "GET";
    request.path = "/v1/chat/completions";
    EXPECT_EQ(offline::handle(request).status, 404);
    request.method = "POST";
    request.path = "/v1/embeddings";
    EXPECT_EQ(offline::handle(request).status, 404);
    request.path = "/v1/chat/completions";
    request.body_text = "not json";
    EXPECT_EQ(offline::handle(request).status, 400);
    request.body = Json{{"model", "m"}};
    EXPECT_EQ(offline::handle(request).status, 400);
    request.body = body({user("Olá")});
    EXPECT_EQ(offline::handle(request).status, 200);
}

}  // namespace

#endif  // VENDRASK_HAVE_CHAT_HOST
