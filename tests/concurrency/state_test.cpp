// Process-wide state used from several threads at once: the model-provider caches and
// credential rotation, the settings, the template manager and its parse cache, the
// guardrails client, the named output-type registry, and two tenants' networks built at
// the same time. Each scenario starts its threads together (a latch) so that first calls
// really race; run under ThreadSanitizer by scripts/test-tsan.
#include "agents/agent.hpp"
#include "core/typed.hpp"
#include "openai/client.hpp"
#include "testing/guards.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/network.hpp"
#include "vendrask/providers/registry.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/templates/yaml_reader.hpp"
#include "vendrask/utils/provhub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vendrask {
namespace {

namespace fs = std::filesystem;
namespace provhub = utils::provhub;
using config::settings::ProviderConfig;
using config::settings::Settings;

// Races calls into the library's shared clients, settings, templates, guardrails and type
// registry, and checks what each caller gets back. Each test prepares the shared state on the main
// thread, hands race() a body that takes its role or its tenant from the thread index, and asserts
// inside the threads or after they have joined. The fixture resets that shared state before and
// after each test, because it outlives a single test in the process. TwoTenants builds on the
// fixture with a directory of files for two clients whose texts name their owner, so a mix-up
// between tenants shows in the value read.
constexpr int THREADS = 8;

// Runs `body(i)` on `count` threads that start together; returns when all are done.
void race(int count, const std::function<void(int)>& body) {
    // The latch must expect exactly as many arrivals as there are threads: with a higher number
    // every thread would wait in arrive_and_wait() for good, and the joins below would hang.
    std::latch start(count);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The index is captured by value because the loop changes it while threads start; the
        // latch and the body are captured by reference.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            body(i);
        });
    }
    // Joining before returning keeps those references valid, and lets callers read what the
    // threads wrote into their locals without a lock.
    for (auto& t : threads) t.join();
}

class ProcessStateTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // Runs on both sides of a test, so a test neither inherits clients, parsed files or types from
    // the one before it nor leaves its own behind.
    static void reset() {
        config::settings::set_settings_loader({});
        provhub::clear_client_cache();
        provhub::clear_provider_clients();
        // A factory registered by a test may hold references to that test's locals, which are gone
        // by the time TearDown runs, so it must not stay registered for a later test.
        providers::registry::clear_native_clients();
        templates::reset_template_manager();
        templates::detail::clear_yaml_cache();
        guardrails::reset_guardrails_client();
        core::typed::clear_model_types();
    }

    // Installs a loader rather than writing the settings. The key is captured by copy because the
    // loader outlives this call. Nothing has to listen on the address: the tests build clients and
    // read their address and key fingerprint, but send no request.
    static void use_custom_provider(const std::string& key) {
        config::settings::set_settings_loader([key] {
            Settings s;
            s.provider = "custom";
            s.custom_base_url = "http://127.0.0.1:9/v1";
            s.custom_api_key = key;
            return s;
        });
    }

    testing::EnvGuard env_;
};

// ---------------------------------------------------------------------------------
// Model-provider clients

TEST_F(ProcessStateTest, ConcurrentFirstCallsOfTheDefaultClientBuildOneClient) {
    env_.set("VENDRASK_KEEP_OPENAI_TRACING", "1");
    use_custom_provider("sk-first");
    // Clearing the cache at the start of each round makes all eight threads meet an empty one
    // again; without it only the first round would race on building.
    for (int round = 0; round < 20; ++round) {
        provhub::clear_client_cache();
        std::vector<provhub::AsyncClient> seen(THREADS);
        // Each thread writes a slot of its own in a vector sized beforehand, so the results need
        // no mutex.
        race(THREADS, [&](int i) { seen[static_cast<std::size_t>(i)] = provhub::get_async_client(); });
        // Checked first because eight null pointers would pass the comparison below.
        ASSERT_NE(seen[0], nullptr);
        for (const auto& client : seen) EXPECT_EQ(client, seen[0]) << "round " << round;
    }
}

