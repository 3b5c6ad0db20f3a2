// The agent network: a client's sequential network of role agents, built from its
// YAML folder and the factory's options, and run one conversation turn at a time.
//
//     auto network = network::create_standard_network({
//         .templates_root = "/srv/vendrask/templates",
//         .client = "acme",
//         .include_scheduling = true,
//     });
//     std::string reply = co_await network->run(messages);   // one turn, from triage
//
// The standard network has one entry agent, triage, which hands the conversation to up
// to eleven specialists. Which agents exist, their wording, style, model and provider,
// guardrails, access rules and extra tools come from the client's YAML files under
// <templates_root>/<client>/ (read through vendrask/templates.hpp) and from the options,
// explicit options winning. `create_custom_network` rewires the handoffs of a standard
// network; `create_parallel_network` builds the parallel ensemble kind.
//
// Options: the 37 options of a standard build are listed once, in
// VENDRASK_NETWORK_OPTIONS below, which declares the fields of NetworkConfig (with their
// defaults) and of StandardNetworkOptions (each "not passed" by default) and drives the
// merge of the two: a passed option wins over the NetworkConfig field, which wins over
// the field default. "Not passed" is an empty std::optional (or an empty function), so
// false, empty text and empty collections passed explicitly win. `client` counts as not
// passed when it is "standard".
//
// Builds change process-wide settings (the template loader's root and default client,
// the guardrails client and, when the feedback agent is built, the ticket store); the
// settings of the last build stay in force for the turns that follow. Builds are
// synchronous and read the YAML files anew every time.
//
// Threads: builds (of any kind, from any thread) run one at a time: each factory holds
//   one process-wide build lock for the whole build, so hosts need no lock of their own.
//   Turns may run while another network is built. Turns of one network may overlap (on
//   several threads or strands): each turn carries its own loaded user (see
//   vendrask/history.hpp); `loaded_user_context` is only "the user the latest turn
//   loaded". Set a network's run-state settings (user_loader, history_window,
//   memory_backend, pre_run_hook, memory_context_block_tag) before its first turn: a
//   turn copies them when it starts.
//
// Ownership: the host owns the network (a std::shared_ptr); the network owns its agents;
// agents refer to each other through their handoff lists, and the network clears those
// lists when it is destroyed, so the cycles are freed. Tools that refer back to the
// network (call-agent tools) must hold it weakly.
//
// Logging: the logger "vendrask.network".
#pragma once

#include "agents/agent.hpp"
#include "agents/runner.hpp"
#include "agents/tool.hpp"
#include "core/json.hpp"
#include "vendrask/config.hpp"
#include "vendrask/history.hpp"
#include "vendrask/models.hpp"
#include "vendrask/multiagent/metadata.hpp"
#include "vendrask/multiagent/named_map.hpp"
#include "vendrask/templates.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Only named here (held by pointer); include vendrask/memory/backend.hpp to make or use one.
namespace vendrask::memory::backend {
class MemoryBackend;
}  // namespace vendrask::memory::backend

namespace vendrask::multiagent::parallel {
class ParallelNetwork;
}

