/*
 * Presents an agent to the model as a function tool without parameters. handoff() derives the tool
 * name and description from the agent's name and handoff description, and the resulting Handoff
 * renders itself as a Chat Completions definition and as the output text of a taken handoff. The
 * texts are copied when the Handoff is made, so renaming the agent later does not alter it.
 */
#include "agents/handoff.hpp"

#include "agents/agent.hpp"
#include "agents/errors.hpp"

namespace vendrask::runtime {

// Works byte by byte on ASCII and by code point on the rest: "Jörg's Bot 2" gives
// "transfer_to_j_rg_s_bot_2".
std::string default_handoff_tool_name(std::string_view agent_name) {
    std::string out = "transfer_to_";
    out.reserve(out.size() + agent_name.size());
    for (std::size_t i = 0; i < agent_name.size();) {
        // Plain char may be signed, which would make bytes from 0x80 up negative and pass the
        // ASCII test.
        unsigned char c = static_cast<unsigned char>(agent_name[i]);
        if (c < 0x80) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
                out.push_back(static_cast<char>(c));
            } else if (c >= 'A' && c <= 'Z') {
                out.push_back(static_cast<char>(c - 'A' + 'a'));
            } else {
                out.push_back('_');
            }
            ++i;
            continue;
        }
        // One "_" per code point (a lead byte and its continuation bytes); a stray
        // continuation byte counts alone.
        std::size_t len = 1;
        if ((c & 0xE0) == 0xC0) len = 2;
        else if ((c & 0xF0) == 0xE0) len = 3;
        else if ((c & 0xF8) == 0xF0) len = 4;
        std::size_t j = 1;
        // Stops early at the end of the name or at a byte that is no continuation, so a cut-off
        // sequence yields one "_" and the next character is kept. Since j starts at 1, the outer
        // loop always advances.
        while (j < len && i + j < agent_name.size() &&
               (static_cast<unsigned char>(agent_name[i + j]) & 0xC0) == 0x80) {
            ++j;
        }
        out.push_back('_');
        i += j;
    }
    return out;
}

std::string default_handoff_tool_description(const Agent& agent) {
    return "Handoff to the " + agent.name + " agent to handle the request. " + agent.handoff_description.value_or("");
}

namespace {

// The parameters of every handoff tool: none.
const std::shared_ptr<const core::Json>& no_parameters_schema() {
    // Made once, on first use, and shared by every Handoff built here.
    static const auto schema = std::make_shared<const core::Json>(core::Json{{"type", "object"},
                                                                             {"additionalProperties", false},
                                                                             {"properties", core::Json::object()},
                                                                             {"required", core::Json::array()}});
    return schema;
}

}  // namespace

Handoff handoff(const std::shared_ptr<Agent>& agent) {
    if (!agent) throw UserError("A handoff list holds a null agent");
    return Handoff{
        .tool_name = default_handoff_tool_name(agent->name),
        .tool_description = default_handoff_tool_description(*agent),
        .input_json_schema = no_parameters_schema(),
        .agent_name = agent->name,
        .agent = agent,
        .strict_json_schema = true,
    };
}

core::Json Handoff::chat_completions_definition() const {
    return core::Json{{"type", "function"},
                      {"function",
                       {{"name", tool_name},
                        {"description", tool_description},
                        {"parameters", input_json_schema ? *input_json_schema : core::Json::object()},
                        {"strict", strict_json_schema}}}};
}

// Going through core::Json escapes quotes and backslashes in the agent name.
std::string Handoff::transfer_message() const { return core::dumps(core::Json{{"assistant", agent_name}}); }

}  // namespace vendrask::runtime
