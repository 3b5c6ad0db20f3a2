/*
 * Copies agents with overrides, reads and edits their instructions, and builds the parts of a
 * model request that follow from an agent's tools, handoffs and output type. The fixed prompt text
 * and the definitions each go through a cache slot in the agent: load the shared value, compare it
 * with the agent's current fields, and on a mismatch build and store a new one. The fields are
 * public and may be edited in place, so this comparison is how a change gets noticed. Readers hold
 * results by shared_ptr, so a later store leaves theirs intact.
 */
#include "agents/agent.hpp"

#include "agents/errors.hpp"

#include <utility>

namespace vendrask::runtime {

std::shared_ptr<Agent> Agent::clone(AgentOverrides overrides) const {
    // The copy constructor copies the lists but shares the tools and agents they point to. Both
    // cache slots start empty in the copy, so it cannot serve definitions built for the original.
    auto copy = std::make_shared<Agent>(*this);
    if (overrides.name) copy->name = std::move(*overrides.name);
    // Two optionals deep: an unset outer one keeps the copied description, while an outer one
    // holding nullopt removes it.
    if (overrides.handoff_description) copy->handoff_description = std::move(*overrides.handoff_description);
    if (overrides.instructions) copy->instructions = std::move(*overrides.instructions);
    if (overrides.tools) copy->tools = std::move(*overrides.tools);
    if (overrides.handoffs) copy->handoffs = std::move(*overrides.handoffs);
    if (overrides.input_guardrails) copy->input_guardrails = std::move(*overrides.input_guardrails);
    if (overrides.model) copy->model = std::move(*overrides.model);
    if (overrides.model_settings) copy->model_settings = std::move(*overrides.model_settings);
    if (overrides.output_type) copy->output_type = std::move(*overrides.output_type);
    return copy;
}

std::string Agent::get_system_prompt(RunContextWrapper& context) const {
    if (const auto* text = std::get_if<std::string>(&instructions)) return *text;
    const auto& fn = std::get<InstructionsFunction>(instructions);
    // Calling an empty std::function would throw std::bad_function_call; here it means no prompt.
    if (!fn) return {};
    return fn(context, *this);
}

SharedText Agent::shared_system_prompt(RunContextWrapper& context) const {
    const auto* text = std::get_if<std::string>(&instructions);
    if (!text) {
        // A function's result may differ on each call, so it bypasses the cache.
        std::string computed = get_system_prompt(context);
        if (computed.empty()) return {};
        return SharedText(std::move(computed));
    }
    if (text->empty()) return {};
    auto cached = instructions_cache.load();
    // Compared by content, so an in-place edit is caught. Threads that miss together each store an
    // equal copy, and whichever stays is right.
    if (!cached || *cached != *text) {
        cached = std::make_shared<const std::string>(*text);
        instructions_cache.store(cached);
    }
    return SharedText(std::move(cached));
}

std::string& Agent::instructions_text() {
    auto* text = std::get_if<std::string>(&instructions);
    if (!text) throw UserError("Agent '" + name + "' has instructions computed by a function, not text");
    return *text;
}

const std::string& Agent::instructions_text() const {
    const auto* text = std::get_if<std::string>(&instructions);
    if (!text) throw UserError("Agent '" + name + "' has instructions computed by a function, not text");
    return *text;
}

// Edits the agent's own string, not the cached copy: requests already holding the old text keep
// it, and the next shared_system_prompt() sees the difference and makes a new copy.
void Agent::append_instructions(std::string_view text) { instructions_text().append(text); }

namespace detail {

// What a FunctionTool's definition is made of, to notice changes made in place.
struct ToolKey {
    // Used for identity only and not dereferenced; null stands for an empty slot in the tool list.
    const Tool* tool;
    std::string name;
    std::string description;
    core::Json schema;
    bool strict;
};

struct HandoffKey {
    // A plain pointer, since owning the target here would keep handoff cycles alive.
    const Agent* agent;
    std::string name;
    std::optional<std::string> handoff_description;
};

struct AgentDefinitionsEntry {
    std::vector<ToolKey> tools;
    std::vector<HandoffKey> handoffs;
    // Held, so that no other type can take its address while the entry lives.
    std::shared_ptr<const core::typed::ModelType> output_type;
    std::shared_ptr<const AgentDefinitions> definitions;
};

}  // namespace detail

namespace {

// True when every tool is a FunctionTool (whose definition is made of fields the cache
// can compare); other tool kinds are built afresh for each request.
bool cacheable(const std::vector<std::shared_ptr<Tool>>& tools) {
    for (const auto& tool : tools) {
        // A null tool passes, so later code has to test for null before it casts.
        if (tool && !dynamic_cast<const FunctionTool*>(tool.get())) return false;
    }
    return true;
}

// Call only after cacheable() accepted the agent's current tools, because the cast below is
// unchecked. Sizes are compared first so that one index is valid in both lists.
bool still_valid(const detail::AgentDefinitionsEntry& entry, const Agent& agent) {
    if (entry.output_type != agent.output_type) return false;
    if (entry.tools.size() != agent.tools.size() || entry.handoffs.size() != agent.handoffs.size()) return false;
    for (std::size_t i = 0; i < entry.tools.size(); ++i) {
        const auto& key = entry.tools[i];
        const Tool* tool = agent.tools[i].get();
        if (key.tool != tool) return false;
        if (!tool) continue;
        const auto* fn = static_cast<const FunctionTool*>(tool);   // cacheable() checked the kind
        if (fn->name != key.name || fn->description != key.description || fn->strict_json_schema != key.strict ||
            fn->params_json_schema != key.schema) {
            return false;
        }
    }
    for (std::size_t i = 0; i < entry.handoffs.size(); ++i) {
        const auto& key = entry.handoffs[i];
        const Agent* target = agent.handoffs[i].get();
        // A null target never matches, which sends the caller to build_definitions(), where
        // handoff() throws UserError.
        if (key.agent != target || !target || target->name != key.name ||
            target->handoff_description != key.handoff_description) {
            return false;
        }
    }
    return true;
}

std::shared_ptr<const AgentDefinitions> build_definitions(const Agent& agent) {
    auto definitions = std::make_shared<AgentDefinitions>();
    definitions->handoffs.reserve(agent.handoffs.size());
    for (const auto& target : agent.handoffs) definitions->handoffs.push_back(handoff(target));
    definitions->transfer_messages.reserve(definitions->handoffs.size());
    for (const auto& h : definitions->handoffs) definitions->transfer_messages.push_back(h.transfer_message());
    auto prepared = std::make_shared<PreparedRequest>();
    prepared->tools = chat_completions_tools(agent.tools, definitions->handoffs);
    // Indent -1 gives compact text. The replace handler swaps invalid UTF-8 for U+FFFD, where the
    // default handler would throw.
    prepared->tools_text = prepared->tools.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    // The cache must not own agents: handoff lists form cycles that their owner breaks
    // by clearing the lists, and a cached reference would keep the cycle alive.
    for (auto& h : definitions->handoffs) h.agent.reset();
    prepared->output_type = agent.output_type;
    if (prepared->output_type) prepared->response_format = response_format(*prepared->output_type);
    definitions->prepared = std::move(prepared);
    return definitions;
}

}  // namespace

std::shared_ptr<const AgentDefinitions> Agent::definitions() const {
    if (!cacheable(tools)) return build_definitions(*this);
    if (auto entry = definitions_cache.load(); entry && still_valid(*entry, *this)) return entry->definitions;
    auto entry = std::make_shared<detail::AgentDefinitionsEntry>();
    // Built before the keys are recorded: a null handoff target throws here, so the cache keeps
    // its old entry and the loop below can dereference each target.
    entry->definitions = build_definitions(*this);
    entry->tools.reserve(tools.size());
    for (const auto& tool : tools) {
        if (!tool) {
            // The placeholder keeps entry->tools[i] lined up with tools[i], as still_valid()
            // compares by index.
            entry->tools.push_back(detail::ToolKey{nullptr, {}, {}, {}, false});
            continue;
        }
        const auto& fn = static_cast<const FunctionTool&>(*tool);
        entry->tools.push_back(
            detail::ToolKey{tool.get(), fn.name, fn.description, fn.params_json_schema, fn.strict_json_schema});
    }
    entry->handoffs.reserve(handoffs.size());
    for (const auto& target : handoffs) {
        entry->handoffs.push_back(detail::HandoffKey{target.get(), target->name, target->handoff_description});
    }
    entry->output_type = output_type;
    // Taken before the store, which moves entry away and leaves it null.
    auto definitions = entry->definitions;
    definitions_cache.store(std::move(entry));
    return definitions;
}

}  // namespace vendrask::runtime
