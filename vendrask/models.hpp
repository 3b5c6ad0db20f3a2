// Run-context and access types shared by the agents of a network.
//
// `ContextNote` is the run context every role agent is parameterised with: the host
// hands one to `Runner::run` (through the runtime's type-erased context) and tools read
// it back from their `RunContextWrapper`. It says whose conversation this is: the tenant
// (client key), the user and the session, plus the contact details a tool may prefill.
//
// `UserContext` describes the requesting user for access filtering: an id, a set of roles
// and free attributes.
//
// Access filtering decides, per role key ("triage", "answer", ...), whether an agent is
// built for the current user, which conditional prompt sections its instructions carry
// and which tools it offers. `AccessFilterResolver` combines the explicit filters a host
// passes to the network with the client's access configuration (`AccessConfig`, read
// from "access_config.yaml"); an explicit entry for a role key replaces the file's entry
// for that key.
#pragma once

#include "agents/tool.hpp"
#include "core/json.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::models {

// The requesting user, as the host knows it. Roles are compared exactly (case counts).
struct UserContext {
    std::string user_id;
    std::vector<std::string> roles;
    core::Json attributes = core::Json::object();   // free-form: plan, department, ...

    bool has_role(std::string_view role) const;
    // True when the user holds at least one of `roles`.
    bool has_any_role(const std::vector<std::string>& roles) const;

    // {"user_id": ..., "roles": [...], "attributes": {...}}
    core::Json to_json() const;
    // Reads the object written by to_json(). "user_id" is required (text); "roles" is a
    // list of texts or absent; "attributes" an object or absent. Throws core::ValueError
    // naming the faulty member.
    static UserContext from_json(const core::Json& value);
};

// The run context of one conversation turn.
struct ContextNote {
    // Tenant (client key) whose data the tools read and write. None or empty text means the
    // default tenant.
    std::optional<std::string> tenant_id;
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
    // Contact details known for the user; tools may use them as defaults.
    std::optional<std::string> user_name;
    std::optional<std::string> user_email;
    std::optional<std::string> user_phone;
    // The user for access decisions, when the host loaded one.
    std::optional<UserContext> user;
    // Anything else the host wants its own tools to see.
    core::Json metadata = core::Json::object();

    // The tenant as the stores expect it: none when absent or empty.
    std::optional<std::string> tenant() const;

    // Object with the members above in declaration order; absent values are null.
    core::Json to_json() const;
    // Reads the object written by to_json(); missing members stay absent. Throws
    // core::ValueError naming a member of the wrong type.
    static ContextNote from_json(const core::Json& value);
};

// Who may see an agent, a prompt section or a tool.
//
// A user passes when
//   - allowed_roles and allowed_user_ids are both empty, or the user holds one of the
//     allowed roles, or the user's id is listed; and
//   - the user holds none of denied_roles; and
//   - every entry of required_attributes matches the user's attribute of that name: equal
//     to the value or, when the value is a list, equal to one of its elements.
// A filter with no condition at all passes everyone. When no user is known, only such an
// open filter passes: a restricted agent, section or tool is left out rather than shown
// to an unidentified user.
struct AccessFilter {
    std::vector<std::string> allowed_roles;
    std::vector<std::string> denied_roles;
    std::vector<std::string> allowed_user_ids;
    core::Json required_attributes = core::Json::object();

    bool is_open() const;
    bool allows(const std::optional<UserContext>& user) const;

    // Reads {"allowed_roles": [...], "denied_roles": [...], "allowed_user_ids": [...],
    // "required_attributes": {...}} (every member optional). An unknown member or a
    // member of the wrong type is a core::ValueError naming it (a misspelt condition
    // must not silently open access).
    static AccessFilter from_json(const core::Json& value);
    core::Json to_json() const;
};

// A piece of prompt text added to an agent's instructions only for users the filter
// allows.
struct FilteredPromptSection {
    std::string content;
    AccessFilter filter;
};

// A tool added to an agent only for users the filter allows.
struct FilteredTool {
    std::shared_ptr<runtime::Tool> tool;
    AccessFilter filter;
};

// The client's access configuration. As JSON (the YAML file's content):
//   agent_filters:          # role key -> filter
//     knowledge: {allowed_roles: [staff, admin]}
//   conditional_prompts:    # role key -> list of sections: "content" plus filter members
//     answer:
//       - content: "Clientes VIP têm frete grátis."
//         allowed_roles: [vip]
//   tool_access:            # role key -> tool name -> filter for a tool the agent already has
//     scheduling:
//       cancel_appointment: {denied_roles: [guest]}
// Each member may be absent (none) or empty.
struct AccessConfig {
    std::optional<std::map<std::string, AccessFilter>> agent_filters;
    std::optional<std::map<std::string, std::vector<FilteredPromptSection>>> conditional_prompts;
    std::optional<std::map<std::string, std::map<std::string, AccessFilter>>> tool_access;

    // Throws core::ValueError naming the faulty path ("agent_filters.knowledge.allowed_roles").
    static AccessConfig from_json(const core::Json& value);
};

struct AccessFilterResolverOptions {
    std::optional<UserContext> user_context;
    std::optional<std::map<std::string, AccessFilter>> agent_filters;
    std::optional<std::map<std::string, std::vector<FilteredPromptSection>>> conditional_prompts;
    std::optional<std::map<std::string, std::vector<FilteredTool>>> filtered_tools;
    std::optional<AccessConfig> yaml_access_config;
};

class AccessFilterResolver {
public:
    explicit AccessFilterResolver(AccessFilterResolverOptions options = {});

    // The agent's filter (explicit over the file's) allows the user; no filter: true.
    bool is_agent_allowed(std::string_view agent_name) const;

    // The allowed sections of the agent (explicit list over the file's), each as "\n\n"
    // followed by its content, in list order; empty text when none is allowed.
    std::string get_conditional_content(std::string_view agent_name) const;

    // `base_tools` without those whose tool_access entry for this agent refuses the
    // user, followed by the agent's explicit filtered tools that allow the user.
    std::vector<std::shared_ptr<runtime::Tool>> get_filtered_tools(
        std::string_view agent_name, const std::vector<std::shared_ptr<runtime::Tool>>& base_tools) const;

    const std::optional<UserContext>& user_context() const { return options_.user_context; }

private:
    AccessFilterResolverOptions options_;
};

}  // namespace vendrask::models
