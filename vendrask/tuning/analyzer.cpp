/*
 * Turns feedback records into suggestions: run_analysis reads the agent name and the trimmed
 * description, asks mapping for that agent's YAML file and branches on the file name. The triage
 * branch draws words from the description and then from the last user message, while the
 * escalation and feedback branches look for fixed substrings in the lower-cased description. All
 * three pass their candidates through one shared set of keys before building them. A malformed
 * record throws and discards what was gathered so far.
 */
#include "vendrask/tuning/analyzer.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "vendrask/tuning/mapping.hpp"

#include <algorithm>
#include <set>

namespace vendrask::tuning::analyzer {

namespace pytext = core::pytext;
using core::Json;

namespace {

using suggestions::detail::json_kind;

// A record's text field: missing, null or empty counts as the empty text.
std::string text_field(const Json& record, const char* key) {
    auto it = record.find(key);
    // is_set tests for a non-empty value, so false reads as the empty text, while the number 7 or
    // a filled list goes on to the TypeError.
    if (it == record.end() || !pytext::is_set(*it)) return {};
    if (!it->is_string()) {
        throw core::TypeError(std::string("enriched record: '") + key + "' must be a text, not " + json_kind(*it));
    }
    return it->get<std::string>();
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool is_word_char(char32_t cp) {
    // Upper-case letters are absent, so text must be lower-cased first. U+00E0 to U+00FA takes in
    // à, ç, ã and ú but also the sign ÷ (U+00F7); û and ü lie just outside.
    return (cp >= U'a' && cp <= U'z') || (cp >= 0xE0 && cp <= 0xFA) || (cp >= U'0' && cp <= U'9');
}

using Key = std::vector<std::string>;

}  // namespace

namespace detail {

std::vector<std::string> extract_words(std::string_view text, std::size_t min_len) {
    std::vector<std::string> words;
    if (text.empty()) return words;
    const std::string lowered = pytext::lower(text);
    const std::u32string cps = pytext::to_u32(pytext::strip(lowered));
    std::size_t i = 0;
    while (i < cps.size()) {
        if (!is_word_char(cps[i])) {
            ++i;
            continue;
        }
        // [i, j) is one maximal run and holds at least cps[i], so the outer loop moves forward
        // each time. "r$ 50,00" gives "r", too short for a min_len of 2, then "50" and "00".
        std::size_t j = i;
        while (j < cps.size() && is_word_char(cps[j])) ++j;
        if (j - i >= min_len) {
            std::string word = pytext::from_u32(std::u32string_view(cps).substr(i, j - i));
            if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), word) == STOP_WORDS.end()) {
                words.push_back(std::move(word));
            }
        }
        i = j;
    }
    return words;
}

std::string last_user_message(const Json& record) {
    if (!record.is_object()) return {};
    const Json* conversation = nullptr;
    // An empty `messages` falls through to `message`, but a set value of an unusable kind, such as
    // a number, ends the search and gives the empty text.
    for (const char* key : {"messages", "message"}) {
        auto it = record.find(key);
        if (it != record.end() && pytext::is_set(*it)) {
            conversation = &*it;
            break;
        }
    }
    if (conversation == nullptr) return {};
    if (conversation->is_string()) return conversation->get<std::string>();
    if (!conversation->is_array()) return {};
    // The conversation is in time order, so walking backwards meets the latest user entry first;
    // other roles and shapes are passed over.
    for (auto entry = conversation->rbegin(); entry != conversation->rend(); ++entry) {
        if (!entry->is_object()) continue;
        auto role = entry->find("role");
        if (role == entry->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
        // The last user message alone decides.
        auto content = entry->find("content");
        if (content == entry->end()) return {};
        if (content->is_string()) return content->get<std::string>();
        if (content->is_array()) {
            for (const Json& part : *content) {
                if (!part.is_object()) continue;
                auto type = part.find("type");
                if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
                auto text = part.find("text");
                // The first text part decides: when its text is missing or of another kind, later
                // parts are not tried.
                if (text == part.end() || !text->is_string()) return {};
                return text->get<std::string>();
            }
        }
        return {};
    }
    return {};
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::u32string cps = pytext::to_u32(text);
    // A short text is returned as it is only when it is valid UTF-8; otherwise it goes through
    // code points and is encoded again.
    if (cps.size() <= count && pytext::is_valid_utf8(text)) return std::string(text);
    if (cps.size() > count) cps.resize(count);
    return pytext::from_u32(cps);
}

}  // namespace detail

