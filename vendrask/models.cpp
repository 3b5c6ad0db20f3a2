#include "vendrask/models.hpp"

#include "core/errors.hpp"

#include <algorithm>

namespace vendrask::models {

namespace {

std::optional<std::string> optional_text(const core::Json& object, const char* key, std::string_view owner) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw core::ValueError(std::string(owner) + "." + key + " must be text or null, got " +
                               std::string(it->type_name()));
    }
    return it->get<std::string>();
}

core::Json text_or_null(const std::optional<std::string>& value) {
    return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

// ---- UserContext ---------------------------------------------------------------

bool UserContext::has_role(std::string_view role) const {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

bool UserContext::has_any_role(const std::vector<std::string>& wanted) const {
    return std::any_of(wanted.begin(), wanted.end(), [this](const std::string& r) { return has_role(r); });
}

core::Json UserContext::to_json() const {
    core::Json out = core::Json::object();
    out["user_id"] = user_id;
    out["roles"] = roles;
    out["attributes"] = attributes.is_object() ? attributes : core::Json::object();
    return out;
}

UserContext UserContext::from_json(const core::Json& value) {
    if (!value.is_object()) {
        throw core::ValueError("UserContext must be an object, got " + std::string(value.type_name()));
    }
    UserContext out;
    auto id = value.find("user_id");
    if (id == value.end() || !id->is_string()) {
        throw core::ValueError("UserContext.user_id is required and must be text");
    }
    out.user_id = id->get<std::string>();
    if (auto roles = value.find("roles"); roles != value.end() && !roles->is_null()) {
        if (!roles->is_array()) {
            throw core::ValueError("UserContext.roles must be a list of texts");
        }
        for (const auto& role : *roles) {
            if (!role.is_string()) {
                throw core::ValueError("UserContext.roles must be a list of texts");
            }
            out.roles.push_back(role.get<std::string>());
        }
    }
    if (auto attrs = value.find("attributes"); attrs != value.end() && !attrs->is_null()) {
        if (!attrs->is_object()) {
            throw core::ValueError("UserContext.attributes must be an object");
        }
        out.attributes = *attrs;
    }
    return out;
}

// ---- ContextNote ---------------------------------------------------------------

std::optional<std::string> ContextNote::tenant() const {
    if (!tenant_id || tenant_id->empty()) {
        return std::nullopt;
    }
    return tenant_id;
}

core::Json ContextNote::to_json() const {
    core::Json out = core::Json::object();
    out["tenant_id"] = text_or_null(tenant_id);
    out["user_id"] = text_or_null(user_id);
    out["session_id"] = text_or_null(session_id);
    out["user_name"] = text_or_null(user_name);
    out["user_email"] = text_or_null(user_email);
    out["user_phone"] = text_or_null(user_phone);
    out["user"] = user ? user->to_json() : core::Json(nullptr);
    out["metadata"] = metadata.is_object() ? metadata : core::Json::object();
    return out;
}

ContextNote ContextNote::from_json(const core::Json& value) {
    if (!value.is_object()) {
        throw core::ValueError("ContextNote must be an object, got " + std::string(value.type_name()));
    }
    ContextNote out;
    out.tenant_id = optional_text(value, "tenant_id", "ContextNote");
    out.user_id = optional_text(value, "user_id", "ContextNote");
    out.session_id = optional_text(value, "session_id", "ContextNote");
    out.user_name = optional_text(value, "user_name", "ContextNote");
    out.user_email = optional_text(value, "user_email", "ContextNote");
    out.user_phone = optional_text(value, "user_phone", "ContextNote");
    if (auto user = value.find("user"); user != value.end() && !user->is_null()) {
        out.user = UserContext::from_json(*user);
    }
    if (auto meta = value.find("metadata"); meta != value.end() && !meta->is_null()) {
        if (!meta->is_object()) {
            throw core::ValueError("ContextNote.metadata must be an object");
        }
        out.metadata = *meta;
    }
    return out;
}

}  // namespace vendrask::models
