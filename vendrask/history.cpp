/*
 * Builds the message list that the agents will see in one turn. HistoryWindow::apply picks
 * messages by position and copies the survivors out in their original order. The coroutine runs it
 * between loading the user and searching memory, and that order matters: the loader gets the full
 * conversation, while the search text and the place of the injected block come from the trimmed
 * one. Errors of the memory search are the only ones held back here, and cancellation is excepted
 * from that.
 */
#include "vendrask/history.hpp"

#include "core/cancel.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "vendrask/memory/backend.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>
#include <vector>

namespace vendrask::history {

namespace {

core::logging::Logger& logger() { return core::logging::get_logger("vendrask.history"); }

// False for anything malformed: no object, no role, or a role that is not text. Such entries
// therefore count as conversation in the window, not as system messages.
bool is_role(const core::Json& message, std::string_view role) {
    if (!message.is_object()) return false;
    auto it = message.find("role");
    return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

using core::is_cancellation;

}  // namespace

std::string message_text(const core::Json& message) {
    if (!message.is_object()) return {};
    auto it = message.find("content");
    if (it == message.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (!it->is_array()) return {};
    std::string out;
    // A flag instead of testing whether "out" is empty: a first part with empty text still earns
    // its line break, so the parts "" and "b" give "\nb".
    bool first = true;
    for (const auto& part : *it) {
        if (!part.is_object()) continue;
        auto text = part.find("text");
        if (text == part.end() || !text->is_string()) continue;
        if (!first) out += "\n";
        out += text->get<std::string>();
        first = false;
    }
    return out;
}

core::Json HistoryWindow::apply(const core::Json& messages) const {
    if (!messages.is_array()) throw core::TypeError("HistoryWindow.apply(): messages must be a list of message objects");
    if (max_messages && *max_messages == 0) {
        throw core::ValueError(
            "HistoryWindow.max_messages must be at least 1 (0 would drop the user's own message); use none to keep "
            "the whole conversation");
    }
    // Nothing is dropped on this path, so a tool result at the very start also stays. With system
    // messages dropped the steps below do run, even without a limit.
    if (!max_messages && keep_system_messages) return messages;

    // Positions of the non-system messages that stay.
    std::vector<std::size_t> conversation;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (!is_role(messages[i], "system")) conversation.push_back(i);
    // An index into "conversation", not into "messages". With 10 entries and a limit of 4 it is 6.
    // The size comparison guards the unsigned subtraction from wrapping. Skipping tool results
    // afterwards can leave fewer messages than the limit, down to none.
    std::size_t first_kept = 0;
    if (max_messages && conversation.size() > *max_messages) first_kept = conversation.size() - *max_messages;
    // A tool result whose call was cut off cannot stand alone.
    while (first_kept < conversation.size() && is_role(messages[conversation[first_kept]], "tool")) ++first_kept;

    // Marks positions first and copies later, so that system messages keep their places between
    // the others.
    std::vector<bool> keep(messages.size(), false);
    for (std::size_t k = first_kept; k < conversation.size(); ++k) keep[conversation[k]] = true;
    if (keep_system_messages)
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (is_role(messages[i], "system")) keep[i] = true;

    core::Json out = core::Json::array();
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (keep[i]) out.push_back(messages[i]);
    return out;
}

// The view and the messages are taken by value and live in the coroutine's frame, so they last
// across each suspension. The turn is a reference that the caller keeps alive.
boost::asio::awaitable<core::Json> apply_pre_run_hook(PreRunView view, core::Json messages, TurnState& turn) {
    if (!messages.is_array()) throw core::TypeError("apply_pre_run_hook(): messages must be a list of message objects");

    // 1. The user: this turn's own, also recorded as the network's last loaded one.
    if (view.user_loader) {
        // A loader that returns none also overwrites the shared slot, which clears the previous
        // user. If it throws, neither the turn nor the slot has changed.
        turn.user = view.user_loader(messages);
        if (view.last_loaded_user) view.last_loaded_user->set(turn.user);
    } else if (view.last_loaded_user) {
        turn.user = view.last_loaded_user->get();
    }

    // 2. The history window.
    if (view.history_window) messages = view.history_window->apply(messages);

    // 3. Long-term memory.
    if (view.memory_backend) {
        std::optional<std::size_t> last_user;
        // Counts down without letting the unsigned index wrap. The window may have cut off the
        // last user message; then nothing is searched.
        for (std::size_t i = messages.size(); i-- > 0;) {
            if (is_role(messages[i], "user")) {
                last_user = i;
                break;
            }
        }
        const std::string query = last_user ? message_text(messages[*last_user]) : std::string();
        // A message without text, such as one with only an image part, gives nothing to search
        // for.
        if (!query.empty()) {
            memory::backend::SearchOptions search{.tenant_id = view.client};
            if (turn.user) search.user_id = turn.user->user_id;
            std::string found;
            // Kept as a pointer so that the error can be classified and then attached to the log
            // record.
            std::exception_ptr failure;
            try {
                found = co_await view.memory_backend->search_async(query, search);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                // Without this a cancelled turn would log a warning and carry on to the agents.
                if (is_cancellation(failure)) std::rethrow_exception(failure);
                logger().log_with(core::logging::WARNING, {.exception = failure},
                                  "Long-term memory search failed for client %r; the turn goes on without memory.",
                                  view.client);
                found.clear();
            }
            if (!found.empty()) {
                std::string tag;
                if (view.memory_context_block_tag && !view.memory_context_block_tag->empty()) {
                    tag = *view.memory_context_block_tag;
                } else {
                    tag = std::string(DEFAULT_MEMORY_CONTEXT_TAG);
                    // Without a shared flag the warning is given each time. With one, set_once
                    // lets a single caller through even when turns overlap.
                    const bool first = view.warned_memory_block_missing == nullptr ||
                                       view.warned_memory_block_missing->set_once();
                    if (first) {
                        logger().warning(
                            "The network has a memory_backend but its agents were built without a memory block "
                            "(memory_context_block_tag unset); memory context is injected under the tag %r.",
                            tag);
                    }
                }
                core::Json block = {{"role", "system"}, {"content", "<" + tag + ">\n" + found + "\n</" + tag + ">"}};
                // The index is still right after the wait, since this coroutine owns the list and
                // has not changed it meanwhile.
                messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(*last_user), std::move(block));
            }
        }
    }

    // 4. The host's own hook.
    if (view.pre_run_hook) messages = co_await view.pre_run_hook(std::move(messages), turn);
    co_return messages;
}

}  // namespace vendrask::history
