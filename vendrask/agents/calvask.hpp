// Scheduling tools: the four function tools of the scheduling agent and the switches
// for its write actions.
//
// The tools follow a pending-persist pattern: they read and write nothing here and
// only return a one-line JSON payload
//     {"status": "pending_client_persist", "operation": "<tool name>", "<param>": "<value>", ...}
// with every argument that is not none, in parameter order (non-ASCII kept as is). The
// host's client side receives the tool calls of the turn and replays them against its
// own backend with its own credentials. A host can use real tools instead by giving
// its own tool list for the scheduling role; `filter_calvask` works by tool name, so
// host tools with the same names follow the same switches.
//
// The tools are built once, on first use, and shared by every agent that uses them.
#pragma once

#include "agents/tool.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::agents::calvask {

using ToolPtr = std::shared_ptr<runtime::Tool>;

// The four tools. Parameters are text; optional ones may be left out (none).
//   list_available_slots(start_date, end_date, professional_id?)
//   create_appointment(slot_id, patient_id, notes?)
//   cancel_appointment(appointment_id, reason?)
//   reschedule_appointment(appointment_id, new_slot_id)
const std::shared_ptr<runtime::FunctionTool>& list_available_slots();
const std::shared_ptr<runtime::FunctionTool>& create_appointment();
const std::shared_ptr<runtime::FunctionTool>& cancel_appointment();
const std::shared_ptr<runtime::FunctionTool>& reschedule_appointment();

// The four tools in the order list, create, cancel, reschedule.
const std::vector<ToolPtr>& CALVASK();

// Which write actions are allowed (all by default).
struct ActionFlags {
    bool allow_create = true;
    bool allow_reschedule = true;
    bool allow_cancel = true;
};

// A new list of `tools`, in their order, without the tools named after a disabled
// action ("create_appointment", "reschedule_appointment", "cancel_appointment"). Tools
// with any other name stay. The given list is never changed.
std::vector<ToolPtr> filter_calvask(const std::vector<ToolPtr>& tools, ActionFlags flags = {});

// The names of the disabled actions, in the order create, reschedule, cancel.
std::vector<std::string> disabled_action_labels(ActionFlags flags = {});

namespace detail {

inline constexpr std::string_view PENDING_STATUS = "pending_client_persist";
inline constexpr std::string_view TOGGLEABLE_TOOL_NAMES[] = {"create_appointment", "reschedule_appointment",
                                                             "cancel_appointment"};

// The payload text for one call: "status", "operation", then each field that is not none.
std::string stub_payload(std::string_view operation,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& fields);

}  // namespace detail

}  // namespace vendrask::agents::calvask
