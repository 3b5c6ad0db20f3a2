// Per-agent metadata of multi-agent networks, and the output-schema allow-list.
//
// A network keeps one AgentMetadata record per agent in an AgentMetadataRegistry (agent
// name -> record, in insertion order) beside its agents; an agent without a record
// behaves as if it had one with every default, and an empty registry leaves every
// network behaviour unchanged.
//
// A record names its agent's structured output type by dotted path
// ("client_resources.signals.MySignal"). resolve_output_schema turns such a path into the
// model type the host registered under it (core::typed::register_model_type), and only
// for paths under an allowed prefix; nothing is ever loaded from disk by name.
//
//     core::typed::register_model_type("client_resources.signals.RiskSignal", risk_type);
//     auto type = resolve_output_schema("client_resources.signals.RiskSignal");
//
// Environment, read on every call:
//   VENDRASK_OUTPUT_SCHEMA_PREFIX      comma-separated accepted prefixes; unset, blank or
//                                      only commas: "client_resources."; an entry "*"
//                                      admits every non-empty path
//   VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA   "1", "true" or "yes" (trimmed, any case) switches
//                                      the allow-list off (not for production)
//
// This module keeps no state and logs nothing.
// Threads: any thread (it reads the environment and the guarded type registry).
#pragma once

#include "core/errors.hpp"
#include "core/typed.hpp"
#include "vendrask/multiagent/named_map.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::multiagent::metadata {

// The side record of one agent.
struct AgentMetadata {
    // false marks the agent internal: the user-facing entry agent never routes to it.
    bool exposed_to_user = true;
    // Agents this agent may invoke; empty means no restriction of its own.
    std::vector<std::string> can_call;
    // Dotted path of the agent's structured output type; none or empty: free text.
    std::optional<std::string> output_schema;
    // Multi-agent built-in tools to bind when the network is built ("call_agent").
    std::vector<std::string> builtin_tools;

    friend bool operator==(const AgentMetadata&, const AgentMetadata&) = default;
};

// Agent name -> record, in insertion order.
using AgentMetadataRegistry = NamedMap<AgentMetadata>;

namespace detail {
inline constexpr std::string_view OUTPUT_SCHEMA_PREFIX_ENV = "VENDRASK_OUTPUT_SCHEMA_PREFIX";
inline constexpr std::string_view ALLOW_ANY_ENV = "VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA";
inline constexpr std::string_view DEFAULT_OUTPUT_SCHEMA_PREFIX = "client_resources.";
}  // namespace detail

// A dotted path that is malformed or outside the allow-list.
class OutputSchemaNotAllowedError : public core::RuntimeError {
public:
    using core::RuntimeError::RuntimeError;
    std::string type_name() const override { return "OutputSchemaNotAllowedError"; }
};

// Returns when the path is allowed (or the allow-list is switched off); otherwise
// OutputSchemaNotAllowedError naming the active prefixes, sorted. Does not check the
// form of the path and looks nothing up.
void check_output_schema_allowed(std::string_view dotted_path);

// The model type registered under the path. In this order:
//   * empty or without ".": OutputSchemaNotAllowedError (form);
//   * outside the allow-list (switch off): OutputSchemaNotAllowedError;
//   * no type registered under the module part (everything before the last "."):
//     core::ImportError, with the lookup's own error as its cause;
//   * the class part not registered in that module, or registered empty:
//     core::LookupError.
// Nothing is cached: every call reads the environment and the registry again.
core::typed::ModelTypePtr resolve_output_schema(std::string_view dotted_path);

// The allow-list switch (VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA).
bool _allow_any_via_env();
// The active prefixes, in configured order (duplicates kept).
std::vector<std::string> _allowed_output_schema_prefixes();
// The match rule; `prefixes` none: the active prefixes, read now.
bool _is_dotted_path_allowed(std::string_view dotted_path,
                             const std::optional<std::vector<std::string>>& prefixes = std::nullopt);

}  // namespace vendrask::multiagent::metadata
