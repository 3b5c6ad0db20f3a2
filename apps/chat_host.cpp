// GCC 12 reports a false mismatched new/delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "apps/chat_host.hpp"

#include "agents/errors.hpp"
#include "agents/hooks.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "agents/openai_provider.hpp"
#include "openai/client.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/utils/provhub.hpp"
#include "vendrask/agents/escalation.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/templates.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <charconv>
#include <cmath>
#include <istream>
#include <set>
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
        // Only the run's first start is recorded here, since on_handoff adds each later agent.
        // With A handing to B, the path goes from {A} to {A, B}, and a start hook for B then adds
        // nothing; without the test B would appear twice.
        if (path.empty()) path.push_back(agent.name);
        co_return;
    }
    asio::awaitable<void> on_handoff(runtime::RunContextWrapper&, const runtime::Agent& from_agent,
                                     const runtime::Agent& to_agent) override {
        path.push_back(to_agent.name);
        steps.push_back({.kind = TurnStep::Kind::handoff, .agent = from_agent.name, .target = to_agent.name});
        co_return;
    }

    asio::awaitable<void> on_llm_start(runtime::RunContextWrapper&, const runtime::Agent&,
                                       const runtime::ModelRequest& request) override {
        // The set describes one request only, so it is rebuilt before each model call. A name left
        // over from an earlier agent's request could hide an ordinary tool call in on_llm_end.
        handoff_tools.clear();
        for (const auto& h : request.handoffs) handoff_tools.insert(h.tool_name);
        co_return;
    }
    asio::awaitable<void> on_agent_end(runtime::RunContextWrapper&, const runtime::Agent& agent,
                                       const Json&) override {
        // A later call overwrites an earlier one, so the last agent to end is kept. If the hook
        // never fires the name stays empty, which send() tests for.
        final_agent = agent.name;
        co_return;
    }

    asio::awaitable<void> on_llm_end(runtime::RunContextWrapper&, const runtime::Agent& agent,
                                     const runtime::ModelResponse& response) override {
        const auto& reason = response.finish_reason;
        // Assigned on every model call rather than accumulated, so a cut-off in an early call is
        // cleared by a later complete one. A response without a finish reason counts as complete.
        last_cut_off = reason && (*reason == "length" || *reason == "content_filter");
        // Hand-off calls are recorded by on_handoff, once the hand-off took place.
        for (const auto& call : response.tool_calls) {
            // Skipping these keeps a hand-off from being listed twice, once as a tool call and
            // once as a handoff step.
            if (handoff_tools.count(call.name) != 0) continue;
            steps.push_back({.kind = TurnStep::Kind::tool_call,
                             .agent = agent.name,
                             .target = call.name,
                             .arguments = call.arguments});
        }
        co_return;
    }

    std::vector<std::string> path;
    std::string final_agent;
    bool last_cut_off = false;   // of the last model call, the one that gave the answer
    std::vector<TurnStep> steps;
    std::set<std::string> handoff_tools;   // transfer tools offered to the current model call
};

// Reads a list leniently: a missing key or a value of the wrong type gives an empty result, and
// entries that are not strings are dropped, so ["urgente", 5] yields just "urgente".
std::vector<std::string> keyword_texts(const Json& priority, const char* key) {
    std::vector<std::string> out;
    // The order of the tests matters: the key is looked up only once the value is known to be an
    // object that holds it.
    if (!priority.is_object() || !priority.contains(key) || !priority[key].is_array()) return out;
    for (const auto& k : priority[key])
        if (k.is_string()) out.push_back(k.get<std::string>());
    return out;
}

// Points the escalation agent's registrar_escalacao tool at `file`, with the same
// priority keywords the network gave it (from the client's escalation_config.yaml).
void redirect_escalations(runtime::Agent& agent, const std::string& client, const std::filesystem::path& file) {
    const auto config = templates::load_escalation_config(client);
    // The new tool replaces the old one whole, so the keywords have to be supplied again; passing
    // only the path would lose the client's priority rules.
    auto tool = agents::escalation::make_registrar_escalacao_tool({
        .storage_path = file,
        .notify_email = std::nullopt,
        .urgent_keywords = keyword_texts(config.priority, "urgent"),
        .high_keywords = keyword_texts(config.priority, "high"),
    });
    // Swaps the pointer in place, which keeps the tool's position in the list. Null entries are
    // passed over, and an agent without a tool of this name is left unchanged.
    for (auto& t : agent.tools)
        if (t && t->name == "registrar_escalacao") t = tool;
}

Json message(std::string_view role, std::string content) {
    return Json{{"role", role}, {"content", std::move(content)}};
}

}  // namespace

