// Run hooks: callbacks at the points of a run, for tracing and bookkeeping.
//
// Derive from RunHooks and override what you need; every hook is awaitable (a hook
// with nothing to await simply co_returns). A hook that throws fails the run.
#pragma once

#include "agents/model.hpp"
#include "agents/run_context.hpp"
#include "core/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vendrask::runtime {

struct Agent;
class Tool;

class RunHooks {
public:
    virtual ~RunHooks() = default;

    // An agent becomes current: at the start of the run and after each handoff.
    virtual boost::asio::awaitable<void> on_agent_start(RunContextWrapper& context, const Agent& agent);
    // The run ends with this agent's final output (text, or the structured value).
    virtual boost::asio::awaitable<void> on_agent_end(RunContextWrapper& context, const Agent& agent,
                                                      const core::Json& output);
    // The conversation moves from `from_agent` to `to_agent`.
    virtual boost::asio::awaitable<void> on_handoff(RunContextWrapper& context, const Agent& from_agent,
                                                    const Agent& to_agent);
    // Around each function tool call.
    virtual boost::asio::awaitable<void> on_tool_start(RunContextWrapper& context, const Agent& agent,
                                                       const Tool& tool);
    virtual boost::asio::awaitable<void> on_tool_end(RunContextWrapper& context, const Agent& agent,
                                                     const Tool& tool, const std::string& result);
    // Around each model call.
    virtual boost::asio::awaitable<void> on_llm_start(RunContextWrapper& context, const Agent& agent,
                                                      const ModelRequest& request);
    virtual boost::asio::awaitable<void> on_llm_end(RunContextWrapper& context, const Agent& agent,
                                                    const ModelResponse& response);
};

}  // namespace vendrask::runtime
