// Request-rate limiter: at most `max_requests` requests per user within a sliding
// window of `window_seconds`.
//
//   utils::pacegate::Pacegate gate(30, 60);         // 30 requests a minute per user
//   try {
//       gate.check(user_id);                         // before running a turn
//   } catch (const utils::pacegate::RateLimitExceededError& e) {
//       // answer the user yourself; e.retry_after seconds until the next admission
//   }
//
// The limit is hard: a refused request leaves no entry. Users never count against each
// other. A user idle for two windows is forgotten by a sweep that runs every 100
// resolutions (every resolution while `max_users` users or more are held); the cap
// never refuses a user.
//
// Errors: construction with a limit or window of 0 or less is a core::ValueError;
// check() raises RateLimitExceededError. Nothing is logged.
// Threads: one limiter may be shared by any number of threads. A global mutex guards
//   the table of users and the sweep counter; a mutex per user guards that user's
//   window; no code holds both. Calls are short and never wait on a peer, so event-loop
//   code calls them directly.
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

namespace vendrask::utils::pacegate {

// A request refused by Pacegate::check. The message:
//   "Rate limit excedido para usuario '<user_id>': <max_requests> requisicoes por
//    <window_seconds>s. Tente novamente em <retry_after, one decimal>s."
class RateLimitExceededError : public core::Error {
public:
    RateLimitExceededError(std::string user_id, std::int64_t max_requests, std::int64_t window_seconds,
                           double retry_after);
    std::string type_name() const override { return "RateLimitExceededError"; }

    std::string user_id;
    std::int64_t max_requests;
    std::int64_t window_seconds;
    double retry_after;  // as computed, never negative
};

class Pacegate {
public:
    // Resolutions between two periodic sweeps.
    static constexpr std::int64_t EVICT_INTERVAL = sliding_window::KeyTable<int>::EVICT_INTERVAL;

    // `clock`: the monotonic clock (empty: the system's, read precisely under the key's
    // lock for the window; see sliding_window::steady_seconds); tests pass a manual one.
    Pacegate(std::int64_t max_requests, std::int64_t window_seconds, std::int64_t max_users = 10000,
             sliding_window::MonotonicClock clock = {});
    Pacegate(const Pacegate&) = delete;
    Pacegate& operator=(const Pacegate&) = delete;

    // True when the user could make one more request now; records nothing.
    bool is_allowed(std::string_view user_id);
    // Admits and records the request, or throws RateLimitExceededError.
    void check(std::string_view user_id);
    // Empties the user's window.
    void reset(std::string_view user_id);
    // Empties every user's window; keeps every user, runs no sweep.
    void reset_all();
    // {"user_id", "requests_in_window", "max_requests", "window_seconds", "remaining",
    //  "allowed"}, in this order.
    core::Json get_stats(std::string_view user_id);
    // Users with state, idle ones not yet swept included.
    std::size_t active_users() const;

    std::int64_t max_requests() const noexcept { return max_requests_; }
    std::int64_t window_seconds() const noexcept { return window_seconds_; }
    std::int64_t max_users() const noexcept { return max_users_; }

private:
    struct UserState {
        std::mutex lock;
        sliding_window::Ring<double> window;  // admission times, oldest first
    };

    // The window's clock, read once per operation under the user lock.
    double now() const { return sliding_window::read(clock_); }
    // Drops the entries that have left the window at `now` (caller holds the user lock).
    void clean_window(sliding_window::Ring<double>& window, double now) const;

    const std::int64_t max_requests_;
    const std::int64_t window_seconds_;
    const std::int64_t max_users_;
    const sliding_window::MonotonicClock clock_;
    sliding_window::KeyTable<UserState> users_;
};

}  // namespace vendrask::utils::pacegate
