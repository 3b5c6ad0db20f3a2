#include "agents/items.hpp"

namespace vendrask::runtime {

core::Json Input::to_input_list() const {
    if (!is_text_) return items_.is_null() ? core::Json::array() : items_;
    core::Json list = core::Json::array();
    list.push_back(core::JsonObject(2).add("role", "user").add("content", text_).done());
    return list;
}

std::string Input::last_user_text() const {
    if (is_text_) return text_;
    if (!items_.is_array()) return {};
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (!it->is_object()) continue;
        auto role = it->find("role");
        if (role == it->end() || *role != "user") continue;
        auto content = it->find("content");
        if (content == it->end()) return {};
        if (content->is_string()) return content->get<std::string>();
        // A list of content parts: join the text parts.
        std::string text;
        if (content->is_array()) {
            for (const auto& part : *content) {
                if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
                    part["text"].is_string()) {
                    if (!text.empty()) text += "\n";
                    text += part["text"].get<std::string>();
                }
            }
        }
        return text;
    }
    return {};
}

}  // namespace vendrask::runtime