namespace vendrask::network {

using AgentPtr = std::shared_ptr<runtime::Agent>;
using ToolPtr = std::shared_ptr<runtime::Tool>;
using ToolList = std::vector<ToolPtr>;
using ProviderConfig = config::ProviderConfig;
using AgentMetadata = multiagent::metadata::AgentMetadata;
// Agent key -> metadata record, in insertion order. One object shared by whoever holds
// it: the network's registry is the one the build read, not a copy.
using AgentMetadataRegistry = multiagent::metadata::AgentMetadataRegistry;

// ---------------------------------------------------------------------------------
// Role keys

// The twelve roles, in slot order (the order of get_all_agents).
inline constexpr std::array<std::string_view, 12> ROLE_KEYS = {
    "triage", "flow", "interview", "answer", "knowledge", "confirmation",
    "usage", "onboarding", "escalation", "feedback", "scheduling", "farewell"};

// The display name (default agent name) of a role key ("triage" -> "Triage Agent"),
// or empty text for anything else.
std::string_view display_name_for(std::string_view role_key);

namespace detail {
// The eleven role keys that accept custom tools ("farewell" takes none), sorted.
inline constexpr std::array<std::string_view, 11> CUSTOM_TOOLS_AGENT_KEYS = {
    "answer", "confirmation", "escalation", "feedback", "flow", "interview",
    "knowledge", "onboarding", "scheduling", "triage", "usage"};
}  // namespace detail

bool is_custom_tools_agent_key(std::string_view key);

// ---------------------------------------------------------------------------------
// Ordered mapping keyed by text

// A mapping from text key to value that keeps insertion order; setting a key that is
// already there replaces its value in place. Built like a map:
//     RoleMap<bool>{{"answer", true}, {"knowledge", false}}
template <class V>
using RoleMap = multiagent::NamedMap<V>;

// ---------------------------------------------------------------------------------
// Communication style

// How an agent talks, and the Portuguese prompt section that tells it so.
struct AgentStyle {
    std::string tone;              // e.g. "profissional", "empático", "consultivo"
    std::string language_style;    // "formal", "informal", "neutro" (else free text)
    std::string response_length;   // "conciso", "moderado", "detalhado" (else free text)
    std::string custom_rules;      // free text, possibly several lines

    // "\n\n## Estilo de Comunicação\n" followed by one part per non-empty field (tone,
    // language, answers, rules) joined by "\n\n"; empty text when every field is empty.
    // Only the language and length lookups ignore case; values are used as given.
    std::string build_style_prompt() const;

