// Native client adapters by provider name.
#include "vendrask/providers/registry.hpp"

#include "core/errors.hpp"
#include "openai/client.hpp"

#include <gtest/gtest.h>

namespace vendrask::providers::registry {
namespace {

using config::settings::ProviderConfig;

// The registry is shared by the whole process, so each test starts and ends with it empty.
// Clearing afterwards also drops factories that captured a test's local variables by reference.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { clear_native_clients(); }
    void TearDown() override { clear_native_clients(); }

    // The tests compare these clients only by pointer and send no request through them, so the key
    // and address are just fillers.
    static ClientPtr make_client() {
        return std::make_shared<openai::AsyncOpenAI>(
            openai::ClientOptions{.api_key = "adapter", .base_url = "http://127.0.0.1:9"});
    }
};

TEST_F(RegistryTest, NothingRegisteredGivesNone) {
    EXPECT_EQ(resolve_client_for_provider(ProviderConfig{.provider = "openai", .model = "gpt-4o"}), nullptr);
}

// The factory receives the caller's configuration, seen here through the model name. "Acme" finds
// nothing because upper and lower case differ.
TEST_F(RegistryTest, FactoryIsChosenByExactProviderName) {
    auto client = make_client();
    std::string seen_model;
    register_native_client("acme", [&](const ProviderConfig& cfg) {
        seen_model = cfg.model;
        return client;
    });
    EXPECT_EQ(resolve_client_for_provider(ProviderConfig{.provider = "acme", .model = "acme-large"}), client);
    EXPECT_EQ(seen_model, "acme-large");
    EXPECT_EQ(resolve_client_for_provider(ProviderConfig{.provider = "Acme"}), nullptr);
    EXPECT_EQ(resolve_client_for_provider(ProviderConfig{.provider = "other"}), nullptr);
}

// A second registration under the same name replaces the first and does not stack on it, so one
// removal leaves nothing and the next returns false.
TEST_F(RegistryTest, ReplaceUnregisterAndNullResults) {
    auto first = make_client();
    auto second = make_client();
    register_native_client("acme", [&](const ProviderConfig&) { return first; });
    register_native_client("acme", [&](const ProviderConfig&) { return second; });
    EXPECT_EQ(resolve_client_for_provider(ProviderConfig{.provider = "acme"}), second);
    EXPECT_TRUE(unregister_native_client("acme"));
    EXPECT_FALSE(unregister_native_client("acme"));
    EXPECT_EQ(resolve_client_for_provider(ProviderConfig{.provider = "acme"}), nullptr);

    // A registered factory may answer null, which the caller cannot tell from an unregistered
    // name.
    register_native_client("none", [](const ProviderConfig&) -> ClientPtr { return nullptr; });
    EXPECT_EQ(resolve_client_for_provider(ProviderConfig{.provider = "none"}), nullptr);
    EXPECT_THROW(register_native_client("empty", NativeClientFactory{}), core::ValueError);
}

TEST_F(RegistryTest, FactoryErrorsReachTheCaller) {
    register_native_client("acme", [](const ProviderConfig&) -> ClientPtr { throw core::ValueError("bad settings"); });
    EXPECT_THROW(resolve_client_for_provider(ProviderConfig{.provider = "acme"}), core::ValueError);
}

TEST_F(RegistryTest, FactoryMayRegisterWhileBeingCalled) {
    // The lock is not held while the factory runs.
    auto client = make_client();
    // The factory replaces its own entry while it runs. This works because the registry runs a
    // copy with the mutex released; a held std::mutex could not be locked again by the same
    // thread. The first call goes through the outer factory, the second through the one it
    // registered.
    register_native_client("lazy", [&](const ProviderConfig&) {
        register_native_client("lazy", [&](const ProviderConfig&) { return client; });
        return client;
    });
    EXPECT_EQ(resolve_client_for_provider(ProviderConfig{.provider = "lazy"}), client);
    EXPECT_EQ(resolve_client_for_provider(ProviderConfig{.provider = "lazy"}), client);
}

}  // namespace
}  // namespace vendrask::providers::registry
