// GCC 12 reports a false mismatched new/delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "apps/chat_host.hpp"

#include "agents/errors.hpp"
#include "agents/hooks.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "vendrask/agents/feedback/storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <istream>
#include <ostream>
#include <utility>

namespace vendrask::apps::chat {

namespace asio = boost::asio;
using core::Json;

namespace {

// Learns which agents a run went through and which one gave the final answer.
class TurnRecorder : public runtime::RunHooks {
public:
    asio::awaitable<void> on_agent_start(runtime::RunContextWrapper&, const runtime::Agent& agent) override {
        if (path.empty()) path.push_back(agent.name);
        co_return;
    }
    asio::awaitable<void> on_handoff(runtime::RunContextWrapper&, const runtime::Agent&,
                                     const runtime::Agent& to_agent) override {
        path.push_back(to_agent.name);
        co_return;
    }
    asio::awaitable<void> on_agent_end(runtime::RunContextWrapper&, const runtime::Agent& agent,
                                       const Json&) override {
        final_agent = agent.name;
        co_return;
    }

    asio::awaitable<void> on_llm_end(runtime::RunContextWrapper&, const runtime::Agent&,
                                     const runtime::ModelResponse& response) override {
        const auto& reason = response.finish_reason;
        last_cut_off = reason && (*reason == "length" || *reason == "content_filter");
        co_return;
    }

    std::vector<std::string> path;
    std::string final_agent;
    bool last_cut_off = false;   // of the last model call, the one that gave the answer
};

Json message(std::string_view role, std::string content) {
    return Json{{"role", role}, {"content", std::move(content)}};
}

}  // namespace

ChatSession::ChatSession(ChatOptions options) : options_(std::move(options)) {
    client_folder_ = options_.templates_root / options_.client;
    std::error_code ec;
    if (!std::filesystem::is_directory(client_folder_, ec)) {
        throw core::FileNotFoundError("Client folder not found: " + client_folder_.string());
    }
    network::StandardNetworkOptions build;
    build.templates_root = options_.templates_root;
    build.client = options_.client;
    if (options_.tickets_file) build.feedback_storage_path = *options_.tickets_file;
    network_ = network::create_standard_network(std::move(build));
    // The store now points at the file the network configured (or at its default).
    tickets_file_ = agents::feedback::storage::_get_storage_path();
}

asio::awaitable<Turn> ChatSession::send(std::string user_message) {
    Json messages = history_;
    messages.push_back(message("user", user_message));

    auto recorder = std::make_shared<TurnRecorder>();
    network::NetworkRunOptions run_options;
    run_options.run_config = runtime::RunConfig{.hooks = recorder};
    std::string reply = co_await network_->run(messages, std::move(run_options));

    Turn turn{.user = std::move(user_message),
              .reply = std::move(reply),
              .agent = recorder->final_agent,
              .path = recorder->path,
              .truncated = recorder->last_cut_off};
    if (!turn.agent.empty()) network_->last_agent_name = turn.agent;
    history_ = std::move(messages);
    if (!turn.reply.empty()) history_.push_back(message("assistant", turn.reply));
    co_return turn;
}

std::optional<std::string> message_from_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Invalid UTF-8 (a terminal in another encoding) would fail the JSON of the request.
    const std::string text = core::pytext::sanitize_utf8(line);
    std::string_view trimmed = core::pytext::strip(text);
    if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
    return std::string(trimmed);
}

ConversationSummary run_conversation(ChatSession& session, std::istream& in, std::ostream& out, std::ostream& err,
                                     const ConversationOptions& options) {
    ConversationSummary summary;
    asio::io_context io;
    std::string line;
    while (true) {
        if (!options.prompt.empty()) out << options.prompt << std::flush;
        if (!std::getline(in, line)) break;
        auto text = message_from_line(line);
        if (!text) continue;
        if (options.echo_user) out << "> " << *text << "\n" << std::flush;

        auto pending = asio::co_spawn(io, session.send(*text), asio::use_future);
        io.restart();
        io.run();
        try {
            Turn turn = pending.get();
            ++summary.turns;
            out << "[" << (turn.agent.empty() ? std::string("?") : turn.agent) << "] " << turn.reply
                << (turn.truncated ? " [resposta incompleta]" : "") << "\n\n"
                << std::flush;
        } catch (const runtime::InputGuardrailTripwireTriggered&) {
            ++summary.turns;
            out << "[Guardrail] Desculpe, não posso ajudar com esse assunto. Posso ajudar em algo relacionado ao "
                   "nosso atendimento?\n\n"
                << std::flush;
        } catch (const core::Error& e) {
            ++summary.failed;
            err << "error: " << e.type_name() << ": " << e.what() << "\n" << std::flush;
        } catch (const std::exception& e) {
            ++summary.failed;
            err << "error: " << e.what() << "\n" << std::flush;
        }
    }
    return summary;
}

}  // namespace vendrask::apps::chat
