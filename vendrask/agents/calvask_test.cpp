/*
 * Tests the scheduling tools through their public surface: the exact payload text, the schema
 * shown to the model, and the filtering by action flags. Payload cases go through a helper that
 * drives a tool's coroutine to its end on a private event loop, so each test stays synchronous.
 * Filter cases compare lists by tool name, with a printable mark for null entries. The tools are
 * shared statics, so some checks compare pointers and others make sure that changing a returned
 * list leaves the shared one alone.
 */
#include "vendrask/agents/calvask.hpp"

#include "agents/run_context.hpp"
#include "core/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vendrask::agents::calvask {
namespace {

using core::Json;

// Runs a tool the way the runtime does: through its invoke with the model's argument text.
std::string call(const std::shared_ptr<runtime::Tool>& tool, const std::string& arguments) {
    // The loop and the context are locals used by the coroutine, which works because run() below
    // finishes it before this function returns.
    boost::asio::io_context io;
    runtime::RunContextWrapper context;
    std::optional<std::string> result;
    std::exception_ptr error;
    // The completion handler gets either an exception or the text. It stores both, so that a
    // failure can be rethrown from here instead of from inside the loop.
    boost::asio::co_spawn(io, tool->invoke(context, arguments), [&](std::exception_ptr e, std::string out) {
        error = e;
        result = std::move(out);
    });
    // Returns when no work is left, so the handler has run by then and result is set.
    io.run();
    if (error) {
        std::rethrow_exception(error);
    }
    return *result;
}

std::vector<std::string> names(const std::vector<ToolPtr>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) {
        // Null entries get a visible name, so a test can show that they were kept and where.
        out.push_back(t ? t->name : "<null>");
    }
    return out;
}

struct PayloadCase {
    // Becomes part of the test name, so it must be unique and use only letters, digits and
    // underscores.
    const char* label;
    // A function pointer, so the tool is fetched only when the case runs.
    const std::shared_ptr<runtime::FunctionTool>& (*tool)();
    const char* arguments;
    const char* payload;
};

constexpr auto list_tool = &list_available_slots;
constexpr auto create_tool = &create_appointment;
constexpr auto cancel_tool = &cancel_appointment;
constexpr auto reschedule_tool = &reschedule_appointment;

class Payloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Payloads, ToolReturnsThePendingPersistLine) {
    EXPECT_EQ(call(GetParam().tool(), GetParam().arguments), GetParam().payload);
}

// The expected text is compared byte for byte, spaces after colons and commas included. Arguments
// given as end_date, professional_id, start_date must come back as start_date, end_date,
// professional_id. A null professional_id disappears, while empty notes stay as "". In the
// escaping case à is kept as is, but quotes, backslashes, line breaks, tabs and the control
// character U+0001 are escaped.
INSTANTIATE_TEST_SUITE_P(
    AllTools, Payloads,
    ::testing::Values(
        PayloadCase{"list_without_professional", list_tool, R"({"start_date": "2024-05-01", "end_date": "2024-05-07"})",
                    R"({"status": "pending_client_persist", "operation": "list_available_slots", )"
                    R"("start_date": "2024-05-01", "end_date": "2024-05-07"})"},
        PayloadCase{"list_with_professional", list_tool,
                    R"({"end_date": "b", "professional_id": "dr-7", "start_date": "a"})",
                    R"({"status": "pending_client_persist", "operation": "list_available_slots", )"
                    R"("start_date": "a", "end_date": "b", "professional_id": "dr-7"})"},
        PayloadCase{"list_null_professional", list_tool,
                    R"({"start_date": "a", "end_date": "b", "professional_id": null})",
                    R"({"status": "pending_client_persist", "operation": "list_available_slots", )"
                    R"("start_date": "a", "end_date": "b"})"},
        PayloadCase{"create_empty_notes_kept", create_tool, R"({"slot_id": "s1", "patient_id": "p1", "notes": ""})",
                    R"({"status": "pending_client_persist", "operation": "create_appointment", )"
                    R"("slot_id": "s1", "patient_id": "p1", "notes": ""})"},
        PayloadCase{"create_without_notes", create_tool, R"({"slot_id": "s1", "patient_id": "p1"})",
                    R"({"status": "pending_client_persist", "operation": "create_appointment", )"
                    R"("slot_id": "s1", "patient_id": "p1"})"},
        PayloadCase{"create_notes_escaped_minimally", create_tool,
                    R"({"slot_id": "s", "patient_id": "p", "notes": "Consulta às 9h, \"urgente\"\nlinha 2\ttab\\ \u0001"})",
                    "{\"status\": \"pending_client_persist\", \"operation\": \"create_appointment\", "
                    "\"slot_id\": \"s\", \"patient_id\": \"p\", "
                    "\"notes\": \"Consulta às 9h, \\\"urgente\\\"\\nlinha 2\\ttab\\\\ \\u0001\"}"},
        PayloadCase{"cancel_with_accented_reason", cancel_tool, R"({"appointment_id": "a9", "reason": "Remarcação não é possível"})",
                    R"({"status": "pending_client_persist", "operation": "cancel_appointment", )"
                    R"("appointment_id": "a9", "reason": "Remarcação não é possível"})"},
        PayloadCase{"cancel_without_reason", cancel_tool, R"({"appointment_id": "a9"})",
                    R"({"status": "pending_client_persist", "operation": "cancel_appointment", "appointment_id": "a9"})"},
        PayloadCase{"reschedule_always_four_members", reschedule_tool, R"({"new_slot_id": "n", "appointment_id": "a"})",
                    R"({"status": "pending_client_persist", "operation": "reschedule_appointment", )"
                    R"("appointment_id": "a", "new_slot_id": "n"})"}),
    [](const auto& info) { return std::string(info.param.label); });

