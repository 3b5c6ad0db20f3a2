/*
 * Checks the process-wide clock in three situations: the default, a fake that is installed, moved
 * and removed, and references used while another thread swaps clocks. The tests share that one
 * global slot, so each must leave the system clock in place for the next.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace vc = vendrask::core;
using vc::Clock;
using vc::FakeClock;
using vc::reset_clock;
using vc::set_clock;
using vc::SystemClock;

namespace {

class ClockTest : public ::testing::Test {
protected:
    // Runs even when an assertion in the test body fails, so a fake cannot leak into a later test.
    void TearDown() override { reset_clock(); }
};

}  // namespace

TEST_F(ClockTest, SystemClockByDefault) {
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double t = vc::clock().time();
    const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Bracketing the reading between two direct ones needs no tolerance, but relies on the wall
    // clock not being set back in between.
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
    const double m1 = vc::clock().monotonic();
    const double m2 = vc::clock().monotonic();
    EXPECT_LE(m1, m2);
    EXPECT_NE(dynamic_cast<const SystemClock*>(&vc::clock()), nullptr);
}

TEST_F(ClockTest, FakeClockInstalledAndRemoved) {
    // The fractions used here are exact in binary, so the doubles can be compared with EXPECT_EQ
    // after advance().
    auto fake = std::make_shared<FakeClock>(1'700'000'000.5, 10.0);
    set_clock(fake);
    EXPECT_EQ(vc::clock().time(), 1'700'000'000.5);
    EXPECT_EQ(vc::clock().monotonic(), 10.0);
    fake->advance(2.25);
    EXPECT_EQ(vc::clock().time(), 1'700'000'002.75);
    EXPECT_EQ(vc::clock().monotonic(), 12.25);
    fake->set_time(86400.0);
    // FakeClock does not override now(), so this checks the base class conversion from time().
    EXPECT_EQ(vc::clock().now(), std::chrono::system_clock::time_point(std::chrono::hours(24)));
    EXPECT_EQ(vc::clock().monotonic(), 12.25);  // setting the wall time leaves the monotonic one

    reset_clock();
    EXPECT_NE(dynamic_cast<const SystemClock*>(&vc::clock()), nullptr);
    set_clock(fake);
    set_clock(nullptr);  // none means the system clock
    EXPECT_NE(dynamic_cast<const SystemClock*>(&vc::clock()), nullptr);
}

TEST_F(ClockTest, ReferencesSurviveConcurrentSwaps) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const Clock& c = vc::clock();
                const double t = c.time();  // must not touch a destroyed clock
                EXPECT_GT(t, 0.0);
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // The slot holds the only owner of each fake, so a reader may still be using one that
        // reset_clock() has just replaced. Wall times start at 1.0 to satisfy the readers' check
        // for a positive time.
        set_clock(std::make_shared<FakeClock>(1.0 + i));
        reset_clock();
    }
    stop = true;
    // The readers capture stop by reference, so they must finish before it goes out of scope.
    for (auto& t : readers) t.join();
}
