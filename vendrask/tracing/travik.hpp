// The travik tracing client, as the system uses it.
//
// The client itself is not part of this library: a host that has it registers an
// implementation of Client at start. With nothing registered the client counts as
// absent: tracking set-up reports itself off (vendrask/utils/tracing.hpp) and one-shot
// agent calls run without spans.
//
//     vendrask::tracing::travik::register_client(std::make_shared<MyTravikClient>());
//
// Threads: any thread; registration is guarded and get_client() returns the client
//   registered at that moment.
#pragma once

#include "agents/hooks.hpp"
#include "agents/runner.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace vendrask::runtime {
struct Agent;
}

namespace vendrask::tracing::travik {

// Settings of a run-hooks object.
struct RunHooksOptions {
    std::string tracer_token;      // authenticates the client to the tracing service (a secret)
    std::string namespace_;        // groups the traces in the service
    int inactivity_timeout = 120;  // session inactivity time-out, seconds
    int batch_size = 1;            // upload batch size; 1 uploads every event at once
};

// Run hooks that record a run in the tracing service; usable as the hooks of any run.
class TravikRunHooks : public runtime::RunHooks {
public:
    // The user the next tracked runs belong to (a phone number, an e-mail address...).
    virtual void set_user_id(const std::string& user_id) = 0;
    // The user's message, captured before a run the host makes itself.
    virtual void set_user_input(const std::string& user_input) = 0;
};

// A span around one agent call. enter() is awaited before the call, exit() after it,
// with the call's failure (null when it succeeded).
class Span {
public:
    virtual ~Span() = default;
    virtual boost::asio::awaitable<void> enter() = 0;
    virtual boost::asio::awaitable<void> exit(std::exception_ptr failure) = 0;
};

class Client {
public:
    virtual ~Client() = default;

    // A new run-hooks object. May throw when the settings do not suit the client (a
    // token it rejects, for example); a core::ImportError means a component the client
    // needs is missing.
    virtual std::shared_ptr<TravikRunHooks> create_run_hooks(const RunHooksOptions& options) = 0;

    // Runs the agent over the input with tracking through `hooks` and gives the run's
    // result; the run's own failures reach the caller.
    virtual boost::asio::awaitable<runtime::RunResult> run_with_tracking(std::shared_ptr<runtime::Agent> agent,
                                                                         std::string user_input,
                                                                         std::shared_ptr<TravikRunHooks> hooks) = 0;

    // A span named `name` under the call `parent_call_id`, or null when the client
    // offers no spans (the default).
    virtual std::shared_ptr<Span> start_span(const std::string& name, const std::optional<std::string>& parent_call_id);
};

// Registers the client (null: absent again).
void register_client(std::shared_ptr<Client> client);
// The registered client, or null when absent.
std::shared_ptr<Client> get_client();

}  // namespace vendrask::tracing::travik