ChatSession::ChatSession(ChatOptions options) : options_(std::move(options)) {
    client_folder_ = options_.templates_root / options_.client;
    std::error_code ec;
    // With the error_code overload a failed lookup returns false instead of throwing a filesystem
    // error, so an unreadable path and a plain file both end in the same FileNotFoundError.
    if (!std::filesystem::is_directory(client_folder_, ec)) {
        throw core::FileNotFoundError("Client folder not found: " + client_folder_.string());
    }
    network::StandardNetworkOptions build;
    build.templates_root = options_.templates_root;
    build.client = options_.client;
    if (options_.tickets_file) build.feedback_storage_path = *options_.tickets_file;
    // An explicit true or false in the options wins over the presence of the file. The file test
    // runs either way, as value_or evaluates its argument first, and it does not throw on a
    // missing file.
    build.include_scheduling =
        options_.include_scheduling.value_or(std::filesystem::is_regular_file(client_folder_ / "scheduling_config.yaml", ec));
    network_ = network::create_standard_network(std::move(build));
    // The redirect needs an escalation agent to act on. When the network has none, the option is
    // ignored and escalations_file_ stays empty.
    if (options_.escalations_file && network_->escalation) {
        escalations_file_ = *options_.escalations_file;
        redirect_escalations(*network_->escalation, options_.client, escalations_file_);
    }
    // The store now points at the file the network configured (or at its default).
    tickets_file_ = agents::feedback::storage::_get_storage_path();
}

asio::awaitable<Turn> ChatSession::send(std::string user_message) {
    // Works on a copy, so an exception from the run leaves history_ untouched and the caller can
    // simply send the next message.
    Json messages = history_;
    messages.push_back(message("user", user_message));

    // A fresh recorder for each turn keeps paths and steps from mixing between turns. Ownership is
    // shared with the run configuration, so the results can still be read here after the run is
    // over.
    auto recorder = std::make_shared<TurnRecorder>();
    network::NetworkRunOptions run_options;
    run_options.run_config = runtime::RunConfig{.hooks = recorder};
    std::string reply = co_await network_->run(messages, std::move(run_options));

    Turn turn{.user = std::move(user_message),
              .reply = std::move(reply),
              .agent = recorder->final_agent,
              .path = recorder->path,
              .truncated = recorder->last_cut_off,
              .steps = recorder->steps};
    // When no agent finished, the network keeps the name stored by an earlier turn.
    if (!turn.agent.empty()) network_->last_agent_name = turn.agent;
    // Reached only after the run succeeded. An empty reply adds no assistant entry, so such a turn
    // grows the history by one message instead of two.
    history_ = std::move(messages);
    if (!turn.reply.empty()) history_.push_back(message("assistant", turn.reply));
    co_return turn;
}

std::optional<std::string> message_from_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Invalid UTF-8 (a terminal in another encoding) would fail the JSON of the request.
    const std::string text = core::pytext::sanitize_utf8(line);
    // This is a view into the local `text`, hence the copy on return. Stripping comes before the
    // '#' test, so an indented "  # note" is skipped as well.
    std::string_view trimmed = core::pytext::strip(text);
    if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
    return std::string(trimmed);
}

