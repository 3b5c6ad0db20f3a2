// Run-context and access types shared by the agents of a network.
//
// `ContextNote` is the run context every role agent is parameterised with: the host
// hands one to `Runner::run` (through the runtime's type-erased context) and tools read
// it back from their `RunContextWrapper`. It says whose conversation this is: the tenant
// (client key), the user and the session, plus the contact details a tool may prefill.
//
// `UserContext` describes the requesting user for access filtering: an id, a set of roles
// and free attributes.
#pragma once

#include "core/json.hpp"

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

}  // namespace vendrask::models
