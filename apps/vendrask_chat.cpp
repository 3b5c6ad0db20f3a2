// vendrask-chat: the example chat host. Builds one client's standard network from its
// YAML folder and talks to it, one user message per line, from a script file or from
// standard input; --offline serves a small scripted model on 127.0.0.1 instead of a real
// provider. Run with --help for the options.

#include "apps/chat_host.hpp"
#include "apps/offline_model.hpp"

#include "core/errors.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/utils/journix.hpp"
#include "vendrask/utils/provhub.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace chat = vendrask::apps::chat;
namespace offline = vendrask::apps::offline;

// Turns a command line into one conversation and an exit status. main has parse_args fill an Args,
// prints the usage if help was asked for, and otherwise passes the Args to run. run works in a
// fixed order: logging, script file, offline model, default client, session, conversation. The
// offline model has to come before the client, because it changes the process-wide settings the
// client is built from. The status is 2 for a bad command line, 1 when setup or a message fails,
// and 0 otherwise.
constexpr std::string_view USAGE =
    "usage: vendrask-chat [--templates DIR] [--client NAME] [--script FILE] [--tickets FILE] [--offline]\n"
    "                     [--timeout SECONDS] [--verbose]\n"
    "\n"
    "Builds a client's agent network from DIR/NAME/ and runs a conversation with it: one user\n"
    "message per line, read from FILE or standard input (blank lines and lines starting with '#'\n"
    "are skipped). Prints each message, then each reply preceded by the agent that gave it.\n"
    "\n"
    "  --templates DIR  folder of client folders (default: examples/templates)\n"
    "  --client NAME    client folder inside DIR (default: aurora)\n"
    "  --script FILE    read the messages from FILE instead of standard input\n"
    "  --tickets FILE   tickets file of the feedback agent (default: tickets.json in the client\n"
    "                   folder; with --offline: tickets.json in a new private temporary folder);\n"
    "                   with --offline the escalation records go beside it, in escalations.jsonl\n"
    "  --offline        answer with the bundled scripted model on 127.0.0.1 (no key needed)\n"
    "  --timeout SECONDS  time-out of each attempt of a model call (default 600; a failed\n"
    "                   attempt is retried twice); a positive number up to 86400\n"
    "  --verbose        show each turn's hand-offs and tool calls, with their arguments\n"
    "  -h, --help       show this text\n"
    "\n"
    "Model provider (unless --offline): PROVIDER (openai | azure | custom, default openai),\n"
    "OPENAI_API_KEY [OPENAI_BASE_URL]; AZURE_API_KEY, AZURE_API_ENDPOINT, AZURE_API_VERSION\n"
    "[AZURE_DEPLOYMENT_NAME]; CUSTOM_BASE_URL, CUSTOM_API_KEY; DEFAULT_MODEL.\n"
    "Logging on standard error: VENDRASK_LOG_LEVEL (default INFO), VENDRASK_LOG_FORMAT (text | json).\n"
    "Confirmation e-mails: SMTP_HOST, SMTP_PORT, SMTP_USER, SMTP_PASSWORD, SMTP_FROM,\n"
    "FEEDBACK_EMAIL_DESTINO (not configured: no e-mail is sent, and the agent says so).\n";

// An empty optional means the option was not given: run then reads standard input instead of a
// script and leaves the client's time-out alone. When an option is repeated, the last value wins.
struct Args {
    chat::ChatOptions chat;
    std::optional<std::filesystem::path> script;
    std::optional<double> timeout_s;
    bool offline = false;
    bool verbose = false;
    bool help = false;
};

// Parses the command line; on a mistake prints it with the usage and returns none.
std::optional<Args> parse_args(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop's own ++i then
        // steps past it: with --client at 1 and its value at 2, i becomes 2 here and 3 for the
        // next pass. An empty value counts as a missing one.
        auto value = [&](std::string_view name) -> std::optional<std::string> {
            if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
                std::cerr << "vendrask-chat: " << name << " needs a value\n\n" << USAGE;
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        // Parsing goes on after --help, so a mistake later on the line still gives the error and
        // status 2 instead of the help text.
        if (arg == "-h" || arg == "--help") {
            args.help = true;
        } else if (arg == "--offline") {
            args.offline = true;
        } else if (arg == "--verbose") {
            args.verbose = true;
        } else if (arg == "--timeout") {
            auto v = value(arg);
            if (!v) return std::nullopt;
            // An empty result means the text was refused; the message below quotes it as the user
            // typed it.
            args.timeout_s = chat::parse_timeout(*v);
            if (!args.timeout_s) {
                std::cerr << "vendrask-chat: --timeout needs a positive number of seconds up to 86400, not '" << *v
                          << "'\n\n"
                          << USAGE;
                return std::nullopt;
            }
        } else if (arg == "--templates") {
            auto v = value(arg);
            if (!v) return std::nullopt;
            args.chat.templates_root = *v;
        } else if (arg == "--client") {
            auto v = value(arg);
            if (!v) return std::nullopt;
            args.chat.client = *v;
        } else if (arg == "--script") {
            auto v = value(arg);
            if (!v) return std::nullopt;
            args.script = *v;
        } else if (arg == "--tickets") {
            auto v = value(arg);
            if (!v) return std::nullopt;
            args.chat.tickets_file = *v;
        } else {
            // Arguments without a leading dash end up here too, as the program takes no positional
            // ones.
            std::cerr << "vendrask-chat: unknown argument '" << arg << "'\n\n" << USAGE;
            return std::nullopt;
        }
    }
    return args;
}

// Default stream formatting drops trailing zeros, so 600.0 prints as "600" and 2.5 as "2.5", where
// std::to_string would give "600.000000".
std::string seconds_text(double seconds) {
    std::ostringstream text;
    text << seconds;
    return text.str();
}

