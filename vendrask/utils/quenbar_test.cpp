/*
 * Drives the token-budget limiter with a clock that moves only when a test advances it, so window
 * edges are hit exactly. Tokens are recorded after they are spent, and a recorded total above the
 * budget is accepted; it is check that throws, once the window's total has reached the budget.
 * Entries leave one window after their own record, and the tests follow totals, retry times and
 * the number of held keys through such departures.
 */
#include "vendrask/utils/quenbar.hpp"

#include "vendrask/vendrask.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace vendrask::utils::quenbar {
namespace {

// The time lives behind a shared pointer, so the function handed to the limiter and the test's own
// clock read the same value.
struct ManualClock {
    std::shared_ptr<double> now = std::make_shared<double>(500.0);
    // The lambda holds its own reference to the time, so it stays valid even if this object is
    // gone.
    sliding_window::MonotonicClock fn() const {
        return [t = now] { return *t; };
    }
    void advance(double s) const { *now += s; }
};

// Returns a copy of the caught error so the test can look at its fields afterwards. When the check
// passes, the failure is recorded and a zero-filled error goes back, so the test carries on to its
// remaining expectations.
QuenbarExceededError expect_exceeded(QuenbarLimiter& q, const std::string& key) {
    try {
        q.check(key);
    } catch (const QuenbarExceededError& e) {
        return e;
    }
    ADD_FAILURE() << "check of " << key << " passed";
    return QuenbarExceededError(key, 0, 0, 0, 0);
}

TEST(Quenbar, SoftBudgetRecordedAfterTheTurn) {
    ManualClock clock;
    QuenbarLimiter q(1000, 60, 10000, clock.fn());
    // 900 is below the budget of 1000, so the next check passes.
    q.record("t", 900);
    EXPECT_NO_THROW(q.check("t"));
    q.record("t", 500);  // carries the key past its budget, recorded in full
    // 900 + 500 = 1400, and the error reports the whole sum, not the budget it was cut off at.
    const auto e = expect_exceeded(q, "t");
    EXPECT_EQ(e.key, "t");
    EXPECT_EQ(e.current_tokens, 1400);
    EXPECT_EQ(e.max_tokens, 1000);
    EXPECT_EQ(e.window_seconds, 60);
    EXPECT_EQ(e.type_name(), "QuenbarExceededError");
    EXPECT_NO_THROW(q.check("other"));
    static_assert(std::is_same_v<vendrask::QuenbarLimiter, QuenbarLimiter>);
    static_assert(std::is_same_v<vendrask::QuenbarExceededError, QuenbarExceededError>);
}

TEST(Quenbar, RetryAfterFollowsTheOldestEntry) {
    // With 900 the total is 1000 at t0 + 20, refused until the first entry leaves 40 s later; 900
    // then remain and pass. With 1000 the total is 1100, and after that departure 1000 still
    // remain, so the key waits 10 s more. The first answer is 40 in both cases: it names the next
    // departure, not the moment the key will pass.
    struct Case {
        std::int64_t second_entry;
        double retry_at_20, retry_at_60;  // < 0: passes
    };
    // Budget 1000, window 60: 100 tokens at t0, then `second_entry` at t0 + 10.
    for (const Case& c : {Case{900, 40.0, -1}, Case{1000, 40.0, 10.0}}) {
        ManualClock clock;
        QuenbarLimiter q(1000, 60, 10000, clock.fn());
        q.record("k", 100);
        clock.advance(10);
        q.record("k", c.second_entry);
        clock.advance(10);
        EXPECT_DOUBLE_EQ(expect_exceeded(q, "k").retry_after, c.retry_at_20);
        clock.advance(40);  // t0 + 60: the first entry has left
        if (c.retry_at_60 < 0) {
            EXPECT_NO_THROW(q.check("k"));
        } else {
            EXPECT_DOUBLE_EQ(expect_exceeded(q, "k").retry_after, c.retry_at_60);
            clock.advance(10);
            EXPECT_NO_THROW(q.check("k"));
        }
    }
}

TEST(Quenbar, EntryCountsUntilExactlyOneWindowOld) {
    ManualClock clock;
    QuenbarLimiter q(10, 60, 10000, clock.fn());
    q.record("k", 10);
    // 59.75 and 0.25 are exact in binary, so the second advance makes the age exactly 60 with no
    // rounding.
    clock.advance(59.75);
    EXPECT_THROW(q.check("k"), QuenbarExceededError);
    clock.advance(0.25);
    EXPECT_NO_THROW(q.check("k"));
}

TEST(Quenbar, ExactBudgetZeroAndNegativeRecords) {
    ManualClock clock;
    QuenbarLimiter q(100, 60, 10000, clock.fn());
    // A total equal to the budget is already refused: nothing remains, and the stats report
    // allowed as false.
    q.record("k", 100);
    EXPECT_THROW(q.check("k"), QuenbarExceededError);
    EXPECT_EQ(q.get_stats("k").dump(),
              R"({"key":"k","tokens_in_window":100,"max_tokens":100,"window_seconds":60,"remaining":0,"allowed":false})");
    // record(0): no entry, but the key is created and kept alive.
    q.record("z", 0);
    EXPECT_EQ(q.active_keys(), 2u);
    EXPECT_EQ(q.get_stats("z")["tokens_in_window"], 0);
    // A negative count changes nothing, not even the key table.
    try {
        q.record("neg", -1);
        FAIL();
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "tokens must be non-negative");
    }
    // Still "k" and "z": the refused record left no "neg" key.
    EXPECT_EQ(q.active_keys(), 2u);
}

