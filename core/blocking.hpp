// Blocking work off the event loop: the library's worker pool.
//
// The event-loop thread is shared by every conversation of the host, so nothing that can
// wait on a peer (an SMTP exchange, a name lookup, any network time-out of a blocking
// client library) may run on it. Such a call runs here instead, on a small process-wide
// pool of worker threads, and the coroutine that needs its result awaits it:
//
//     auto send = [message = std::move(message)] {
//         return send_over_smtp(message);   // may block for seconds
//     };
//     bool sent = co_await core::run_blocking(std::move(send));
//
// Name the function object first, as here: GCC 12 destroys a lambda with captures
// written inside a co_await expression twice.
//
// This is the one place where the library waits on a peer with a blocking call.
//
// Result: run_blocking(f) gives what f() returns (void allowed). An exception thrown by f
// reaches the awaiting coroutine unchanged. The coroutine resumes on its own executor
// (its strand, when it runs on one), never on a worker thread.
//
// Cancellation: when the awaiting coroutine is cancelled (a timer race, a cancelled
// parent), it resumes at once with boost::system::system_error(operation_aborted); f
// itself cannot be interrupted and finishes in the background, its result dropped. So f
// must own everything it uses: capture by value (or shared ownership), never a
// reference to the caller's locals, which may be gone by the time f returns. After a
// cancellation the worker touches neither the caller's executor nor its state.
//
// Threads: the pool starts on first use with a few threads (twice the hardware threads,
// at least 4 and at most 16); calls from any thread are safe. Calls beyond the pool's
// size queue in arrival order. At process exit the pool is stopped and joined: exit waits
// for blocking calls still running (each should carry its own time-out), and queued calls
// that never started are dropped.
//
// Work of several steps that must not start a step once nobody waits for it (a second
// e-mail after the conversation was cancelled) uses run_blocking_cancellable: f receives
// a flag that turns true the moment the awaiting coroutine is cancelled, and looks at it
// before each step. A step already under way finishes, and f may still record what it did.
//
// Ownership: the awaiting side keeps the io_context busy (outstanding work) until the
// result is delivered, or until it is cancelled.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vendrask::core {

// The process-wide worker pool (started on first use).
boost::asio::thread_pool& blocking_pool();

// Number of threads of the worker pool.
std::size_t blocking_pool_size() noexcept;

// Implementation details follow.
namespace detail::blocking {

template <class R>
struct Outcome {
    std::exception_ptr error;
    std::optional<R> value;
};
template <>
struct Outcome<void> {
    std::exception_ptr error;
};

// Calls f with the cancellation flag when it takes one, else with no argument.
template <class F>
decltype(auto) invoke(F& f, const std::atomic<bool>& cancelled) {
    if constexpr (std::is_invocable_v<F&, const std::atomic<bool>&>) {
        return f(cancelled);
    } else {
        return f();
    }
}

template <class R, class F>
Outcome<R> call(F& f, const std::atomic<bool>& cancelled) noexcept {
    Outcome<R> out;
    try {
        if constexpr (std::is_void_v<R>) {
            invoke(f, cancelled);
        } else {
            out.value.emplace(invoke(f, cancelled));
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    return out;
}

// The pending completion of one call: claimed exactly once, by the worker that finished
// f or by the cancellation of the awaiting coroutine, whichever comes first.
template <class Handler>
struct Pending {
    using Executor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;

    Pending(Handler h, const Executor& ex) : handler(std::move(h)), work(ex) {}

    std::atomic<bool> claimed{false};
    // Set when the awaiting coroutine is cancelled; f may read it while it runs (the
    // worker holds this object until f returns).
    std::atomic<bool> cancelled{false};
    // Touched only by the side that claimed.
    std::optional<Handler> handler;
    std::optional<boost::asio::executor_work_guard<Executor>> work;
};

template <class R>
struct Initiate {
    template <class Handler, class F>
    void operator()(Handler&& handler, F&& f) const {
        using H = std::decay_t<Handler>;
        using Fn = std::decay_t<F>;
        boost::asio::any_io_executor fallback = boost::asio::system_executor();
        auto ex = boost::asio::get_associated_executor(handler, fallback);
        auto pending = std::make_shared<Pending<H>>(std::forward<Handler>(handler), ex);

        auto slot = boost::asio::get_associated_cancellation_slot(*pending->handler);
        if (slot.is_connected()) {
            // Runs in the awaiting coroutine's context when it is cancelled.
            slot.assign([weak = std::weak_ptr<Pending<H>>(pending)](boost::asio::cancellation_type type) {
                if (type == boost::asio::cancellation_type::none) return;
                auto p = weak.lock();
                if (!p) return;   // f has returned and its outcome is delivered
                p->cancelled.store(true);
                if (p->claimed.exchange(true)) return;
                deliver(std::move(*p), Outcome<R>{std::make_exception_ptr(
                                            boost::system::system_error(boost::asio::error::operation_aborted))});
            });
        }

        boost::asio::post(blocking_pool(), [pending = std::move(pending), fn = Fn(std::forward<F>(f))]() mutable {
            Outcome<R> outcome = call<R>(fn, pending->cancelled);
            if (pending->claimed.exchange(true)) return;   // the caller was cancelled and has moved on
            deliver(std::move(*pending), std::move(outcome));
        });
    }

    template <class H>
    static void deliver(Pending<H>&& p, Outcome<R> outcome) {
        auto work = std::move(*p.work);
        p.work.reset();
        H handler = std::move(*p.handler);
        p.handler.reset();
        auto ex = work.get_executor();
        boost::asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome),
                               work = std::move(work)]() mutable {
            work.reset();
            if constexpr (std::is_void_v<R>) {
                std::move(handler)(outcome.error);
            } else {
                std::move(handler)(outcome.error, outcome.value ? std::move(*outcome.value) : R{});
            }
        });
    }
};

}  // namespace detail::blocking

// (GCC 12 reports a false mismatched-new-delete on coroutine frames that use the frame
// allocator of the asio awaitables.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace detail::blocking {

template <class R, class F>
boost::asio::awaitable<R> start(F f) {
    if constexpr (std::is_void_v<R>) {
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
            Initiate<R>{}, boost::asio::use_awaitable, std::move(f));
    } else {
        co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                        void(std::exception_ptr, R)>(
            Initiate<R>{}, boost::asio::use_awaitable, std::move(f));
    }
}

}  // namespace detail::blocking

// Runs f() on the worker pool and resumes the awaiting coroutine with its result (see the
// top of this header). R must be default-constructible and movable.
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    return detail::blocking::start<std::invoke_result_t<F&>>(std::move(f));
}

// Runs f(cancelled) on the worker pool, where `cancelled` (const std::atomic<bool>&)
// turns true when the awaiting coroutine is cancelled; otherwise as run_blocking.
template <class F>
auto run_blocking_cancellable(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, const std::atomic<bool>&>> {
    return detail::blocking::start<std::invoke_result_t<F&, const std::atomic<bool>&>>(std::move(f));
}
#pragma GCC diagnostic pop

}  // namespace vendrask::core
