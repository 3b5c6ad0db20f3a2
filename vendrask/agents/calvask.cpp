/*
 * Provides four scheduling tools that do no booking themselves and only echo their arguments as a
 * JSON line, plus a filter that removes write tools by name. One helper builds each tool from a
 * name, a documentation text and a parameter list, and its closure hands the arguments to the
 * payload writer. Each tool and the combined list are function-local statics, so they are built on
 * first use and then shared. The filter takes the names to drop from the same function that
 * reports disabled actions, which keeps the two in step.
 */
#include "vendrask/agents/calvask.hpp"

#include "core/json.hpp"

#include <algorithm>

namespace vendrask::agents::calvask {

namespace {

// The layout matters: the first line becomes the tool's description and each entry under Args the
// description of that parameter, so those names must match the declared ones.
constexpr std::string_view LIST_DOC =
    "List available appointment slots in the given window.\n\n"
    "    Args:\n"
    "        start_date: ISO date (YYYY-MM-DD) the search starts at, inclusive.\n"
    "        end_date: ISO date the search ends at, inclusive.\n"
    "        professional_id: Optional filter by professional/staff identifier.\n"
    "    ";

constexpr std::string_view CREATE_DOC =
    "Book a previously listed slot for the given patient.\n\n"
    "    Args:\n"
    "        slot_id: Identifier of the slot returned by ``list_available_slots``.\n"
    "        patient_id: Identifier of the patient/customer.\n"
    "        notes: Optional free-form notes attached to the appointment.\n"
    "    ";

constexpr std::string_view CANCEL_DOC =
    "Cancel an existing appointment.\n\n"
    "    Args:\n"
    "        appointment_id: Identifier of the appointment to cancel.\n"
    "        reason: Optional human-readable reason captured for audit.\n"
    "    ";

constexpr std::string_view RESCHEDULE_DOC =
    "Move an existing appointment to a different slot.\n\n"
    "    Args:\n"
    "        appointment_id: Identifier of the appointment to move.\n"
    "        new_slot_id: Identifier of the new slot.\n"
    "    ";

// A pending-persist tool: its payload carries the declared parameters in order.
std::shared_ptr<runtime::FunctionTool> make_stub(std::string name, std::string_view doc,
                                                 std::vector<runtime::ToolParam> params) {
    // Names are copied out now because params is moved into the tool at the end.
    std::vector<std::string> names;
    for (const auto& p : params) {
        names.push_back(p.name);
    }
    std::string operation = name;
    // Captures by value, since the closure lives as long as the tool and outlasts this call.
    runtime::SyncToolFunction fn = [operation, names](runtime::RunContextWrapper&, const core::Json& args) {
        std::vector<std::pair<std::string, std::optional<std::string>>> fields;
        fields.reserve(names.size());
        // Walks the declared names, not the arguments, so the output order does not depend on how
        // the model ordered them.
        for (const auto& n : names) {
            auto it = args.find(n);
            // Left out and explicit null are treated alike; an empty string is a value and is
            // kept.
            if (it == args.end() || it->is_null()) {
                fields.emplace_back(n, std::nullopt);
            } else {
                fields.emplace_back(n, it->get<std::string>());
            }
        }
        return detail::stub_payload(operation, fields);
    };
    return runtime::function_tool(std::move(name), doc, std::move(params), std::move(fn));
}

}  // namespace

std::string detail::stub_payload(std::string_view operation,
                                 const std::vector<std::pair<std::string, std::optional<std::string>>>& fields) {
    // Members come out in the order they are inserted, so status and operation go first.
    // Cancelling a9 without a reason gives status, operation and appointment_id, with no reason
    // member.
    core::Json payload = core::Json::object();
    payload["status"] = std::string(PENDING_STATUS);
    payload["operation"] = std::string(operation);
    for (const auto& [name, value] : fields) {
        if (value) {
            payload[name] = *value;
        }
    }
    return core::dumps(payload, {.ensure_ascii = false});
}

const std::shared_ptr<runtime::FunctionTool>& list_available_slots() {
    // The true flag marks a parameter as optional; the others are required.
    static const auto tool =
        make_stub("list_available_slots", LIST_DOC, {{"start_date"}, {"end_date"}, {"professional_id", true}});
    return tool;
}

const std::shared_ptr<runtime::FunctionTool>& create_appointment() {
    static const auto tool = make_stub("create_appointment", CREATE_DOC, {{"slot_id"}, {"patient_id"}, {"notes", true}});
    return tool;
}

const std::shared_ptr<runtime::FunctionTool>& cancel_appointment() {
    static const auto tool = make_stub("cancel_appointment", CANCEL_DOC, {{"appointment_id"}, {"reason", true}});
    return tool;
}

const std::shared_ptr<runtime::FunctionTool>& reschedule_appointment() {
    static const auto tool =
        make_stub("reschedule_appointment", RESCHEDULE_DOC, {{"appointment_id"}, {"new_slot_id"}});
    return tool;
}

const std::vector<ToolPtr>& CALVASK() {
    static const std::vector<ToolPtr> tools{list_available_slots(), create_appointment(), cancel_appointment(),
                                            reschedule_appointment()};
    return tools;
}

std::vector<std::string> disabled_action_labels(ActionFlags flags) {
    std::vector<std::string> out;
    // This order is part of the result and differs from CALVASK, where cancel comes before
    // reschedule.
    if (!flags.allow_create) {
        out.emplace_back("create_appointment");
    }
    if (!flags.allow_reschedule) {
        out.emplace_back("reschedule_appointment");
    }
    if (!flags.allow_cancel) {
        out.emplace_back("cancel_appointment");
    }
    return out;
}

std::vector<ToolPtr> filter_calvask(const std::vector<ToolPtr>& tools, ActionFlags flags) {
    const std::vector<std::string> disabled = disabled_action_labels(flags);
    // Nothing to drop, so the caller gets a plain copy, still separate from its own list.
    if (disabled.empty()) {
        return tools;
    }
    std::vector<ToolPtr> out;
    out.reserve(tools.size());
    for (const auto& tool : tools) {
        // A missing tool has no name and so is never one of the disabled ones.
        if (tool && std::find(disabled.begin(), disabled.end(), tool->name) != disabled.end()) {
            continue;
        }
        out.push_back(tool);
    }
    return out;
}

}  // namespace vendrask::agents::calvask
