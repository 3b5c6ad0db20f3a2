/*
 * Decides admissions from the times of past ones: is_allowed(), check() and get_stats() find the
 * user's state in the table, take that user's lock, read the clock once, drop expired entries and
 * count the rest. Only check() adds an entry. The table lookup comes before the user lock, so the
 * two mutexes are never held together.
 */
#include "vendrask/utils/pacegate.hpp"

#include <utility>

namespace vendrask::utils::pacegate {

namespace {

std::string exceeded_message(const std::string& user_id, std::int64_t max_requests, std::int64_t window_seconds,
                             double retry_after) {
    return "Rate limit excedido para usuario '" + user_id + "': " + std::to_string(max_requests) +
           " requisicoes por " + std::to_string(window_seconds) + "s. Tente novamente em " +
           sliding_window::one_decimal(retry_after) + "s.";
}

}  // namespace

// The base is initialised before the members, so the message is built from user_id_ before the
// move empties it.
RateLimitExceededError::RateLimitExceededError(std::string user_id_, std::int64_t max_requests_,
                                               std::int64_t window_seconds_, double retry_after_)
    : core::Error(exceeded_message(user_id_, max_requests_, window_seconds_, retry_after_)),
      user_id(std::move(user_id_)),
      max_requests(max_requests_),
      window_seconds(window_seconds_),
      retry_after(retry_after_) {}

// The table receives clock_, not the parameter, which has been moved from by then; clock_ must
// therefore stay declared before users_. The checks run after all members are built, the limit
// first, so (0, 0) reports max_requests.
Pacegate::Pacegate(std::int64_t max_requests, std::int64_t window_seconds, std::int64_t max_users,
                   sliding_window::MonotonicClock clock)
    : max_requests_(max_requests),
      window_seconds_(window_seconds),
      max_users_(max_users),
      clock_(std::move(clock)),
      users_(window_seconds, max_users, clock_) {
    if (max_requests <= 0) throw core::ValueError("max_requests deve ser positivo");
    if (window_seconds <= 0) throw core::ValueError("window_seconds deve ser positivo");
}

void Pacegate::clean_window(sliding_window::Ring<double>& window, double now_s) const {
    // With a 10 s window at time 1010 the cutoff is 1000, and an entry made at exactly 1000 is
    // dropped. Entries are in time order, so the loop can stop at the first one still inside.
    const double cutoff = now_s - static_cast<double>(window_seconds_);
    while (!window.empty() && window.front() <= cutoff) window.pop_front();
}

// The answer reserves nothing: another thread may take the last place before check() is called.
// Asking also creates state for an unknown user.
bool Pacegate::is_allowed(std::string_view user_id) {
    auto state = users_.resolve(user_id);
    std::lock_guard<std::mutex> guard(state->lock);
    const double t = now();
    clean_window(state->window, t);
    return static_cast<std::int64_t>(state->window.size()) < max_requests_;
}

void Pacegate::check(std::string_view user_id) {
    auto state = users_.resolve(user_id);
    std::unique_lock<std::mutex> guard(state->lock);
    const double t = now();
    clean_window(state->window, t);
    if (static_cast<std::int64_t>(state->window.size()) >= max_requests_) {
        // The oldest entry frees the next place: a 60 s window, first entry at 1000 and now
        // 1012.66 give 47.34 s. front() is valid because the limit is at least 1, so a full window
        // is never empty.
        double retry_after = static_cast<double>(window_seconds_) - (t - state->window.front());
        if (!(retry_after > 0.0)) retry_after = 0.0;
        // Released first, so building the message does not hold up other calls for the same user.
        guard.unlock();
        throw RateLimitExceededError(std::string(user_id), max_requests_, window_seconds_, retry_after);
    }
    // Read under the user lock, so admissions enter the window in the clock's order.
    state->window.push_back(t);
}

void Pacegate::reset(std::string_view user_id) {
    auto state = users_.resolve(user_id);
    std::lock_guard<std::mutex> guard(state->lock);
    state->window.clear();
}

// Windows are emptied one at a time, not in one atomic step, so a user may be admitted again while
// others still wait to be cleared.
void Pacegate::reset_all() {
    for (const auto& state : users_.states()) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->window.clear();
    }
}

core::Json Pacegate::get_stats(std::string_view user_id) {
    auto state = users_.resolve(user_id);
    std::int64_t count = 0;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        const double t = now();
        clean_window(state->window, t);
        count = static_cast<std::int64_t>(state->window.size());
    }
    const std::int64_t remaining = max_requests_ - count > 0 ? max_requests_ - count : 0;
    core::Json stats = core::Json::object();
    stats["user_id"] = std::string(user_id);
    stats["requests_in_window"] = count;
    stats["max_requests"] = max_requests_;
    stats["window_seconds"] = window_seconds_;
    stats["remaining"] = remaining;
    stats["allowed"] = remaining > 0;
    return stats;
}

std::size_t Pacegate::active_users() const { return users_.size(); }

}  // namespace vendrask::utils::pacegate
