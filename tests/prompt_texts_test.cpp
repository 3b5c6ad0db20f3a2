// Every fixed text of the prompt modules against the reference texts, byte for byte.

#include "tests/prompt_texts.hpp"
#include "vendrask/prompts/answer.hpp"
#include "vendrask/prompts/confirmation.hpp"
#include "vendrask/prompts/dialect/transforms.hpp"
#include "vendrask/prompts/escalation.hpp"
#include "vendrask/prompts/feedback.hpp"
#include "vendrask/prompts/knowledge.hpp"
#include "vendrask/prompts/scheduling.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace pt = vendrask::testing::prompt_texts;
namespace esc = vendrask::prompts::escalation;
namespace fb = vendrask::prompts::feedback;
namespace ans = vendrask::prompts::answer;
namespace kn = vendrask::prompts::knowledge;
namespace conf = vendrask::prompts::confirmation;
namespace sch = vendrask::prompts::scheduling;
namespace tr = vendrask::prompts::dialect::transforms;

// Compares the constants of the prompt modules with the reference JSON that pt::text and
// pt::texts_json read from the source tree. Single strings go through one table of key and value,
// walked by the first test. Bullets, name lists and the emoji line have tests of their own,
// because they are rows, arrays or part of a built prompt. A key that is absent from the JSON
// throws and ends its test as failed, so a new entry needs its reference text as well.
struct Constant {
    const char* key;
    // A view and not a copy: the constant it points at must outlive the table. It carries its own
    // length, so the comparison covers the full text.
    std::string_view value;
};