std::vector<Suggestion> run_analysis(const std::vector<Json>& enriched_records, bool deduplicate) {
    std::vector<Suggestion> result;
    // Each key starts with the file and the change type, so the same word as a keyword and as a
    // trigger phrase gives two distinct keys.
    std::set<Key> seen;
    // True when the suggestion with this key is to be produced (and remembers the key).
    auto admit = [&](Key key) {
        if (!deduplicate) return true;
        return seen.insert(std::move(key)).second;
    };

    for (const Json& record : enriched_records) {
        if (!record.is_object()) {
            throw core::TypeError(std::string("enriched record must be a mapping, not ") + json_kind(record));
        }
        const std::string agent_name = text_field(record, "agent_name");
        const std::string description(pytext::strip(text_field(record, "description")));
        const std::optional<std::string> file = mapping::get_yaml_for_agent(agent_name);
        // The description's kind was checked above, so a wrong one throws even for an agent that
        // has no file.
        if (!file) continue;

        if (*file == "triage_config.yaml") {
            const std::string message = detail::last_user_message(record);
            std::vector<std::string> words = detail::extract_words(description);
            for (auto& w : detail::extract_words(message)) words.push_back(std::move(w));
            // The cut comes before de-duplication, so repeats use up places: "aa aa aa aa aa bb"
            // yields "aa" alone.
            if (words.size() > MAX_TRIAGE_WORDS) words.resize(MAX_TRIAGE_WORDS);
            // A description such as "!!" yields no words yet still serves as the reason; the
            // message text steps in only when the trimmed description is empty.
            const std::string reason = !description.empty()
                                           ? description
                                           : "From user message: " + detail::first_chars(message, REASON_MESSAGE_CHARS);
            for (const std::string& word : words) {
                if (!admit({*file, suggestions::ADD_TRIAGE_KEYWORD, word, agent_name})) continue;
                Json payload = Json::object();
                payload["target_agent"] = agent_name;
                payload["keyword"] = word;
                result.push_back(Suggestion{.yaml_file = *file,
                                            .agent_name = agent_name,
                                            .change_type = suggestions::ADD_TRIAGE_KEYWORD,
                                            .payload = std::move(payload),
                                            .reason = reason});
            }
        } else if (*file == "escalation_config.yaml") {
            const std::string lowered = pytext::lower(description);
            bool hinted = std::any_of(ESCALATION_HINTS.begin(), ESCALATION_HINTS.end(),
                                      [&](std::string_view hint) { return contains(lowered, hint); });
            if (!hinted) continue;
            std::string phrase = detail::first_chars(description, TRIGGER_PHRASE_CHARS);
            // The key holds the cut phrase, so two descriptions alike in their first 100 code
            // points give one trigger, with the first one's full text as its reason. The key takes
            // a copy because the phrase is moved into the payload next.
            if (!admit({*file, suggestions::ADD_ESCALATION_TRIGGER, phrase})) continue;
            Json payload = Json::object();
            payload["trigger_phrase"] = std::move(phrase);
            result.push_back(Suggestion{.yaml_file = *file,
                                        .agent_name = agent_name,
                                        .change_type = suggestions::ADD_ESCALATION_TRIGGER,
                                        .payload = std::move(payload),
                                        .reason = description});
        } else if (*file == "feedback_config.yaml") {
            const std::string lowered = pytext::lower(description);
            bool complaint = std::any_of(COMPLAINT_WORDS.begin(), COMPLAINT_WORDS.end(),
                                         [&](std::string_view word) { return contains(lowered, word); });
            if (!complaint) continue;
            // The key is constant, so with de-duplication a call yields at most one of these,
            // however many complaints there are.
            if (!admit({*file, suggestions::FEEDBACK_ENSURE_RECLAMACAO, "reclamacao"})) continue;
            Json payload = Json::object();
            payload["suggestion"] = "ensure reclamacao ticket type and high priority";
            result.push_back(Suggestion{.yaml_file = *file,
                                        .agent_name = agent_name,
                                        .change_type = suggestions::FEEDBACK_ENSURE_RECLAMACAO,
                                        .payload = std::move(payload),
                                        .reason = description});
        }
    }
    return result;
}

}  // namespace vendrask::tuning::analyzer
