/*
 * Holds a run's input as either a text or a shared message list, and converts between the two
 * views. is_text_ decides which member is meaningful, and a text is wrapped into a list only on
 * request.
 */
#include "agents/items.hpp"

namespace vendrask::runtime {

Input::Input(core::Json items)
    : is_text_(items.is_string()), text_(items.is_string() ? items.get<std::string>() : std::string()) {
    // Moved only now, after the initializers have read items.
    if (!is_text_) items_ = std::make_shared<core::Json>(std::move(items));
}

const core::Json& Input::items() const {
    static const core::Json none;
    return items_ ? *items_ : none;
}

std::shared_ptr<const core::Json> Input::shared_input_list() const {
    if (!is_text_) {
        // A JSON null becomes an empty list; other values pass through unchecked.
        if (items_ && !items_->is_null()) return items_;
        return std::make_shared<core::Json>(core::Json::array());
    }
    auto list = std::make_shared<core::Json>(core::Json::array());
    list->push_back(core::JsonObject(2).add("role", "user").add("content", text_).done());
    return list;
}

core::Json Input::to_input_list() const { return *shared_input_list(); }

std::string Input::last_user_text() const {
    if (is_text_) return text_;
    const core::Json& items = this->items();
    if (!items.is_array()) return {};
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!it->is_object()) continue;
        auto role = it->find("role");
        if (role == it->end() || *role != "user") continue;
        auto content = it->find("content");
        // The search ends at the last user message even if it has no content; earlier ones are not
        // tried.
        if (content == it->end()) return {};
        if (content->is_string()) return content->get<std::string>();
        // A list of content parts: join the text parts.
        std::string text;
        if (content->is_array()) {
            for (const auto& part : *content) {
                if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
                    part["text"].is_string()) {
                    // Text parts "a" and "b" give "a\nb"; empty parts at the start add no newline.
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
