// Admission limiters: the cost of an admitted check on a hot key and across 100k keys,
// on one thread and on eight; the budget's record + check; a sweep at the key cap; and
// the memory an idle key holds.
#include "vendrask/utils/pacegate.hpp"
#include "vendrask/utils/quenbar.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vendrask::utils::pacegate::Pacegate;
using vendrask::utils::quenbar::QuenbarLimiter;

// A limit no benchmark reaches, so every check is admitted; an hour-long window keeps
// the entries, as a busy host's would be.
constexpr std::int64_t kHuge = std::int64_t(1) << 40;

std::vector<std::string> make_keys(std::size_t n) {
    std::vector<std::string> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) keys.push_back("tenant-7/user-" + std::to_string(i));
    return keys;
}

Pacegate* shared_gate = nullptr;
QuenbarLimiter* shared_budget = nullptr;

void BM_PacegateCheckHotKey(benchmark::State& state) {
    if (state.thread_index() == 0) shared_gate = new Pacegate(kHuge, 1);
    // Every thread on the same user: its window's lock is the contended one.
    for (auto _ : state) shared_gate->check("hot-user");
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete shared_gate;
        shared_gate = nullptr;
    }
}
BENCHMARK(BM_PacegateCheckHotKey)->Threads(1)->Threads(8)->UseRealTime();

void BM_PacegateCheckDistinctKeys(benchmark::State& state) {
    static const std::vector<std::string> keys = make_keys(100'000);
    if (state.thread_index() == 0) shared_gate = new Pacegate(kHuge, 1, 1'000'000);
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 12'500;
    for (auto _ : state) {
        shared_gate->check(keys[i]);
        if (++i == keys.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete shared_gate;
        shared_gate = nullptr;
    }
}
BENCHMARK(BM_PacegateCheckDistinctKeys)->Threads(1)->Threads(8)->UseRealTime();

void BM_QuenbarRecordAndCheck(benchmark::State& state) {
    if (state.thread_index() == 0) shared_budget = new QuenbarLimiter(kHuge, 1);
    const std::string key = "tenant-" + std::to_string(state.thread_index());
    for (auto _ : state) {
        shared_budget->check(key);
        shared_budget->record(key, 1200);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete shared_budget;
        shared_budget = nullptr;
    }
}
BENCHMARK(BM_QuenbarRecordAndCheck)->Threads(1)->Threads(8)->UseRealTime();

// A resolution that sweeps: the table holds max_users keys, none idle long enough, so
// every resolution walks them all (the worst case the cap allows).
void BM_PacegateSweepAtKeyCap(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto keys = make_keys(n);
    Pacegate gate(kHuge, 3600, static_cast<std::int64_t>(n));
    for (const auto& k : keys) gate.is_allowed(k);
    for (auto _ : state) gate.is_allowed(keys[0]);
    state.SetItemsProcessed(state.iterations());
    state.counters["keys"] = static_cast<double>(n);
}
BENCHMARK(BM_PacegateSweepAtKeyCap)->Arg(1'000)->Arg(10'000);

// Heap bytes per idle key (one admitted request each, then idle), from malloc's count.
void BM_BytesPerIdleKey(benchmark::State& state) {
    const auto keys = make_keys(100'000);
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        auto gate = std::make_unique<Pacegate>(10, 60, 1'000'000);
        for (const auto& k : keys) gate->check(k);
        const std::size_t after = mallinfo2().uordblks;
        auto budget = std::make_unique<QuenbarLimiter>(1000, 60, 1'000'000);
        for (const auto& k : keys) budget->record(k, 10);
        const std::size_t after_budget = mallinfo2().uordblks;
        state.counters["pacegate_bytes_per_key"] = static_cast<double>(after - before) / keys.size();
        state.counters["quenbar_bytes_per_key"] = static_cast<double>(after_budget - after) / keys.size();
    }
}
BENCHMARK(BM_BytesPerIdleKey)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
