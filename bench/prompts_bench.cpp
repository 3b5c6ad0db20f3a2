// Prompt builders and dialect transforms.
//
// BM_BuildPrompt/<builder>          one default prompt per iteration
// BM_Dialect/<dialect>/<builder>    a dialect applied to a builder's default prompt
// BM_DialectAdversarial/<kind>/<dialect>/<n>
//                                   a dialect over n bytes of hostile text (long runs of
//                                   blank lines, brackets, cues, malformed UTF-8) at 64 KB
//                                   and 4 MB. Goal: linear time, i.e. the same cost per
//                                   byte at both sizes. After the runs a table gives, per
//                                   kind and dialect, ns/byte at each size and their ratio
//                                   (4 MB over 64 KB; ~1 is linear, 64 would be quadratic).
//                                   A ratio above 2 is marked "NOT LINEAR".
#include "vendrask/prompts/answer.hpp"
#include "vendrask/prompts/confirmation.hpp"
#include "vendrask/prompts/dialect/transforms.hpp"
#include "vendrask/prompts/escalation.hpp"
#include "vendrask/prompts/feedback.hpp"
#include "vendrask/prompts/knowledge.hpp"
#include "vendrask/prompts/scheduling.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace prompts = vendrask::prompts;

// Google Benchmark appends these sizes to the benchmark names, and the reporter reads them back
// from there to tell the two runs apart.
constexpr std::int64_t SMALL_BYTES = 64 * 1024;
constexpr std::int64_t LARGE_BYTES = 4 * 1024 * 1024;
constexpr double LINEAR_LIMIT = 2.0;

// The console output, then the per-byte table of the adversarial runs.
class PerByteReporter : public benchmark::ConsoleReporter {
public:
    // May be called many times, with one batch of runs each; the base class prints them first,
    // then the adversarial ones are kept for the final table.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Skips aggregates such as mean and median, which appear when repetitions are asked
            // for, and runs without iterations, which would divide by zero.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const std::string name = run.benchmark_name();
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            if (name.rfind("BM_DialectAdversarial/", 0) != 0) continue;
            // "BM_DialectAdversarial/cues/claude/65536" splits into the key
            // "BM_DialectAdversarial/cues/claude" and 65536 bytes. The size has to stay the last
            // part: an option that adds a suffix to the name, such as UseRealTime, would make
            // stoll throw.
            const auto cut = name.rfind('/');
            const std::int64_t bytes = std::stoll(name.substr(cut + 1));
            // The accumulated time is in seconds over all iterations: 0.5 s for 100 iterations of
            // 65536 bytes gives about 76.3 ns per byte.
            const double ns_per_byte =
                run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations) / static_cast<double>(bytes);
            // A new entry starts as two zeros, so a size that was not run stays 0. Any size other
            // than SMALL_BYTES lands in the second place, and with repetitions the last run wins.
            auto& entry = per_byte_[name.substr(0, cut)];
            (bytes == SMALL_BYTES ? entry.first : entry.second) = ns_per_byte;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        // Nothing was collected, for instance because a filter left the adversarial runs out, so
        // no empty table is printed.
        if (per_byte_.empty()) return;
        std::printf("\n%-50s %12s %12s %8s\n", "dialect over hostile text", "ns/B 64KB", "ns/B 4MB", "ratio");
        for (const auto& [name, costs] : per_byte_) {
            // Both sizes are needed for a ratio; a filter that selects only one leaves the other
            // at 0.
            if (costs.first <= 0 || costs.second <= 0) continue;
            // 1.5 ns per byte at the small size and 3.6 at the large one give 2.4, which is over
            // the limit and gets the mark.
            const double ratio = costs.second / costs.first;
            std::printf("%-50s %12.3f %12.3f %8.2f%s\n", name.c_str(), costs.first, costs.second, ratio,
                        ratio > LINEAR_LIMIT ? "  NOT LINEAR" : "");
        }
    }

