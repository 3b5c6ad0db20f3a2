// Admission limiters: the cost of an admitted check on a hot key and across 100k keys,
// on one thread and on eight (windows kept bounded, see kHuge); the budget's record +
// check; a sweep at the key cap; and the memory an idle key holds.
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

// A limit no benchmark reaches, so every check is admitted. A window keeps every entry
// it admitted for a second, so an admitted check on a loop would grow it by tens of
// millions of entries (the benchmark would time the window's growth, not the check):
// each thread empties the keys it works on every so often (reset, counted in the time),
// which bounds every window to a few thousand entries.
constexpr std::int64_t kHuge = std::int64_t(1) << 40;
// Checks per thread between two resets of the hot key: a window holds at most
// threads x kHotReset entries.
constexpr std::int64_t kHotReset = 1024;
// Laps over its keys between two resets of each: at most kLapsPerReset entries a key.
constexpr std::size_t kLapsPerReset = 16;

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
    std::int64_t n = 0;
    for (auto _ : state) {
        shared_gate->check("hot-user");
        if (++n == kHotReset) {
            shared_gate->reset("hot-user");
            n = 0;
        }
    }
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
    // Each thread works on its own share of the 100k keys (different users reach
    // different threads), in a round-robin over its share.
    const std::size_t threads = static_cast<std::size_t>(state.threads());
    const std::size_t share = keys.size() / threads;
    const std::size_t first = static_cast<std::size_t>(state.thread_index()) * share;
    std::size_t i = first;
    std::size_t lap = 0;
    for (auto _ : state) {
        shared_gate->check(keys[i]);
        if (lap == kLapsPerReset - 1) shared_gate->reset(keys[i]);
        if (++i == first + share) {
            i = first;
            if (++lap == kLapsPerReset) lap = 0;
        }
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
    std::int64_t n = 0;
    for (auto _ : state) {
        shared_budget->check(key);
        shared_budget->record(key, 1200);
        if (++n == kHotReset) {
            shared_budget->reset(key);
            n = 0;
        }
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