// Pointer equality alone would miss a client that was built twice with one copy thrown away, so
// the registered factory also counts how often a build is attempted.
TEST_F(ProcessStateTest, ConcurrentFirstCallsOfOneProviderKeyBuildOneClient) {
    std::atomic<int> factory_calls{0};
    providers::registry::register_native_client("groq", [&](const ProviderConfig&) -> provhub::AsyncClient {
        ++factory_calls;
        return nullptr;   // no adapter: an AsyncOpenAI client is built
    });
    for (int round = 0; round < 20; ++round) {
        provhub::clear_provider_clients();
        // The counter and the cache both start from zero in each round, and the key differs too
        // (gk-0, gk-1 and so on), so the expected counts below are per round and not running
        // totals.
        factory_calls = 0;
        const ProviderConfig groq{.provider = "groq", .model = "m", .base_url = "http://127.0.0.1:9/v1",
                                  .api_key = "gk-" + std::to_string(round)};
        std::vector<provhub::AsyncClient> seen(THREADS);
        race(THREADS, [&](int i) { seen[static_cast<std::size_t>(i)] = provhub::_get_provider_client(groq); });
        for (const auto& client : seen) EXPECT_EQ(client, seen[0]) << "round " << round;
        EXPECT_EQ(factory_calls.load(), 1) << "round " << round;
        EXPECT_EQ(provhub::provider_client_count(), 1u);
    }
}

// Thread 0 rotates the key, thread 1 empties the per-provider cache, thread 2 empties the default
// client's cache, and the other five take clients and use them. A client handed out must stay
// usable after the cache has dropped it.
TEST_F(ProcessStateTest, CachesFilledClearedAndRotatedWhileOthersUseTheClients) {
    env_.set("VENDRASK_KEEP_OPENAI_TRACING", "1");
    use_custom_provider("sk-0");
    std::vector<ProviderConfig> configs;
    for (int k = 0; k < 4; ++k) {
        configs.push_back(ProviderConfig{.provider = "p" + std::to_string(k), .model = "m",
                                         .base_url = std::nullopt, .api_key = "key-" + std::to_string(k)});
    }
    constexpr int ROUNDS = 200;
    std::atomic<int> rotations{0};
    race(THREADS, [&](int i) {
        for (int n = 0; n < ROUNDS; ++n) {
            switch (i) {
                case 0:   // rotation of the default client's key
                    // The keys run from sk-1 to sk-200, since n stops at 199; the check after the
                    // race relies on that last value.
                    provhub::rotate_credentials({{"custom_api_key", "sk-" + std::to_string(n + 1)}});
                    ++rotations;
                    break;
                case 1:
                    provhub::clear_provider_clients();
                    break;
                case 2:
                    provhub::clear_client_cache();
                    break;
                default: {
                    // Readers keep using what they got while the others clear and rotate.
                    provhub::AsyncClient client = provhub::get_async_client();
                    // A failed ASSERT returns from the lambda only: it ends this thread's loop,
                    // while the other threads and the test carry on.
                    ASSERT_NE(client, nullptr);
                    EXPECT_EQ(client->base_url(), "http://127.0.0.1:9/v1");
                    // Any key from sk-0 to sk-200 may be current here, so only the length of the
                    // fingerprint can be checked; the address is never rotated and can be compared
                    // exactly.
                    EXPECT_EQ(client->api_key_fingerprint().size(), 16u);
                    // All readers walk the four configurations in the same order (n = 5 takes
                    // index 1), so they often ask for the same key together.
                    const ProviderConfig& cfg = configs[static_cast<std::size_t>(n) % configs.size()];
                    provhub::AsyncClient per_provider = provhub::_get_provider_client(cfg);
                    ASSERT_NE(per_provider, nullptr);
                    EXPECT_EQ(per_provider->api_key_fingerprint(), openai::api_key_fingerprint(*cfg.api_key));
                    auto model = provhub::build_model_for_agent(cfg);
                    EXPECT_NE(model, nullptr);
                }
            }
        }
    });
    EXPECT_EQ(rotations.load(), ROUNDS);
    // After the last rotation the default client carries the last key.
    EXPECT_EQ(provhub::get_async_client()->api_key_fingerprint(),
              openai::api_key_fingerprint("sk-" + std::to_string(ROUNDS)));
    // The clearing thread may act after some of the inserts, so anything from 0 to 4 entries is
    // right; more would mean one configuration was cached twice.
    EXPECT_LE(provhub::provider_client_count(), configs.size());
}

