// Token budget limiter: at most `max_tokens` model tokens per key within a sliding
// window of `window_seconds`.
//
//   utils::quenbar::QuenbarLimiter budget(200000, 3600);   // per tenant, per hour
//   budget.check(tenant);                                   // before a turn; may throw
//   ... run the turn ...
//   budget.record(tenant, result_usage.total_tokens);       // after it, 0 included
//
// The cap is soft: check() reserves nothing, and the turn that carries a key past its
// budget is recorded in full; every later check of that key fails until enough of its
// entries have aged out. A key idle for two windows is forgotten by a sweep that runs
// every 100 resolutions (every resolution while `max_keys` keys or more are held).
//
// Errors: construction with a budget or window of 0 or less, record() with a negative
// count, and record() of a count that would carry the key's total past INT64_MAX are
// core::ValueError; check() raises QuenbarExceededError. Nothing is
// logged.
// Threads: one limiter may be shared by any number of threads. A global mutex guards
//   the table of keys and the sweep counter; a mutex per key guards that key's window
//   and running total; no code holds both. Calls are short and never wait on a peer.
// Ownership: the host owns the limiter; its state lives in memory only.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"
#include "vendrask/utils/sliding_window.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vendrask::utils::quenbar {

// A check refused by QuenbarLimiter::check. The message:
//   "Token budget exceeded for '<key>': <current_tokens>/<max_tokens> tokens used in the
//    last <window_seconds>s. Retry in <retry_after, one decimal>s."
class QuenbarExceededError : public core::Error {
public:
    QuenbarExceededError(std::string key, std::int64_t max_tokens, std::int64_t window_seconds,
                         std::int64_t current_tokens, double retry_after);
    std::string type_name() const override { return "QuenbarExceededError"; }

    std::string key;
    std::int64_t max_tokens;
    std::int64_t window_seconds;
    std::int64_t current_tokens;
    double retry_after;  // seconds until the oldest entry leaves the window, never negative
};

class QuenbarLimiter {
public:
    // Resolutions between two periodic sweeps.
    static constexpr std::int64_t EVICT_INTERVAL = sliding_window::KeyTable<int>::EVICT_INTERVAL;

    // `clock`: the monotonic clock (empty: the system's, read precisely under the key's
    // lock for the window; see sliding_window::steady_seconds); tests pass a manual one.
    QuenbarLimiter(std::int64_t max_tokens, std::int64_t window_seconds, std::int64_t max_keys = 10000,
                   sliding_window::MonotonicClock clock = {});
    QuenbarLimiter(const QuenbarLimiter&) = delete;
    QuenbarLimiter& operator=(const QuenbarLimiter&) = delete;

    // Throws QuenbarExceededError when the key's total in the window has reached the budget.
    void check(std::string_view key);
    // Charges `tokens` (0 or more; 0 still keeps the key alive) to the key. A count
    // that would carry the key's total in the window past INT64_MAX is refused with a
    // core::ValueError and recorded not at all (the total stays exact).
    void record(std::string_view key, std::int64_t tokens);
    // Empties the key's window.
    void reset(std::string_view key);
    // Empties every key's window; keeps every key, runs no sweep.
    void reset_all();
    // {"key", "tokens_in_window", "max_tokens", "window_seconds", "remaining", "allowed"}.
    core::Json get_stats(std::string_view key);
    // Keys held, idle ones not yet swept included.
    std::size_t active_keys() const;

    std::int64_t max_tokens() const noexcept { return max_tokens_; }
    std::int64_t window_seconds() const noexcept { return window_seconds_; }
    std::int64_t max_keys() const noexcept { return max_keys_; }

private:
    struct Entry {
        double at = 0.0;
        std::int64_t tokens = 0;
    };
    struct KeyState {
        std::mutex lock;
        sliding_window::Ring<Entry> window;  // oldest first
        std::int64_t total = 0;              // sum of the window's tokens, exact
    };

    double now() const { return sliding_window::read(clock_); }
    // Drops the entries that have left the window at `now` (caller holds the key lock).
    void trim_window(KeyState& state, double now) const;

    const std::int64_t max_tokens_;
    const std::int64_t window_seconds_;
    const std::int64_t max_keys_;
    const sliding_window::MonotonicClock clock_;
    sliding_window::KeyTable<KeyState> keys_;
};

}  // namespace vendrask::utils::quenbar
