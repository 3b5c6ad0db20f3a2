// First, heuristic phase of configuration tuning: enriched feedback records (one user's
// feedback joined with the trace of the conversation it concerns) become suggested
// changes to a client's YAML files.
//
//     auto records = core::loads(export_text);            // a JSON list of records
//     auto suggestions = run_analysis(records.get<std::vector<core::Json>>());
//     // then applier::apply_suggestions(...) or applier::write_suggestions_to_folder(...)
//
// Record keys read (all others are ignored):
//   agent_name   display name of the agent that received the feedback ("Triage Agent")
//   description  the feedback text (trimmed before use)
//   messages     the conversation: a list of {"role", "content"} mappings in order, or one
//                text; when missing or empty, `message` is read with the same meaning.
//                `content` is a text or a list of parts ({"type": "text", "text": ...}).
// A missing, null or empty value counts as the empty text / an empty conversation.
//
// Feedback on three agents leads to suggestions:
//   Triage Agent      "add_triage_keyword" for each of the first five words of the
//                     description followed by the words of the last user message
//   Escalation Agent  "add_escalation_trigger" with the first 100 characters of the
//                     description, when it speaks of a human, an attendant, a person, a
//                     complaint or of wanting to talk to someone
//   Feedback Agent    "feedback_ensure_reclamacao" when the description mentions a complaint
// With `deduplicate` (the default) a suggestion equal to an earlier one of the same call is
// dropped (the first one, with its reason, is kept). Lengths count code points.
//
// Errors: core::TypeError for a record that is not a mapping, or an agent name or
//   description that is set but not a text; no partial list is returned.
// Threads: pure functions; any thread. Logging: none.
#pragma once

#include "core/json.hpp"
#include "vendrask/tuning/suggestions.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::tuning::analyzer {

using suggestions::Suggestion;

// Substrings of the lower-cased description that make escalation feedback a trigger.
inline constexpr std::array<std::string_view, 6> ESCALATION_HINTS{
    "humano", "atendente", "pessoa", "reclamação", "reclamacao", "falar com"};
// Substrings of the lower-cased description that mark a complaint.
inline constexpr std::array<std::string_view, 2> COMPLAINT_WORDS{"reclamação", "reclamacao"};
// Words never taken as triage keywords (only these forms: "não" is an ordinary word).
inline constexpr std::array<std::string_view, 9> STOP_WORDS{"nao", "na",  "que", "com", "para",
                                                            "uma", "por", "dos", "das"};
inline constexpr std::size_t MAX_TRIAGE_WORDS = 5;
inline constexpr std::size_t REASON_MESSAGE_CHARS = 80;
inline constexpr std::size_t TRIGGER_PHRASE_CHARS = 100;

// Suggestions for the records, in record order (and word order within a triage record).
std::vector<Suggestion> run_analysis(const std::vector<core::Json>& enriched_records, bool deduplicate = true);

namespace detail {

// The words of a text, lower-cased, in order, repeats included: maximal runs of a-z,
// U+00E0..U+00FA and 0-9 with at least `min_len` code points that are not stop words.
std::vector<std::string> extract_words(std::string_view text, std::size_t min_len = 2);

// The text of the user's last message in a record (earlier user messages are never
// consulted), or the empty text.
std::string last_user_message(const core::Json& record);

// The first `count` code points of a text (the whole text when it is shorter).
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace detail

}  // namespace vendrask::tuning::analyzer
