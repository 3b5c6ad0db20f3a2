// Round trip of one Chat Completions request through the model client against the
// fake server on loopback (keep-alive connection, no model latency).
//
// BM_ChatCompletionRoundTrip   create_chat_completion: JSON written, sent, reply parsed
// BM_PostRawRoundTrip          post_raw: the same exchange without JSON work
#include "openai/client.hpp"
#include "testing/fake_openai_server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using vendrask::core::Json;
using vendrask::testing::FakeOpenAIServer;
using vendrask::testing::FakeResponse;

Json request_body() {
    Json messages = Json::array();
    messages.push_back({{"role", "system"}, {"content", std::string(1500, 'i')}});
    for (int i = 0; i < 6; ++i) {
        messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "Mensagem número " + std::to_string(i)}});
    }
    return Json{{"model", "gpt-test"}, {"messages", messages}};
}

std::shared_ptr<vendrask::openai::AsyncOpenAI> make_client(FakeOpenAIServer& server) {
    const Json reply = vendrask::testing::chat_completion_text("Olá! Como posso ajudar?");
    const auto reply_text = FakeResponse::json(reply);
    server.set_handler([reply_text](const vendrask::testing::FakeRequest&) { return reply_text; });
    return std::make_shared<vendrask::openai::AsyncOpenAI>(
        vendrask::openai::ClientOptions{.api_key = "sk-bench", .base_url = server.base_url()});
}

void BM_ChatCompletionRoundTrip(benchmark::State& state) {
    FakeOpenAIServer server;
    auto client = make_client(server);
    const Json body = request_body();
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                Json reply = co_await client->create_chat_completion(body);
                benchmark::DoNotOptimize(reply);
            }
        },
        asio::detached);
    io.run();
    state.counters["connections"] = static_cast<double>(server.connections_accepted());
}
BENCHMARK(BM_ChatCompletionRoundTrip)->UseRealTime();

void BM_PostRawRoundTrip(benchmark::State& state) {
    FakeOpenAIServer server;
    auto client = make_client(server);
    const std::string body = request_body().dump();
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) {
                auto reply = co_await client->post_raw("/chat/completions", body);
                benchmark::DoNotOptimize(reply);
            }
        },
        asio::detached);
    io.run();
}
BENCHMARK(BM_PostRawRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
