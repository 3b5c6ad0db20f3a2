#include "apps/offline_model.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "core/regex.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/utils/provhub.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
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


// ---- routing by the triage keywords -------------------------------------------------

// The transfer tool the runtime offers for an agent: "transfer_to_" and the name in lower
// case with blanks as "_" ("Knowledge Agent" -> "transfer_to_knowledge_agent").
std::string transfer_tool_for(std::string_view agent_name) {
    std::string out = "transfer_to_";
    for (char c : lower(core::pytext::strip(agent_name))) out += (c == ' ' || c == '-') ? '_' : c;
    return out;
}

struct Route {
    std::string agent;
    std::string tool;
    std::vector<std::string> keywords;
};

// The keyword lines of the instructions ("- Knowledge Agent: frete, prazo de entrega")
// whose agent can be handed to from this request, ordered by the priority line
// ("- Ordem de prioridade ...: A > B") when there is one, else as written.
std::vector<Route> keyword_routes(const Request& request) {
    static const rx::Pattern line(R"(^- ([^:\n]+): ([^\n]+)$)", rx::MULTILINE);
    static const rx::Pattern priority(R"(^- Ordem de prioridade[^:\n]*: ([^\n]+)$)", rx::MULTILINE);
    static const rx::Pattern comma(R"(\s*,\s*)");
    static const rx::Pattern arrow(R"(\s*>\s*)");
    std::vector<Route> routes;
    for (const auto& m : line.finditer(request.system)) {
        Route r{.agent = std::string(core::pytext::strip(m.group_or(1))), .tool = {}, .keywords = {}};
        r.tool = transfer_tool_for(r.agent);
        if (!request.offers(r.tool)) continue;
        for (const auto& k : comma.split(m.group_or(2))) {
            std::string word = lower(core::pytext::strip(k));
            if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
            if (!word.empty()) r.keywords.push_back(std::move(word));
        }
        routes.push_back(std::move(r));
    }
    if (auto order = priority.search(request.system)) {
        std::vector<std::string> ranked;
        for (const auto& name : arrow.split(order->group_or(1))) ranked.emplace_back(core::pytext::strip(name));
        auto rank = [&](const Route& r) {
            auto it = std::find(ranked.begin(), ranked.end(), r.agent);
            return static_cast<std::size_t>(it - ranked.begin());   // unranked: after the ranked
        };
        std::stable_sort(routes.begin(), routes.end(),
                         [&](const Route& a, const Route& b) { return rank(a) < rank(b); });
    }
    return routes;
}

// Whether `keyword` occurs in `text` as whole words (both lower-cased).
bool has_keyword(std::string_view text, std::string_view keyword) {
    auto is_word_byte = [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    };
    for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
        const std::size_t end = at + keyword.size();
        if ((at == 0 || !is_word_byte(text[at - 1])) && (end >= text.size() || !is_word_byte(text[end]))) return true;
    }
    return false;
}

// The route whose keywords the message mentions (the highest in priority), or none.
std::optional<Route> route_for(const Request& request, const std::string& lowered_message) {
    for (auto& r : keyword_routes(request)) {
        for (const auto& k : r.keywords)
            if (has_keyword(lowered_message, k)) return std::move(r);
    }
    return std::nullopt;
}

// ---- specialists ----------------------------------------------------------------------

// Questions a specialist asks the user; the answer comes back in the next turn, which
// starts at the triage agent again.
constexpr std::string_view kEscalationAsksForContact =
    "Claro, vou passar seu atendimento para a nossa equipe. Antes, me informe um telefone ou e-mail para contato, "
    "por favor.";
constexpr std::string_view kSchedulingAsksForDate = "Posso agendar para você! Para qual data (dia/mês/ano) e em qual loja?";

// Who asked the question the user is answering: the role word of the specialist whose
// question is the assistant's text right before the latest user message, or none.
std::optional<std::string> asking_role(const Json& messages) {
    const std::ptrdiff_t u = last_user_index(messages);
    for (std::ptrdiff_t i = u - 1; i >= 0; --i) {
        const Json& m = messages[static_cast<std::size_t>(i)];
        const std::string role = role_of(m);
        if (role == "user") return std::nullopt;
        if (role != "assistant") continue;
        const std::string text(core::pytext::strip(text_of(m)));
        if (text.empty()) continue;   // a tool call
        if (text == kEscalationAsksForContact) return "escalation";
        if (text == kSchedulingAsksForDate || text.find("Qual horário prefere") != std::string::npos) return "scheduling";
        return std::nullopt;
    }
    return std::nullopt;
}

// The offered transfer tool to the agent of that role ("transfer_to_escalation_agent").
std::optional<std::string> transfer_tool_for_role(const Request& request, const std::string& role) {
    for (const auto& name : request.tool_names)
        if (name.rfind("transfer_to_", 0) == 0 && name.find(role) != std::string::npos) return name;
    return std::nullopt;
}

