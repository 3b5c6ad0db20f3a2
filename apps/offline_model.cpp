#include "apps/offline_model.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/regex.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/utils/provhub.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::apps::offline {

using core::Json;

namespace {

namespace rx = core::regex;

// ---- phrasings the model recognises (matched on the lower-cased user text) -------------

const rx::Pattern& goodbye_pattern() {
    static const rx::Pattern p(
        R"(\b(?:tchau|até logo|até mais|até breve|adeus|encerrar|pode encerrar|era só isso|é só isso)\b)");
    return p;
}

const rx::Pattern& thanks_pattern() {
    static const rx::Pattern p(R"(\b(?:obrigad[oa]s?|valeu|agradeço)\b)");
    return p;
}

const rx::Pattern& greeting_pattern() {
    static const rx::Pattern p(R"(^\W*(?:olá|oi|bom dia|boa tarde|boa noite|e aí)\b)");
    return p;
}

// What makes a message something to register as a ticket.
const rx::Pattern& complaint_pattern() {
    static const rx::Pattern p(
        R"(reclama|\bsugest|\belogi|\bproblema|\bdefeito|danificad|rasgad|amassad|quebrad|atrasad|)"
        R"(não chegou|nunca chegou|péssim|insatisfeit|\bfalha)");
    return p;
}

const rx::Pattern& email_pattern() {
    static const rx::Pattern p(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
    return p;
}

// "meu nome é Ana Souza", "me chamo Ana", "sou a Ana Souza", "aqui é o João da Silva".
// The lead-in ignores case; the name itself must start with capitals (\p{Lu} is not
// affected by case folding), so "sou cliente" is no name.
const rx::Pattern& name_pattern() {
    static const rx::Pattern p(
        R"((?i:meu nome é|me chamo|sou [oa]|aqui é [oa])\s+)"
        R"((\p{Lu}\p{L}+(?:\s+(?:d[aeo]s?\s+)?\p{Lu}\p{L}+)*))");
    return p;
}

// A protocol number: prefix (possibly empty), date, six hexadecimal digits.
const rx::Pattern& protocol_pattern() {
    static const rx::Pattern p(R"([A-Za-z0-9_]*-\d{8}-[0-9A-F]{6}(?![0-9A-Za-z]))");
    return p;
}

bool matches(const rx::Pattern& pattern, std::string_view text) { return pattern.search(text).has_value(); }

std::string lower(std::string_view text) { return core::pytext::lower(text); }

// ---- reading the request -----------------------------------------------------------------

struct Request {
    const Json& body;
    const Json& messages;
    std::string system;                          // the system message text (empty when none)
    std::vector<std::string> tool_names;         // functions offered, in order
    std::string model;

    bool offers(std::string_view name) const {
        return std::find(tool_names.begin(), tool_names.end(), name) != tool_names.end();
    }

    // The tool definition offered under that name, or nullptr.
    const Json* tool(std::string_view name) const {
        auto it = body.find("tools");
        if (it == body.end() || !it->is_array()) return nullptr;
        for (const auto& t : *it) {
            const Json* fn = t.contains("function") ? &t["function"] : nullptr;
            if (fn && fn->value("name", std::string()) == name) return fn;
        }
        return nullptr;
    }
};

std::string text_of(const Json& message) {
    auto it = message.find("content");
    if (it == message.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) {   // content parts
        std::string out;
        for (const auto& part : *it)
            if (part.is_object() && part.value("type", std::string()) == "text") out += part.value("text", std::string());
        return out;
    }
    return {};
}

std::string role_of(const Json& message) { return message.is_object() ? message.value("role", std::string()) : ""; }

// The name of the tool an assistant message called under this id, or empty text.
std::string tool_name_for_call(const Json& messages, const std::string& call_id) {
    for (const auto& m : messages) {
        if (role_of(m) != "assistant" || !m.contains("tool_calls") || !m["tool_calls"].is_array()) continue;
        for (const auto& call : m["tool_calls"]) {
            if (call.value("id", std::string()) == call_id && call.contains("function"))
                return call["function"].value("name", std::string());
        }
    }
    return {};
}

// The arguments (parsed) of the call with this id; an empty object when not found.
Json tool_args_for_call(const Json& messages, const std::string& call_id) {
    for (const auto& m : messages) {
        if (role_of(m) != "assistant" || !m.contains("tool_calls") || !m["tool_calls"].is_array()) continue;
        for (const auto& call : m["tool_calls"]) {
            if (call.value("id", std::string()) != call_id || !call.contains("function")) continue;
            const Json& args = call["function"]["arguments"];
            if (args.is_object()) return args;
            if (args.is_string()) {
                try {
                    Json parsed = core::loads(args.get<std::string>());
                    if (parsed.is_object()) return parsed;
                } catch (const std::exception&) {
                }
            }
            return Json::object();
        }
    }
    return Json::object();
}

// Index of the latest user message, or -1.
std::ptrdiff_t last_user_index(const Json& messages) {
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(messages.size()) - 1; i >= 0; --i)
        if (role_of(messages[static_cast<std::size_t>(i)]) == "user") return i;
    return -1;
}

// The user's complaint that has no protocol number yet: the first complaint-like user
// message after the last assistant text that gave a protocol number; none when there is
// no such message.
std::optional<std::string> pending_complaint(const Json& messages) {
    std::optional<std::string> pending;
    for (const auto& m : messages) {
        const std::string role = role_of(m);
        if (role == "assistant" && matches(protocol_pattern(), text_of(m))) {
            pending.reset();
        } else if (role == "user" && !pending) {
            std::string text(core::pytext::strip(text_of(m)));
            if (matches(complaint_pattern(), lower(text))) pending = std::move(text);
        }
    }
    return pending;
}

// The last e-mail address the user wrote, or none.
std::optional<std::string> user_email(const Json& messages) {
    std::optional<std::string> found;
    for (const auto& m : messages) {
        if (role_of(m) != "user") continue;
        for (const auto& match : email_pattern().finditer(text_of(m))) found = match.str();
    }
    return found;
}

// The last name the user gave, or none.
std::optional<std::string> user_name(const Json& messages) {
    std::optional<std::string> found;
    for (const auto& m : messages) {
        if (role_of(m) != "user") continue;
        for (const auto& match : name_pattern().finditer(text_of(m))) found = match.group_or(1);
    }
    return found;
}

// The ticket types criar_ticket accepts, read from its "tipo" parameter description
// ("Tipo do ticket, um destes: a, b, c.").
std::vector<std::string> accepted_ticket_types(const Request& request) {
    std::vector<std::string> out;
    const Json* fn = request.tool("criar_ticket");
    if (!fn) return out;
    std::string description;
    try {
        description = fn->at("parameters").at("properties").at("tipo").value("description", std::string());
    } catch (const std::exception&) {
        return out;
    }
    auto colon = description.rfind(':');
    if (colon == std::string::npos) return out;
    std::string list(core::pytext::strip(description.substr(colon + 1)));
    if (!list.empty() && list.back() == '.') list.pop_back();
    for (const auto& piece : rx::Pattern(",").split(list)) {
        std::string item(core::pytext::strip(piece));
        if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
}

// The ticket type for a complaint text, among the accepted ones.
std::string ticket_type_for(const std::string& text, const std::vector<std::string>& accepted) {
    static const rx::Pattern suggestion(R"(\bsugest)");
    static const rx::Pattern compliment(R"(\belogi)");
    static const rx::Pattern complaint(R"(reclama|danificad|rasgad|amassad|quebrad|atrasad|chegou|péssim|insatisfeit)");
    static const rx::Pattern fault(R"(\bproblema|\bfalha|\bdefeito|\berro\b)");
    const std::string t = lower(text);
    std::vector<std::string> wanted;
    if (matches(suggestion, t)) wanted.push_back("sugestao");
    if (matches(compliment, t)) wanted.push_back("elogio");
    if (matches(complaint, t)) wanted.push_back("reclamacao");
    if (matches(fault, t)) wanted.push_back("problema");
    wanted.push_back("reclamacao");
    wanted.push_back("outro");
    for (const auto& w : wanted)
        if (accepted.empty() || std::find(accepted.begin(), accepted.end(), w) != accepted.end()) return w;
    return accepted.front();
}

// Priority the feedback instructions give each type.
std::optional<std::string> priority_for(const std::string& type) {
    if (type == "reclamacao" || type == "problema") return "alta";
    if (type == "sugestao" || type == "elogio") return "baixa";
    return std::nullopt;
}

std::string type_label(const std::string& type) {
    if (type == "reclamacao") return "sua reclamação";
    if (type == "sugestao") return "sua sugestão";
    if (type == "elogio") return "seu elogio";
    if (type == "problema") return "o problema relatado";
    if (type == "duvida") return "sua dúvida";
    return "sua solicitação";
}

// The closing message the instructions give, or none.
std::optional<std::string> closing_message(const std::string& system) {
    static const rx::Pattern p(R"(## Mensagem de encerramento\n+([^\n]+))");
    auto m = p.search(system);
    if (!m) return std::nullopt;
    std::string text(core::pytext::strip(m->group_or(1)));
    if (text.empty()) return std::nullopt;
    return text;
}

// ---- replies -------------------------------------------------------------------------

// Token counts in the usual ballpark (about four characters a token).
testing::Usage usage_for(const Request& request, std::size_t reply_size) {
    return {.prompt_tokens = static_cast<int>(request.body.dump().size() / 4) + 1,
            .completion_tokens = static_cast<int>(reply_size / 4) + 1};
}

Json text_reply(const Request& request, const std::string& text) {
    return testing::chat_completion_text(text, usage_for(request, text.size()), request.model);
}

Json call_reply(const Request& request, const std::string& tool, Json arguments) {
    const std::string args_text = core::dumps(arguments, {.ensure_ascii = false});
    const testing::Usage usage = usage_for(request, args_text.size());
    // Ids only need to be unique within the transcript: number them by its length.
    const std::string id = "call_offline_" + std::to_string(request.messages.size());
    return testing::chat_completion_tool_calls({{.name = tool, .arguments = args_text, .id = id}}, usage,
                                               request.model);
}

Json scope_verdict(const Request& request) {
    Json verdict = {{"is_in_scope", true}, {"reasoning", "A mensagem faz parte do atendimento."}};
    return text_reply(request, core::dumps(verdict, {.ensure_ascii = false}));
}

bool asks_for_scope_verdict(const Json& body) {
    auto it = body.find("response_format");
    if (it == body.end() || !it->is_object()) return false;
    const Json* schema = nullptr;
    if (it->contains("json_schema") && (*it)["json_schema"].contains("schema")) schema = &(*it)["json_schema"]["schema"];
    return schema && schema->contains("properties") && (*schema)["properties"].contains("is_in_scope");
}

std::string goodbye_text(const Request& request) {
    if (auto closing = closing_message(request.system)) return *closing;
    return "Foi um prazer ajudar! Se precisar de algo mais, é só chamar. Até logo!";
}

// How many hand-offs happened since the latest user message (guards against ping-pong).
int handoffs_since_user(const Json& messages) {
    int count = 0;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(messages.size()) - 1; i >= 0; --i) {
        const Json& m = messages[static_cast<std::size_t>(i)];
        const std::string role = role_of(m);
        if (role == "user") break;
        if (role == "tool" && tool_name_for_call(messages, m.value("tool_call_id", std::string())).rfind("transfer_to_", 0) == 0)
            ++count;
    }
    return count;
}

// The agent that registers tickets: collect, register, confirm.
Json feedback_turn(const Request& request, const std::string& complaint) {
    auto email = user_email(request.messages);
    if (!email) {
        return text_reply(request,
                          "Sinto muito pelo ocorrido. Para registrar sua solicitação, preciso do seu e-mail para "
                          "contato. Pode me informar?");
    }
    const std::string type = ticket_type_for(complaint, accepted_ticket_types(request));
    Json args = {{"tipo", type}, {"descricao", complaint}, {"email_usuario", *email}};
    if (auto name = user_name(request.messages)) args["nome_usuario"] = *name;
    if (auto priority = priority_for(type)) args["prioridade"] = *priority;
    return call_reply(request, "criar_ticket", std::move(args));
}

// After a tool result: go on with what the tool returned.
std::optional<Json> after_tool(const Request& request, const Json& tool_message) {
    const std::string call_id = tool_message.value("tool_call_id", std::string());
    const std::string tool = tool_name_for_call(request.messages, call_id);
    const std::string result = text_of(tool_message);
    if (tool.rfind("transfer_to_", 0) == 0) return std::nullopt;   // the new agent takes the user's message

    if (tool == "criar_ticket") {
        auto protocol = protocol_pattern().search(result);
        if (!protocol) {
            static const rx::Pattern email_refusal(R"(e-mail)");
            if (matches(email_refusal, result)) {
                return text_reply(request,
                                  "Não consegui registrar sua solicitação: o e-mail informado não foi aceito. "
                                  "Pode me passar um e-mail válido para contato?");
            }
            return text_reply(request, "Não consegui registrar sua solicitação agora. Pode me contar com mais "
                                       "detalhes o que aconteceu?");
        }
        if (request.offers("enviar_email_confirmacao"))
            return call_reply(request, "enviar_email_confirmacao", {{"protocolo", protocol->str()}});
        return text_reply(request, "Registrei sua solicitação com o protocolo " + protocol->str() +
                                       ". Guarde este número para acompanhar o atendimento.");
    }

    if (tool == "enviar_email_confirmacao") {
        const Json args = tool_args_for_call(request.messages, call_id);
        std::string protocol = args.value("protocolo", std::string());
        // The ticket's details, from the call that registered it.
        std::string type, name;
        for (const auto& m : request.messages) {
            if (role_of(m) != "tool") continue;
            const std::string id = m.value("tool_call_id", std::string());
            if (tool_name_for_call(request.messages, id) != "criar_ticket") continue;
            auto found = protocol_pattern().search(text_of(m));
            if (!found || (!protocol.empty() && found->str() != protocol)) continue;
            const Json created = tool_args_for_call(request.messages, id);
            type = created.value("tipo", std::string());
            name = created.contains("nome_usuario") && created["nome_usuario"].is_string()
                       ? created["nome_usuario"].get<std::string>()
                       : std::string();
            if (protocol.empty()) protocol = found->str();
        }
        static const rx::Pattern sent(R"(^E-mail de confirmação .* enviado)");
        const bool email_sent = matches(sent, result);
        std::string first_name = name.substr(0, name.find(' '));
        std::string reply = first_name.empty() ? "Sinto muito pelo transtorno. " : "Sinto muito pelo transtorno, " + first_name + ". ";
        if (type == "elogio") reply = first_name.empty() ? "Muito obrigado pelo elogio! " : "Muito obrigado pelo elogio, " + first_name + "! ";
        if (type == "sugestao") reply = first_name.empty() ? "Obrigado pela sugestão! " : "Obrigado pela sugestão, " + first_name + "! ";
        reply += "Registrei " + type_label(type) + " com o protocolo " + protocol + ". ";
        reply += email_sent ? "Enviei a confirmação para o seu e-mail."
                            : "Não consegui enviar o e-mail de confirmação agora, então guarde este número para "
                              "acompanhar o atendimento.";
        reply += " Nossa equipe vai analisar e responder pelo e-mail informado.";
        return text_reply(request, reply);
    }

    return text_reply(request, "Pronto, está feito. Posso ajudar em algo mais?");
}

// The asking agent's move on the user's latest message.
Json act_on_user(const Request& request) {
    const std::ptrdiff_t u = last_user_index(request.messages);
    const std::string said = u >= 0 ? text_of(request.messages[static_cast<std::size_t>(u)]) : std::string();
    const std::string t = lower(said);
    const bool may_hand_off = handoffs_since_user(request.messages) < 3;
    const auto complaint = pending_complaint(request.messages);
    const bool complains_now = matches(complaint_pattern(), t);

    // Goodbye: explicit farewell words win; thanks alone only when nothing else is asked.
    const bool goodbye = matches(goodbye_pattern(), t) || (matches(thanks_pattern(), t) && !complains_now);
    if (goodbye) {
        if (may_hand_off && request.offers("transfer_to_farewell_agent"))
            return call_reply(request, "transfer_to_farewell_agent", Json::object());
        return text_reply(request, goodbye_text(request));
    }

    if (complaint) {
        if (request.offers("criar_ticket")) return feedback_turn(request, *complaint);
        if (may_hand_off && request.offers("transfer_to_feedback_agent"))
            return call_reply(request, "transfer_to_feedback_agent", Json::object());
    }

    if (matches(greeting_pattern(), t)) return text_reply(request, "Olá! Que bom falar com você. Como posso ajudar hoje?");

    return text_reply(request,
                      "Entendi. Pode me contar um pouco mais sobre o que você precisa? Posso ajudar com dúvidas, "
                      "pedidos e entregas, e também registrar reclamações, sugestões e elogios.");
}

}  // namespace

