// Long-term memory around a conversation turn: run the turn and keep it, and tell the
// backend when a session is over.
//
//     network->memory_backend = memory::backend::as_memory_backend(memory::backend::create_vesk_backend());
//     memory::runner::RunWithMemoryOptions options{.user_id = "u-17", .session_id = "s-42"};
//     std::string reply = co_await memory::runner::run_with_memory(network, messages, std::move(options));
//     ...
//     memory::backend::SessionEndOptions end{.session_id = "s-42", .user_id = "u-17"};
//     co_await vendrask::end_session(*network, std::move(end));
//
// Name option records first, as here: GCC 12 destroys a braced temporary written inside
// a co_await expression twice.
//
// The search before the turn is the network's own pre-run step (vendrask/history.hpp:
// tenant = the network's client, user = the user the turn loaded); run_with_memory adds
// the save after it, with the same tenant. The system has no idle detector: the host
// decides when a session ends.
//
// Cancellation: passes through unchanged (a cancelled turn saves nothing).
// Threads: as AgentNetwork::run; overlapping turns of one network each save for the user
//   their own turn loaded.
// Logging: the logger "vendrask.memory.runner": a failed save is an ERROR with the trace
//   (no message text, ids or keys), and the reply is still returned.
#pragma once

#include "core/json.hpp"
#include "vendrask/memory/backend.hpp"
#include "vendrask/network.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vendrask::memory::runner {

struct RunWithMemoryOptions {
    // The user the turn is saved for; none: the user this turn loaded (the network's
    // user_loader, or the host's loaded_user_context), or no user.
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
    // None: the network's client, the tenant the pre-run step searched under.
    std::optional<std::string> tenant_id;
    // The turn's own options (run configuration, context injection), passed to run.
    network::NetworkRunOptions run;
};

// Runs one turn with `network->run(messages, options.run)` and, when the network has a
// memory_backend, saves the turn: the incoming messages as given, followed by
// {"role": "assistant", "content": reply} when the reply is not empty, with the user,
// session and tenant ids. Returns the reply. Errors: core::ValueError for a null network;
// errors of the turn unchanged (nothing is saved then). A failing save is logged and does
// not fail the turn.
boost::asio::awaitable<std::string> run_with_memory(std::shared_ptr<network::AgentNetwork> network,
                                                    core::Json messages, RunWithMemoryOptions options = {});

// Tells the network's memory backend that a session is over (its on_session_end); does
// nothing when the network has none. Errors: core::ValueError when options.session_id
// is empty; errors of the backend unchanged.
boost::asio::awaitable<void> end_session(const network::AgentNetwork& network, backend::SessionEndOptions options);
// The same for a backend held by the host (null: nothing).
boost::asio::awaitable<void> end_session(std::shared_ptr<backend::MemoryBackend> backend,
                                         backend::SessionEndOptions options);

}  // namespace vendrask::memory::runner