// ---------------------------------------------------------------------------------
// Settings

// One settings object for every thread: writes through a reference taken at the start,
// by name and in groups; readers read single fields freely and hold the object's guard
// to read a pair that belongs together.
TEST_F(ProcessStateTest, SettingsReadFromThreadsWhileChangedTogether) {
    use_custom_provider("key-0");
    Settings& held = config::settings::get_config();
    // Kept to check that get_config() returns the same object throughout, which the held reference
    // depends on.
    const Settings* const address = &held;
    constexpr int ROUNDS = 500;
    auto pair_belongs_together = [](const std::string& url, const std::string& key) {
        if (url == "http://127.0.0.1:9/v1") return key == "key-0";
        const std::string tag = url.substr(std::string("http://host-").size());
        return key == "key-" + tag.substr(0, tag.find('/'));
    };
    race(THREADS, [&](int i) {
        for (int n = 0; n < ROUNDS; ++n) {
            if (i == 0) {
                // The address and its key change together.
                const std::string tag = std::to_string(n + 1);
                config::settings::update_config([&](Settings& s) {
                    s.custom_base_url = "http://host-" + tag + "/v1";
                    s.custom_api_key = "key-" + tag;
                });
            } else if (i == 1) {
                config::settings::set_config_field("default_model", "model-" + std::to_string(n));
            } else if (i == 2) {
                held.prompt_dialect = n % 2 == 0 ? "claude" : "gpt";
            } else {
                std::string url;
                std::string key;
                {
                    // Both fields are copied under one guard; without it a write could fall
                    // between the two reads and give host-7 with key-8. The inner block releases
                    // the guard before the checks run.
                    auto guard = held.lock();
                    url = held.custom_base_url;
                    key = held.custom_api_key;
                }
                EXPECT_TRUE(pair_belongs_together(url, key)) << url << " / " << key;
                // A snapshot needs no guard from the caller, yet its pair must match as well.
                Settings copy = config::settings::config_snapshot();
                EXPECT_EQ(copy.provider, "custom");
                EXPECT_TRUE(pair_belongs_together(copy.custom_base_url, copy.custom_api_key));
                const std::string dialect = config::settings::get_config().prompt_dialect;
                // A reader can get here before thread 2 has written once, so the initial dialect
                // also has to be one of these two.
                EXPECT_TRUE(dialect == "claude" || dialect == "gpt") << dialect;
                EXPECT_EQ(&config::settings::get_config(), address);
            }
        }
    });
    // The last pass has n = 499: the pair is tagged n + 1, giving key-500, the model is model-499,
    // and an odd n leaves "gpt".
    EXPECT_EQ(held.custom_api_key, "key-" + std::to_string(ROUNDS));
    EXPECT_EQ(held.default_model, "model-" + std::to_string(ROUNDS - 1));
    EXPECT_EQ(held.prompt_dialect, "gpt");
}

// A reference taken before rotations keeps writing the settings that the default client
// is built from, while other threads rotate keys and take the client.
TEST_F(ProcessStateTest, AHeldSettingsReferenceAndRotationsFeedTheDefaultClient) {
    env_.set("VENDRASK_KEEP_OPENAI_TRACING", "1");
    auto& held = config::settings::get_config();
    held.custom_api_key = "sk-0";
    held.custom_base_url = "http://127.0.0.1:9/v0";
    // The address and key are written through the reference first, so that they are in place when
    // the provider becomes "custom".
    provhub::rotate_credentials({{"provider", "custom"}});
    constexpr int ROUNDS = 200;
    race(THREADS, [&](int i) {
        for (int n = 1; n <= ROUNDS; ++n) {
            if (i == 0) {
                provhub::rotate_credentials({{"custom_api_key", "sk-" + std::to_string(n)}});
            } else if (i == 1) {
                held.custom_base_url = "http://127.0.0.1:9/v" + std::to_string(n);
            } else {
                provhub::AsyncClient client = provhub::get_async_client();
                ASSERT_NE(client, nullptr);
                // rfind with position 0 matches only at the start, so this is a prefix test; the
                // number after "v" depends on how far thread 1 has got.
                EXPECT_EQ(client->base_url().rfind("http://127.0.0.1:9/v", 0), 0u) << client->base_url();
            }
        }
    });
    held.custom_base_url = "http://x";
    // Emptying the cache forces the next call to build from the settings as they stand: the
    // address just written through the reference and the key of the last rotation, sk-200.
    provhub::clear_client_cache();
    provhub::AsyncClient client = provhub::get_async_client();
    EXPECT_EQ(client->base_url(), "http://x");
    EXPECT_EQ(client->api_key_fingerprint(), openai::api_key_fingerprint("sk-" + std::to_string(ROUNDS)));
}

