// Whether what a Chat Completions request reports agrees with its whole body, for tests
// of the client and of the runtime. Header-only: the testing library does not link the
// client; the tests that include this do.
#pragma once

#include "core/json.hpp"
#include "openai/client.hpp"

#include <string>
#include <vector>

namespace vendrask::testing {

// The readers of `request` that do not read as its body() holds it, joined with ", ";
// empty when every one agrees: the model, the system text, every message and their
// count, the tools, each other field (by name and in order) and the text.
inline std::string request_disagreement(const openai::ChatCompletionRequest& request) {
    using core::Json;
    const Json body = request.body();
    std::vector<std::string> faults;
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) faults.push_back(what);
    };
    auto find = [&](const char* key) -> const Json* {
        if (!body.is_object()) return nullptr;
        auto it = body.find(key);
        return it == body.end() ? nullptr : &*it;
    };

    const Json* model = find("model");
    check(request.model() == (model && model->is_string() ? model->get_ref<const std::string&>() : std::string()),
          "model");

    const Json* listed = find("messages");
    const Json messages = listed && listed->is_array() ? *listed : Json::array();
    check(request.message_count() == messages.size(), "message_count");
    const auto read = request.messages();
    check(read.size() == messages.size(), "messages().size()");
    std::vector<Json> iterated(read.begin(), read.end());
    check(Json(iterated) == messages, "messages() iterated");
    for (std::size_t i = 0; i < read.size() && i < messages.size(); ++i) {
        check(read[i] == messages[i], "messages()[" + std::to_string(i) + "]");
    }
    std::string system;
    if (!messages.empty() && messages[0].is_object()) {
        auto role = messages[0].find("role");
        auto content = messages[0].find("content");
        if (role != messages[0].end() && *role == "system" && content != messages[0].end() && content->is_string()) {
            system = content->get<std::string>();
        }
    }
    check(request.system() == system, "system");

    const Json* tools = find("tools");
    check(request.tools() == (tools ? *tools : Json()), "tools");

    Json others = Json::object();
    if (body.is_object()) {
        for (const auto& [key, value] : body.items()) {
            if (key == "messages" || key == "tools") {
                check(request.field(key) == nullptr, "field(" + key + ")");
                continue;
            }
            others[key] = value;
            const Json* field = request.field(key);
            check(field && *field == value, "field(" + key + ")");
        }
    }
    check(request.field("no such field") == nullptr, "field of a missing member");
    Json visited = Json::object();
    request.for_each_field([&](const std::string& key, const Json& value) { visited[key] = value; });
    check(visited.dump(-1, ' ', false, Json::error_handler_t::replace) ==
              others.dump(-1, ' ', false, Json::error_handler_t::replace),
          "for_each_field");

    if (body.is_object()) {
        check(core::loads(request.text()).dump(-1, ' ', false, Json::error_handler_t::replace) ==
                  body.dump(-1, ' ', false, Json::error_handler_t::replace),
              "text");
    }

    std::string out;
    for (const auto& fault : faults) out += (out.empty() ? "" : ", ") + fault;
    return out;
}

}  // namespace vendrask::testing
