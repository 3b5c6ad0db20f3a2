// One model client shared by many runs on an io_context run by several threads: with
// and without a strand per conversation, against replies that succeed, fail, are cut
// or reset mid-body, and a server that never answers. Each run must end (with its
// reply or an API error), nothing may race, and the pool must count its connections
// right afterwards.
#include "openai/client.hpp"
#include "openai/resolver.hpp"
#include "testing/fake_openai_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::openai {
namespace {

namespace asio = boost::asio;
using core::Json;
using testing::FakeOpenAIServer;
using testing::FakeRequest;
using testing::FakeResponse;
using namespace std::chrono_literals;

constexpr int kThreads = 4;
// A hang detector, not a speed goal: every run below ends within a second or two.
constexpr auto kHangLimit = 60s;

Json simple_body() {
    return Json{{"model", "gpt-test"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "Olá"}}})}};
}

// An io_context run by kThreads threads for the life of the fixture.
class SharedModelClientTest : public ::testing::Test {
protected:
    SharedModelClientTest() : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~SharedModelClientTest() override {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    std::shared_ptr<AsyncOpenAI> client_for(const FakeOpenAIServer& server, ClientOptions o = {}) {
        o.api_key = "sk-test-key";
        o.base_url = server.base_url();
        return std::make_shared<AsyncOpenAI>(std::move(o));
    }

    // Waits for every future; false (and a failure) when one does not end in time.
    template <class T>
    static bool all_end(std::vector<std::future<T>>& futures) {
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        for (auto& f : futures) {
            if (f.wait_until(deadline) != std::future_status::ready) {
                ADD_FAILURE() << "a run did not end";
                return false;
            }
        }
        return true;
    }

    asio::io_context io_{kThreads};

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Outcome of one run: 0 reply, 1 API error.
asio::awaitable<int> one_run(std::shared_ptr<AsyncOpenAI> client, RequestOptions options) {
    try {
        Json reply = co_await client->create_chat_completion(simple_body(), options);
        co_return reply["object"] == "chat.completion" ? 0 : 2;
    } catch (const APIError&) {
        co_return 1;
    }
}

TEST_F(SharedModelClientTest, ConversationsOnStrandsShareTheirConnections) {
    constexpr int kConversations = 40;
    constexpr int kCalls = 8;
    FakeOpenAIServer server;
    server.set_handler([](const FakeRequest&) { return FakeResponse::json(testing::chat_completion_text("ok")); });
    auto client = client_for(server);
    std::vector<std::future<int>> runs;
    for (int c = 0; c < kConversations; ++c) {
        runs.push_back(asio::co_spawn(
            asio::make_strand(io_),
            [client]() -> asio::awaitable<int> {
                int failures = 0;
                for (int i = 0; i < kCalls; ++i) failures += co_await one_run(client, {});
                co_return failures;
            },
            asio::use_future));
    }
    ASSERT_TRUE(all_end(runs));
    for (auto& r : runs) EXPECT_EQ(r.get(), 0);
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kConversations * kCalls));
    // At most one connection per conversation running at once, however the strands and
    // threads took turns with them.
    EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(kConversations));
    EXPECT_EQ(client->open_connections(), client->idle_connections());
}

