// Configuration tuning end to end: a host's feedback export -> analysis -> review folder ->
// reviewed files copied back -> a network built from the tuned client folder.
#include "agents/agent.hpp"
#include "core/json.hpp"
#include "testing/process_state.hpp"
#include "testing/guards.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/network.hpp"
#include "vendrask/templates.hpp"
#include "vendrask/tuning/analyzer.hpp"
#include "vendrask/tuning/applier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace vendrask {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Both paths start at the source directory compiled into the test, so the test does not depend on
// the working directory.
const fs::path kExampleRoot = fs::path(VENDRASK_SOURCE_DIR) / "examples" / "templates";
const fs::path kExport = fs::path(VENDRASK_SOURCE_DIR) / "tests" / "data" / "tuning_feedback_export.json";

using testing::reset_process_state;

TEST(TuningEndToEnd, FeedbackExportTunesTheExampleClient) {
    // Clears process-wide state first, so nothing left by an earlier test reaches this one; the
    // same call at the end does that for the next test.
    reset_process_state();
    testing::TempDir dir;
    // Works on a temporary copy because the later steps replace config files in place, and the
    // example in the source tree must stay as it is.
    fs::copy(kExampleRoot / "aurora", dir.path() / "aurora", fs::copy_options::recursive);
    const fs::path client = dir.path() / "aurora";
    const std::string triage_before = testing::TempDir::read(client / "triage_config.yaml");

    // The export is parsed as one JSON array, giving the analyzer one element per entry.
    auto suggestions = tuning::analyzer::run_analysis(
        core::loads(testing::TempDir::read(kExport)).get<std::vector<core::Json>>());
    std::vector<std::string> kinds;
    for (const auto& s : suggestions) kinds.push_back(s.change_type);
    // ElementsAre also fixes the order, which the checks on suggestions[0] rely on. The four
    // keyword entries come from splitting one message into boleto, vencido, preciso and pagar.
    EXPECT_THAT(kinds, ElementsAre("add_triage_keyword", "add_triage_keyword", "add_triage_keyword", "add_triage_keyword",
                                   "add_escalation_trigger", "feedback_ensure_reclamacao"));
    EXPECT_EQ(suggestions[0].payload["keyword"], "boleto");
    EXPECT_EQ(suggestions[0].reason, "From user message: Boleto vencido, preciso pagar");

    // Six suggestions end up in two files, since the suggestions for one config share its file.
    auto written = tuning::applier::write_suggestions_to_folder("aurora", suggestions, dir.path());
    EXPECT_THAT(written.written_files, ElementsAre("triage_config.yaml", "escalation_config.yaml"));
    EXPECT_EQ(testing::TempDir::read(client / "triage_config.yaml"), triage_before);  // untouched until copied back

    // Only this step changes the live configs; with remove_suggested_after the _suggested folder
    // is gone afterwards.
    auto replaced =
        tuning::applier::replace_originals_with_suggested("aurora", dir.path(), {.remove_suggested_after = true});
    EXPECT_THAT(replaced.replaced_files, ::testing::UnorderedElementsAre("triage_config.yaml", "escalation_config.yaml"));
    EXPECT_TRUE(replaced.errors.empty());
    EXPECT_FALSE(fs::exists(client / "_suggested"));

    network::StandardNetworkOptions options;
    options.templates_root = dir.path();
    options.client = "aurora";
    auto net = network::create_standard_network(std::move(options));
    // ASSERT rather than EXPECT, because both pointers are dereferenced below.
    ASSERT_TRUE(net->triage && net->escalation);
    const std::string triage = net->triage->instructions_text();
    EXPECT_THAT(triage, HasSubstr("Triage Agent: boleto, vencido, preciso, pagar"));
    EXPECT_THAT(triage, HasSubstr("Feedback Agent: reclamação, sugestão"));  // the example's own keywords stay
    // The whole user sentence becomes the trigger, unlike the triage message, which was cut into
    // keywords.
    EXPECT_THAT(net->escalation->instructions_text(),
                HasSubstr("Eu pedi para falar com o gerente regional e ninguém me atendeu"));
    EXPECT_THAT(net->escalation->instructions_text(), HasSubstr("quero falar com um atendente"));
    reset_process_state();
}

}  // namespace
}  // namespace vendrask
