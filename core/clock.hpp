// An injectable clock. Production code asks core::clock() for the time; tests
// install a fake with set_clock() and restore the system clock with reset_clock().
#pragma once

#include <chrono>
#include <memory>

namespace vendrask::core {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, seconds since the Unix epoch with a sub-second part.
    virtual double time() const = 0;
    // Monotonic seconds, for intervals.
    virtual double monotonic() const = 0;
    // Wall-clock time point (same instant as time()).
    virtual std::chrono::system_clock::time_point now() const;
};

class SystemClock : public Clock {
public:
    double time() const override;
    double monotonic() const override;
};

// A clock the test moves by hand.
class FakeClock : public Clock {
public:
    explicit FakeClock(double wall = 1'700'000'000.0, double mono = 1000.0) : wall_(wall), mono_(mono) {}
    double time() const override { return wall_; }
    double monotonic() const override { return mono_; }
    void advance(double seconds) { wall_ += seconds; mono_ += seconds; }
    void set_time(double wall) { wall_ = wall; }

private:
    double wall_;
    double mono_;
};

const Clock& clock();
void set_clock(std::shared_ptr<const Clock> clock);
void reset_clock();

}  // namespace vendrask::core
