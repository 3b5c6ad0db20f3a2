/*
 * Default bodies of the run hooks. Each one finishes without doing or awaiting anything, so a
 * subclass overrides just the points it cares about and the rest cost the run no more than an
 * empty coroutine.
 */
#include "agents/hooks.hpp"

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::runtime {

// The co_return makes this a coroutine; without it the body would end without returning an
// awaitable.
boost::asio::awaitable<void> RunHooks::on_agent_start(RunContextWrapper&, const Agent&) { co_return; }
boost::asio::awaitable<void> RunHooks::on_agent_end(RunContextWrapper&, const Agent&, const core::Json&) {
    co_return;
}
boost::asio::awaitable<void> RunHooks::on_handoff(RunContextWrapper&, const Agent&, const Agent&) { co_return; }
boost::asio::awaitable<void> RunHooks::on_tool_start(RunContextWrapper&, const Agent&, const Tool&) { co_return; }
boost::asio::awaitable<void> RunHooks::on_tool_end(RunContextWrapper&, const Agent&, const Tool&,
                                                   const std::string&) {
    co_return;
}
boost::asio::awaitable<void> RunHooks::on_llm_start(RunContextWrapper&, const Agent&, const ModelRequest&) {
    co_return;
}
boost::asio::awaitable<void> RunHooks::on_llm_end(RunContextWrapper&, const Agent&, const ModelResponse&) {
    co_return;
}

}  // namespace vendrask::runtime
