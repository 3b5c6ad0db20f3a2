// Prompt builders and dialect transforms.
//
// BM_BuildPrompt/<builder>          one default prompt per iteration
// BM_Dialect/<dialect>/<builder>    a dialect applied to a builder's default prompt
// BM_DialectAdversarial/<kind>/<n>  a dialect over n bytes of hostile text (long runs of
//                                   blank lines, brackets, cues, malformed UTF-8); goal:
//                                   linear time, which the reported complexity shows
#include "vendrask/prompts/answer.hpp"
#include "vendrask/prompts/confirmation.hpp"
#include "vendrask/prompts/dialect/transforms.hpp"
#include "vendrask/prompts/escalation.hpp"
#include "vendrask/prompts/feedback.hpp"
#include "vendrask/prompts/knowledge.hpp"
#include "vendrask/prompts/scheduling.hpp"

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace prompts = vendrask::prompts;
namespace transforms = vendrask::prompts::dialect::transforms;

struct Builder {
    const char* name;
    std::function<std::string()> build;
};

const std::vector<Builder>& builders() {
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

std::string repeat(const std::string& unit, std::size_t size) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    return out;
}

const std::vector<std::pair<const char*, std::string>>& hostile_units() {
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
            const std::string& u = unit;
            benchmark::RegisterBenchmark((std::string("BM_DialectAdversarial/") + kind + "/" + dialect).c_str(),
                                         [&u, dialect](benchmark::State& state) {
                                             const std::string text =
                                                 repeat(u, static_cast<std::size_t>(state.range(0)));
                                             for (auto _ : state)
                                                 benchmark::DoNotOptimize(transforms::apply_dialect(text, dialect));
                                             state.SetComplexityN(state.range(0));
                                         })
                ->RangeMultiplier(4)
                ->Range(1 << 14, 1 << 20)
                ->Complexity(benchmark::oN)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