    bool operator==(const AgentStyle&) const = default;
};

// A new AgentStyle with the four fields of a style entry of the client's style file.
AgentStyle _agent_style_config_to_agent_style(const templates::AgentStyleConfig& cfg);

// ---------------------------------------------------------------------------------
// Option types

// Loads the user context from the conversation (none when the user is unknown).
using UserLoader = history::UserLoader;
// The host's own transform of each turn's messages (see vendrask/history.hpp); it may
// take the turn's history::TurnState as a second argument to see the turn's own user.
using PreRunHook = history::PreRunHook;

using OptionalPath = std::optional<std::filesystem::path>;
using OptionalText = std::optional<std::string>;
using OptionalFlag = std::optional<bool>;
using CustomToolsMap = RoleMap<ToolList>;
using AgentStyleMap = RoleMap<AgentStyle>;
using SingleReplyMap = RoleMap<bool>;
using AgentModelMap = RoleMap<std::string>;
using AgentProviderMap = RoleMap<ProviderConfig>;
using AgentFilterMap = std::map<std::string, models::AccessFilter>;
using ConditionalPromptMap = std::map<std::string, std::vector<models::FilteredPromptSection>>;
using FilteredToolMap = std::map<std::string, std::vector<models::FilteredTool>>;

// The 37 options of a standard build, in order:
//     X(name, field type, field default, option type, option default)
// The option type admits "not passed" (an empty optional; an empty function for
// user_loader). `client` is the exception: plain text, "standard" meaning not passed.
#define VENDRASK_NETWORK_OPTIONS(X)                                                                      \
    X(templates_root, OptionalPath, std::filesystem::path("."), OptionalPath, {})                  \
    X(client, std::string, "standard", std::string, "standard")                                    \
    X(include_flow, bool, true, OptionalFlag, {})                                                  \
    X(include_interview, bool, true, OptionalFlag, {})                                             \
    X(include_answer, bool, true, OptionalFlag, {})                                                \
    X(include_knowledge, bool, true, OptionalFlag, {})                                             \
    X(include_confirmation, bool, true, OptionalFlag, {})                                          \
    X(include_usage, bool, true, OptionalFlag, {})                                                 \
    X(include_onboarding, bool, false, OptionalFlag, {})                                           \
    X(include_escalation, bool, true, OptionalFlag, {})                                            \
    X(include_feedback, bool, true, OptionalFlag, {})                                              \
    X(include_scheduling, bool, false, OptionalFlag, {})                                           \
    X(include_farewell, bool, true, OptionalFlag, {})                                              \
    X(escalation_channels, std::string, "", OptionalText, {})                                      \
    X(feedback_protocol_prefix, std::string, "TKT", OptionalText, {})                              \
    X(feedback_brand_color, std::string, "#4A90D9", OptionalText, {})                              \
    X(feedback_brand_name, std::string, "Atendimento", OptionalText, {})                           \
    X(feedback_storage_path, OptionalPath, std::nullopt, OptionalPath, {})                         \
    X(custom_tools, std::optional<CustomToolsMap>, std::nullopt, std::optional<CustomToolsMap>, {}) \
    X(global_style, std::optional<AgentStyle>, std::nullopt, std::optional<AgentStyle>, {})        \
    X(agent_styles, std::optional<AgentStyleMap>, std::nullopt, std::optional<AgentStyleMap>, {})  \
    X(load_style_from_template, bool, true, OptionalFlag, {})                                      \
    X(triage_custom_instructions, OptionalText, std::nullopt, OptionalText, {})                    \
    X(triage_custom_prompt_prefix, OptionalText, std::nullopt, OptionalText, {})                   \
    X(triage_custom_prompt_suffix, OptionalText, std::nullopt, OptionalText, {})                   \
    X(global_single_reply, bool, false, OptionalFlag, {})                                          \
    X(single_reply_agents, std::optional<SingleReplyMap>, std::nullopt, std::optional<SingleReplyMap>, {}) \
    X(user_context, std::optional<models::UserContext>, std::nullopt, std::optional<models::UserContext>, {}) \
    X(agent_filters, std::optional<AgentFilterMap>, std::nullopt, std::optional<AgentFilterMap>, {}) \
    X(conditional_prompts, std::optional<ConditionalPromptMap>, std::nullopt, std::optional<ConditionalPromptMap>, {}) \
    X(filtered_tools, std::optional<FilteredToolMap>, std::nullopt, std::optional<FilteredToolMap>, {}) \
    X(require_user_context_when_filtered, OptionalFlag, std::nullopt, OptionalFlag, {})            \
    X(require_guardrails_config, OptionalFlag, std::nullopt, OptionalFlag, {})                     \
    X(user_loader, UserLoader, nullptr, UserLoader, {})                                            \
    X(auto_load_user, bool, false, OptionalFlag, {})                                               \
    X(agent_models, std::optional<AgentModelMap>, std::nullopt, std::optional<AgentModelMap>, {})  \
    X(agent_providers, std::optional<AgentProviderMap>, std::nullopt, std::optional<AgentProviderMap>, {})

// The option names in order.
inline constexpr std::array<std::string_view, 37> NETWORK_OPTION_NAMES = {
#define VENDRASK_NETWORK_OPTION_NAME(name, field_type, field_default, option_type, option_default) #name,
    VENDRASK_NETWORK_OPTIONS(VENDRASK_NETWORK_OPTION_NAME)
#undef VENDRASK_NETWORK_OPTION_NAME
};

// ---------------------------------------------------------------------------------
// NetworkConfig

// The 37 options of a standard build in one record, each with its default; a record
// built with no fields describes the default build. Meaning of the fields:
//   templates_root            root folder holding one configuration folder per client
//   client                    the client's folder name under the root
//   include_<role>            build that role's agent (triage is always built)
//   escalation_channels       fallback description of the escalation channels
//   feedback_protocol_prefix  ticket protocol prefix when the client has no feedback file
//   feedback_brand_color/_name  e-mail brand settings when the feedback file sets none
//   feedback_storage_path     tickets file; none: "tickets.json" in the client's folder
//   custom_tools              extra tools per role key ("farewell" takes none)
//   global_style, agent_styles, load_style_from_template   communication styles
//   triage_custom_instructions/_prompt_prefix/_prompt_suffix   triage instruction text
//   global_single_reply, single_reply_agents   single-reply mode
//   user_context, agent_filters, conditional_prompts, filtered_tools   access filtering
//   require_user_context_when_filtered, require_guardrails_config   the two gates
//                             (none: VENDRASK_REQUIRE_USER_CONTEXT / VENDRASK_REQUIRE_GUARDRAILS)
//   user_loader               stored on the network
//   auto_load_user            carried through the merge; nothing reads it
//   agent_models, agent_providers   per-agent model names and provider settings
struct NetworkConfig {
#define VENDRASK_NETWORK_CONFIG_FIELD(name, field_type, field_default, option_type, option_default) \
    field_type name = field_default;
    VENDRASK_NETWORK_OPTIONS(VENDRASK_NETWORK_CONFIG_FIELD)
#undef VENDRASK_NETWORK_CONFIG_FIELD
};

// ---------------------------------------------------------------------------------
// AgentNetwork

// The fields of an AgentNetwork, for construction with designated initializers.
struct AgentNetworkFields {
    // The twelve agent slots, in role order.
    AgentPtr triage;
    AgentPtr flow;
    AgentPtr interview;
    AgentPtr answer;
    AgentPtr knowledge;
    AgentPtr confirmation;
    AgentPtr usage;
    AgentPtr onboarding;
    AgentPtr escalation;
    AgentPtr feedback;
    AgentPtr scheduling;
    AgentPtr farewell;
    OptionalPath templates_root;
    std::string current_client = "standard";
    // Run state, used by the pre-run step (vendrask/history.hpp) and by the host.
    UserLoader user_loader;
    // The user the latest turn loaded (each turn itself uses its own, see
    // history::TurnState); a host may set it as the user of turns without a loader.
    history::LastLoadedUser loaded_user_context;
    std::optional<history::HistoryWindow> history_window;
    std::optional<std::string> last_agent_name;
    bool sticky_agent_hint = false;
    // Agent key -> metadata; null at construction means a new empty registry.
    std::shared_ptr<AgentMetadataRegistry> agent_metadata;
    std::shared_ptr<memory::backend::MemoryBackend> memory_backend;
    PreRunHook pre_run_hook;
    std::optional<std::string> memory_context_block_tag;
    history::SharedFlag _warned_memory_block_missing;
};

// Options of one turn.
struct NetworkRunOptions {
    // Passed to the runtime untouched (for example a per-call model override); none
    // leaves the runtime's own default.
    std::optional<runtime::RunConfig> run_config;
    // Messages put in front of the conversation for this turn only.
    std::optional<core::Json> context_injection;
    // The run context handed to the agents' tools and instructions (for example a
    // models::ContextNote naming the conversation's tenant, so its tickets go to that
    // tenant's bucket). Passed to the runtime only when set; empty leaves the turn as
    // it is without one.
    std::any context;
};

// What one turn gives back: the final output as text and the turn's own state (the
// user it loaded).
struct TurnResult {
    std::string output;
    history::TurnState turn;
};

class AgentNetwork : public AgentNetworkFields, public std::enable_shared_from_this<AgentNetwork> {
public:
    // Takes the fields as given (a null agent_metadata becomes a new empty registry),
    // then counts the network as built (config::_register_network_built(), once); an
    // error of that call reaches the caller and no network results.
    explicit AgentNetwork(AgentNetworkFields fields = {});
    // Clears the handoff lists of the agents in its slots (they refer to each other).
    ~AgentNetwork();
    AgentNetwork(const AgentNetwork&) = delete;
    AgentNetwork& operator=(const AgentNetwork&) = delete;

