#include "vendrask/agents/feedback/tools.hpp"

#include "core/blocking.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"
#include "vendrask/agents/feedback/email.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/models.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::agents::feedback::tools {

using core::Json;

namespace {

core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.agents.feedback.tools");
    return log;
}

// A text argument, trimmed; none when absent, null or blank.
std::optional<std::string> text_arg(const Json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    std::string value(core::pytext::strip(it->get_ref<const std::string&>()));
    if (value.empty()) return std::nullopt;
    return value;
}

// The note however the host holds it: by value, by pointer or shared_ptr, const or not
// (only the const view of the context sees the const forms).
const models::ContextNote* note_of(const runtime::RunContextWrapper& context) {
    return context.context_as<models::ContextNote>();
}

std::optional<std::string> tenant_of(runtime::RunContextWrapper& context) {
    const auto* note = note_of(context);
    return note ? note->tenant() : std::nullopt;
}

std::optional<std::string> from_context(runtime::RunContextWrapper& context,
                                        std::optional<std::string> models::ContextNote::*field) {
    const auto* note = note_of(context);
    if (!note || !(note->*field)) return std::nullopt;
    std::string value(core::pytext::strip(*(note->*field)));
    if (value.empty()) return std::nullopt;
    return value;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::vector<std::string> accepted_types(const FeedbackToolsOptions& options) {
    std::vector<std::string> out;
    if (options.allowed_ticket_types && !options.allowed_ticket_types->empty()) {
        for (const auto& t : *options.allowed_ticket_types) out.push_back(core::pytext::lower(core::pytext::strip(t)));
    } else {
        for (const auto& m : storage::TicketType::members) out.emplace_back(m.value);
    }
    return out;
}

std::vector<std::string> accepted_priorities() {
    std::vector<std::string> out;
    for (const auto& m : storage::TicketPriority::members) out.emplace_back(m.value);
    return out;
}

std::string brand_name(const std::optional<Json>& config) {
    const Json settings = config ? *config : storage::email_config_snapshot();
    auto it = settings.find("brand_name");
    if (it == settings.end()) return "Atendimento";
    return it->is_string() ? it->get<std::string>() : core::pytext::str(*it);
}

constexpr const char* kRefused = "Não foi possível registrar o ticket: ";

// A ticket made from the arguments and the conversation's context, or the message that
// tells the model what is missing or wrong.
struct Prepared {
    std::shared_ptr<storage::Ticket> ticket;
    std::string refusal;
};

Prepared prepare_ticket(const FeedbackToolsOptions& options, runtime::RunContextWrapper& context, const Json& args) {
    auto refused = [](std::string text) { return Prepared{nullptr, std::string(kRefused) + text}; };
    auto types = accepted_types(options);
    auto tipo = text_arg(args, "tipo");
    if (!tipo) return refused("informe o tipo do ticket (" + join(types) + ").");
    std::string tipo_value = core::pytext::lower(*tipo);
    if (std::find(types.begin(), types.end(), tipo_value) == types.end()) {
        return refused("o tipo " + core::pytext::repr_text(*tipo) + " não é aceito. Tipos aceitos: " + join(types) +
                       ".");
    }
    auto descricao = text_arg(args, "descricao");
    if (!descricao) return refused("informe a descrição da solicitação.");
    auto email = text_arg(args, "email_usuario");
    if (!email) email = from_context(context, &models::ContextNote::user_email);
    if (!email) return refused("informe o e-mail do usuário para contato.");
    if (!email::_validar_email(*email)) {
        return refused("o e-mail informado não é um endereço válido. Peça ao usuário um e-mail válido.");
    }
    auto priorities = accepted_priorities();
    std::string prioridade(storage::TicketPriority::NORMAL.value);
    if (auto given = text_arg(args, "prioridade")) {
        prioridade = core::pytext::lower(*given);
        if (std::find(priorities.begin(), priorities.end(), prioridade) == priorities.end()) {
            return refused("a prioridade " + core::pytext::repr_text(*given) +
                           " não é aceita. Prioridades aceitas: " + join(priorities) + ".");
        }
    }
    auto nome = text_arg(args, "nome_usuario");
    if (!nome) nome = from_context(context, &models::ContextNote::user_name);
    auto telefone = text_arg(args, "telefone_usuario");
    if (!telefone) telefone = from_context(context, &models::ContextNote::user_phone);

    auto ticket = std::make_shared<storage::Ticket>(storage::Ticket{
        .protocolo = "",   // drawn when it is stored
        .tipo = tipo_value,
        .descricao = *descricao,
        .email_usuario = *email,
        .nome_usuario = nome.value_or(""),
        .telefone_usuario = telefone.value_or(""),
        .prioridade = prioridade,
        .categoria = text_arg(args, "categoria").value_or(""),
    });
    ticket->adicionar_historico("ticket_criado", "Registrado pelo agente de feedback");
    return Prepared{std::move(ticket), {}};
}

// Throws operation_aborted when the awaiting conversation has been cancelled.
boost::asio::awaitable<void> stop_if_cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
}

