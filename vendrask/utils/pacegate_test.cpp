#include "vendrask/utils/pacegate.hpp"

#include "vendrask/vendrask.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vendrask::utils::pacegate {
namespace {

// A monotonic clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<double> now = std::make_shared<double>(1000.0);
    sliding_window::MonotonicClock fn() const {
        return [t = now] { return *t; };
    }
    void advance(double s) const { *now += s; }
};

TEST(Pacegate, LimitPerUserRetryAfterAndIsolation) {
    ManualClock clock;
    Pacegate gate(3, 60, 10000, clock.fn());
    gate.check("ana");
    clock.advance(5);
    gate.check("ana");
    gate.check("ana");
    clock.advance(7.66);
    try {
        gate.check("ana");
        FAIL() << "fourth request admitted";
    } catch (const RateLimitExceededError& e) {
        EXPECT_EQ(e.user_id, "ana");
        EXPECT_EQ(e.max_requests, 3);
        EXPECT_EQ(e.window_seconds, 60);
        EXPECT_NEAR(e.retry_after, 60 - 12.66, 1e-9);  // full value in the field
        EXPECT_STREQ(e.what(), "Rate limit excedido para usuario 'ana': 3 requisicoes por 60s. Tente novamente em 47.3s.");
        EXPECT_EQ(e.type_name(), "RateLimitExceededError");
    }
    EXPECT_NO_THROW(gate.check("bia"));  // another user is not affected
    // The package root names the same types.
    static_assert(std::is_same_v<vendrask::Pacegate, Pacegate>);
    static_assert(std::is_same_v<vendrask::RateLimitExceededError, RateLimitExceededError>);
}

TEST(Pacegate, RefusalsLeaveNoEntryAndTheWindowIsHalfOpen) {
    ManualClock clock;
    Pacegate gate(2, 10, 10000, clock.fn());
    gate.check("u");
    clock.advance(1);
    gate.check("u");
    for (int i = 0; i < 5; ++i) EXPECT_THROW(gate.check("u"), RateLimitExceededError);
    clock.advance(9);  // the first entry is now exactly 10 s old: outside
    EXPECT_EQ(gate.get_stats("u")["requests_in_window"], 1);
    EXPECT_NO_THROW(gate.check("u"));
    EXPECT_THROW(gate.check("u"), RateLimitExceededError);
    clock.advance(10);
    EXPECT_NO_THROW(gate.check("u"));
}

TEST(Pacegate, RetryAfterIsNeverNegativeAndPrintsOneDecimal) {
    // A window refused at the very edge: retry_after would be 0; written "0.0".
    ManualClock clock;
    Pacegate gate(1, 1, 10000, clock.fn());
    gate.check("x");
    clock.advance(0.99999);
    try {
        gate.check("x");
        FAIL();
    } catch (const RateLimitExceededError& e) {
        EXPECT_GE(e.retry_after, 0.0);
        EXPECT_NE(std::string(e.what()).find("Tente novamente em 0.0s."), std::string::npos) << e.what();
    }
    const RateLimitExceededError direct("u", 1, 2, 12.34);
    EXPECT_STREQ(direct.what(), "Rate limit excedido para usuario 'u': 1 requisicoes por 2s. Tente novamente em 12.3s.");
    EXPECT_DOUBLE_EQ(direct.retry_after, 12.34);
}

TEST(Pacegate, ReadOnlyCallsStatsAndResets) {
    ManualClock clock;
    Pacegate gate(2, 60, 10000, clock.fn());
    const auto fresh = gate.get_stats("new");
    EXPECT_EQ(fresh.dump(), R"({"user_id":"new","requests_in_window":0,"max_requests":2,"window_seconds":60,"remaining":2,"allowed":true})");
    EXPECT_EQ(gate.active_users(), 1u);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(gate.is_allowed("a"));
    EXPECT_EQ(gate.active_users(), 2u);
    gate.check("a");
    gate.check("a");
    EXPECT_FALSE(gate.is_allowed("a"));
    const auto full = gate.get_stats("a");
    EXPECT_EQ(full["requests_in_window"], 2);
    EXPECT_EQ(full["remaining"], 0);
    EXPECT_EQ(full["allowed"], false);
    gate.check("b");
    gate.reset("a");
    EXPECT_NO_THROW(gate.check("a"));
    EXPECT_EQ(gate.get_stats("b")["requests_in_window"], 1);  // untouched by a's reset
    gate.reset("nobody");
    EXPECT_EQ(gate.active_users(), 4u);  // reset creates the user
    gate.check("b");
    gate.reset_all();
    EXPECT_EQ(gate.active_users(), 4u);
    EXPECT_NO_THROW(gate.check("b"));
}

TEST(Pacegate, ConstructionChecksLimitThenWindow) {
    struct Case {
        std::int64_t max_requests, window;
        const char* message;
    };
    for (const Case& c : {Case{0, 60, "max_requests deve ser positivo"}, Case{0, 0, "max_requests deve ser positivo"},
                          Case{-1, 5, "max_requests deve ser positivo"}, Case{5, 0, "window_seconds deve ser positivo"},
                          Case{5, -3, "window_seconds deve ser positivo"}}) {
        try {
            Pacegate gate(c.max_requests, c.window);
            ADD_FAILURE() << c.max_requests << "/" << c.window;
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(Pacegate(5, 60).max_users(), 10000);
    EXPECT_NO_THROW(Pacegate(5, 60, 0));
}

TEST(Pacegate, SweepRhythmAndKeyCap) {
    ManualClock clock;
    Pacegate gate(5, 10, 10000, clock.fn());
    gate.check("idle");
    clock.advance(20);  // idle for exactly two windows
    // Resolutions 2..99 since construction sweep nothing.
    for (int i = 0; i < 98; ++i) gate.is_allowed("busy");
    EXPECT_EQ(gate.active_users(), 2u);
    gate.is_allowed("busy");  // the 100th resolution sweeps
    EXPECT_EQ(gate.active_users(), 1u);
    // The removed user starts again from an empty window.
    EXPECT_EQ(gate.get_stats("idle")["requests_in_window"], 0);

    // At the cap every resolution sweeps, but a new user is never refused.
    ManualClock c2;
    Pacegate capped(5, 10, 2, c2.fn());
    capped.check("a");
    capped.check("b");
    capped.check("c");
    EXPECT_EQ(capped.active_users(), 3u);  // nobody idle long enough: all kept
    c2.advance(19.5);
    capped.check("c");
    c2.advance(0.5);  // a and b idle for two windows now; c for 0.5 s
    capped.check("d");
    EXPECT_EQ(capped.active_users(), 2u);

    // max_users 0: every resolution sweeps.
    ManualClock c3;
    Pacegate zero(1, 1, 0, c3.fn());
    zero.check("p");
    c3.advance(2);
    zero.is_allowed("q");
    EXPECT_EQ(zero.active_users(), 1u);
}

}  // namespace
}  // namespace vendrask::utils::pacegate