std::string display_text(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Writes `digits` hex digits, highest first: for 0x202E with four digits the shifts 12, 8, 4
    // and 0 give "202e"; for 0x1B with two digits, 4 and 0 give "1b".
    auto escape = [&](const char* prefix, unsigned value, int digits) {
        out += prefix;
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 15]);
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // A carriage return is kept only as part of "\r\n". Alone it would move the cursor
            // back and let later text overwrite what is already shown.
            const bool line_break = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
            if (line_break || c == '\t' || (c >= 0x20 && c != 0x7F)) {
                out.push_back(static_cast<char>(c));
            } else {
                escape("\\x", c, 2);
            }
            ++i;
            continue;
        }
        // The lead byte gives the expected length. Continuation bytes (0x80 to 0xBF) cannot start
        // a character, so they get length 1 and are escaped below.
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Only one byte is consumed on a bad sequence, so the scan picks up again at the very next
        // byte: 0xE2 followed by "A" prints as "\xe2A" and the letter is not swallowed.
        if (len == 1 || i + len > text.size() || !core::pytext::is_valid_utf8(text.substr(i, len))) {
            escape("\\x", c, 2);
            ++i;
            continue;
        }
        const char32_t cp = core::pytext::to_u32(text.substr(i, len)).front();
        // ASCII was handled above, so this catches the C1 controls written as two bytes: C2 85
        // decodes to 0x85 and prints as "\x85", the same as a stray 0x85 byte.
        if (cp < 0xA0) {
            escape("\\x", static_cast<unsigned>(cp), 2);
        } else if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
                   (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF) {
            escape("\\u", static_cast<unsigned>(cp), 4);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string describe_step(const TurnStep& step) {
    if (step.kind == TurnStep::Kind::handoff) return "  -> handoff: " + step.agent + " -> " + step.target;
    constexpr std::size_t limit = 300;
    // Sanitizing first guarantees whole characters, which the boundary search below relies on.
    std::string args = core::pytext::sanitize_utf8(step.arguments);
    if (args.size() > limit) {
        // Steps back while the first dropped byte is a continuation byte. If a three-byte
        // character fills bytes 299 to 301, the cut moves from 300 to 299 and the character is
        // dropped entirely.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(args[cut]) & 0xC0) == 0x80) --cut;
        args.resize(cut);
        args += "...";
    }
    // One line per step, whatever the model wrote.
    for (char& c : args)
        if (c == '\n' || c == '\r') c = ' ';
    // Escaping comes after the cut, so the limit applies to the model's text and the printed line
    // can be longer than 300 bytes.
    return "  -> " + step.agent + ": " + step.target + " " + display_text(args);
}

std::optional<double> parse_timeout(std::string_view text) {
    // Upper bound: longer waits than a day are surely a typing mistake, and the bound
    // keeps every conversion to milliseconds in range.
    constexpr double max_seconds = 86400;
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The whole text must be consumed: "2.5" passes, while "30s" stops at the "s" and is refused.
    // from_chars also takes no leading blank or plus sign, and an overflowing number sets the
    // error code.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    // from_chars accepts "inf" and "nan", so finiteness needs its own test. Exactly 86400 is still
    // allowed.
    if (!std::isfinite(value) || value <= 0 || value > max_seconds) return std::nullopt;
    return value;
}

void use_model_timeout(double seconds) {
    const config::settings::Settings settings = config::settings::config_snapshot();
    const std::string provider = utils::provhub::get_provider();
    (void)utils::provhub::get_async_client();   // the credential checks and their messages
    std::shared_ptr<openai::AsyncOpenAI> client;
    if (provider == "azure") {
        // An empty deployment name is passed as no value, so the client can tell "not configured"
        // from a name.
        openai::AzureClientOptions options{
            .api_key = settings.azure_api_key,
            .azure_endpoint = settings.azure_api_endpoint,
            .api_version = settings.azure_api_version,
            .azure_deployment = settings.azure_deployment_name.empty()
                                    ? std::nullopt
                                    : std::optional<std::string>(settings.azure_deployment_name),
            .timeout_s = seconds,
        };
        client = std::make_shared<openai::AsyncAzureOpenAI>(options);
    } else if (provider == "custom") {
        openai::ClientOptions options{.api_key = settings.custom_api_key, .base_url = settings.custom_base_url,
                                      .timeout_s = seconds};
        client = std::make_shared<openai::AsyncOpenAI>(options);
    } else {
        // Any provider name other than "azure" and "custom" ends up here.
        openai::ClientOptions options{.api_key = settings.openai_api_key, .timeout_s = seconds};
        client = std::make_shared<openai::AsyncOpenAI>(options);
    }
    // Registration comes last, so if the credential checks or a constructor throw, this function
    // has not replaced the default client.
    runtime::set_default_openai_client(client);
    runtime::set_default_openai_api("chat_completions");
}

ConversationSummary run_conversation(ChatSession& session, std::istream& in, std::ostream& out, std::ostream& err,
                                     const ConversationOptions& options) {
    ConversationSummary summary;
    // One loop serves the whole conversation and is run on the calling thread, so a turn is
    // finished before the next line is read.
    asio::io_context io;
    std::string line;
    while (true) {
        if (!options.prompt.empty()) out << options.prompt << std::flush;
        // A last line without a newline is still delivered; the loop ends on the read after it.
        if (!std::getline(in, line)) break;
        auto text = message_from_line(line);
        // Blank and comment lines are neither echoed nor counted in the summary.
        if (!text) continue;
        if (options.echo_user) out << "> " << display_text(*text) << "\n" << std::flush;

        // use_future stores an exception from the turn in the future, so it surfaces at get()
        // inside the try block rather than from io.run().
        auto pending = asio::co_spawn(io, session.send(*text), asio::use_future);
        // run() leaves the context stopped once it is out of work. Without this call the second
        // turn would never execute and get() would wait forever.
        io.restart();
        io.run();
        try {
            Turn turn = pending.get();
            // Counted after get(), so a turn that threw is counted by its handler alone.
            ++summary.turns;
            if (options.verbose)
                for (const auto& step : turn.steps) out << describe_step(step) << "\n";
            out << "[" << (turn.agent.empty() ? std::string("?") : turn.agent) << "] " << display_text(turn.reply)
                << (turn.truncated ? " [resposta incompleta]" : "") << "\n\n"
                << std::flush;
        } catch (const runtime::InputGuardrailTripwireTriggered&) {
            // A blocked message counts as an answered turn, not a failure. send() threw before
            // updating the history, so later turns do not carry the message.
            ++summary.turns;
            out << "[Guardrail] Desculpe, não posso ajudar com esse assunto. Posso ajudar em algo relacionado ao "
                   "nosso atendimento?\n\n"
                << std::flush;
        } catch (const core::Error& e) {
            ++summary.failed;
            err << "error: " << e.type_name() << ": " << e.what() << "\n" << std::flush;
        } catch (const std::exception& e) {
            // Errors from outside the core hierarchy have no type_name(), so just their text is
            // printed; the loop then continues.
            ++summary.failed;
            err << "error: " << e.what() << "\n" << std::flush;
        }
    }
    return summary;
}

}  // namespace vendrask::apps::chat