private:
    // Keyed by the name without its size; the map's ordering keeps the dialects of one kind
    // together in the table.
    std::map<std::string, std::pair<double, double>> per_byte_;
};
namespace transforms = vendrask::prompts::dialect::transforms;

struct Builder {
    const char* name;
    std::function<std::string()> build;
};

const std::vector<Builder>& builders() {
    // Static and const because the registered benchmarks hold references to these elements and run
    // only after register_all has returned.
    static const std::vector<Builder> all = {
        {"escalation", [] { return prompts::escalation::get_escalation_prompt(); }},
        {"feedback", [] { return prompts::feedback::get_feedback_prompt(); }},
        {"answer", [] { return prompts::answer::get_answer_prompt(); }},
        {"knowledge", [] { return prompts::knowledge::get_knowledge_prompt(); }},
        {"confirmation", [] { return prompts::confirmation::get_confirmation_prompt(); }},
        {"scheduling", [] { return prompts::scheduling::get_scheduling_prompt(); }},
    };
    return all;
}

// Appends whole units, so the result can exceed size by less than one unit: 65536 bytes of a
// 3-byte unit become 65538. The reserve covers that excess. The unit must not be empty, or the
// loop would not end.
std::string repeat(const std::string& unit, std::size_t size) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    return out;
}

const std::vector<std::pair<const char*, std::string>>& hostile_units() {
    // Static for the same reason as the builders. The brackets are never closed, and the malformed
    // unit mixes a byte that is invalid in UTF-8 with sequences cut short, one of them running
    // into the next repetition.
    static const std::vector<std::pair<const char*, std::string>> units = {
        {"blank_lines", " \t\n"},
        {"marker_runs", "\n\n\n[READ]   \n  \n"},
        {"open_brackets", "\n [ABCDEFGHIJKLMNOPQRSTUVWXYZABCD"},
        {"cues", "(Raciocínio interno)(raciocínio interno \n"},
        {"malformed", "\xff\n\xc3[READ]\n\xe2\x80(Internal note) não\xf0"},
    };
    return units;
}

void register_all() {
    for (const auto& b : builders()) {
        benchmark::RegisterBenchmark((std::string("BM_BuildPrompt/") + b.name).c_str(), [&b](benchmark::State& state) {
            for (auto _ : state) benchmark::DoNotOptimize(b.build());
        });
        for (const char* dialect : {"claude", "gemini", "grok", "llama"}) {
            benchmark::RegisterBenchmark((std::string("BM_Dialect/") + dialect + "/" + b.name).c_str(),
                                         [&b, dialect](benchmark::State& state) {
                                             // Built before the timed loop, so only the transform
                                             // is measured.
                                             const std::string text = b.build();
                                             for (auto _ : state)
                                                 benchmark::DoNotOptimize(transforms::apply_dialect(text, dialect));
                                             state.SetBytesProcessed(state.iterations() *
                                                                     static_cast<std::int64_t>(text.size()));
                                         });
        }
    }
    for (const auto& [kind, unit] : hostile_units()) {
        for (const char* dialect : {"claude", "gemini", "grok", "llama"}) {
            // A plain reference stands in for the structured binding, which not every compiler
            // lets a lambda capture. It refers to the static element, not to the loop variable.
            const std::string& u = unit;
            benchmark::RegisterBenchmark((std::string("BM_DialectAdversarial/") + kind + "/" + dialect).c_str(),
                                         [&u, dialect](benchmark::State& state) {
                                             const std::string text =
                                                 repeat(u, static_cast<std::size_t>(state.range(0)));
                                             for (auto _ : state)
                                                 benchmark::DoNotOptimize(transforms::apply_dialect(text, dialect));
                                             // Counts the requested size and not the slightly
                                             // longer text; the difference is less than one unit.
                                             state.SetBytesProcessed(state.iterations() * state.range(0));
                                         })
                ->Arg(SMALL_BYTES)
                ->Arg(LARGE_BYTES)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Must precede the run, which sees only what has been registered by then.
    register_all();
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PerByteReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The exit code stays 0 even when a row is marked as not linear; the verdict is only printed.
    return 0;
}
