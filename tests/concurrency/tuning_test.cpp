// Tuning suggestions applied in place from several threads at once on one client file:
// the writes take turns on the file's lock, so every keyword reported "applied" is in the
// file at the end and no temporary or lock file is left.
#include "core/json.hpp"
#include "testing/guards.hpp"
#include "vendrask/templates/manager.hpp"
#include "vendrask/tuning/applier.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace applier = vendrask::tuning::applier;
using vendrask::core::Json;

// Starts four threads that each send 25 batches of one suggestion to the applier, so 100 distinct
// words compete for one keyword list. Each thread logs its statuses in its own row, and the main
// thread reads the rows and the file only after joining. The file's contents are then compared
// with every generated word, the seed word and an unrelated key.
TEST(TuningConcurrency, ThreadsApplyingToOneFileLoseNoKeyword) {
    vendrask::testing::TempDir dir;
    dir.write("acme/triage_config.yaml", "keywords:\n  Triage Agent: [inicial]\noutro: 1\n");
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    // Sized before the threads start and not resized afterwards, so each thread can grow its own
    // row without a mutex.
    std::vector<std::vector<std::string>> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Unique across threads, for example "t2-7", so a lost write shows up as a missing
                // word.
                const std::string word = "t" + std::to_string(t) + "-" + std::to_string(i);
                applier::Suggestion s{.yaml_file = "triage_config.yaml",
                                      .agent_name = "Triage Agent",
                                      .change_type = "add_triage_keyword",
                                      .payload = {{"target_agent", "Triage Agent"}, {"keyword", word}},
                                      .reason = word};
                auto result = applier::apply_suggestions("acme", {s}, dir.path(), {.dry_run = false});
                statuses[t].push_back(result.at(0).second);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<std::string> expected{"inicial"};
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(statuses[t][static_cast<std::size_t>(i)], "applied");
            expected.insert("t" + std::to_string(t) + "-" + std::to_string(i));
        }
    }
    const Json doc = vendrask::templates::manager::read_yaml_file(dir / "acme/triage_config.yaml");
    std::set<std::string> found;
    for (const auto& word : doc.at("keywords").at("Triage Agent")) found.insert(word.get<std::string>());
    // Equality works both ways: 101 words, the 100 generated and "inicial", with nothing extra.
    EXPECT_EQ(found, expected);
    EXPECT_EQ(doc.at("outro"), 1);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "acme")) names.insert(e.path().filename().string());
    // An exact listing: the backup is expected to stay, and any other leftover fails here.
    EXPECT_EQ(names, (std::set<std::string>{"triage_config.yaml", "triage_config.yaml.bak"}));
}

}  // namespace
