// Tests only: puts the library's process-wide state back to how a fresh process starts
// (template manager, guardrails client, ticket store, runtime settings, settings, provider
// clients), so a test neither sees nor leaves another test's choices.
#pragma once

#include "agents/openai_provider.hpp"
#include "testing/guards.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/utils/provhub.hpp"

namespace vendrask::testing {

inline void reset_process_state() {
    templates::reset_template_manager();
    guardrails::reset_guardrails_client();
    agents::feedback::storage::detail::reset_feedback_storage();
    runtime::reset_runtime_settings();
    config::settings::reset_config();
    utils::provhub::clear_client_cache();
    utils::provhub::clear_provider_clients();
}

// Unsets, through `env` (which puts them back when it goes), the environment variables a
// network build reads.
inline void unset_build_environment(EnvGuard& env) {
    for (const char* name : {"VENDRASK_REQUIRE_USER_CONTEXT", "VENDRASK_REQUIRE_GUARDRAILS", "VENDRASK_HOPCAP",
                             "FEEDBACK_STORAGE_PATH", "OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
        env.unset(name);
    }
}

}  // namespace vendrask::testing