// Registers the ticket. The protocol number is drawn and stored on the worker pool: the
// store waits there (bounded) for another process's lock on the tickets file, so a busy
// file holds up only this conversation. Every argument is owned here.
boost::asio::awaitable<std::string> criar_ticket(std::shared_ptr<const FeedbackToolsOptions> options,
                                                 std::optional<std::string> tenant, Prepared prepared) {
    if (!prepared.ticket) co_return prepared.refusal;
    co_await stop_if_cancelled();
    auto ticket = prepared.ticket;
    auto store = [ticket, tenant, prefix = options->protocol_prefix](const std::atomic<bool>& cancelled) {
        ticket->protocolo = storage::_gerar_protocolo(prefix);
        return storage::create_ticket(ticket, {.tenant_id = tenant, .cancelled = [&cancelled] { return cancelled.load(); }});
    };
    std::optional<bool> saved;
    std::exception_ptr failure;
    std::optional<std::string> busy_file;
    try {
        saved = co_await core::run_blocking_cancellable(std::move(store));
    } catch (const storage::TicketsFileBusy& e) {   // another process kept the file locked too long
        busy_file = e.path().string();
        failure = std::current_exception();
    }
    if (failure) {
        // The path is for the log only: the reply reaches the model.
        logger().error("No ticket was created (tickets file %s): %s", *busy_file, core::exception_message(failure));
        co_return std::string(kRefused) + "o arquivo de tickets está ocupado com outras gravações neste momento. "
            "Nenhum ticket foi criado; peça ao usuário para tentar novamente em instantes.";
    }
    if (!saved) throw boost::system::system_error(boost::asio::error::operation_aborted);
    const std::string protocolo = ticket->protocolo;   // the final number
    if (!*saved) {
        logger().error("Ticket %s was created but could not be written to the tickets file", protocolo);
        co_return "O ticket foi criado com o protocolo " + protocolo +
            ", mas houve uma falha ao gravá-lo no armazenamento; uma nova gravação será tentada na próxima "
            "operação. Informe o protocolo ao usuário e avise que o registro pode levar algum tempo para "
            "aparecer.";
    }
    logger().info("Ticket %s created (tenant=%s)", protocolo, tenant);
    co_return "Ticket registrado com sucesso. Protocolo: " + protocolo +
        ". Informe o protocolo ao usuário e, em seguida, envie a confirmação por e-mail com "
        "enviar_email_confirmacao.";
}

// What the worker did with the e-mails.
struct Sent {
    std::optional<bool> confirmation;   // none: not started (the caller had gone)
    std::optional<bool> team;           // none: not started or not asked for
};

