// Agents: a name, instructions, tools, handoffs, guardrails, a model and an optional
// structured output type.
//
// Agents are owned through std::shared_ptr and built with designated initializers:
//
//     auto specialist = std::make_shared<runtime::Agent>(runtime::Agent{
//         .name = "Billing Agent",
//         .handoff_description = "Answers billing questions.",
//         .instructions = "You answer billing questions.",
//         .tools = {lookup_invoice},
//     });
//     auto triage = std::make_shared<runtime::Agent>(runtime::Agent{
//         .name = "Triage Agent", .instructions = "...", .handoffs = {specialist}});
//
// Every field is a plain public member that callers may change between runs (append
// to the instructions text, replace or extend the handoff and tool lists). Handoff
// lists may form cycles (triage -> specialist -> triage); the owner of such a graph
// breaks them (clears the lists) when it is done with it, since shared_ptr cycles
// are never freed otherwise.
//
// One agent may be used by several runs at the same time on the same io_context as
// long as nobody changes it meanwhile; a run never changes an agent.
//
// Threads: an agent that nobody changes may be used by runs on any threads at once;
//   its definitions cache (definitions()) is guarded by its own lock. Changing an
//   agent while a run uses it is the caller's race.
#pragma once

#include "agents/guardrail.hpp"
#include "agents/handoff.hpp"
#include "agents/model.hpp"
#include "agents/run_context.hpp"
#include "agents/tool.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vendrask::runtime {

struct Agent;

// Instructions computed for each model call from the run context.
using InstructionsFunction = std::function<std::string(RunContextWrapper& context, const Agent& agent)>;

// Fixed text (empty means no system message) or a function.
using Instructions = std::variant<std::string, InstructionsFunction>;

// The model of an agent: none (the run's provider gives the default model name),
// a model name for the provider, or a model object used as it is.
using ModelRef = std::variant<std::monostate, std::string, std::shared_ptr<Model>>;

// Fields of Agent::clone that replace the original's; unset fields are copied.
struct AgentOverrides {
    std::optional<std::string> name;
    std::optional<std::optional<std::string>> handoff_description;
    std::optional<Instructions> instructions;
    std::optional<std::vector<std::shared_ptr<Tool>>> tools;
    std::optional<std::vector<std::shared_ptr<Agent>>> handoffs;
    std::optional<std::vector<InputGuardrail>> input_guardrails;
    std::optional<ModelRef> model;
    std::optional<ModelSettings> model_settings;
    // Set to a type for structured output, or to nullptr for text output.
    std::optional<std::shared_ptr<const core::typed::ModelType>> output_type;
};

// What the runner sends for an agent besides its instructions and transcript: the
// handoffs to its handoff targets, and the tools array and response format built from
// its tools, those handoffs and its output type.
struct AgentDefinitions {
    // One per handoff target, in order. Handoff::agent is left null (a cache must not
    // own agents, see handoff cycles above): the target is the agent's handoffs[i].
    std::vector<Handoff> handoffs;
    // handoffs[i].transfer_message(), made once.
    std::vector<std::string> transfer_messages;
    std::shared_ptr<const PreparedRequest> prepared;
};

namespace detail {

struct AgentDefinitionsEntry;   // agent.cpp

// One cached value of an agent, shared with those who read it. Not part of the agent's
// value: a copied agent starts empty. Thread-safe.
template <class T>
class CacheSlot {
public:
    CacheSlot() = default;
    CacheSlot(const CacheSlot&) noexcept {}
    CacheSlot& operator=(const CacheSlot&) noexcept {
        store(nullptr);
        return *this;
    }

    std::shared_ptr<const T> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(std::shared_ptr<const T> value) const {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    mutable std::shared_ptr<const T> value_;
};

// An agent's last built definitions with what they were built from.
using AgentDefinitionsCache = CacheSlot<AgentDefinitionsEntry>;
// The last fixed instructions text handed to requests.
using InstructionsCache = CacheSlot<std::string>;

}  // namespace detail

struct Agent {
    std::string name;
    // Shown to agents that may hand off to this one (in the transfer tool's description).
    std::optional<std::string> handoff_description;
    Instructions instructions = std::string();
    std::vector<std::shared_ptr<Tool>> tools;
    std::vector<std::shared_ptr<Agent>> handoffs;
    // Run on the input when this agent starts a run (not when it is handed to).
    std::vector<InputGuardrail> input_guardrails;
    ModelRef model;
    ModelSettings model_settings;
    // Structured output type; null means text output. See Runner for how the final
    // output is formed.
    std::shared_ptr<const core::typed::ModelType> output_type;

    // A new agent with the same fields (new lists holding the same tools, agents and
    // guardrails) and the given overrides applied. The original is not changed.
    std::shared_ptr<Agent> clone(AgentOverrides overrides = {}) const;

    // The system message text for this call: the fixed text, or the function's
    // result. Errors of the function reach the caller.
    std::string get_system_prompt(RunContextWrapper& context) const;
    // The same text as a request carries it, or none when it is empty. Fixed text is
    // copied once and that copy shared by every request while the text stays the same.
    SharedText shared_system_prompt(RunContextWrapper& context) const;

    // True when the instructions are fixed text.
    bool has_text_instructions() const { return std::holds_alternative<std::string>(instructions); }
    // The fixed instructions text; throws UserError when the instructions are a function.
    std::string& instructions_text();
    const std::string& instructions_text() const;
    // Appends to the fixed instructions text; throws UserError when they are a function.
    void append_instructions(std::string_view text);

    // The handoffs and prepared request parts for the agent's tools, handoffs and output
    // type as they are now. Built on first use and kept; rebuilt when the tool or
    // handoff list, a tool's name, description or schema, a handoff target's name or
    // handoff description, or the output type changed since. Throws UserError for a null
    // handoff target.
    std::shared_ptr<const AgentDefinitions> definitions() const;

    // Cache behind definitions(); not part of the agent's value (a copy starts empty).
    detail::AgentDefinitionsCache definitions_cache;
    // Cache behind shared_system_prompt(); not part of the agent's value either.
    detail::InstructionsCache instructions_cache;
};

}  // namespace vendrask::runtime