// The key is written out because it does not always follow from the C++ name:
// transforms._SECTION_TAG_RE belongs to SECTION_TAG_PATTERN, and WARNING_FORMAT to
// UNKNOWN_DIALECT_WARNING. Nothing here notices a constant without a row, so a new one has to be
// added by hand to be compared.
const Constant CONSTANTS[] = {
    {"escalation.ESCALATION_INTRO", esc::ESCALATION_INTRO},
    {"escalation.ESCALATION_MODULES", esc::ESCALATION_MODULES},
    {"escalation.ESCALATION_READ", esc::ESCALATION_READ},
    {"escalation.ESCALATION_IDENTIFY", esc::ESCALATION_IDENTIFY},
    {"escalation.ESCALATION_COLLECT", esc::ESCALATION_COLLECT},
    {"escalation.ESCALATION_VERIFY", esc::ESCALATION_VERIFY},
    {"escalation.ESCALATION_REGISTER", esc::ESCALATION_REGISTER},
    {"escalation.ESCALATION_INFORM", esc::ESCALATION_INFORM},
    {"escalation.ESCALATION_OUTPUT", esc::ESCALATION_OUTPUT},
    {"escalation.DEFAULT_ESCALATION_TRIGGERS", esc::DEFAULT_ESCALATION_TRIGGERS},

    {"feedback.FEEDBACK_INTRO", fb::FEEDBACK_INTRO},
    {"feedback.FEEDBACK_MODULES", fb::FEEDBACK_MODULES},
    {"feedback.FEEDBACK_READ", fb::FEEDBACK_READ},
    {"feedback.FEEDBACK_CLASSIFY", fb::FEEDBACK_CLASSIFY},
    {"feedback.FEEDBACK_COLLECT", fb::FEEDBACK_COLLECT},
    {"feedback.FEEDBACK_VALIDATE", fb::FEEDBACK_VALIDATE},
    {"feedback.FEEDBACK_CREATE", fb::FEEDBACK_CREATE},
    {"feedback.FEEDBACK_CONFIRM", fb::FEEDBACK_CONFIRM},
    {"feedback.FEEDBACK_OUTPUT", fb::FEEDBACK_OUTPUT},

    {"answer.ANSWER_INTRO", ans::ANSWER_INTRO},
    {"answer.ANSWER_MODULES", ans::ANSWER_MODULES},
    {"answer.ANSWER_READ", ans::ANSWER_READ},
    {"answer.ANSWER_SUMMARY", ans::ANSWER_SUMMARY},
    {"answer.ANSWER_EXTRACT", ans::ANSWER_EXTRACT},
    {"answer.ANSWER_ANALYZE", ans::ANSWER_ANALYZE},
    {"answer.ANSWER_VERIFY", ans::ANSWER_VERIFY},
    {"answer.ANSWER_REVIEW", ans::ANSWER_REVIEW},
    {"answer.ANSWER_FORMAT", ans::ANSWER_FORMAT},
    {"answer.ANSWER_OUTPUT", ans::ANSWER_OUTPUT},

    {"knowledge.KNOWLEDGE_MODULES", kn::KNOWLEDGE_MODULES},
    {"knowledge.KNOWLEDGE_READ", kn::KNOWLEDGE_READ},
    {"knowledge.KNOWLEDGE_SUMMARY", kn::KNOWLEDGE_SUMMARY},
    {"knowledge.KNOWLEDGE_EXTRACT", kn::KNOWLEDGE_EXTRACT},
    {"knowledge.KNOWLEDGE_CLARIFY", kn::KNOWLEDGE_CLARIFY},
    {"knowledge.KNOWLEDGE_RAG", kn::KNOWLEDGE_RAG},
    {"knowledge.KNOWLEDGE_REVIEW", kn::KNOWLEDGE_REVIEW},
    {"knowledge.KNOWLEDGE_OUTPUT", kn::KNOWLEDGE_OUTPUT},
    {"knowledge.DIRECT_KNOWLEDGE_MODULES", kn::DIRECT_KNOWLEDGE_MODULES},
    {"knowledge.DIRECT_KNOWLEDGE_ANSWER", kn::DIRECT_KNOWLEDGE_ANSWER},
    {"knowledge.DIRECT_KNOWLEDGE_OUTPUT", kn::DIRECT_KNOWLEDGE_OUTPUT},

    {"confirmation.CONFIRMATION_MODULES", conf::CONFIRMATION_MODULES},
    {"confirmation.CONFIRMATION_READ", conf::CONFIRMATION_READ},
    {"confirmation.CONFIRMATION_SUMMARY", conf::CONFIRMATION_SUMMARY},
    {"confirmation.CONFIRMATION_EXTRACT", conf::CONFIRMATION_EXTRACT},
    {"confirmation.CONFIRMATION_CLARIFY", conf::CONFIRMATION_CLARIFY},
    {"confirmation.CONFIRMATION_REVIEW", conf::CONFIRMATION_REVIEW},
    {"confirmation.CONFIRMATION_OUTPUT", conf::CONFIRMATION_OUTPUT},
    {"confirmation.DEFAULT_CONFIRMATION_ABOUT", conf::DEFAULT_CONFIRMATION_ABOUT},
    {"confirmation.DEFAULT_CONFIRMATION_TEMPLATE", conf::DEFAULT_CONFIRMATION_TEMPLATE},
    {"confirmation.DEFAULT_CONFIRMATION_FORMAT", conf::DEFAULT_CONFIRMATION_FORMAT},

    {"scheduling.SCHEDULING_MODULES", sch::SCHEDULING_MODULES},
    {"scheduling.SCHEDULING_READ", sch::SCHEDULING_READ},
    {"scheduling.SCHEDULING_INTENT", sch::SCHEDULING_INTENT},
    {"scheduling.SCHEDULING_GATHER", sch::SCHEDULING_GATHER},
    {"scheduling.SCHEDULING_TOOL", sch::SCHEDULING_TOOL},
    {"scheduling.SCHEDULING_CONFIRM", sch::SCHEDULING_CONFIRM},
    {"scheduling.SCHEDULING_OUTPUT", sch::SCHEDULING_OUTPUT},
    {"scheduling.DEFAULT_SCHEDULING_ABOUT", sch::DEFAULT_SCHEDULING_ABOUT},
    {"scheduling.DEFAULT_SCHEDULING_TEMPLATE", sch::DEFAULT_SCHEDULING_TEMPLATE},
    {"scheduling.DEFAULT_SCHEDULING_FORMAT", sch::DEFAULT_SCHEDULING_FORMAT},
    {"scheduling._FALLBACK_ALL_OFF", sch::detail::FALLBACK_ALL_OFF},

    {"transforms._SECTION_TAG_RE", tr::detail::SECTION_TAG_PATTERN},
    {"transforms._INTERNAL_NOTE_RE", tr::detail::INTERNAL_NOTE_PATTERN},
    {"transforms._EXCESS_BLANKS_RE", tr::detail::EXCESS_BLANKS_PATTERN},
    {"transforms._HORIZONTAL_RULE_RE", tr::detail::HORIZONTAL_RULE_PATTERN},
    {"transforms._PT_BR_RE", tr::detail::PT_BR_PATTERN},
    {"transforms._LLAMA_PREAMBLE_EN", tr::detail::LLAMA_PREAMBLE_EN},
    {"transforms._LLAMA_PREAMBLE_PT", tr::detail::LLAMA_PREAMBLE_PT},
    {"transforms.WARNING_FORMAT", tr::detail::UNKNOWN_DIALECT_WARNING},
};