    // The agents of the filled slots, in role order (a new list).
    std::vector<AgentPtr> get_all_agents() const;

    // The agent in the slot of a role key; nullptr for an empty slot or an unknown key.
    AgentPtr agent_for(std::string_view role_key) const;

    // The pre-run step's view of this network: copies of the run-state settings and the
    // shared last-loaded-user slot and warning flag (which must outlive the turn).
    history::PreRunView pre_run_view();

    // Appends the escalation (feedback) agent once to the handoff list of every agent
    // but itself and the farewell agent; nothing when that slot is empty. Repeatable.
    void add_escalation_to_all();
    void add_feedback_to_all();

    // One conversation turn. `messages`: the conversation so far, a JSON array of message
    // objects with "role" and "content" (the caller's value is not changed). The
    // injected messages go in front; then apply_pre_run_hook (vendrask/history.hpp)
    // prepares the list; the runtime runs it from the triage agent with the turn limit
    // of utils::hopcap::get_default_hopcap() and options.context as its run context
    // (none when that is empty). Returns the final output
    // as text (empty when there is none; a structured output as its JSON text).
    // Errors: core::RuntimeError when the triage slot is empty (nothing else happens);
    // errors of the pre-run step and of the runtime, unchanged.
    boost::asio::awaitable<std::string> run(core::Json messages, NetworkRunOptions options = {});
    // The same turn, also giving back the turn's own state (the user it loaded), which
    // overlapping turns do not share.
    boost::asio::awaitable<TurnResult> run_turn(core::Json messages, NetworkRunOptions options = {});
};

// ---------------------------------------------------------------------------------
// Option merge

// The options of create_standard_network: the 37 options (none passed by default) plus
// the memory block tag and a NetworkConfig to merge with.
struct StandardNetworkOptions {
#define VENDRASK_NETWORK_OPTION_FIELD(name, field_type, field_default, option_type, option_default) \
    option_type name = option_default;
    VENDRASK_NETWORK_OPTIONS(VENDRASK_NETWORK_OPTION_FIELD)
#undef VENDRASK_NETWORK_OPTION_FIELD
    // Tag of the memory instruction block appended to every agent's instructions; none
    // or empty: no block.
    std::optional<std::string> memory_context_block_tag;
    // Record merged with the 37 options; none: a record of defaults.
    std::optional<NetworkConfig> config;
};

// The effective values of the 37 options: for each, the passed option when it is not
// none (false, empty text and empty collections win), else the record's field.
// `client` wins only when it differs from "standard". The record is not changed;
// nothing is validated or logged.
NetworkConfig _reconcile_config_into_kwargs(const NetworkConfig& config, const StandardNetworkOptions& options);

// ---------------------------------------------------------------------------------
// Per-client configuration snapshot

namespace detail {

// The values seven of the agents take from the client's YAML files, read once per build.
// A missing file gives that file's defaults (the ones below).
struct AgentConfigs {
    const std::string flow_template;
    const std::string flow_keywords;
    const std::string interview_questions;
    const std::string confirmation_about;
    const std::string confirmation_template;
    const std::string confirmation_format;
    const std::string answer_template;
    const std::optional<templates::ContextDefaults> answer_context_defaults;
    const std::string usage_description;
    const std::string usage_contact_channels_text;
    const std::string usage_faq_text;
    const std::string usage_how_to_order;
    const std::string usage_system_context;
    const std::string usage_yaml_instructions;
    const std::string knowledge_about;
    const std::string knowledge_template;
    const std::string knowledge_format;
    const std::string knowledge_instructions;
    const std::optional<int> rag_max_results;
    const std::optional<double> rag_similarity_threshold;
    const OptionalPath embeddings_path;
    const std::string data_sources_description;
    const bool has_embeddings = false;
    const std::vector<templates::KnowledgeDocument> knowledge_documents;
    const std::string feedback_protocol_prefix = "TKT";
    const core::Json feedback_email_config = core::Json::object();
    const std::optional<std::vector<std::string>> feedback_ticket_types;
    const std::string feedback_yaml_instructions;
};

}  // namespace detail


struct LoadAgentConfigsOptions {
    // The prefix kept when the client has no feedback file.
    std::string feedback_protocol_prefix = "TKT";
};

// Reads the flow, interview, confirmation, answer, usage, knowledge and feedback files of
// `client` (in that order) through the template loaders. A missing file
// (core::FileNotFoundError) gives that block's defaults; any other error reaches the
// caller.
detail::AgentConfigs _load_agent_configs(const std::string& client, const LoadAgentConfigsOptions& options = {});

// ---------------------------------------------------------------------------------
// Agent builder context

struct AgentBuilderContextOptions {
    std::string client;
    OptionalPath templates_root;
    std::optional<models::UserContext> user_context;
    std::optional<AgentFilterMap> agent_filters;
    std::optional<ConditionalPromptMap> conditional_prompts;
    std::optional<FilteredToolMap> filtered_tools;
    std::optional<models::AccessConfig> yaml_access_config;
    std::optional<AgentStyle> global_style;
    std::optional<AgentStyleMap> agent_styles;
    bool load_style_from_template = true;
    std::optional<AgentModelMap> agent_models;
    std::optional<AgentProviderMap> agent_providers;
    bool global_single_reply = false;
    std::optional<SingleReplyMap> single_reply_agents;
};

namespace detail {

// Per-build state consulted for every agent: access filtering, styles, models,
// providers, guardrails and single-reply mode. Methods take role keys, except
// guardrails_for, which takes a display name and a role key. Keys are used as given.
class AgentBuilderContext {
public:
    // Reads the style file (when load_style_from_template; a missing file is skipped,
    // any other error ends construction) and the provider file (any error is logged at
    // ERROR and the build goes on), merges them under the explicit options, and builds
    // one runtime model per provider setting (a failure is logged at ERROR and that
    // agent falls back to its model name or the default model).
    explicit AgentBuilderContext(AgentBuilderContextOptions options);

