// Instruction texts of the triage, flow, interview and farewell agents.
//
// Every text is Brazilian Portuguese and written in the step-section markup the other
// prompt builders use, so the dialect transforms reshape it the same way:
//   - an introduction, then a step-chain line ("[READ] - [INTENT] - ...");
//   - one section per step, opened by a line holding only its bracketed upper-case name;
//   - bullets "- (Raciocínio interno) " for reasoning the agent keeps to itself and
//     "- (Mensagem ao usuário) " for what it tells the user;
//   - client-supplied blocks headed with "## ".
// Sections are joined with one line break and each begins and ends with its own, so
// consecutive sections stand one blank line apart. Client texts are inserted verbatim.
//
// The onboarding prompt lives in vendrask/prompts/onboarding.hpp and the usage prompt in
// vendrask/prompts/usage.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vendrask::prompts {

// Closing line the farewell agent uses when the client configured none.
inline constexpr std::string_view DEFAULT_FAREWELL_MESSAGE =
    "Foi um prazer ajudar! Se precisar de algo mais, é só chamar. Até logo!";

// Triage: `keywords_text` is the formatted routing keywords (one block per target agent);
// empty text leaves routing to the agents' descriptions.
std::string get_triage_prompt(std::string_view keywords_text = "");

struct FlowPromptOptions {
    std::string flow_template;   // the available topics, as the client wrote them
    std::string flow_keywords;   // keywords that identify each topic
};
std::string get_flow_prompt(const FlowPromptOptions& options = {});

struct InterviewPromptOptions {
    std::string interview_template;    // topic routing information
    std::string interview_questions;   // the configured questions
};
std::string get_interview_prompt(const InterviewPromptOptions& options = {});

struct FarewellPromptOptions {
    // Replaces DEFAULT_FAREWELL_MESSAGE when set and non-empty.
    std::optional<std::string> custom_message;
};
std::string get_farewell_prompt(const FarewellPromptOptions& options = {});

}  // namespace vendrask::prompts
