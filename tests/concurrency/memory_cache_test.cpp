// Process-wide state of the memory adapter and the prompt cache under threads: the
// memory client registration changing while backends are made, and one cache entry
// written by several threads while others read it.
#include "testing/guards.hpp"
#include "vendrask/memory/backend.hpp"
#include "vendrask/optim/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask {
namespace {

using core::Json;

class NullVesk : public memory::backend::VeskClient {
public:
    boost::asio::awaitable<Json> search_async(std::string, memory::backend::VeskSearchOptions) override {
        co_return Json::array();
    }
    boost::asio::awaitable<Json> save_conversation_async(Json, memory::backend::SaveOptions) override {
        co_return Json();
    }
};

TEST(MemoryRegistryThreads, RegistrationChangesWhileBackendsAreMade) {
    using namespace memory::backend;
    // Start from an empty registry, so that a registration left by an earlier test cannot decide
    // the first calls.
    unregister_vesk_client();
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::atomic<int> absent{0};
    std::thread switcher([&] {
        while (!stop) {
            register_vesk_client({
                .make_core = [](MemoryConfig) { return std::make_shared<NullVesk>(); },
                .make_authenticated = [](std::shared_ptr<VeskClient> core, std::string) { return core; },
                .config_fields = {"namespace"},
                .make_config = [](Json values) { return MemoryConfig(std::move(values)); },
            });
            unregister_vesk_client();
        }
    });
    constexpr int CALLS = 500;
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t) {
        makers.emplace_back([&] {
            for (int i = 0; i < CALLS; ++i) {
                // Only the missing-package exception is expected here. Any other one would leave
                // the thread function and end the process through std::terminate.
                try {
                    auto backend = create_vesk_backend({.api_key = "k", .config = Json{{"namespace", "n"}}});
                    // A null backend, or one without a client, raises neither counter, so the
                    // final sum would fall short of 4 * 500 = 2000.
                    if (backend && backend->vesk()) ++made;
                } catch (const ModuleNotFoundError&) {
                    ++absent;
                }
            }
        });
    }
    // The makers are joined before stop is set, so the registration keeps switching until the last
    // backend call has returned.
    for (auto& m : makers) m.join();
    stop = true;
    switcher.join();
    // Every call ended with a backend or with the package absent, nothing else.
    EXPECT_EQ(made + absent, 4 * CALLS);
    unregister_vesk_client();
}

TEST(OptimCacheThreads, ReadersSeeWholeEntriesWhileWritersReplaceThem) {
    testing::TempDir dir;
    const optim::cache::OptimCache cache{.cache_dir = dir.path()};
    const std::string key = optim::cache::cache_key_for("texto canônico");
    std::vector<std::string> texts;
    // Lengths are 65536, 65537 and 65538, filled with 'a', 'b' and 'c'. A truncated entry or a mix
    // of two writes therefore equals none of the three texts.
    for (int w = 0; w < 3; ++w) texts.push_back(std::string(64 * 1024 + w, static_cast<char>('a' + w)));

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w) {
        // w is copied because the loop variable changes, while texts is shared by reference and no
        // longer modified once threads run.
        threads.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) cache.write(key, "gpt-4o", texts[w]);
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            while (!stop) {
                auto entry = cache.read(key, "gpt-4o");
                // No entry, as before the first write, is not an error: the reader tries again
                // without counting it.
                if (!entry) continue;
                ++seen;
                const auto text = entry->at("optimized_text").get<std::string>();
                if (text != texts[0] && text != texts[1] && text != texts[2]) ++bad;
            }
        });
    }
    // Writers occupy indexes 0 to 2 and end by themselves. Readers loop until stop is set, so
    // joining them before that would hang.
    for (int w = 0; w < 3; ++w) threads[w].join();
    stop = true;
    for (std::size_t t = 3; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(bad, 0);
    // Without at least one successful read, the zero in bad would prove nothing.
    EXPECT_GT(seen, 0);
    EXPECT_EQ(cache.list_models(key), std::vector<std::string>{"gpt-4o"});
}

// Keys are remembered process-wide for recent texts; threads asking for overlapping texts,
// more than the memo keeps (so it is emptied meanwhile), always get the text's own key.
TEST(OptimCacheThreads, KeysOfRecentTextsAreRightUnderConcurrentUse) {
    constexpr int kTexts = 1500;
    std::vector<std::string> expected;
    for (int i = 0; i < kTexts; ++i) {
        // Expected keys are computed on one thread with "openai"; the threads below pass "OpenAI",
        // so a match also requires that the provider's letter case not affect the key.
        expected.push_back(optim::cache::cache_key_for("instruções " + std::to_string(i), {.provider = "openai"}));
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                // The step of 3 makes ranges overlap: threads 0, 3 and 6 all walk multiples of
                // three, starting at 0, 3 and 6.
                for (int i = t; i < kTexts; i += 3) {
                    const auto key =
                        optim::cache::cache_key_for("instruções " + std::to_string(i), {.provider = "OpenAI"});
                    if (key != expected[static_cast<std::size_t>(i)]) ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vendrask
