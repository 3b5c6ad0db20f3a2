// The pre-run step of a network turn: what happens to the conversation before the
// agents see it.
//
// `AgentNetwork::run` awaits `apply_pre_run_hook(network, messages)` once per turn and
// runs the agents on the list it returns. In order, it:
//   1. loads the user: when the network has a `user_loader`, calls it with the messages
//      and stores what it returns (a user context or none) in `loaded_user_context`;
//   2. applies the network's `history_window`, when one is set (see HistoryWindow);
//   3. injects long-term memory: when the network has a `memory_backend`, searches it for
//      the text of the latest user message (tenant = the network's client, user = the
//      loaded user's id) and, when it finds something, puts one system message
//          <tag>
//          found text
//          </tag>
//      right before that user message. The tag is the network's
//      `memory_context_block_tag`, or DEFAULT_MEMORY_CONTEXT_TAG when none is set (then
//      the agents' instructions do not mention the block, which is logged once per
//      network). A failing search is logged as a WARNING and the turn goes on without
//      memory; cancellation is never swallowed;
//   4. awaits the host's `pre_run_hook`, when one is set, with the list and goes on with
//      the list it returns.
// The caller's list is never changed; errors of the user loader and of the host's hook
// reach the caller unchanged.
#pragma once

#include "core/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vendrask::network {
class AgentNetwork;
}

namespace vendrask::history {

inline constexpr std::string_view DEFAULT_MEMORY_CONTEXT_TAG = "memoria_longo_prazo";

// How much of the conversation the agents see.
//
// `max_messages`: keep only the latest this many messages that are not system messages
// (none: keep everything). System messages are kept wherever they are when
// `keep_system_messages` is true, dropped with the rest otherwise. A tool message whose
// assistant tool call was cut off is dropped as well, since a model API refuses a tool
// result without its call.
struct HistoryWindow {
    std::optional<std::size_t> max_messages;
    bool keep_system_messages = true;

    // The windowed copy of a message list (a JSON array; anything else is refused with
    // core::TypeError). The input is not changed.
    core::Json apply(const core::Json& messages) const;

    bool operator==(const HistoryWindow&) const = default;
};

// The text of a message's "content": the text itself, or the "text" members of a list
// of content parts joined by line breaks; empty text otherwise.
std::string message_text(const core::Json& message);

// See the top of this file. `messages` must be a JSON array (core::TypeError otherwise).
boost::asio::awaitable<core::Json> apply_pre_run_hook(network::AgentNetwork& network, core::Json messages);

}  // namespace vendrask::history
