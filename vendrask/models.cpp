/*
 * Converts run-context and access types to and from JSON, and decides what a user may see. Parsing
 * is strict: a member of the wrong type throws with its path, and access settings also reject
 * unknown keys, so a half-read configuration is never returned. AccessConfig::from_json builds its
 * filters through the same helper as AccessFilter::from_json. AccessFilterResolver then holds the
 * parsed result beside the host's explicit options and sends each agent, prompt section and tool
 * decision through AccessFilter::allows with the one stored user.
 */
#include "vendrask/models.hpp"

#include "core/errors.hpp"

#include <algorithm>

namespace vendrask::models {

namespace {

// Absent and null both read as no value, while an empty text is kept as a present value. The owner
// only serves the message: a number under "tenant_id" gives "ContextNote.tenant_id must be text or
// null, got number".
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

// Writes null instead of dropping the key, so the serialized object has the same keys whatever is
// set; optional_text turns that null back into no value.
core::Json text_or_null(const std::optional<std::string>& value) {
    return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

// ---- UserContext ---------------------------------------------------------------

bool UserContext::has_role(std::string_view role) const {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// An empty wanted list gives false, since no role can match. AccessFilter::allows relies on this
// for both its allowed and its denied roles.
bool UserContext::has_any_role(const std::vector<std::string>& wanted) const {
    return std::any_of(wanted.begin(), wanted.end(), [this](const std::string& r) { return has_role(r); });
}

core::Json UserContext::to_json() const {
    core::Json out = core::Json::object();
    out["user_id"] = user_id;
    out["roles"] = roles;
    // attributes is a public Json member and could hold something other than an object. Writing {}
    // in that case keeps the output readable by from_json, which throws on a non-object.
    out["attributes"] = attributes.is_object() ? attributes : core::Json::object();
    return out;
}

// Keys other than the three read here are ignored, in contrast to access filters, where an unknown
// key throws.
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
    // A null counts as absent and leaves the default empty list. Order and duplicates are kept as
    // given, as roles are only searched, not counted.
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
    // Folds the two ways of saying "default tenant" into one, so callers need to test only for
    // nullopt. The field itself is left as it was, and to_json still writes an empty text as "".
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
        // Errors inside the nested user carry the prefix "UserContext", not "ContextNote.user",
        // because the path is not passed down.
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

// ---- access filtering ------------------------------------------------------------

namespace {

// Null gives an empty list, so a condition key written without a value sets no condition. The path
// goes into the messages unchanged and must therefore already name the full location.
std::vector<std::string> text_list(const core::Json& value, const std::string& path) {
    if (value.is_null()) {
        return {};
    }
    if (!value.is_array()) {
        throw core::ValueError(path + " must be a list of texts, got " + std::string(value.type_name()));
    }
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) {
            throw core::ValueError(path + " must be a list of texts, got an element of type " +
                                   std::string(item.type_name()));
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Shared by plain filters and prompt sections. allow_content lets a section keep its "content" key
// beside the filter members; the text is not read here, so the caller has to check it. A null
// value is refused, not taken as an open filter.
AccessFilter filter_from(const core::Json& value, const std::string& path, bool allow_content) {
    if (!value.is_object()) {
        throw core::ValueError(path + " must be a mapping, got " + std::string(value.type_name()));
    }
    AccessFilter out;
    for (const auto& [key, member] : value.items()) {
        const std::string where = path + "." + key;
        if (key == "allowed_roles") {
            out.allowed_roles = text_list(member, where);
        } else if (key == "denied_roles") {
            out.denied_roles = text_list(member, where);
        } else if (key == "allowed_user_ids") {
            out.allowed_user_ids = text_list(member, where);
        } else if (key == "required_attributes") {
            if (!member.is_null() && !member.is_object()) {
                throw core::ValueError(where + " must be a mapping, got " + std::string(member.type_name()));
            }
            // Null is stored as an empty object, which is_open and allows both treat as no
            // attribute condition.
            out.required_attributes = member.is_null() ? core::Json::object() : member;
        } else if (!(allow_content && key == "content")) {
            throw core::ValueError(where + " is not a known access condition (allowed_roles, denied_roles, "
                                   "allowed_user_ids, required_attributes)");
        }
    }
    return out;
}

// T is named by the caller and Fn is deduced. An absent or null member gives nullopt, while {}
// gives an empty map. Each value is parsed with its own path: key "agent_filters" and name
// "knowledge" give "agent_filters.knowledge", to which filter_from appends ".allowed_roles".
template <class T, class Fn>
std::optional<std::map<std::string, T>> mapping_from(const core::Json& root, const char* key, Fn&& each) {
    auto it = root.find(key);
    if (it == root.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_object()) {
        throw core::ValueError(std::string(key) + " must be a mapping, got " + std::string(it->type_name()));
    }
    std::map<std::string, T> out;
    for (const auto& [name, value] : it->items()) {
        out.emplace(name, each(value, std::string(key) + "." + name));
    }
    return out;
}

}  // namespace

// A required_attributes that is not an object counts as no condition, matching allows, which skips
// it in the same case.
bool AccessFilter::is_open() const {
    return allowed_roles.empty() && denied_roles.empty() && allowed_user_ids.empty() &&
           (!required_attributes.is_object() || required_attributes.empty());
}

// The checks run from open filter to known user to allow lists, denials and attributes, and the
// first failure refuses. The open test has to come before the user test, or unrestricted items
// would disappear for unidentified users.
bool AccessFilter::allows(const std::optional<UserContext>& user) const {
    if (is_open()) {
        return true;
    }
    if (!user) {
        return false;
    }
    // The two allow lists are alternatives. With allowed_roles [staff] and allowed_user_ids [u7],
    // user u7 passes without the staff role, and any staff member passes whatever the id. If only
    // one list is filled, the empty one matches nobody, so the filled one decides.
    if (!allowed_roles.empty() || !allowed_user_ids.empty()) {
        if (!user->has_any_role(allowed_roles) && !contains(allowed_user_ids, user->user_id)) {
            return false;
        }
    }
    // Tested apart from the allow lists, so a denied role wins even over a listed user id.
    if (user->has_any_role(denied_roles)) {
        return false;
    }
    if (required_attributes.is_object()) {
        for (const auto& [name, wanted] : required_attributes.items()) {
            const auto have = user->attributes.is_object() ? user->attributes.find(name) : user->attributes.end();
            if (!user->attributes.is_object() || have == user->attributes.end()) {
                return false;
            }
            // With plan: [gold, vip] wanted, a user whose plan is "vip" passes and one with
            // "basic" fails. The user's value is compared whole, so a list held by the user is not
            // searched for a common element. An empty wanted list matches nothing.
            const bool ok = wanted.is_array() ? std::find(wanted.begin(), wanted.end(), *have) != wanted.end()
                                              : *have == wanted;
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}

AccessFilter AccessFilter::from_json(const core::Json& value) {
    return filter_from(value, "AccessFilter", false);
}

core::Json AccessFilter::to_json() const {
    core::Json out = core::Json::object();
    out["allowed_roles"] = allowed_roles;
    out["denied_roles"] = denied_roles;
    out["allowed_user_ids"] = allowed_user_ids;
    out["required_attributes"] = required_attributes.is_object() ? required_attributes : core::Json::object();
    return out;
}

AccessConfig AccessConfig::from_json(const core::Json& value) {
    AccessConfig out;
    // A null document, such as an empty YAML file, means no access configuration: all three
    // members stay nullopt.
    if (value.is_null()) {
        return out;
    }
    if (!value.is_object()) {
        throw core::ValueError("access configuration must be a mapping, got " + std::string(value.type_name()));
    }
    out.agent_filters = mapping_from<AccessFilter>(
        value, "agent_filters", [](const core::Json& v, const std::string& path) { return filter_from(v, path, false); });
    out.conditional_prompts = mapping_from<std::vector<FilteredPromptSection>>(
        value, "conditional_prompts", [](const core::Json& v, const std::string& path) {
            std::vector<FilteredPromptSection> sections;
            if (v.is_null()) {
                return sections;
            }
            if (!v.is_array()) {
                throw core::ValueError(path + " must be a list of sections, got " + std::string(v.type_name()));
            }
            for (std::size_t i = 0; i < v.size(); ++i) {
                // Sections have no name, so the zero-based index stands in the path: a missing
                // text in the first section for "answer" is reported as
                // "conditional_prompts.answer.0.content".
                const std::string where = path + "." + std::to_string(i);
                const auto& item = v[i];
                if (!item.is_object()) {
                    throw core::ValueError(where + " must be a mapping, got " + std::string(item.type_name()));
                }
                // Checked here because filter_from accepts the "content" key without looking at
                // its value.
                auto content = item.find("content");
                if (content == item.end() || !content->is_string()) {
                    throw core::ValueError(where + ".content is required and must be text");
                }
                sections.push_back({.content = content->get<std::string>(), .filter = filter_from(item, where, true)});
            }
            return sections;
        });
    out.tool_access = mapping_from<std::map<std::string, AccessFilter>>(
        value, "tool_access", [](const core::Json& v, const std::string& path) {
            std::map<std::string, AccessFilter> tools;
            if (v.is_null()) {
                return tools;
            }
            if (!v.is_object()) {
                throw core::ValueError(path + " must be a mapping, got " + std::string(v.type_name()));
            }
            for (const auto& [tool, filter] : v.items()) {
                tools.emplace(tool, filter_from(filter, path + "." + tool, false));
            }
            return tools;
        });
    // Runs after the known members are parsed, so a fault inside one of them is reported before an
    // unknown top-level key. A misspelt "agent_filter" would otherwise leave its agents
    // unrestricted.
    for (const auto& [key, member] : value.items()) {
        if (key != "agent_filters" && key != "conditional_prompts" && key != "tool_access") {
            throw core::ValueError(key + " is not a member of the access configuration (agent_filters, "
                                   "conditional_prompts, tool_access)");
        }
    }
    return out;
}

AccessFilterResolver::AccessFilterResolver(AccessFilterResolverOptions options) : options_(std::move(options)) {}

bool AccessFilterResolver::is_agent_allowed(std::string_view agent_name) const {
    const std::string key(agent_name);
    // The first entry found decides alone; the two sources are not merged. If the host's filter
    // for "knowledge" allows [staff] and the file's allows [admin], an admin without the staff
    // role is refused. The file is consulted only when the host has no entry for this key.
    if (options_.agent_filters) {
        if (auto it = options_.agent_filters->find(key); it != options_.agent_filters->end()) {
            return it->second.allows(options_.user_context);
        }
    }
    if (options_.yaml_access_config && options_.yaml_access_config->agent_filters) {
        const auto& filters = *options_.yaml_access_config->agent_filters;
        if (auto it = filters.find(key); it != filters.end()) {
            return it->second.allows(options_.user_context);
        }
    }
    return true;
}

std::string AccessFilterResolver::get_conditional_content(std::string_view agent_name) const {
    const std::string key(agent_name);
    // Points into options_ to avoid copying the list; this const method does not change options_,
    // so the pointer stays valid. Null means no entry was found, whereas an explicit but empty
    // list is non-null and therefore hides the file's sections.
    const std::vector<FilteredPromptSection>* sections = nullptr;
    if (options_.conditional_prompts) {
        if (auto it = options_.conditional_prompts->find(key); it != options_.conditional_prompts->end()) {
            sections = &it->second;
        }
    }
    if (!sections && options_.yaml_access_config && options_.yaml_access_config->conditional_prompts) {
        const auto& from_file = *options_.yaml_access_config->conditional_prompts;
        if (auto it = from_file.find(key); it != from_file.end()) {
            sections = &it->second;
        }
    }
    std::string out;
    if (sections) {
        for (const auto& section : *sections) {
            // Empty texts are skipped so that they leave no stray blank lines in the instructions.
            if (!section.content.empty() && section.filter.allows(options_.user_context)) {
                out += "\n\n";
                out += section.content;
            }
        }
    }
    return out;
}

std::vector<std::shared_ptr<runtime::Tool>> AccessFilterResolver::get_filtered_tools(
    std::string_view agent_name, const std::vector<std::shared_ptr<runtime::Tool>>& base_tools) const {
    const std::string key(agent_name);
    // Only the access configuration carries rules for tools the agent already has; the host's
    // filtered_tools can add tools but not remove any.
    const std::map<std::string, AccessFilter>* tool_rules = nullptr;
    if (options_.yaml_access_config && options_.yaml_access_config->tool_access) {
        const auto& rules = *options_.yaml_access_config->tool_access;
        if (auto it = rules.find(key); it != rules.end()) {
            tool_rules = &it->second;
        }
    }
    std::vector<std::shared_ptr<runtime::Tool>> out;
    out.reserve(base_tools.size());
    for (const auto& tool : base_tools) {
        // A tool without a rule stays, and so does a null pointer, which has no name to look up.
        // Base order is preserved.
        if (tool && tool_rules) {
            if (auto rule = tool_rules->find(tool->name);
                rule != tool_rules->end() && !rule->second.allows(options_.user_context)) {
                continue;
            }
        }
        out.push_back(tool);
    }
    // Additions are judged by their own filter alone; tool_access rules are not applied to them.
    // Null tools are dropped here, and names are not compared with the base list, so a tool
    // present in both appears twice.
    if (options_.filtered_tools) {
        if (auto it = options_.filtered_tools->find(key); it != options_.filtered_tools->end()) {
            for (const auto& extra : it->second) {
                if (extra.tool && extra.filter.allows(options_.user_context)) {
                    out.push_back(extra.tool);
                }
            }
        }
    }
    return out;
}

}  // namespace vendrask::models
