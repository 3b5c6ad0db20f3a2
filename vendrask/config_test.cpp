// The names the configuration component gives its callers.
#include "vendrask/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vendrask::config {
namespace {

TEST(Config, NamesReachTheSameProcessWideState) {
    settings::set_settings_loader({});
    // Addresses are compared, not values, so a second object with equal settings would fail here.
    EXPECT_EQ(&get_config(), &settings::get_config());
    // Zeroed first so that the count of 1 below comes from the single registration in this test,
    // whatever ran before.
    settings::reset_networks_built();
    _register_network_built();
    EXPECT_EQ(settings::networks_built(), 1);
    EXPECT_EQ(networks_built(), 1);
    settings::reset_networks_built();
}

TEST(Config, PromptPrefixTellsAboutTransfers) {
    const std::string prefix(RECOMMENDED_PROMPT_PREFIX);
    EXPECT_NE(prefix.find("transfer_to_"), std::string::npos);
    EXPECT_NE(prefix.find("agente"), std::string::npos);
    // An ASSERT rather than an EXPECT: front() and back() are undefined on an empty string, so the
    // test must stop here.
    ASSERT_FALSE(prefix.empty());
    EXPECT_NE(prefix.front(), '\n');
    EXPECT_NE(prefix.back(), '\n');
}

}  // namespace
}  // namespace vendrask::config