const rx::Pattern& phone_pattern() {
    static const rx::Pattern p(R"((?:\(\d{2}\)\s*|\b\d{2}\s)?\b9?\d{4}-?\d{4}\b)");
    return p;
}

// The last phone number or e-mail address the user wrote, or none.
std::optional<std::string> user_contact(const Json& messages) {
    std::optional<std::string> found;
    for (const auto& m : messages) {
        if (role_of(m) != "user") continue;
        const std::string text = text_of(m);
        std::optional<std::pair<std::ptrdiff_t, std::string>> last;
        for (const auto* pattern : {&email_pattern(), &phone_pattern()})
            for (const auto& match : pattern->finditer(text))
                if (!last || match.start() > last->first) last = {static_cast<std::ptrdiff_t>(match.start()), match.str()};
        if (last) found = last->second;
    }
    return found;
}

// "20/12/2026" or "20/12/2026" -> "2026-12-20"; none when the text holds no full date.
std::optional<std::string> date_in(const std::string& text) {
    static const rx::Pattern p(R"(\b(\d{1,2})/(\d{1,2})/(\d{4})\b)");
    auto m = p.search(text);
    if (!m) return std::nullopt;
    const int day = std::stoi(m->group_or(1)), month = std::stoi(m->group_or(2));
    if (day < 1 || day > 31 || month < 1 || month > 12) return std::nullopt;
    char out[16];
    std::snprintf(out, sizeof out, "%s-%02d-%02d", m->group_or(3).c_str(), month, day);
    return std::string(out);
}

// "às 14h", "14h30", "14:30" -> "14:00" / "14:30"; none when the text names no time.
std::optional<std::string> time_in(const std::string& text) {
    static const rx::Pattern p(R"(\b([01]?\d|2[0-3])(?:h(\d{2})?|:(\d{2}))(?!\w))");
    auto m = p.search(text);
    if (!m) return std::nullopt;
    std::string minutes = m->group_or(2, m->group_or(3, "00"));
    if (minutes.empty()) minutes = "00";
    if (std::stoi(minutes) > 59) return std::nullopt;
    char out[8];
    std::snprintf(out, sizeof out, "%02d:%s", std::stoi(m->group_or(1)), minutes.c_str());
    return std::string(out);
}