// Sends the e-mails on the worker pool (an SMTP exchange can wait on the server for a
// long time); the conversation's coroutine awaits them. No send starts once the
// conversation is cancelled; a confirmation under way that completes is recorded in the
// ticket's history by the worker itself, so the ticket agrees with the customer's
// mailbox whether or not anyone still waits. Every argument is owned here.
boost::asio::awaitable<std::string> enviar_email_confirmacao(std::shared_ptr<const FeedbackToolsOptions> options,
                                                             std::optional<std::string> tenant, Json args) {
    auto protocolo = text_arg(args, "protocolo");
    if (!protocolo) co_return "Informe o protocolo do ticket para enviar a confirmação por e-mail.";
    auto ticket = storage::find_ticket_copy(*protocolo, {.tenant_id = tenant});
    if (!ticket) {
        co_return "Ticket " + *protocolo +
            " não encontrado. Verifique o protocolo; o ticket precisa ser registrado com criar_ticket antes do "
            "envio do e-mail.";
    }
    if (!email::_validar_email(ticket->email_usuario)) {
        co_return "O e-mail de confirmação do ticket " + ticket->protocolo +
            " não foi enviado: o endereço de e-mail do ticket não é válido.";
    }
    const std::string marca = brand_name(options->email_config);
    const std::string nome = ticket->nome_usuario.empty() ? "Cliente" : ticket->nome_usuario;
    std::string texto = "Olá " + nome + ",\n\nRecebemos sua solicitação e ela foi registrada com sucesso.\n" +
                        "Protocolo: " + ticket->protocolo + "\n\nGuarde o protocolo para acompanhamento.\n\n" + marca +
                        "\n";
    const std::string destino = email::FEEDBACK_EMAIL_DESTINO();
    std::optional<std::string> equipe_html;
    if (!destino.empty()) equipe_html = email::_gerar_email_equipe(*ticket, options->email_config);
    co_await stop_if_cancelled();
    // Callables are named locals: GCC 12 mishandles temporaries inside a co_await expression.
    auto send = [to = ticket->email_usuario, subject = "Confirmação do ticket " + ticket->protocolo + " - " + marca,
                 html = email::_gerar_email_confirmacao(*ticket, options->email_config), texto = std::move(texto),
                 team_to = destino, team_subject = "Novo ticket " + ticket->protocolo + " - " + marca,
                 team_html = std::move(equipe_html), protocolo = ticket->protocolo,
                 tenant](const std::atomic<bool>& cancelled) {
        Sent sent;
        if (cancelled.load()) return sent;
        sent.confirmation = email::_enviar_email(to, subject, html, texto);
        const std::string detalhes = *sent.confirmation ? "enviado" : "falhou";
        (void)storage::update_ticket(
            protocolo, [&detalhes](storage::Ticket& t) { t.adicionar_historico("email_confirmacao", detalhes); },
            {.tenant_id = tenant});
        if (team_html && !cancelled.load()) sent.team = email::_enviar_email(team_to, team_subject, *team_html);
        return sent;
    };
    const Sent sent = co_await core::run_blocking_cancellable(std::move(send));
    if (!sent.confirmation) throw boost::system::system_error(boost::asio::error::operation_aborted);

    const bool enviado = *sent.confirmation;
    std::string result = enviado ? "E-mail de confirmação do ticket " + ticket->protocolo + " enviado ao usuário."
                                 : "Não foi possível enviar o e-mail de confirmação do ticket " + ticket->protocolo +
                                       ". Informe o protocolo ao usuário diretamente.";
    if (sent.team) {
        result += *sent.team ? " A equipe de suporte foi notificada." : " Não foi possível notificar a equipe de suporte.";
    }
    co_return result;
}

}  // namespace

std::vector<std::shared_ptr<runtime::Tool>> make_feedback_tools(const FeedbackToolsOptions& options) {
    (void)email::smtp_settings();   // a broken SMTP setting fails here, not mid-conversation
    auto shared = std::make_shared<const FeedbackToolsOptions>(options);
    const std::string types = join(accepted_types(options));

    auto criar = runtime::function_tool(
        "criar_ticket",
        "Registra a solicitação do usuário como um ticket e devolve o número de protocolo.\n\n"
        "Args:\n"
        "    tipo: Tipo do ticket, um destes: " + types + ".\n"
        "    descricao: Descrição da solicitação, com as palavras do usuário.\n"
        "    email_usuario: E-mail do usuário para contato.\n"
        "    nome_usuario: Nome do usuário, quando informado.\n"
        "    telefone_usuario: Telefone do usuário, quando informado.\n"
        "    prioridade: Prioridade: baixa, normal, alta ou urgente (normal quando omitida).\n"
        "    categoria: Categoria livre da solicitação, quando houver.\n",
        {{"tipo"},
         {"descricao"},
         {"email_usuario", true},
         {"nome_usuario", true},
         {"telefone_usuario", true},
         {"prioridade", true},
         {"categoria", true}},
        runtime::ToolFunction([shared](runtime::RunContextWrapper& context, const Json& args) {
            // The context is read before the first suspension; the coroutine owns the rest.
            return criar_ticket(shared, tenant_of(context), prepare_ticket(*shared, context, args));
        }));

    auto enviar = runtime::function_tool(
        "enviar_email_confirmacao",
        "Envia ao usuário o e-mail de confirmação de um ticket já registrado (e avisa a equipe de suporte, "
        "quando configurada).\n\n"
        "Args:\n"
        "    protocolo: Número de protocolo devolvido por criar_ticket.\n",
        {{"protocolo"}},
        runtime::ToolFunction([shared](runtime::RunContextWrapper& context, const Json& args) {
            return enviar_email_confirmacao(shared, tenant_of(context), args);
        }));

    return {criar, enviar};
}

}  // namespace vendrask::agents::feedback::tools