// Name look-ups from many strands and threads at once: each runs on its own call's strand,
// those that find the name connect, and those whose name server never answers end with
// their connect time-out, leaving no socket, timer or slot behind.
TEST_F(SharedModelClientTest, NameLookUpsOnManyStrandsResolveOrTimeOut) {
    FakeOpenAIServer server;
    server.set_handler([](const FakeRequest&) { return FakeResponse::json(testing::chat_completion_text("ok")); });
    // Found in the hosts file; no connection kept, so every call looks the name up.
    auto found = std::make_shared<AsyncOpenAI>(ClientOptions{
        .api_key = "sk-test-key",
        .base_url = "http://localhost:" + server.base_url().substr(server.base_url().rfind(':') + 1),
        .max_keepalive_connections = 0});
    asio::io_context probe;
    asio::ip::udp::socket dns(probe, {asio::ip::make_address("127.0.0.1"), 0});   // never answers
    http::set_dns_servers_for_testing("127.0.0.1:" + std::to_string(dns.local_endpoint().port()));
    struct Restore {
        ~Restore() { http::set_dns_servers_for_testing(std::nullopt); }
    } restore;
    auto hung = std::make_shared<AsyncOpenAI>(ClientOptions{
        .api_key = "sk-test-key", .base_url = "http://model.vendrask.test/v1", .connect_timeout_s = 0.2,
        .max_retries = 0});
    std::vector<std::future<int>> runs;
    for (int c = 0; c < 24; ++c) {
        auto client = c % 3 == 0 ? hung : found;
        runs.push_back(asio::co_spawn(
            asio::make_strand(io_),
            [client]() -> asio::awaitable<int> {
                int failures = 0;
                for (int i = 0; i < 3; ++i) failures += co_await one_run(client, {});
                co_return failures;
            },
            asio::use_future));
    }
    ASSERT_TRUE(all_end(runs));
    for (int c = 0; c < 24; ++c) EXPECT_EQ(runs[c].get(), c % 3 == 0 ? 3 : 0) << c;
    EXPECT_EQ(server.request_count(), 16u * 3u);
    EXPECT_EQ(found->open_connections(), 0u);
    EXPECT_EQ(hung->open_connections(), 0u);
}

TEST_F(SharedModelClientTest, FaultyRepliesOnThePlainExecutorEndEveryRunAndLeakNoSlot) {
    constexpr int kRuns = 400;
    FakeOpenAIServer server;
    server.set_handler([](const FakeRequest& r) {
        switch (r.index % 6) {
            case 0: return FakeResponse::reset(R"({"id": "chatcmpl-1", "object": "chat.compl)");
            case 1: return FakeResponse::truncated();
            case 2: return FakeResponse::dropped();
            case 3: return FakeResponse::server_error(500).with_header("x-should-retry", "false");
            case 4: return FakeResponse::json(testing::chat_completion_text("late")).with_delay(3ms);
            default: return FakeResponse::json(testing::chat_completion_text("ok"));
        }
    });
    auto client = client_for(server, {.max_retries = 1, .max_connections_per_host = 32});
    std::vector<std::future<int>> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(asio::co_spawn(io_, one_run(client, {.timeout_s = 5}), asio::use_future));
    }
    ASSERT_TRUE(all_end(runs));
    int replies = 0;
    for (auto& r : runs) {
        const int outcome = r.get();
        EXPECT_NE(outcome, 2);
        replies += outcome == 0;
    }
    EXPECT_GT(replies, 0);
    EXPECT_EQ(client->open_connections(), client->idle_connections());
    EXPECT_LE(client->open_connections(), 32u);

    // Every slot came back: a full round of calls at the limit still goes through.
    server.set_handler([](const FakeRequest&) { return FakeResponse::json(testing::chat_completion_text("ok")); });
    std::vector<std::future<int>> after;
    for (int i = 0; i < 64; ++i) after.push_back(asio::co_spawn(io_, one_run(client, {.timeout_s = 5}), asio::use_future));
    ASSERT_TRUE(all_end(after));
    for (auto& r : after) EXPECT_EQ(r.get(), 0);
}

TEST_F(SharedModelClientTest, SilentServerEveryRunTimesOut) {
    constexpr int kRuns = 200;
    FakeOpenAIServer server;
    server.set_handler([](const FakeRequest&) { return FakeResponse::hang(); });
    auto client = client_for(server, {.timeout_s = 0.3, .max_retries = 0});
    std::vector<std::future<std::string>> runs;
    for (int i = 0; i < kRuns; ++i) {
        auto ex = i % 2 ? asio::any_io_executor(asio::make_strand(io_)) : asio::any_io_executor(io_.get_executor());
        runs.push_back(asio::co_spawn(
            ex,
            [client]() -> asio::awaitable<std::string> {
                try {
                    co_await client->create_chat_completion(simple_body());
                    co_return "reply";
                } catch (const core::Error& e) {
                    co_return e.type_name();
                }
            },
            asio::use_future));
    }
    ASSERT_TRUE(all_end(runs));
    for (auto& r : runs) EXPECT_EQ(r.get(), "APITimeoutError");
    EXPECT_EQ(client->open_connections(), 0u);
    EXPECT_TRUE(server.wait_for_client_closes(kRuns, 10s));
}