// The payload holds no generated id or time, so equal arguments must give equal text.
TEST(Tools, IdenticalCallsGiveIdenticalPayloads) {
    const std::string args = R"({"slot_id": "s1", "patient_id": "p1"})";
    EXPECT_EQ(call(create_appointment(), args), call(create_appointment(), args));
}

// Leaving out new_slot_id does not throw out of invoke. The error comes back as ordinary result
// text, and no pending payload may appear in it, or a host could take the call for a valid one.
TEST(Tools, AMissingRequiredArgumentGoesBackToTheModelAsText) {
    const std::string out = call(reschedule_appointment(), R"({"appointment_id": "a"})");
    EXPECT_EQ(out.find("pending_client_persist"), std::string::npos);
    EXPECT_NE(out.find("An error occurred while running the tool"), std::string::npos);
}

TEST(Tools, DocumentationBecomesTheModelFacingDescriptions) {
    struct Case {
        std::shared_ptr<runtime::FunctionTool> tool;
        const char* summary;
        std::vector<std::pair<const char*, const char*>> params;
        // Parameters whose schema type must be plain string; optional ones are not listed, and
        // their type is not checked.
        std::vector<const char*> required_non_null;
    };
    const std::vector<Case> cases = {
        {list_available_slots(),
         "List available appointment slots in the given window.",
         {{"start_date", "ISO date (YYYY-MM-DD) the search starts at, inclusive."},
          {"end_date", "ISO date the search ends at, inclusive."},
          {"professional_id", "Optional filter by professional/staff identifier."}},
         {"start_date", "end_date"}},
        {create_appointment(),
         "Book a previously listed slot for the given patient.",
         {{"slot_id", "Identifier of the slot returned by ``list_available_slots``."},
          {"patient_id", "Identifier of the patient/customer."},
          {"notes", "Optional free-form notes attached to the appointment."}},
         {"slot_id", "patient_id"}},
        {cancel_appointment(),
         "Cancel an existing appointment.",
         {{"appointment_id", "Identifier of the appointment to cancel."},
          {"reason", "Optional human-readable reason captured for audit."}},
         {"appointment_id"}},
        {reschedule_appointment(),
         "Move an existing appointment to a different slot.",
         {{"appointment_id", "Identifier of the appointment to move."}, {"new_slot_id", "Identifier of the new slot."}},
         {"appointment_id", "new_slot_id"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool->name);
        EXPECT_EQ(c.tool->description, c.summary);
        const Json def = c.tool->chat_completions_definition();
        EXPECT_EQ(def["function"]["name"], c.tool->name);
        const Json& props = def["function"]["parameters"]["properties"];
        // ASSERT stops here on a wrong count, because the loop below indexes c.params by position.
        ASSERT_EQ(props.size(), c.params.size());
        std::size_t i = 0;
        // Compares by position, so this also pins that the schema lists parameters in declaration
        // order.
        for (const auto& [name, description] : props.items()) {
            EXPECT_EQ(name, c.params[i].first);
            EXPECT_EQ(description["description"], c.params[i].second);
            ++i;
        }
        for (const char* required : c.required_non_null) {
            EXPECT_EQ(props[required]["type"], "string") << required;
        }
    }
}

TEST(Calvask, HoldsTheFourToolsInItsOrder) {
    EXPECT_EQ(names(CALVASK()), (std::vector<std::string>{"list_available_slots", "create_appointment",
                                                          "cancel_appointment", "reschedule_appointment"}));
    // Compares pointers: the list holds the very tool the accessor returns, not a second one built
    // alike.
    EXPECT_EQ(CALVASK()[0], list_available_slots());
    // Equal addresses show that repeated calls return one shared list.
    EXPECT_EQ(&CALVASK(), &CALVASK());
}

TEST(FilterCalvask, AllAllowedGivesAnEqualButSeparateList) {
    std::vector<ToolPtr> out = filter_calvask(CALVASK());
    EXPECT_EQ(out, CALVASK());
    // Growing the result to five entries must leave the shared list at four, which would fail if
    // the filter handed out the original.
    out.push_back(nullptr);
    EXPECT_EQ(CALVASK().size(), 4u);
}

struct FilterCase {
    ActionFlags flags;
    // Expected tool names in the order of the input list.
    std::vector<std::string> kept;
    // Expected disabled names, in the order create, reschedule, cancel.
    std::vector<std::string> labels;
};

class FilterByFlags : public ::testing::TestWithParam<FilterCase> {};

// Checks both functions with the same flags, so the tools removed and the names reported cannot
// drift apart.
TEST_P(FilterByFlags, DropsExactlyTheDisabledActions) {
    EXPECT_EQ(names(filter_calvask(CALVASK(), GetParam().flags)), GetParam().kept);
    EXPECT_EQ(disabled_action_labels(GetParam().flags), GetParam().labels);
}

// Covers no flag, single flags and combinations. With all three off only list_available_slots is
// left, as no flag controls it. That case also shows the two orders: labels put reschedule before
// cancel, although the tool list has them the other way round.
INSTANTIATE_TEST_SUITE_P(
    Flags, FilterByFlags,
    ::testing::Values(
        FilterCase{{}, {"list_available_slots", "create_appointment", "cancel_appointment", "reschedule_appointment"}, {}},
        FilterCase{{.allow_create = false},
                   {"list_available_slots", "cancel_appointment", "reschedule_appointment"},
                   {"create_appointment"}},
        FilterCase{{.allow_cancel = false},
                   {"list_available_slots", "create_appointment", "reschedule_appointment"},
                   {"cancel_appointment"}},
        FilterCase{{.allow_create = false, .allow_reschedule = false, .allow_cancel = false},
                   {"list_available_slots"},
                   {"create_appointment", "reschedule_appointment", "cancel_appointment"}},
        FilterCase{{.allow_reschedule = false, .allow_cancel = false},
                   {"list_available_slots", "create_appointment"},
                   {"reschedule_appointment", "cancel_appointment"}}));

// The host's create_appointment is a different object from the built-in one, so dropping it proves
// that the match is on the name alone.
TEST(FilterCalvask, WorksByNameOnHostTools) {
    auto host_create = runtime::function_tool("create_appointment", "Real booking.", {{"slot_id"}},
                                              [](runtime::RunContextWrapper&, const Json&) { return std::string("ok"); });
    auto other = runtime::function_tool("lookup_patient", "Find a patient.", {{"q"}},
                                        [](runtime::RunContextWrapper&, const Json&) { return std::string("ok"); });
    // The null entry checks that the filter does not dereference it and passes it through in
    // place.
    std::vector<ToolPtr> host{host_create, other, nullptr};
    std::vector<ToolPtr> before = host;

    EXPECT_EQ(names(filter_calvask(host, {.allow_create = false})), (std::vector<std::string>{"lookup_patient", "<null>"}));
    // Turning off two more actions changes nothing, since the host list has no tools with those
    // names.
    EXPECT_EQ(names(filter_calvask(host, {.allow_create = false, .allow_reschedule = false, .allow_cancel = false})),
              (std::vector<std::string>{"lookup_patient", "<null>"}));
    // Only cancel is off and no host tool is called that, so all three entries stay.
    EXPECT_EQ(names(filter_calvask(host, {.allow_cancel = false})),
              (std::vector<std::string>{"create_appointment", "lookup_patient", "<null>"}));
    // The input list must still hold the same pointers in the same order after all three calls.
    EXPECT_EQ(host, before);
}

}  // namespace
}  // namespace vendrask::agents::calvask
