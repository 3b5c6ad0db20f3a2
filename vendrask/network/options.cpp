// Option merge of the standard build: passed options over the NetworkConfig record.
#include "vendrask/network.hpp"
#include "vendrask/network/internal.hpp"

#include "agents/runner.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"
#include "vendrask/agents/answer.hpp"
#include "vendrask/agents/confirmation.hpp"
#include "vendrask/agents/escalation.hpp"
#include "vendrask/agents/farewell.hpp"
#include "vendrask/agents/feedback/agent.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/agents/flow.hpp"
#include "vendrask/agents/interview.hpp"
#include "vendrask/agents/knowledge.hpp"
#include "vendrask/agents/onboarding.hpp"
#include "vendrask/agents/scheduling.hpp"
#include "vendrask/agents/triage.hpp"
#include "vendrask/agents/usage.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/multiagent/parallel.hpp"
#include "vendrask/multiagent/tools.hpp"
#include "vendrask/prompts/escalation.hpp"
#include "vendrask/prompts/onboarding.hpp"
#include "vendrask/utils/hopcap.hpp"
#include "vendrask/utils/provhub.hpp"
#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

namespace vendrask::network {

using namespace internal;

// ---------------------------------------------------------------------------------
// Option merge

namespace {

// A plain field: the passed value when given, else the record's.
template <class T>
void merge_option(T& out, const std::optional<T>& passed, const T& from_config) {
    out = passed.has_value() ? *passed : from_config;
}

// A field that is itself optional: the passed value when given, else the record's.
template <class T>
void merge_option(std::optional<T>& out, const std::optional<T>& passed, const std::optional<T>& from_config) {
    out = passed.has_value() ? passed : from_config;
}

void merge_option(UserLoader& out, const UserLoader& passed, const UserLoader& from_config) {
    out = passed ? passed : from_config;
}

// `client`: "standard" counts as not passed.
void merge_option(std::string& out, const std::string& passed, const std::string& from_config) {
    out = passed != "standard" ? passed : from_config;
}

}  // namespace

NetworkConfig _reconcile_config_into_kwargs(const NetworkConfig& config, const StandardNetworkOptions& options) {
    NetworkConfig out;
#define VENDRASK_NETWORK_MERGE(name, field_type, field_default, option_type, option_default) \
    merge_option(out.name, options.name, config.name);
    VENDRASK_NETWORK_OPTIONS(VENDRASK_NETWORK_MERGE)
#undef VENDRASK_NETWORK_MERGE
    return out;
}


}  // namespace vendrask::network