// Removes the private folder made for the offline tickets when the run leaves it empty.
struct FolderCleanup {
    // Set only for a folder that run itself created, so one the user named with --tickets is never
    // removed.
    std::optional<std::filesystem::path> folder;
    ~FolderCleanup() {
        if (!folder) return;
        std::error_code ec;
        // The error_code overloads report a failure through ec instead of throwing out of a
        // destructor. A folder that holds any file, or that cannot be examined, is left in place.
        if (std::filesystem::is_empty(*folder, ec) && !ec) std::filesystem::remove(*folder, ec);
    }
};

int run(const Args& args) {
    vendrask::utils::journix::configure_logging();

    // Opened before the server or the temporary folder exists, so an unreadable script leaves
    // nothing to undo. It is declared at function level because the conversation reads from it at
    // the end.
    std::ifstream script;
    if (args.script) {
        script.open(*args.script);
        if (!script) {
            std::cerr << "vendrask-chat: cannot read the script " << args.script->string() << "\n";
            return 1;
        }
    }

    // A copy, because args is const and the offline branch fills in file paths.
    chat::ChatOptions options = args.chat;
    // Locals are destroyed in reverse order: the session first, then the model server, and this
    // last, so the emptiness check sees the folder as the run left it. Keep it declared above
    // both.
    FolderCleanup made;   // the private tickets folder, when made here
    std::unique_ptr<offline::OfflineModelServer> model;
    if (args.offline) {
        model = std::make_unique<offline::OfflineModelServer>();
        offline::use_offline_model(model->base_url());
        // Keep the offline demo's tickets out of the example folder: a new private folder
        // (mode 0700) in the temporary folder, since tickets hold names and e-mail addresses.
        if (!options.tickets_file) {
            // mkdtemp overwrites the six X characters in place, so it needs this writable string,
            // which then holds the real folder name.
            std::string folder = (std::filesystem::temp_directory_path() / "vendrask-chat-XXXXXX").string();
            if (::mkdtemp(folder.data()) == nullptr) {
                std::cerr << "vendrask-chat: cannot create a temporary folder for the tickets file; use --tickets\n";
                return 1;
            }
            // Recorded as soon as the folder exists, so the early returns further down, such as a
            // network that cannot be built, also remove it while it is empty.
            made.folder = folder;
            options.tickets_file = *made.folder / "tickets.json";
        }
        // Escalation records hold names and phone numbers too: beside the tickets file,
        // not in the example folder.
        options.escalations_file = options.tickets_file->parent_path() / "escalations.jsonl";
    }

    // The default client: checks the provider's credentials now rather than mid-turn,
    // and registers the client with the runtime for the azure and custom providers.
    try {
        (void)vendrask::utils::provhub::get_async_client();
        if (args.timeout_s) chat::use_model_timeout(*args.timeout_s);
    } catch (const vendrask::core::Error& e) {
        std::cerr << "vendrask-chat: " << e.what() << "\n"
                  << "Set the provider's variables (see --help), or run with --offline.\n";
        return 1;
    }

    // An optional lets the session be built inside the try block and still be used after it.
    std::optional<chat::ChatSession> session;
    try {
        session.emplace(options);
    } catch (const vendrask::core::Error& e) {
        std::cerr << "vendrask-chat: cannot build the network of client '" << options.client << "': "
                  << e.type_name() << ": " << e.what() << "\n";
        return 1;
    }

    // Read after the offline branch, so with --offline the default model shown is the offline one.
    const auto& settings = vendrask::config::settings::get_config();
    // model is null without --offline, and the conditional calls base_url() only when it is set.
    // The flush gets this header out before the first message is waited for.
    std::cout << "Client: " << options.client << " (" << session->client_folder().string() << ")\n"
              << "Model: " << (args.offline ? "offline scripted model at " + model->base_url()
                                            : "provider " + vendrask::utils::provhub::get_provider())
              << (settings.default_model.empty() ? std::string() : ", default model " + settings.default_model.value())
              << (args.timeout_s ? ", time-out " + seconds_text(*args.timeout_s) + " s per attempt" : std::string())
              << "\n"
              << "Tickets file: " << session->tickets_file().string() << "\n"
              << (session->escalations_file().empty()
                      ? std::string()
                      : "Escalations file: " + session->escalations_file().string() + "\n")
              << "\n"
              << std::flush;

    // Piped input counts as non-interactive, just like a script: messages are echoed because no
    // terminal shows them, and no prompt is printed. At a terminal it is the other way round.
    const bool interactive = !args.script && ::isatty(STDIN_FILENO) != 0;
    chat::ConversationOptions conversation{
        .echo_user = !interactive, .prompt = interactive ? "> " : "", .verbose = args.verbose};
    std::istream& in = args.script ? static_cast<std::istream&>(script) : std::cin;
    const auto summary = chat::run_conversation(*session, in, std::cout, std::cerr, conversation);

    std::cout << "Tickets file: " << session->tickets_file().string() << "\n";
    // A single failed message is enough for status 1, so a calling script can detect it.
    return summary.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    auto args = parse_args(argc, argv);
    // parse_args has already printed the reason and the usage.
    if (!args) return 2;
    if (args->help) {
        std::cout << USAGE;
        return 0;
    }
    // Catches what run does not handle itself, such as a filesystem error while locating the
    // temporary folder. Catching here also guarantees that run's locals are unwound, so the folder
    // cleanup still happens.
    try {
        return run(*args);
    } catch (const std::exception& e) {
        std::cerr << "vendrask-chat: " << e.what() << "\n";
        return 1;
    }
}
