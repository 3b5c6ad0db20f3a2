#include "vendrask/utils/quenbar.hpp"

#include <limits>
#include <utility>

namespace vendrask::utils::quenbar {

namespace {

std::string exceeded_message(const std::string& key, std::int64_t max_tokens, std::int64_t window_seconds,
                             std::int64_t current_tokens, double retry_after) {
    return "Token budget exceeded for '" + key + "': " + std::to_string(current_tokens) + "/" +
           std::to_string(max_tokens) + " tokens used in the last " + std::to_string(window_seconds) +
           "s. Retry in " + sliding_window::one_decimal(retry_after) + "s.";
}

}  // namespace

QuenbarExceededError::QuenbarExceededError(std::string key_, std::int64_t max_tokens_, std::int64_t window_seconds_,
                                           std::int64_t current_tokens_, double retry_after_)
    : core::Error(exceeded_message(key_, max_tokens_, window_seconds_, current_tokens_, retry_after_)),
      key(std::move(key_)),
      max_tokens(max_tokens_),
      window_seconds(window_seconds_),
      current_tokens(current_tokens_),
      retry_after(retry_after_) {}

QuenbarLimiter::QuenbarLimiter(std::int64_t max_tokens, std::int64_t window_seconds, std::int64_t max_keys,
                               sliding_window::MonotonicClock clock)
    : max_tokens_(max_tokens),
      window_seconds_(window_seconds),
      max_keys_(max_keys),
      clock_(std::move(clock)),
      keys_(window_seconds, max_keys, clock_) {
    if (max_tokens <= 0) throw core::ValueError("max_tokens must be positive");
    if (window_seconds <= 0) throw core::ValueError("window_seconds must be positive");
}

void QuenbarLimiter::trim_window(KeyState& state, double now_s) const {
    const double cutoff = now_s - static_cast<double>(window_seconds_);
    while (!state.window.empty() && state.window.front().at <= cutoff) {
        state.total -= state.window.front().tokens;
        state.window.pop_front();
    }
}

void QuenbarLimiter::check(std::string_view key) {
    auto state = keys_.resolve(key);
    std::unique_lock<std::mutex> guard(state->lock);
    const double t = now();
    trim_window(*state, t);
    const std::int64_t total = state->total;
    if (total >= max_tokens_) {
        double retry_after = 0.0;
        if (!state->window.empty()) retry_after = static_cast<double>(window_seconds_) - (t - state->window.front().at);
        if (!(retry_after > 0.0)) retry_after = 0.0;
        guard.unlock();
        throw QuenbarExceededError(std::string(key), max_tokens_, window_seconds_, total, retry_after);
    }
}

void QuenbarLimiter::record(std::string_view key, std::int64_t tokens) {
    if (tokens < 0) throw core::ValueError("tokens must be non-negative");
    auto state = keys_.resolve(key);
    std::unique_lock<std::mutex> guard(state->lock);
    const double t = now();
    trim_window(*state, t);
    if (tokens > 0) {
        // The total stays exact: a count that would carry it past the largest integer is
        // refused, and nothing is recorded.
        if (state->total > std::numeric_limits<std::int64_t>::max() - tokens) {
            const std::int64_t total = state->total;
            guard.unlock();
            throw core::ValueError("tokens would carry the key's total past " +
                                   std::to_string(std::numeric_limits<std::int64_t>::max()) + " (it holds " +
                                   std::to_string(total) + " in the window); nothing was recorded");
        }
        state->window.push_back(Entry{t, tokens});
        state->total += tokens;
    }
}

void QuenbarLimiter::reset(std::string_view key) {
    auto state = keys_.resolve(key);
    std::lock_guard<std::mutex> guard(state->lock);
    state->window.clear();
    state->total = 0;
}

void QuenbarLimiter::reset_all() {
    for (const auto& state : keys_.states()) {
        std::lock_guard<std::mutex> guard(state->lock);
        state->window.clear();
        state->total = 0;
    }
}

core::Json QuenbarLimiter::get_stats(std::string_view key) {
    auto state = keys_.resolve(key);
    std::int64_t total = 0;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        const double t = now();
        trim_window(*state, t);
        total = state->total;
    }
    core::Json stats = core::Json::object();
    stats["key"] = std::string(key);
    stats["tokens_in_window"] = total;
    stats["max_tokens"] = max_tokens_;
    stats["window_seconds"] = window_seconds_;
    stats["remaining"] = max_tokens_ - total > 0 ? max_tokens_ - total : 0;
    stats["allowed"] = total < max_tokens_;
    return stats;
}

std::size_t QuenbarLimiter::active_keys() const { return keys_.size(); }

}  // namespace vendrask::utils::quenbar
