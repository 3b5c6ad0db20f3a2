// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// awaitable frame's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vendrask/memory/runner.hpp"

#include "core/cancel.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"

#include <exception>
#include <utility>

namespace vendrask::memory::runner {

namespace {

// The lookup by name runs once, on first use, and later calls reuse the reference.
core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.memory.runner");
    return log;
}

}  // namespace

boost::asio::awaitable<std::string> run_with_memory(std::shared_ptr<network::AgentNetwork> network,
                                                    core::Json messages, RunWithMemoryOptions options) {
    // As this is a coroutine, the error appears when the result is awaited, not at the call.
    if (!network) throw core::ValueError("run_with_memory() needs a network");
    // The turn itself; the caller's list is kept for the save.
    core::Json turn_messages = messages;
    // Only the run member is moved out; the ids in options are still needed for the save.
    network::NetworkRunOptions run_options = std::move(options.run);
    network::TurnResult result = co_await network->run_turn(std::move(turn_messages), std::move(run_options));
    std::string reply = std::move(result.output);

    // Read after the turn, and held as an own reference so that replacing the network's backend
    // cannot destroy it during the save.
    std::shared_ptr<backend::MemoryBackend> memory = network->memory_backend;
    if (!memory) co_return reply;

    // Anything but a list is replaced by an empty one, so the reply can still be appended.
    core::Json turn = messages.is_array() ? std::move(messages) : core::Json::array();
    if (!reply.empty()) turn.push_back(core::Json{{"role", "assistant"}, {"content", reply}});
    backend::SaveOptions save{
        // The user this very turn loaded: overlapping turns of the network never swap users.
        .user_id = options.user_id       ? std::move(options.user_id)
                   : result.turn.user    ? std::optional<std::string>(result.turn.user->user_id)
                                         : std::nullopt,
        .session_id = std::move(options.session_id),
        .tenant_id = options.tenant_id ? std::move(options.tenant_id) : std::optional<std::string>(network->current_client),
    };
    // Carries the error out of the handler, so it is sorted into cancellation or failure once the
    // try block is over.
    std::exception_ptr failure;
    try {
        co_await memory->save_conversation_async(std::move(turn), std::move(save));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Must come before the logging: a cancelled save ends the whole call, and the finished
        // reply is not returned.
        if (core::is_cancellation(failure)) std::rethrow_exception(failure);
        logger().log_with(core::logging::ERROR, {.exception = failure},
                          "Saving the turn to long-term memory failed; the reply is returned without it");
    }
    co_return reply;
}

boost::asio::awaitable<void> end_session(std::shared_ptr<backend::MemoryBackend> backend,
                                         backend::SessionEndOptions options) {
    // Checked before the backend, so an empty id is an error even when there is nothing to notify.
    if (options.session_id.empty()) throw core::ValueError("end_session() needs a session_id");
    if (!backend) co_return;
    co_await backend->on_session_end(std::move(options));
}

boost::asio::awaitable<void> end_session(const network::AgentNetwork& network, backend::SessionEndOptions options) {
    // Takes shared ownership before suspending. The network is held only by reference and must
    // live until this line has run.
    std::shared_ptr<backend::MemoryBackend> backend = network.memory_backend;
    co_await end_session(std::move(backend), std::move(options));
}

}  // namespace vendrask::memory::runner