TEST(PromptTexts, ConstantsMatchTheReferenceTexts) {
    for (const auto& c : CONSTANTS) {
        // All rows fail on the same source line, so the trace is what tells which key was wrong.
        SCOPED_TRACE(c.key);
        // EXPECT lets the loop go on after a mismatch and report every differing text in one run.
        // Nothing is trimmed, so a lost blank or final newline counts as a difference.
        EXPECT_EQ(std::string(c.value), pt::text(c.key));
    }
}

TEST(PromptTexts, SchedulingActionBulletsMatchTheReferenceTexts) {
    std::vector<std::string> actions;
    for (const auto& row : sch::detail::ACTION_BULLETS) {
        SCOPED_TRACE(std::string(row.action));
        actions.emplace_back(row.action);
        // The action completes the key, for example scheduling.ENABLED_BULLETS.create_appointment,
        // so renaming an action also requires new keys in the reference file.
        EXPECT_EQ(std::string(row.enabled), pt::text("scheduling.ENABLED_BULLETS." + std::string(row.action)));
        EXPECT_EQ(std::string(row.disabled), pt::text("scheduling.DISABLED_BULLETS." + std::string(row.action)));
    }
    const std::vector<std::string> order(sch::detail::ALL_TOGGLEABLE.begin(), sch::detail::ALL_TOGGLEABLE.end());
    // Two checks on the order: the bullet rows must follow ALL_TOGGLEABLE, and that list must
    // equal the names written below. With the first alone, both could be reordered together
    // unnoticed.
    EXPECT_EQ(actions, order);
    EXPECT_EQ(order, (std::vector<std::string>{"create_appointment", "reschedule_appointment", "cancel_appointment"}));
}

TEST(PromptTexts, NameListsMatchTheReferenceTexts) {
    // These entries are JSON arrays, so they are read from the whole document; pt::text asks for a
    // string and would throw on them. Comparing vectors checks order and length along with the
    // names.
    const auto& texts = pt::texts_json();
    EXPECT_EQ(std::vector<std::string>(fb::DEFAULT_TICKET_TYPES.begin(), fb::DEFAULT_TICKET_TYPES.end()),
              texts.at("feedback.DEFAULT_TICKET_TYPES").get<std::vector<std::string>>());
    EXPECT_EQ(std::vector<std::string>(tr::KNOWN_DIALECTS.begin(), tr::KNOWN_DIALECTS.end()),
              texts.at("transforms.KNOWN_DIALECTS").get<std::vector<std::string>>());
}

// The warning sign of the "problema" line carries the emoji variation selector.
TEST(PromptTexts, ProblemTypeLineKeepsTheVariationSelector) {
    const std::string line = pt::text("feedback.types_description.problema");
    // rfind with position 0 can match only at the very start, so this is a prefix test. The bytes
    // are spelled out because the selector, EF B8 8F after the sign's E2 9A A0, is invisible in an
    // editor and easily lost when text is copied.
    ASSERT_EQ(line.rfind("\xE2\x9A\xA0\xEF\xB8\x8F ", 0), 0u);  // U+26A0 U+FE0F blank
    const std::string prompt = fb::get_feedback_prompt({.ticket_types = std::vector<std::string>{"problema"}});
    // The newlines on both sides require the line to stand alone in the prompt, with nothing
    // before or after it. A search for the text alone would also accept it inside a longer line.
    EXPECT_NE(prompt.find("\n" + line + "\n"), std::string::npos);
}

}  // namespace