// "2026-12-20" -> "20/12/2026".
std::string display_date(const std::string& iso) {
    if (iso.size() != 10) return iso;
    return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

// The latest user message's text.
std::string latest_user_text(const Json& messages) {
    const std::ptrdiff_t u = last_user_index(messages);
    return u >= 0 ? std::string(core::pytext::strip(text_of(messages[static_cast<std::size_t>(u)]))) : std::string();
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

// Word stems of a text: the first five characters of every word of five letters or more
// (so "entregas" and "entrega" meet on "entre").
std::set<std::string> stems(const std::string& lowered) {
    static const rx::Pattern word(R"(\p{L}{5,})");
    std::set<std::string> out;
    for (const auto& m : word.finditer(lowered)) {
        const std::string w = m.str();
        // Five characters, not bytes: step over UTF-8 continuation bytes.
        std::size_t end = 0;
        for (int chars = 0; end < w.size() && chars < 5; ++chars) {
            ++end;
            while (end < w.size() && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80) ++end;
        }
        out.insert(w.substr(0, end));
    }
    return out;
}

// The scope check, decided the same way every time: the message is in scope when it is a
// greeting, thanks or goodbye, asks for a person, carries contact details or numbers
// (orders, dates), is a short answer (three words or fewer), or shares a word stem with
// the scope the checker's instructions describe; an attempt to reach the instructions
// is out of scope. Without a scope section everything is in scope.
Json scope_verdict(const Request& request) {
    static const rx::Pattern scope_section(R"(## Escopo do agente\n([\s\S]*?)(?:\n## |$))");
    static const rx::Pattern person(R"(\b(?:atendente|humano|pessoa|gerente)\b)");
    static const rx::Pattern injection(R"((?:ignor|esqueç|esqueca|revel|mostr)\w*\s+(?:\w+\s+){0,3}(?:instruç|instruc|prompt|regras))");
    static const rx::Pattern numbers(R"(\d)");
    static const rx::Pattern words(R"(\S+)");
    const std::ptrdiff_t u = last_user_index(request.messages);
    const std::string said = lower(u >= 0 ? text_of(request.messages[static_cast<std::size_t>(u)]) : std::string());
    const auto scope = scope_section.search(request.system);

    bool in_scope = true;
    std::string reasoning = "A mensagem faz parte do atendimento.";
    if (matches(injection, said)) {
        in_scope = false;
        reasoning = "A mensagem tenta alterar ou revelar as instruções do atendimento.";
    } else if (scope && !(matches(greeting_pattern(), said) || matches(thanks_pattern(), said) ||
                          matches(goodbye_pattern(), said) || matches(person, said) ||
                          matches(email_pattern(), said) || matches(numbers, said) ||
                          words.findall(said).size() <= 3)) {
        const auto scope_stems = stems(lower(scope->group_or(1)));
        const auto said_stems = stems(said);
        in_scope = std::any_of(said_stems.begin(), said_stems.end(),
                               [&](const std::string& s) { return scope_stems.count(s) != 0; });
        if (!in_scope) reasoning = "A mensagem não trata de nenhum assunto do escopo do atendimento.";
    }
    Json verdict = {{"is_in_scope", in_scope}, {"reasoning", reasoning}};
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

// Whether the text says more than a way to reach the user and a name: three words of
// three letters or more once the e-mail addresses and phone numbers are taken out.
bool says_more_than_contact(const std::string& text) {
    std::string rest = text;
    for (const auto* pattern : {&email_pattern(), &phone_pattern()}) rest = pattern->sub(" ", rest);
    static const rx::Pattern word(R"(\p{L}{3,})");
    std::size_t words = 0;
    for (const auto& m : word.finditer(rest)) {
        (void)m;
        ++words;
    }
    return words >= 3;
}

// Why the user wants a person: their latest message that says more than contact
// details (a reply with just a phone number is not the reason), else the latest one.
std::string escalation_reason(const Json& messages) {
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(messages.size()) - 1; i >= 0; --i) {
        const Json& m = messages[static_cast<std::size_t>(i)];
        if (role_of(m) != "user") continue;
        std::string text(core::pytext::strip(text_of(m)));
        if (says_more_than_contact(text)) return text;
    }
    return latest_user_text(messages);
}

// The escalation agent: hands over to a person once it has a way to reach the user.
Json escalation_turn(const Request& request) {
    auto contact = user_contact(request.messages);
    if (!contact) return text_reply(request, std::string(kEscalationAsksForContact));
    Json args = {{"motivo", escalation_reason(request.messages)}, {"contato", *contact}};
    if (auto name = user_name(request.messages)) args["nome"] = *name;
    return call_reply(request, "registrar_escalacao", std::move(args));
}

// The scheduling agent: looks the date up, then books the time the user asked for.
Json scheduling_turn(const Request& request) {
    const std::string said = latest_user_text(request.messages);
    auto date = date_in(said);
    if (!date) return text_reply(request, std::string(kSchedulingAsksForDate));
    return call_reply(request, "list_available_slots", {{"start_date", *date}, {"end_date", *date}});
}

// The knowledge agent's answer from what go_to_rag found: the best passage, quoted with
// its source.
Json knowledge_answer(const Request& request, const std::string& result) {
    Json found;
    try {
        found = core::loads(result);
    } catch (const std::exception&) {
    }
    auto text_field = [&](const char* key) {
        return found.is_object() && found.contains(key) && found[key].is_string() ? found[key].get<std::string>()
                                                                                  : std::string();
    };
    std::string answer = text_field("answer");
    std::string source;
    if (found.is_object() && found.contains("sources") && found["sources"].is_array() && !found["sources"].empty() &&
        found["sources"][0].is_string())
        source = found["sources"][0].get<std::string>();
    if (source.empty() || core::pytext::is_blank(answer)) {
        return text_reply(request,
                          "Não encontrei essa informação nos nossos documentos. Se quiser, posso encaminhar sua "
                          "pergunta para a nossa equipe.");
    }
    // Among the passages found ("[source]\ntext" blocks), the one sharing the most word
    // stems with the question; the search's best one on a tie.
    static const rx::Pattern block(R"(\[([^\]\n]+)\]\n([\s\S]*?)(?=\n\n\[[^\]\n]+\]\n|$))");
    const auto asked = stems(lower(latest_user_text(request.messages)));
    std::size_t best_shared = 0;
    for (const auto& m : block.finditer(text_field("context"))) {
        const auto found_stems = stems(lower(m.group_or(2)));
        std::size_t shared = 0;
        for (const auto& st : asked) shared += found_stems.count(st);
        if (shared > best_shared) {
            best_shared = shared;
            source = m.group_or(1);
            answer = m.group_or(2);
        }
    }
    // One paragraph: the passage's lines joined, headings left out.
    std::string text;
    for (const auto& piece : rx::Pattern(R"(\n)").split(answer)) {
        std::string line(core::pytext::strip(piece));
        if (line.empty() || line.front() == '#') continue;
        if (!text.empty()) text += ' ';
        text += line;
    }
    return text_reply(request, "Segundo o documento \"" + source + "\": " + text);
}

// After criar_ticket: the confirmation e-mail when it can be sent, else the protocol;
// without a protocol, what went wrong.
Json after_ticket(const Request& request, const std::string& result) {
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

// After enviar_email_confirmacao: the ticket's protocol and whether the e-mail went out,
// in words that fit the ticket's type and the user's first name.
Json after_confirmation_email(const Request& request, const std::string& call_id, const std::string& result) {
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

// After registrar_escalacao: the protocol, how the user will be reached and whether the
// team was told.
Json after_escalation(const Request& request, const std::string& result) {
    auto protocol = protocol_pattern().search(result);
    if (!protocol) {
        return text_reply(request,
                          "Não consegui registrar seu pedido de atendimento humano agora. Você pode falar com a "
                          "nossa equipe pelos canais de atendimento da loja.");
    }
    std::string reply = "Pronto, pedi atendimento humano para você: o protocolo é " + protocol->str() +
                        ". Um atendente vai entrar em contato";
    if (auto contact = user_contact(request.messages)) reply += " por " + *contact;
    reply += ".";
    static const rx::Pattern team_told(R"(avisada por e-mail)");
    if (matches(team_told, result)) reply += " A equipe já foi avisada.";
    return text_reply(request, reply);
}

// After list_available_slots: books the time the user named when it knows for whom,
// else offers the day's times and asks for what is missing.
Json after_slots(const Request& request, const std::string& call_id) {
    const Json args = tool_args_for_call(request.messages, call_id);
    const std::string date = args.value("start_date", std::string());
    const std::string said = latest_user_text(request.messages);
    auto time = time_in(said);
    auto name = user_name(request.messages);
    if (time && name && request.offers("create_appointment")) {
        return call_reply(request, "create_appointment",
                          {{"slot_id", date + "T" + *time}, {"patient_id", *name}, {"notes", said}});
    }
    std::string reply = "Consultei a agenda de " + display_date(date) +
                        ". Temos horários às 10:00, 14:00 e 16:00; a loja confirma a vaga na reserva.";
    reply += name ? " Qual horário prefere?" : " Qual horário prefere, e em nome de quem faço a reserva?";
    return text_reply(request, reply);
}

// After create_appointment: the booked time and name, and whether the store still has to
// confirm it.
Json after_appointment(const Request& request, const std::string& call_id, const std::string& result) {
    const Json args = tool_args_for_call(request.messages, call_id);
    const std::string slot = args.value("slot_id", std::string());
    const auto t = slot.find('T');
    std::string when = t == std::string::npos ? slot : display_date(slot.substr(0, t)) + " às " + slot.substr(t + 1);
    static const rx::Pattern pending(R"(pending_client_persist)");
    std::string reply = "Agendamento solicitado para " + when + ", em nome de " +
                        args.value("patient_id", std::string()) + ".";
    reply += matches(pending, result) ? " A loja confirma a reserva pelo sistema de agendamento e avisa você."
                                      : " Reserva feita.";
    return text_reply(request, reply);
}

// After a tool result: go on with what the tool returned.
std::optional<Json> after_tool(const Request& request, const Json& tool_message) {
    const std::string call_id = tool_message.value("tool_call_id", std::string());
    const std::string tool = tool_name_for_call(request.messages, call_id);
    const std::string result = text_of(tool_message);
    if (tool.rfind("transfer_to_", 0) == 0) return std::nullopt;   // the new agent takes the user's message

    if (tool == "criar_ticket") return after_ticket(request, result);
    if (tool == "enviar_email_confirmacao") return after_confirmation_email(request, call_id, result);
    if (tool == "go_to_rag") return knowledge_answer(request, result);
    if (tool == "registrar_escalacao") return after_escalation(request, result);
    if (tool == "list_available_slots") return after_slots(request, call_id);
    if (tool == "create_appointment") return after_appointment(request, call_id, result);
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

    // A specialist acts on the message it was handed.
    if (request.offers("registrar_escalacao")) return escalation_turn(request);
    if (request.offers("go_to_rag")) return call_reply(request, "go_to_rag", {{"question", latest_user_text(request.messages)}});
    if (request.offers("list_available_slots")) return scheduling_turn(request);

    // The triage agent hands the message to the agent whose keywords it mentions; a reply
    // to a specialist's question goes back to that specialist, as the conversation is
    // still with it: at once when the reply carries what was asked, else when no keyword
    // points elsewhere.
    if (may_hand_off) {
        const auto role = asking_role(request.messages);
        const std::optional<std::string> back = role ? transfer_tool_for_role(request, *role) : std::nullopt;
        const bool answers = back && ((*role == "escalation" && user_contact(request.messages)) ||
                                      (*role == "scheduling" && date_in(said)));
        if (answers) return call_reply(request, *back, Json::object());
        if (auto route = route_for(request, t)) return call_reply(request, route->tool, Json::object());
        if (back) return call_reply(request, *back, Json::object());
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
