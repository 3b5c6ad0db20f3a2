/*
 * Exercises blocking calls awaited from coroutines: what comes back, on which thread, and what
 * happens when the caller is cancelled or the workers are all busy. Tests spawn coroutines on a
 * local io_context and run it on the test thread, while the blocking functions go to the
 * process-wide pool that all tests share. A pending call counts as outstanding work, so once
 * io.run() returns the coroutines have ended and their results can be read without locks. The
 * cancellation tests hold the blocking function on a promise until after io.run(), which shows
 * that the loop does not wait for it.
 */
#include "core/blocking.hpp"

#include "core/cancel.hpp"
#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
using vendrask::core::run_blocking;
using namespace std::chrono_literals;

namespace {

// Runs the coroutine to its end on a fresh io_context and rethrows what it threw.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    // The future carries either the value or the exception out of the coroutine. The context must
    // not have been run before: a finished run() leaves it stopped, the next one would return at
    // once, and get() would wait forever.
    std::future<T> result = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return result.get();
}

}  // namespace

TEST(RunBlocking, GivesTheResultOnTheCallersThreadAfterRunningElsewhere) {
    asio::io_context io;
    const auto loop_thread = std::this_thread::get_id();
    auto [value, worker, resumed] = run_on(io, [&]() -> asio::awaitable<std::tuple<std::string, std::thread::id, std::thread::id>> {
        std::thread::id worker;
        // Writing to a coroutine local by reference works here because nothing cancels this call,
        // so the coroutine stays suspended until the function has returned.
        std::string value = co_await run_blocking([&worker] {
            worker = std::this_thread::get_id();
            return std::string("feito");
        });
        co_return std::tuple{value, worker, std::this_thread::get_id()};
    }());
    EXPECT_EQ(value, "feito");
    EXPECT_NE(worker, loop_thread);
    EXPECT_EQ(resumed, loop_thread);
}

TEST(RunBlocking, PassesExceptionsThroughWithTheirType) {
    asio::io_context io;
    auto task = []() -> asio::awaitable<int> {
        co_return co_await run_blocking([]() -> int { throw vendrask::core::TimeoutError("servidor mudo"); });
    };
    // The exception crosses two hand-overs, from the worker to the awaiting coroutine and from
    // there through the future to get(). Both pass an exception_ptr, so the concrete type
    // survives.
    EXPECT_THROW(run_on(io, task()), vendrask::core::TimeoutError);
}

// Void takes its own branch in the header, with no value to store, and unique_ptr compiles only if
// the result is moved at every step.
TEST(RunBlocking, VoidAndMoveOnlyResults) {
    asio::io_context io;
    auto [flag, owned] = run_on(io, []() -> asio::awaitable<std::pair<bool, int>> {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
        auto set_flag = [flag] { flag->store(true); };
        co_await run_blocking(std::move(set_flag));
        // This function object captures nothing, so it can be written inside the co_await.
        std::unique_ptr<int> owned = co_await run_blocking([] { return std::make_unique<int>(7); });
        co_return std::pair{flag->load(), *owned};
    }());
    EXPECT_TRUE(flag);
    EXPECT_EQ(owned, 7);
}

// The ticker needs about 100 ms (five waits of 20 ms) and the blocking call takes 300 ms, so all
// five ticks fit in with room to spare. Were the sleep to run on the loop thread, no tick could be
// counted before it ended.
TEST(RunBlocking, TheEventLoopKeepsRunningWhileACallBlocks) {
    asio::io_context io;
    int ticks = 0;
    auto ticker = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 5; ++i) {
            timer.expires_after(20ms);
            co_await timer.async_wait(asio::use_awaitable);
            ++ticks;
        }
    };
    asio::co_spawn(io, ticker(), asio::detached);
    // Tells a coroutine that never resumed (-1) from one that resumed without seeing a tick (0).
    int seen_when_done = -1;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await run_blocking([] { std::this_thread::sleep_for(300ms); });
        seen_when_done = ticks;
    }, asio::detached);
    io.run();
    EXPECT_EQ(seen_when_done, 5);
}

TEST(RunBlocking, ResumesOnTheCallersStrand) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    bool on_strand = false;
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
        co_await run_blocking([] { return 1; });
        // Asks about the strand and not a thread id, since either of the two threads running the
        // context may resume the coroutine.
        on_strand = strand.running_in_this_thread();
    }, asio::detached);
    std::thread other([&] { io.run(); });
    io.run();
    // Both run() calls have returned after this, so the plain bool can be read.
    other.join();
    EXPECT_TRUE(on_strand);
}

