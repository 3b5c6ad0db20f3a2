// A suggested change to one of a client's YAML configuration files.
//
// The feedback analyzer (vendrask/tuning/analyzer.hpp) creates these from enriched
// feedback records; the applier (vendrask/tuning/applier.hpp) applies them in place or
// writes edited copies into a review folder. A suggestion is a plain value: the caller
// that receives a list of them owns it.
//
//     Suggestion s{.yaml_file = "triage_config.yaml", .agent_name = "Triage Agent",
//                  .change_type = "add_triage_keyword",
//                  .payload = {{"target_agent", "Triage Agent"}, {"keyword", "boleto"}},
//                  .reason = "Não achei a segunda via do boleto"};
//
// Change types and their payload keys:
//   "add_triage_keyword"          target_agent, keyword      (triage_config.yaml)
//   "add_escalation_trigger"      trigger_phrase             (escalation_config.yaml)
//   "feedback_ensure_reclamacao"  suggestion                 (feedback_config.yaml; advice only)
//
// Threads: a value type; no shared state.
#pragma once

#include "core/json.hpp"

#include <string>

namespace vendrask::tuning::suggestions {

inline constexpr const char* ADD_TRIAGE_KEYWORD = "add_triage_keyword";
inline constexpr const char* ADD_ESCALATION_TRIGGER = "add_escalation_trigger";
inline constexpr const char* FEEDBACK_ENSURE_RECLAMACAO = "feedback_ensure_reclamacao";

struct Suggestion {
    std::string yaml_file;    // target file name, relative to the client's folder
    std::string agent_name;   // display name of the agent the feedback was about
    std::string change_type;  // one of the change types above (others are not applied)
    core::Json payload;       // mapping of the change type's keys (null counts as empty)
    std::string reason;       // why the change is suggested (shown in the review report)

    bool operator==(const Suggestion&) const = default;
};

namespace detail {

// The kind of a JSON value as error messages name it ("mapping", "list", "text", ...).
inline const char* json_kind(const core::Json& value) {
    switch (value.type()) {
        case core::Json::value_t::null: return "null";
        case core::Json::value_t::object: return "mapping";
        case core::Json::value_t::array: return "list";
        case core::Json::value_t::string: return "text";
        case core::Json::value_t::boolean: return "boolean";
        case core::Json::value_t::number_float: return "float";
        default: return "integer";
    }
}

}  // namespace detail

}  // namespace vendrask::tuning::suggestions