TEST_F(SharedModelClientTest, CallersOwnDeadlinesAndCancellationsFromTheirStrands) {
    using namespace asio::experimental::awaitable_operators;
    constexpr int kRuns = 300;
    FakeOpenAIServer server;
    server.set_handler([](const FakeRequest& r) {
        return FakeResponse::json(testing::chat_completion_text("ok")).with_delay(std::chrono::milliseconds(r.index % 7));
    });
    auto client = client_for(server, {.max_retries = 0, .max_connections_per_host = 24});
    std::atomic<int> finished{0};
    std::vector<std::future<int>> runs;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    for (int i = 0; i < kRuns; ++i) {
        auto strand = asio::make_strand(io_);
        if (i % 2 == 0) {
            // The caller races the call against its own 3 ms deadline.
            runs.push_back(asio::co_spawn(
                strand,
                [client, &finished]() -> asio::awaitable<int> {
                    asio::steady_timer t(co_await asio::this_coro::executor, 3ms);
                    auto r = co_await (client->create_chat_completion(simple_body()) || t.async_wait(asio::use_awaitable));
                    ++finished;
                    co_return static_cast<int>(r.index());
                },
                asio::use_future));
        } else {
            // The caller cancels the call from its strand a moment after it started.
            auto signal = std::make_shared<asio::cancellation_signal>();
            signals.push_back(signal);
            runs.push_back(asio::co_spawn(
                strand,
                [client, &finished]() -> asio::awaitable<int> {
                    try {
                        co_await client->create_chat_completion(simple_body());
                        ++finished;
                        co_return 0;
                    } catch (const boost::system::system_error&) {
                        ++finished;
                        co_return 1;
                    }
                },
                asio::bind_cancellation_slot(signal->slot(), asio::use_future)));
            auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(i % 5));
            timer->async_wait([timer, signal](boost::system::error_code) { signal->emit(asio::cancellation_type::terminal); });
        }
    }
    ASSERT_TRUE(all_end(runs)) << finished.load() << " of " << kRuns << " ended; connections open "
                               << client->open_connections() << ", idle " << client->idle_connections()
                               << "; requests " << server.request_count();
    for (auto& r : runs) r.get();
    EXPECT_EQ(finished.load(), kRuns);
    // Abandoned calls gave their connections and slots back.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client->open_connections() != client->idle_connections() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client->open_connections(), client->idle_connections());
    auto last = asio::co_spawn(io_, one_run(client, {.timeout_s = 5}), asio::use_future);
    ASSERT_EQ(last.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_EQ(last.get(), 0);
}

// Reading one request from several threads at once: the parts made on first use (the
// system message, the parsed text) are made once.
TEST(ChatCompletionRequestTest, ReadersMayRunOnSeveralThreadsAtOnce) {
    const Json fields = Json::parse(R"({"model": "m", "messages": null})");
    const std::string system = "Seja breve.";
    const Json transcript = Json::parse(R"([{"role": "user", "content": "oi"}])");
    const std::string text = R"({"model": "m", "messages": [{"role": "system", "content": "s"}]})";
    for (int round = 0; round < 20; ++round) {
        const ChatCompletionRequest parts(fields, &system, &transcript, nullptr);
        const auto written = ChatCompletionRequest::from_text(text);
        std::vector<std::thread> threads;
        std::vector<const Json*> firsts(8);
        for (std::size_t i = 0; i < firsts.size(); ++i) {
            threads.emplace_back([&, i] {
                firsts[i] = i % 2 ? &parts.messages()[0] : &written.messages()[0];
            });
        }
        for (auto& t : threads) t.join();
        for (std::size_t i = 2; i < firsts.size(); ++i) EXPECT_EQ(firsts[i], firsts[i % 2]);
        EXPECT_EQ(parts.system(), "Seja breve.");
        EXPECT_EQ(written.system(), "s");
    }
}

}  // namespace
}  // namespace vendrask::openai
