/*
 * Keeps one process-wide current clock behind a mutex and hands out references to it. Both
 * set_clock and reset_clock go through install, which parks the outgoing clock before replacing
 * it. Until something is installed the slot is empty, and clock() falls back to the system clock.
 */
#include "core/clock.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace vendrask::core {

namespace {

struct ClockSlot {
    std::mutex mutex;
    std::shared_ptr<const Clock> current;
    // Every clock that was ever installed stays alive until the process ends, so a
    // reference returned by clock() never dangles when another thread swaps clocks.
    std::vector<std::shared_ptr<const Clock>> retired;
};

const std::shared_ptr<const Clock>& system_clock_instance() {
    static const std::shared_ptr<const Clock> instance = std::make_shared<SystemClock>();
    return instance;
}

ClockSlot& slot() {
    static ClockSlot s;
    return s;
}

void install(std::shared_ptr<const Clock> next) {
    ClockSlot& s = slot();
    std::lock_guard lock(s.mutex);
    // The system clock is skipped because its own static already keeps it alive. Other clocks add
    // one entry each time they are replaced, even when the same one is installed again.
    if (s.current && s.current != system_clock_instance()) s.retired.push_back(s.current);
    s.current = std::move(next);
}

}  // namespace

std::chrono::system_clock::time_point Clock::now() const {
    // Built on the virtual time(), so a derived clock that overrides only that still gets a
    // matching now(): 86400.0 becomes 24 hours after the epoch.
    const std::chrono::duration<double> since_epoch(time());
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

double SystemClock::time() const {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(d).count();
}

double SystemClock::monotonic() const {
    const auto d = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration<double>(d).count();
}

const Clock& clock() {
    ClockSlot& s = slot();
    // The lock covers only the choice of clock; the caller uses the returned reference without it.
    std::lock_guard lock(s.mutex);
    if (!s.current) return *system_clock_instance();
    return *s.current;
}

void set_clock(std::shared_ptr<const Clock> clock) {
    install(clock ? std::move(clock) : system_clock_instance());
}

void reset_clock() { install(system_clock_instance()); }

}  // namespace vendrask::core