// ---------------------------------------------------------------------------------
// Template manager, parse cache, guardrails client

class TwoTenants : public ProcessStateTest {
protected:
    // The base reset comes first, then two files per tenant are written, four in all, which is the
    // entry count the parse-cache check expects.
    void SetUp() override {
        ProcessStateTest::SetUp();
        for (const std::string tenant : {"alfa", "beta"}) {
            dir_.write(tenant + "/triage_config.yaml",
                       "custom_prompt_prefix: \"Você atende a loja " + tenant + ".\"\n"
                       "keywords:\n  Flow Agent: [menu]\n");
            dir_.write(tenant + "/guardrails_config.yaml",
                       "agent_scopes:\n  triage_agent:\n    about: \"Assuntos da loja " + tenant + ".\"\n");
        }
    }
    testing::TempDir dir_;
};

// Thread 0 keeps switching the manager's default client while the others name their tenant in each
// call, so the switch must not change what they load. Only get_default_client() may return either
// name.
TEST_F(TwoTenants, LoadersOfTwoTenantsReadTheirOwnFilesWhileTheManagerIsReconfigured) {
    templates::configure_template_manager(dir_.path(), "alfa");
    constexpr int ROUNDS = 200;
    race(THREADS, [&](int i) {
        const std::string tenant = i % 2 == 0 ? "alfa" : "beta";
        for (int n = 0; n < ROUNDS; ++n) {
            if (i == 0) {
                templates::configure_template_manager(dir_.path(), n % 2 == 0 ? "alfa" : "beta");
                continue;
            }
            auto triage = templates::load_triage_config(tenant);
            ASSERT_TRUE(triage.custom_prompt_prefix.has_value());
            EXPECT_EQ(*triage.custom_prompt_prefix, "Você atende a loja " + tenant + ".");
            core::Json guard = guardrails::load_guardrail_config(std::nullopt, tenant);
            EXPECT_EQ(guard["agent_scopes"]["triage_agent"]["about"], "Assuntos da loja " + tenant + ".");
            const std::string default_client = templates::get_default_client();
            EXPECT_TRUE(default_client == "alfa" || default_client == "beta") << default_client;
        }
    });
    // Each file was parsed about once, not once per read (2800 reads): threads that miss
    // the same file at the same moment may each parse it, at most once per thread.
    const auto stats = templates::detail::yaml_cache_stats();
    EXPECT_EQ(stats.entries, 4u);
    // The bound is 4 files times 8 threads, 32 parses, far below the number of reads.
    EXPECT_LE(stats.parses, 4u * THREADS);
    EXPECT_GT(stats.hits, 0u);
}

TEST_F(TwoTenants, AnEditIsSeenWholeByConcurrentReaders) {
    templates::configure_template_manager(dir_.path(), "alfa");
    const std::string old_prefix = "Você atende a loja alfa.";
    const std::string new_prefix = "Você atende a loja alfa, agora também pelo site.";
    std::atomic<bool> edited{false};
    race(4, [&](int i) {
        for (int n = 0; n < 100; ++n) {
            if (i == 0 && n == 50) {
                // Replaced atomically, as editors and deployment tools do.
                dir_.write("alfa/triage_config.tmp", "custom_prompt_prefix: \"" + new_prefix + "\"\n");
                fs::rename(dir_.path() / "alfa/triage_config.tmp", dir_.path() / "alfa/triage_config.yaml");
                // Set only after the rename, so a thread that sees true knows the new file is
                // already in place.
                edited = true;
            }
            // The flag must be read before the file. Read afterwards, it could turn true between
            // the two and condemn an old text that was right when loaded. When it is still false
            // the rename may yet happen before the load, so both texts are accepted.
            const bool after = edited.load();
            const std::string prefix = templates::load_triage_config("alfa").custom_prompt_prefix.value_or("");
            if (after) {
                EXPECT_EQ(prefix, new_prefix);
            } else {
                EXPECT_TRUE(prefix == old_prefix || prefix == new_prefix) << prefix;
            }
        }
    });
}