    bool is_agent_allowed(std::string_view agent_name) const;
    std::string conditional_prompts_for(std::string_view agent_name) const;
    ToolList tools_for(std::string_view agent_name, const ToolList& base_tools) const;
    // `tools` without the ones the client's tool_access rules refuse this user for the
    // agent (nothing is added): applied to every tool an agent ends up with, the
    // factories' own tools included.
    ToolList access_checked_tools(std::string_view agent_name, const ToolList& tools) const;
    // The client's tool_access rules as (role key, tool names), in key order; empty
    // without rules.
    std::vector<std::pair<std::string, std::vector<std::string>>> tool_access_rules() const;
    std::string style_for(std::string_view agent_name) const;
    // The provider-built model, else the agent's model name, else the settings'
    // default model (read at call time).
    runtime::ModelRef model_for(std::string_view agent_name) const;
    std::optional<std::string> provider_for(std::string_view agent_name) const;
    std::optional<ProviderConfig> provider_config_for(std::string_view agent_name) const;
    std::vector<runtime::InputGuardrail> guardrails_for(std::string_view agent_display_name,
                                                        std::string_view provider_key) const;
    bool single_reply_for(std::string_view agent_name) const;
    // style_for followed directly by conditional_prompts_for.
    std::string full_instructions(std::string_view agent_name) const;

