// The configuration component: the process-wide settings object, provider settings, the
// prefix that tells an agent it works inside a network of agents, and the count of
// built networks. The settings themselves live in vendrask/config/settings.hpp; this
// header gives the names callers use.
//
//     const auto& settings = vendrask::config::get_config();
//     std::string text = std::string(vendrask::config::RECOMMENDED_PROMPT_PREFIX) + "\n" + body;
#pragma once

#include "vendrask/config/settings.hpp"

#include <string_view>

namespace vendrask::config {

using settings::_register_network_built;
using settings::get_config;
using settings::networks_built;
using settings::ProviderConfig;
using settings::Settings;

// Put before an agent's instructions: tells the model that it is one of several agents
// and passes the conversation on with the transfer_to_ tools. Portuguese like every
// model-facing text; no line break at either end.
extern const std::string_view RECOMMENDED_PROMPT_PREFIX;

}  // namespace vendrask::config
