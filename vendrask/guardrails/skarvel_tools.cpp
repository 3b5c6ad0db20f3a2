// The function tools of the guardrail agent: detect_pii and classify_intent.
#include "vendrask/guardrails/internal.hpp"

namespace vendrask::guardrails::skarvel {

namespace {

// The character tables and hint patterns are built when the library is loaded, so no
// conversation turn pays for them (some milliseconds, once per process). A failure here
// is not reported at load: the first call of a tool meets it again and reports it.
const bool WARMED_UP = detail::warm_up();

std::string text_argument(const core::Json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return {};
    return it->get<std::string>();
}

}  // namespace

std::shared_ptr<runtime::FunctionTool> detect_pii() {
    static const std::shared_ptr<runtime::FunctionTool> tool = [] {
        auto t = runtime::function_tool(
            "detect_pii", DETECT_PII_DOC, {{"text"}},
            [](runtime::RunContextWrapper&, const core::Json& args) -> std::string {
                return _detect(text_argument(args, "text")).summary;
            });
        // The model sees the documentation text as written.
        t->description = std::string(DETECT_PII_DOC);
        return t;
    }();
    return tool;
}

std::shared_ptr<runtime::FunctionTool> classify_intent() {
    static const std::shared_ptr<runtime::FunctionTool> tool = [] {
        // history_summary defaults to the empty text: the runtime lets the model leave
        // an optional parameter out or send null, and both stand for "".
        auto t = runtime::function_tool(
            "classify_intent", CLASSIFY_INTENT_DOC, {{"text"}, {"history_summary", true}},
            [](runtime::RunContextWrapper&, const core::Json& args) -> std::string {
                return std::string(
                    to_string(_classify(text_argument(args, "text"), text_argument(args, "history_summary"))));
            });
        t->description = std::string(CLASSIFY_INTENT_DOC);
        return t;
    }();
    return tool;
}

}  // namespace vendrask::guardrails::skarvel