TEST_F(TwoTenants, GuardrailsClientSelectedFromThreadsIsReadWhole) {
    constexpr int ROUNDS = 200;
    // A client is selected before the race so that the first reader already finds one.
    guardrails::set_guardrails_client("alfa", {.templates_root = dir_.path()});
    race(THREADS, [&](int i) {
        for (int n = 0; n < ROUNDS; ++n) {
            if (i < 2) {
                // Each selection pairs a client with the root it lives under.
                guardrails::set_guardrails_client(i == 0 ? "alfa" : "beta", {.templates_root = dir_.path()});
                continue;
            }
            auto guards = guardrails::get_guardrails_for_agent("Triage Agent");
            EXPECT_EQ(guards.size(), 1u);
            // This is a separate call from the one above, and another selection may come between
            // them, so the client need not be the one the guards were built for.
            auto client = guardrails::get_guardrails_client();
            ASSERT_TRUE(client.has_value());
            EXPECT_TRUE(*client == "alfa" || *client == "beta");
        }
    });
}

TEST_F(TwoTenants, TwoTenantsBuildTheirNetworksAtOnce) {
    const fs::path examples = fs::path(VENDRASK_SOURCE_DIR) / "examples" / "templates" / "aurora";
    for (const std::string tenant : {"alfa", "beta"}) {
        // The copy overwrites the triage file that SetUp wrote, so the tenant's own prefix has to
        // be written after it.
        fs::copy(examples, dir_.path() / tenant, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        dir_.write(tenant + "/triage_config.yaml", "custom_prompt_prefix: \"Você atende a loja " + tenant + ".\"\n");
    }
    constexpr int BUILDS = 3;
    race(4, [&](int i) {
        const std::string tenant = i % 2 == 0 ? "alfa" : "beta";
        const std::string other = i % 2 == 0 ? "beta" : "alfa";
        for (int n = 0; n < BUILDS; ++n) {
            auto network = network::create_standard_network({
                .templates_root = dir_.path(),
                .client = tenant,
                .feedback_storage_path = dir_.path() / tenant / "tickets.json",
            });
            ASSERT_NE(network, nullptr);
            ASSERT_NE(network->triage, nullptr);
            EXPECT_EQ(network->current_client, tenant);
            // The instructions are a variant, and get_if gives null when it holds something other
            // than a string; the check below stops before the pointer is used.
            const auto* text = std::get_if<std::string>(&network->triage->instructions);
            ASSERT_NE(text, nullptr);
            const std::string& instructions = *text;
            EXPECT_NE(instructions.find("Você atende a loja " + tenant + "."), std::string::npos);
            // Finding its own prefix is not enough: a network that had picked up both tenants'
            // texts would pass the line above.
            EXPECT_EQ(instructions.find("Você atende a loja " + other + "."), std::string::npos);
        }
    });
}

// ---------------------------------------------------------------------------------
// Named output types

TEST_F(ProcessStateTest, OutputTypesRegisteredAndLookedUpFromThreads) {
    auto type = core::typed::ModelType::create("Signal", {});
    race(THREADS, [&](int i) {
        for (int n = 0; n < 300; ++n) {
            // Each thread registers ten names of its own, thirty times each: thread 3 at n = 17
            // uses "client_resources.t3.S7". The module checked below is the part before the last
            // dot.
            const std::string name = "client_resources.t" + std::to_string(i) + ".S" + std::to_string(n % 10);
            core::typed::register_model_type(name, type);
            EXPECT_EQ(core::typed::find_model_type(name), type);
            EXPECT_TRUE(core::typed::is_model_module_registered("client_resources.t" + std::to_string(i)));
            if (i == 0 && n % 50 == 0) (void)core::typed::registered_model_type_names();
        }
    });
    // Registering a name again must not add an entry, so 8 threads with 10 names leave 80 and not
    // 2400.
    EXPECT_EQ(core::typed::registered_model_type_names().size(), static_cast<std::size_t>(THREADS * 10));
}

}  // namespace
}  // namespace vendrask