    // What construction settled on (for inspection).
    const std::optional<AgentStyle>& effective_global_style() const { return effective_global_; }
    const AgentStyleMap& effective_agent_styles() const { return effective_agent_styles_; }
    const AgentModelMap& agent_models() const { return agent_models_; }
    const AgentProviderMap& agent_providers() const { return agent_providers_; }
    const RoleMap<std::shared_ptr<runtime::Model>>& provider_model_cache() const { return provider_model_cache_; }

private:
    OptionalPath templates_root_;
    models::AccessFilterResolver access_resolver_;
    models::AccessFilterResolver tool_access_resolver_;   // the file's tool_access rules only
    std::optional<models::AccessConfig> yaml_access_config_;
    std::optional<AgentStyle> effective_global_;
    AgentStyleMap effective_agent_styles_;
    AgentModelMap agent_models_;
    AgentProviderMap agent_providers_;
    RoleMap<std::shared_ptr<runtime::Model>> provider_model_cache_;
    bool global_single_reply_ = false;
    std::optional<SingleReplyMap> single_reply_agents_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------
// Factories

// Builds a client's standard network. Steps: merge the options with `config`; point the
// template loader at the root and client; read the access file; the user-context and
// guardrails gates; the builder context; the YAML snapshot; the triage, scheduling,
// escalation and multi-agent files; select the guardrails client; build the agents in
// the order triage, flow, interview, answer, knowledge, confirmation, farewell,
// scheduling, usage, escalation, feedback, onboarding (each but triage only when its
// include option is set and the access rules allow it); configure the ticket store with
// the client's tickets file; wire the fixed handoff graph (escalation and feedback added
// to every agent but farewell, internal agents kept off triage's list); give call-agent
// tools to the agents whose metadata lists "call_agent"; remove from every agent the
// tools the client's tool_access rules refuse the user (the factories' own tools too);
// append the memory block.
// Logged: the guardrails gate (ERROR when it is on and the triage agent gets no scope
// guardrail), a multi-agent file whose network_type is neither "sequential" nor
// "parallel" (WARNING; the sequential network is built), a tool_access rule naming a
// tool its agent does not have or an agent key that does not exist (WARNING).
// Errors: core::TypeError when the merged templates_root is none; core::ValueError for
// the user-context gate, for a client whose multi-agent file declares the parallel kind
// and for an unsafe client key; errors of the loaders and factories unchanged. No
// partial network is returned.
std::shared_ptr<AgentNetwork> create_standard_network(StandardNetworkOptions options = {});

// Handoff map of a custom network: role key -> the role keys it may hand off to.
using HandoffMap = RoleMap<std::vector<std::string>>;

struct CustomNetworkOptions {
    // Required; none is refused with core::TypeError ("templates_root is required").
    OptionalPath templates_root;
    std::string client;
    // Required; none is refused with core::ValueError.
    std::optional<HandoffMap> network_config;
    std::optional<CustomToolsMap> custom_tools;
    // Any other option of create_standard_network. templates_root, client, custom_tools
    // and include_onboarding are set by this factory: passing them here is refused with
    // core::TypeError before anything is built.
    StandardNetworkOptions options;
};

// A standard network (with the onboarding agent exactly when the map has the key
// "onboarding") whose agents named in the map get the given handoff lists instead.
// Keys: triage, flow, interview, answer, knowledge, confirmation, usage, onboarding,
// escalation, feedback, farewell. A target outside them is logged (WARNING) and left
// out; sources outside them and unbuilt agents are ignored.
std::shared_ptr<AgentNetwork> create_custom_network(CustomNetworkOptions options);

struct ParallelNetworkOptions {
    // Required; none is refused with core::TypeError ("templates_root is required").
    OptionalPath templates_root;
    std::string client = "standard";
    // Agents the host built itself, by declared name, used in place of bare agents.
    std::optional<std::map<std::string, AgentPtr>> custom_agents;
};

// Builds the parallel ensemble network declared in the client's multi-agent file.
// Fan-out agents are forced internal (logged once); every declared name without a host
// agent gets a bare agent (empty instructions, the settings' default model).
// Errors: core::ValueError for another network kind, for fan-out or coordinator names
// not declared, and for host agents under undeclared names; the parallel network's own
// validation errors.
std::shared_ptr<multiagent::parallel::ParallelNetwork> create_parallel_network(ParallelNetworkOptions options);

// ---------------------------------------------------------------------------------
// Memory instruction block

// Appended to every agent's instructions when the build is given a tag; "{tag}" stands
// for the tag (twice). It tells the agents how to use the long-term memory block that
// the pre-run step puts into the conversation.
namespace detail {
inline constexpr std::string_view MEMORY_CONTEXT_BLOCK_TEMPLATE =
    "\n\n## MEMÓRIA DE SESSÕES ANTERIORES\n"
    "Se houver um bloco ``<{tag}>...</{tag}>`` no contexto da conversa (como mensagem de sistema), "
    "use o conteúdo dele para enriquecer sua resposta com fatos persistentes que o usuário "
    "compartilhou em sessões passadas.\n"
    "\n"
    "Regras:\n"
    "- NÃO mencione literalmente o bloco nem suas tags na resposta — use o conteúdo apenas como "
    "contexto silencioso.\n"
    "- A regra anti-alucinação numérica continua valendo: só cite números que vieram de "
    "``tool_outputs`` da sessão atual, NUNCA de memória.\n"
    "- Quando o bloco estiver ausente, opere normalmente sem comentar a ausência.\n";
}  // namespace detail

// Appends the block (with `tag`) to the instructions of every agent of the network whose
// instructions are text; agents with instruction functions are left unchanged.
void _inject_memory_context_block(AgentNetwork& network, std::string_view tag);

}  // namespace vendrask::network