TEST(RunBlocking, ACancelledCallerResumesAtOnceAndTheCallFinishesAlone) {
    asio::io_context io;
    // Shared ownership, because the blocking function outlives the coroutine that started it and
    // still uses both promises afterwards.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto finished = std::make_shared<std::promise<std::string>>();
    std::future<std::string> call_result = finished->get_future();

    std::exception_ptr caller_error;
    bool caller_done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, 50ms);
        // The deferred token only describes the operation; it starts when the group below launches
        // it, together with the timer wait.
        auto call = asio::co_spawn(ex, run_blocking([released, finished] {
            released.wait();
            finished->set_value("terminou");
            return 1;
        }), asio::deferred);
        // The group yields the completion order first, then the results of each operation in turn.
        // When the timer fires after 50 ms, wait_for_one cancels the call, and the group completes
        // once the call has reported its cancellation. The value carries no meaning then.
        auto [order, call_error, value, timer_error] =
            co_await asio::experimental::make_parallel_group(std::move(call), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)value;
        (void)timer_error;
        EXPECT_EQ(order[0], 1u);   // the timer won
        caller_error = call_error;
        caller_done = true;
    }, asio::detached);

    // The function is released only further down, so a loop that waited for it would hang here;
    // the 2 s bound catches a caller that resumes late.
    const auto started = std::chrono::steady_clock::now();
    io.run();   // returns although the blocking call is still running: it holds no work
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(caller_done);
    EXPECT_TRUE(vendrask::core::is_cancellation(caller_error));

    // The function now runs to its end with nobody awaiting it. Its return value is dropped, so
    // the test learns of the end through the second promise.
    release->set_value();
    // A bounded wait makes a lost call fail the test instead of blocking it.
    ASSERT_EQ(call_result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(call_result.get(), "terminou");
}

// The flag turns true when the caller is cancelled: the step under way finishes, the next
// one is left out.
TEST(RunBlocking, TheCancellableFormSeesTheCallerCancelledBetweenSteps) {
    asio::io_context io;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto steps = std::make_shared<std::promise<std::vector<std::string>>>();
    std::future<std::vector<std::string>> steps_done = steps->get_future();

    std::exception_ptr caller_error;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, 50ms);
        auto call = asio::co_spawn(ex, vendrask::core::run_blocking_cancellable([released, steps](
                                                                                    const std::atomic<bool>& cancelled) {
            std::vector<std::string> done;
            EXPECT_FALSE(cancelled.load());
            released.wait();   // the first step, under way when the caller goes
            done.push_back("primeiro");
            // The second look at the flag decides whether the next step starts; the step before it
            // is recorded either way.
            if (!cancelled.load()) done.push_back("segundo");
            steps->set_value(done);
            return static_cast<int>(done.size());
        }), asio::deferred);
        auto [order, call_error, value, timer_error] =
            co_await asio::experimental::make_parallel_group(std::move(call), timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)value;
        (void)timer_error;
        caller_error = call_error;
    }, asio::detached);
    io.run();
    EXPECT_TRUE(vendrask::core::is_cancellation(caller_error));
    // Released only after the loop has ended. The flag is stored before the caller is resumed with
    // the cancellation, so it is certain to be true at the second check.
    release->set_value();
    ASSERT_EQ(steps_done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(steps_done.get(), std::vector<std::string>{"primeiro"});

    // Not cancelled: every step runs and the result arrives.
    asio::io_context again;
    // Needs the new context because the first one is stopped. Nothing cancels this call, so the
    // flag reads false and the result is 2.
    EXPECT_EQ(run_on(again, vendrask::core::run_blocking_cancellable([](const std::atomic<bool>& cancelled) {
                  return cancelled.load() ? 0 : 2;
              })),
              2);
}

TEST(RunBlocking, MoreCallsThanWorkersAllComplete) {
    asio::io_context io;
    // Three times the pool size, so two thirds of the calls have to queue: 12 calls on a pool of 4
    // threads, 48 on one of 16.
    const int calls = static_cast<int>(vendrask::core::blocking_pool_size()) * 3;
    int sum = 0;
    for (int i = 0; i < calls; ++i) {
        asio::co_spawn(io, [&sum, i]() -> asio::awaitable<void> {
            // The right side of += is evaluated first, so sum is read only after the coroutine has
            // resumed and additions made meanwhile are kept. All additions happen on the one
            // thread that runs the loop.
            sum += co_await run_blocking([i] {
                std::this_thread::sleep_for(5ms);
                return i;
            });
        }, asio::detached);
    }
    io.run();
    // The sum of 0 to calls - 1, for example 66 for 12 calls; a lost result, other than that of
    // call 0, would make it smaller.
    EXPECT_EQ(sum, calls * (calls - 1) / 2);
}

namespace vendrask {
namespace {

// True only for one exact text, so the result shows whether the message reached the worker intact.
bool send_over_smtp(const std::string& message) { return message == "Olá"; }

// The header's example, as written, inside a coroutine (run under the sanitizers too):
// the capturing lambda is named before the co_await.
asio::awaitable<bool> header_example(std::string message) {
    auto send = [message = std::move(message)] {
        return send_over_smtp(message);   // may block for seconds
    };
    bool sent = co_await core::run_blocking(std::move(send));
    co_return sent;
}

}  // namespace
}  // namespace vendrask

TEST(RunBlocking, TheHeadersExampleRunsInsideACoroutine) {
    asio::io_context io;
    auto sent = asio::co_spawn(io, vendrask::header_example("Olá"), asio::use_future);
    // A hundred characters do not fit a string's inline buffer, so this message owns heap memory,
    // and a capture destroyed twice would show up as a double free under the sanitizers.
    auto not_sent = asio::co_spawn(io, vendrask::header_example(std::string(100, 'x')), asio::use_future);
    io.run();
    EXPECT_TRUE(sent.get());
    EXPECT_FALSE(not_sent.get());
}
