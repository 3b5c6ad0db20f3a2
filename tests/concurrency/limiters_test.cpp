// The admission limiters under contention: exactly the allowed number of admissions,
// however the threads interleave, on one hot key and on many keys.
#include "vendrask/utils/pacegate.hpp"
#include "vendrask/utils/quenbar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vendrask::utils::pacegate::Pacegate;
using vendrask::utils::pacegate::RateLimitExceededError;
using vendrask::utils::quenbar::QuenbarExceededError;
using vendrask::utils::quenbar::QuenbarLimiter;

constexpr int kThreads = 8;

template <class F>
void on_threads(F work) {
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            work(t);
        });
    }
    go = true;
    for (auto& th : threads) th.join();
}

TEST(LimitersUnderThreads, PacegateAdmitsExactlyTheLimit) {
    // One hot key: 8 threads x 500 attempts against a limit of 1000 in an hour.
    Pacegate hot(1000, 3600);
    std::atomic<int> admitted{0}, refused{0};
    on_threads([&](int) {
        for (int i = 0; i < 500; ++i) {
            try {
                hot.check("hot");
                ++admitted;
            } catch (const RateLimitExceededError&) {
                ++refused;
            }
            if (i % 50 == 0) (void)hot.get_stats("hot");
        }
    });
    EXPECT_EQ(admitted.load(), 1000);
    EXPECT_EQ(refused.load(), kThreads * 500 - 1000);

    // Many keys, shared by the threads, with a small key cap so sweeps run all along.
    Pacegate many(3, 3600, 64);
    std::atomic<int> many_admitted{0};
    on_threads([&](int t) {
        for (int i = 0; i < 2000; ++i) {
            const std::string key = "user-" + std::to_string((i * 7 + t) % 200);
            try {
                many.check(key);
                ++many_admitted;
            } catch (const RateLimitExceededError&) {
            }
            if (i % 97 == 0) many.reset_all();
            if (i % 89 == 0) (void)many.active_users();
        }
    });
    EXPECT_GT(many_admitted.load(), 0);
    EXPECT_EQ(many.active_users(), 200u);  // nobody idle for two windows: nobody swept
}

// The real clock: however the threads interleave, no 51 admissions of a limit of 50 per
// second lie within less than one second. Each admission happened between the readings
// taken just before and just after its check, so a group of 51 spans at least the
// difference between the group's latest "after" and its earliest "before".
TEST(LimitersUnderThreads, PacegateLimitHoldsToTheClock) {
    using Clock = std::chrono::steady_clock;
    constexpr int kLimit = 50;
    Pacegate gate(kLimit, 1);
    struct Admission {
        Clock::time_point before;
        Clock::time_point after;
    };
    std::mutex lock;
    std::vector<Admission> admissions;
    const auto stop = Clock::now() + std::chrono::milliseconds(2500);
    on_threads([&](int) {
        while (Clock::now() < stop) {
            const auto before = Clock::now();
            try {
                gate.check("hot");
            } catch (const RateLimitExceededError&) {
                continue;
            }
            const auto after = Clock::now();
            std::lock_guard<std::mutex> guard(lock);
            admissions.push_back({before, after});
        }
    });
    ASSERT_GT(admissions.size(), static_cast<std::size_t>(2 * kLimit));
    std::sort(admissions.begin(), admissions.end(),
              [](const Admission& a, const Admission& b) { return a.after < b.after; });
    // The group of the 51 admissions that ended last up to admission k: its earliest start.
    for (std::size_t k = kLimit; k < admissions.size(); ++k) {
        auto earliest = admissions[k].before;
        for (std::size_t j = k - kLimit; j < k; ++j) earliest = std::min(earliest, admissions[j].before);
        const std::chrono::duration<double> span = admissions[k].after - earliest;
        EXPECT_GE(span.count(), 1.0) << "admission " << k;
    }
}

TEST(LimitersUnderThreads, QuenbarChargesEveryRecordAndRefusesPastTheBudget) {
    QuenbarLimiter budget(1'000'000, 3600);
    on_threads([&](int t) {
        for (int i = 0; i < 1000; ++i) {
            budget.record("tenant", 10);
            budget.record("tenant-" + std::to_string(t), 1);
            if (i % 100 == 0) (void)budget.get_stats("tenant");
        }
    });
    EXPECT_EQ(budget.get_stats("tenant")["tokens_in_window"], kThreads * 1000 * 10);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(budget.get_stats("tenant-" + std::to_string(t))["tokens_in_window"], 1000);

    // Checks race records: once the total reaches the budget, every later check fails.
    QuenbarLimiter small(500, 3600);
    std::atomic<int> passes_after_full{0};
    std::atomic<bool> full{false};
    on_threads([&](int) {
        for (int i = 0; i < 200; ++i) {
            const bool was_full = full.load();
            try {
                small.check("k");
                if (was_full) ++passes_after_full;
                small.record("k", 1);
            } catch (const QuenbarExceededError& e) {
                EXPECT_GE(e.current_tokens, 500);
                full = true;
            }
        }
    });
    EXPECT_EQ(passes_after_full.load(), 0);
    EXPECT_GE(small.get_stats("k")["tokens_in_window"].get<int>(), 500);
}

}  // namespace
