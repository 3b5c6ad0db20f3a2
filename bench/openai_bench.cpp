// Round trips of Chat Completions requests through the model client against the fake
// server on loopback (keep-alive connections, no model latency).
//
// BM_ChatCompletionRoundTrip   create_chat_completion on one thread: JSON written, sent,
//                              reply parsed
// BM_PostRawShareOfCall        post_raw and create_chat_completion alternated in one run;
//                              counter "raw_over_full" is the ratio of their mean times
//                              (the JSON work is the rest)
// BM_StrandConversations/C     C conversations, each on a strand of its own, on an
//                              io_context run by 4 threads, 10 calls each per iteration;
//                              items/s = runs/s, counter "conn_per_run" = TCP connections
//                              the server accepted per run (connection reuse across strands)
#include "openai/client.hpp"
#include "testing/fake_openai_server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using vendrask::core::Json;
using vendrask::testing::FakeOpenAIServer;
using vendrask::testing::FakeResponse;

// Seven messages: a system text of 1500 bytes, then six short turns that alternate from user (i =
// 0) to assistant (i = 5). Every benchmark here sends this same body, so their timings compare
// like with like.
Json request_body() {
    Json messages = Json::array();
    messages.push_back({{"role", "system"}, {"content", std::string(1500, 'i')}});
    for (int i = 0; i < 6; ++i) {
        messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "Mensagem número " + std::to_string(i)}});
    }
    return Json{{"model", "gpt-test"}, {"messages", messages}};
}

// The server must outlive the client's calls, since the client is bound to its base URL; the
// benchmarks declare the server first, so it is destroyed last.
std::shared_ptr<vendrask::openai::AsyncOpenAI> make_client(FakeOpenAIServer& server) {
    const Json reply = vendrask::testing::chat_completion_text("Olá! Como posso ajudar?");
    const auto reply_text = FakeResponse::json(reply);
    // The response is built once and captured by value, because the locals end with this function
    // while the handler goes on answering requests.
    server.set_handler([reply_text](const vendrask::testing::FakeRequest&) { return reply_text; });
    return std::make_shared<vendrask::openai::AsyncOpenAI>(
        vendrask::openai::ClientOptions{.api_key = "sk-bench", .base_url = server.base_url()});
}

void BM_ChatCompletionRoundTrip(benchmark::State& state) {
    FakeOpenAIServer server;
    auto client = make_client(server);
    const Json body = request_body();
    asio::io_context io;
    // The lambda is passed uncalled, so co_spawn keeps it, and with it the captured references,
    // for as long as the coroutine is suspended. Calling it here would leave the coroutine
    // pointing into a dead temporary.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                Json reply = co_await client->create_chat_completion(body);
                benchmark::DoNotOptimize(reply);
            }
        },
        asio::detached);
    // Drives the whole measurement on this thread and returns once the coroutine has left the
    // state loop; only then is the connection counter read.
    io.run();
    state.counters["connections"] = static_cast<double>(server.connections_accepted());
}
// Wall-clock time, because the thread spends part of each round trip waiting on the socket, which
// CPU time would leave out.
BENCHMARK(BM_ChatCompletionRoundTrip)->UseRealTime();

void BM_PostRawShareOfCall(benchmark::State& state) {
    FakeOpenAIServer server;
    auto client = make_client(server);
    const Json body = request_body();
    // Serialised once, outside the loop, so that the post_raw timing contains no JSON writing.
    const std::string text = body.dump();
    using clock = std::chrono::steady_clock;
    clock::duration raw_total{}, full_total{};
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Each iteration makes both calls, so the time reported by the library is their sum;
            // the split comes from the three clock readings.
            for (auto _ : state) {
                const auto t0 = clock::now();
                auto raw = co_await client->post_raw("/chat/completions", text);
                const auto t1 = clock::now();
                Json full = co_await client->create_chat_completion(body);
                const auto t2 = clock::now();
                benchmark::DoNotOptimize(raw);
                benchmark::DoNotOptimize(full);
                raw_total += t1 - t0;
                full_total += t2 - t1;
            }
        },
        asio::detached);
    io.run();
    // Zero when no iteration ran, and then there is nothing to divide by. Both totals cover the
    // same number of calls, so their ratio equals the ratio of the means: 80 us raw against 100 us
    // full gives 0.8, leaving 0.2 for the JSON work.
    if (full_total.count() > 0) {
        state.counters["raw_over_full"] =
            std::chrono::duration<double>(raw_total).count() / std::chrono::duration<double>(full_total).count();
    }
}
BENCHMARK(BM_PostRawShareOfCall)->UseRealTime();

void BM_StrandConversations(benchmark::State& state) {
    constexpr int kThreads = 4;
    constexpr int kCallsPerConversation = 10;
    const int conversations = static_cast<int>(state.range(0));
    FakeOpenAIServer server;
    auto client = make_client(server);
    const Json body = request_body();
    asio::io_context io(kThreads);
    // The threads start before any coroutine exists, and the context runs dry between iterations.
    // Without the guard, run() would return at once and the threads would be gone.
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&io] { io.run(); });

    std::int64_t runs = 0;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        // Counter and promise belong to one iteration and are captured by reference; the wait
        // below keeps the loop body from ending while conversations are still running.
        std::atomic<int> left{conversations};
        std::promise<void> done;
        for (int c = 0; c < conversations; ++c) {
            // A strand for each conversation keeps its own steps in sequence while different
            // conversations spread over the threads.
            asio::co_spawn(
                asio::make_strand(io),
                [&]() -> asio::awaitable<void> {
                    for (int i = 0; i < kCallsPerConversation; ++i) {
                        // A failed call is counted and the conversation carries on. An exception
                        // leaving the coroutine would skip the decrement below, and the wait would
                        // never return.
                        try {
                            Json reply = co_await client->create_chat_completion(body);
                            benchmark::DoNotOptimize(reply);
                        } catch (const std::exception&) {
                            ++failures;
                        }
                    }
                    // The atomic decrement lets exactly one coroutine see zero, which matters
                    // because a second set_value would throw.
                    if (--left == 0) done.set_value();
                },
                asio::detached);
        }
        done.get_future().wait();
        // Only the benchmark thread writes this, so it needs no atomic. With 100 conversations an
        // iteration adds 1000 runs, failed calls included.
        runs += static_cast<std::int64_t>(conversations) * kCallsPerConversation;
    }
    // Dropping the guard lets run() return once the work is finished. The joins must come before
    // the vector is destroyed, since destroying a joinable thread terminates the program.
    guard.reset();
    for (auto& t : threads) t.join();
    state.SetItemsProcessed(runs);
    // For example, 100 connections over 1000 runs give 0.1, while a new connection for every call
    // would give 1.
    state.counters["conn_per_run"] = runs ? static_cast<double>(server.connections_accepted()) / runs : 0;
    state.counters["failures"] = failures.load();
}
BENCHMARK(BM_StrandConversations)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