Json respond(const Json& request_body) {
    if (!request_body.is_object() || !request_body.contains("messages") || !request_body["messages"].is_array())
        throw core::ValueError("a chat completion request needs a \"messages\" array");
    Request request{.body = request_body, .messages = request_body["messages"]};
    request.model = request_body.value("model", std::string(OFFLINE_MODEL_NAME));
    for (const auto& m : request.messages) {
        if (role_of(m) == "system") {
            request.system = text_of(m);
            break;
        }
    }
    if (auto it = request_body.find("tools"); it != request_body.end() && it->is_array()) {
        for (const auto& t : *it)
            if (t.contains("function")) request.tool_names.push_back(t["function"].value("name", std::string()));
    }

    if (asks_for_scope_verdict(request_body)) return scope_verdict(request);

    if (!request.messages.empty() && role_of(request.messages.back()) == "tool") {
        if (auto reply = after_tool(request, request.messages.back())) return *reply;
    }
    return act_on_user(request);
}

testing::FakeResponse handle(const testing::FakeRequest& request) {
    if (request.method != "POST" || request.path.size() < 17 ||
        request.path.compare(request.path.size() - 17, 17, "/chat/completions") != 0) {
        return testing::FakeResponse::error(404, "Unknown path: " + request.path, "not_found_error");
    }
    if (request.body.is_null()) return testing::FakeResponse::error(400, "The request body is not JSON.");
    try {
        return testing::FakeResponse::json(respond(request.body));
    } catch (const core::ValueError& e) {
        return testing::FakeResponse::error(400, e.what());
    } catch (const std::exception& e) {
        return testing::FakeResponse::error(500, std::string("The offline model failed: ") + e.what(), "server_error")
            .with_header("x-should-retry", "false");
    }
}

OfflineModelServer::OfflineModelServer() { server_.set_handler(handle); }

void use_offline_model(const std::string& base_url) {
    auto& settings = config::settings::get_config();
    settings.set_field("provider", "custom");
    settings.set_field("custom_base_url", base_url);
    settings.set_field("custom_api_key", "offline-demo-key");
    settings.set_field("default_model", OFFLINE_MODEL_NAME);
    utils::provhub::clear_client_cache();
}

}  // namespace vendrask::apps::offline