// Near the largest integer the total stays exact: a record that would carry it past
// INT64_MAX is refused and leaves nothing behind, so the entries that age out later
// take away exactly what they brought.
TEST(Quenbar, TotalStaysExactNearTheLargestInteger) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    ManualClock clock;
    QuenbarLimiter q(1000, 60, 10000, clock.fn());
    q.record("k", MAX - 5);
    clock.advance(10);
    // The smallest excess, 10, passes the limit by 5; the largest would overflow a plain addition
    // by far. The three refusals run in sequence against the same stored total.
    for (std::int64_t tokens : {std::int64_t{10}, std::int64_t{2000}, MAX}) {
        try {
            q.record("k", tokens);
            ADD_FAILURE() << "record of " << tokens << " accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "tokens would carry the key's total past 9223372036854775807 (it holds " +
                                                 std::to_string(MAX - 5) + " in the window); nothing was recorded");
        }
    }
    EXPECT_EQ(q.get_stats("k")["tokens_in_window"].get<std::int64_t>(), MAX - 5);
    EXPECT_EQ(expect_exceeded(q, "k").current_tokens, MAX - 5);
    // Recorded at t0 + 10, so it outlives the first entry by ten seconds.
    q.record("k", 5);  // exactly INT64_MAX
    EXPECT_EQ(q.get_stats("k")["tokens_in_window"].get<std::int64_t>(), MAX);
    clock.advance(50);  // the first entry leaves: 5 remain, under the budget
    EXPECT_EQ(q.get_stats("k")["tokens_in_window"].get<std::int64_t>(), 5);
    EXPECT_NO_THROW(q.check("k"));
    q.record("k", 10);
    q.record("k", 2000);
    // 5 + 10 + 2000, the last two recorded at t0 + 60.
    EXPECT_EQ(q.get_stats("k")["tokens_in_window"].get<std::int64_t>(), 2015);
    EXPECT_EQ(expect_exceeded(q, "k").current_tokens, 2015);
    clock.advance(10);  // the 5 leave
    EXPECT_EQ(q.get_stats("k")["tokens_in_window"].get<std::int64_t>(), 2010);
    EXPECT_EQ(expect_exceeded(q, "k").current_tokens, 2010);
}

TEST(Quenbar, MessagesAndConstruction) {
    // The message rounds 12.34 to one decimal while the field keeps the full value.
    const QuenbarExceededError direct("acme", 1000, 60, 1400, 12.34);
    EXPECT_STREQ(direct.what(), "Token budget exceeded for 'acme': 1400/1000 tokens used in the last 60s. Retry in 12.3s.");
    EXPECT_DOUBLE_EQ(direct.retry_after, 12.34);
    const QuenbarExceededError zero("", 1, 1, 1, 0);
    EXPECT_STREQ(zero.what(), "Token budget exceeded for '': 1/1 tokens used in the last 1s. Retry in 0.0s.");
    struct Case {
        std::int64_t tokens, window;
        const char* message;
    };
    // With both arguments zero the message names max_tokens, so that one is tested first.
    for (const Case& c : {Case{0, 0, "max_tokens must be positive"}, Case{-5, 10, "max_tokens must be positive"},
                          Case{10, 0, "window_seconds must be positive"}}) {
        try {
            QuenbarLimiter q(c.tokens, c.window);
            ADD_FAILURE();
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(QuenbarLimiter(1, 1).max_keys(), 10000);
}

TEST(Quenbar, SweepResetAndCap) {
    ManualClock clock;
    QuenbarLimiter q(100, 10, 10000, clock.fn());
    q.record("old", 5);
    clock.advance(19.5);
    for (int i = 0; i < 98; ++i) q.get_stats("live");  // resolutions 2..99
    clock.advance(0.5);
    EXPECT_EQ(q.active_keys(), 2u);
    // One record, 98 look-ups and this check make 100 resolutions. "old" was stamped at 500 and
    // the clock shows 520, so the cut-off of 520 - 2 * 10 equals its stamp and removes it; "live"
    // was stamped at 519.5 and stays.
    q.check("live");  // the 100th: sweeps "old", idle for exactly two windows
    EXPECT_EQ(q.active_keys(), 1u);

    // Resetting an unknown key creates it, which brings the count back to 2.
    q.reset("fresh");
    EXPECT_EQ(q.active_keys(), 2u);
    q.record("live", 100);
    // Windows are emptied but the keys stay; otherwise "live", filled to its budget of 100, would
    // be refused below.
    q.reset_all();
    EXPECT_EQ(q.active_keys(), 2u);
    EXPECT_NO_THROW(q.check("live"));

    ManualClock c2;
    // The cap of 2 triggers sweeps and does not refuse keys: the clock stands still, so no key is
    // idle and the table grows to 4.
    QuenbarLimiter capped(100, 10, 2, c2.fn());
    capped.record("a", 1);
    capped.record("b", 1);
    capped.record("c", 1);
    capped.record("d", 1);  // at the cap: sweeps, finds nobody idle, admits d
    EXPECT_EQ(capped.active_keys(), 4u);
}

}  // namespace
}  // namespace vendrask::utils::quenbar
