// The pre-run step of a network turn: what happens to the conversation before the
// agents see it.
//
//     history::TurnState turn;
//     core::Json input = co_await history::apply_pre_run_hook(network.pre_run_view(), messages, turn);
//     // turn.user: the user this turn loaded
//
// `AgentNetwork::run` (vendrask/network.hpp) awaits `apply_pre_run_hook` once per turn
// with a PreRunView of the network (the settings the step reads, copied at the start of
// the turn) and runs the agents on the list it returns. In order, the step:
//   1. loads the user: when the view has a `user_loader`, calls it with the messages;
//      what it returns (a user context or none) is this turn's user (`TurnState::user`)
//      and is also recorded as the network's last loaded user. Without a loader the
//      turn's user is the network's last loaded user (one a host may have set);
//   2. applies the `history_window`, when one is set (see HistoryWindow);
//   3. injects long-term memory: when the view has a `memory_backend`, searches it for
//      the text of the latest user message (tenant = the client, user = this turn's
//      user's id) and, when it finds something, puts one system message
//          <tag>
//          found text
//          </tag>
//      right before that user message. The tag is the `memory_context_block_tag`, or
//      DEFAULT_MEMORY_CONTEXT_TAG when none is set (then the agents' instructions do not
//      mention the block, which is logged once per network). A failing search is logged
//      as a WARNING and the turn goes on without memory; cancellation is never swallowed;
//   4. awaits the host's `pre_run_hook`, when one is set, with the list (and, in its
//      two-argument form, this turn's TurnState) and goes on with the list it returns.
// The caller's list is never changed; errors of the user loader and of the host's hook
// reach the caller unchanged.
//
// Threads: turns of one network may overlap (on several threads or strands). Each turn
//   carries its own user in its TurnState; the only state the turns share is the "last
//   loaded user" slot (LastLoadedUser, locked) and the once-only warning flag
//   (SharedFlag, atomic). The settings in a PreRunView are copies, so a turn is not
//   affected by a host changing the network's settings after the turn started.
#pragma once

#include "core/json.hpp"
#include "vendrask/models.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// Only named here (held by pointer); include vendrask/memory/backend.hpp to make or use one.
namespace vendrask::memory::backend {
class MemoryBackend;
}  // namespace vendrask::memory::backend

namespace vendrask::history {

inline constexpr std::string_view DEFAULT_MEMORY_CONTEXT_TAG = "memoria_longo_prazo";

// How much of the conversation the agents see.
//
// `max_messages`: keep only the latest this many messages that are not system messages
// (none: keep everything; 0 is refused, since it would drop the user's own message).
// System messages are kept wherever they are when `keep_system_messages` is true,
// dropped with the rest otherwise. A tool message whose assistant tool call was cut off
// is dropped as well, since a model API refuses a tool result without its call.
struct HistoryWindow {
    std::optional<std::size_t> max_messages;
    bool keep_system_messages = true;

    // The windowed copy of a message list (a JSON array; anything else is refused with
    // core::TypeError). The input is not changed. Errors: core::ValueError when
    // max_messages is 0.
    core::Json apply(const core::Json& messages) const;

    bool operator==(const HistoryWindow&) const = default;
};

// The text of a message's "content": the text itself, or the "text" members of a list
// of content parts joined by line breaks; empty text otherwise.
std::string message_text(const core::Json& message);

// What one turn carries through the pre-run step, apart from every other turn.
struct TurnState {
    // The user loaded for this turn (none: no loader, or the user is unknown).
    std::optional<models::UserContext> user;
};

// Loads the user context from the conversation (none when the user is unknown).
using UserLoader = std::function<std::optional<models::UserContext>(const core::Json& messages)>;

// The host's own transform of each turn's messages. Either form is accepted:
//     [](core::Json messages) -> boost::asio::awaitable<core::Json> { ... }
//     [](core::Json messages, const history::TurnState& turn) -> boost::asio::awaitable<core::Json> { ... }
// The second one sees the user of its own turn (turn.user). The hook object must stay
// alive while a turn awaits it (the network keeps it).
class PreRunHook {
public:
    using Function = std::function<boost::asio::awaitable<core::Json>(core::Json, const TurnState&)>;

    PreRunHook() = default;
    PreRunHook(std::nullptr_t) {}

    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, PreRunHook> &&
                 std::is_invocable_r_v<boost::asio::awaitable<core::Json>, F&, core::Json, const TurnState&>)
    PreRunHook(F f) : fn_(std::move(f)) {}

    template <class F>
        requires(!std::is_invocable_v<F&, core::Json, const TurnState&> &&
                 std::is_invocable_r_v<boost::asio::awaitable<core::Json>, F&, core::Json>)
    PreRunHook(F f)
        : fn_([g = std::function<boost::asio::awaitable<core::Json>(core::Json)>(std::move(f))](
                  core::Json messages, const TurnState&) { return g(std::move(messages)); }) {}

    explicit operator bool() const noexcept { return static_cast<bool>(fn_); }

    boost::asio::awaitable<core::Json> operator()(core::Json messages, const TurnState& turn) const {
        return fn_(std::move(messages), turn);
    }

private:
    Function fn_;
};

// The user context the latest turn of a network loaded. Turns read and write it whole,
// under a lock; copying copies the value.
class LastLoadedUser {
public:
    LastLoadedUser() = default;
    LastLoadedUser(std::optional<models::UserContext> user) : value_(std::move(user)) {}
    LastLoadedUser(const LastLoadedUser& other) : value_(other.get()) {}
    LastLoadedUser& operator=(const LastLoadedUser& other) {
        if (this != &other) set(other.get());
        return *this;
    }

    std::optional<models::UserContext> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::optional<models::UserContext> user) {
        std::lock_guard lock(mutex_);
        value_ = std::move(user);
    }
    explicit operator bool() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

private:
    mutable std::mutex mutex_;
    std::optional<models::UserContext> value_;
};

// A flag that turns of one network test and set at once; copying copies the value.
class SharedFlag {
public:
    SharedFlag(bool value = false) noexcept : value_(value) {}
    SharedFlag(const SharedFlag& other) noexcept : value_(other.load()) {}
    SharedFlag& operator=(const SharedFlag& other) noexcept {
        value_.store(other.load());
        return *this;
    }
    SharedFlag& operator=(bool value) noexcept {
        value_.store(value);
        return *this;
    }

    bool load() const noexcept { return value_.load(); }
    operator bool() const noexcept { return load(); }
    // Sets the flag; true only for the caller that changed it from false.
    bool set_once() noexcept { return !value_.exchange(true); }

private:
    std::atomic<bool> value_;
};

// What the pre-run step needs of a network: its settings (copies, fixed for the turn)
// and the run state its turns share (either pointer may be null: nothing shared).
struct PreRunView {
    std::string client;   // tenant of the memory search
    UserLoader user_loader;
    std::optional<HistoryWindow> history_window;
    std::shared_ptr<memory::backend::MemoryBackend> memory_backend;
    std::optional<std::string> memory_context_block_tag;
    PreRunHook pre_run_hook;
    LastLoadedUser* last_loaded_user = nullptr;
    SharedFlag* warned_memory_block_missing = nullptr;
};

// See the top of this file. `messages` must be a JSON array (core::TypeError otherwise).
// `turn` receives this turn's user; it must outlive the returned awaitable.
boost::asio::awaitable<core::Json> apply_pre_run_hook(PreRunView view, core::Json messages, TurnState& turn);

}  // namespace vendrask::history
