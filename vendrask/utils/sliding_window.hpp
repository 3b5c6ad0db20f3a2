// Building blocks shared by the two admission limiters (pacegate, quenbar): the
// monotonic clock they read, a compact double-ended queue for a key's window, and the
// guarded table of per-key states with its sweep of idle keys.
#pragma once

#include <chrono>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <pthread.h>

namespace vendrask::utils::sliding_window {

// A monotonic clock read as floating-point seconds. Empty: the system's monotonic clock.
using MonotonicClock = std::function<double()>;

// The system's monotonic clock, precise reading (CLOCK_MONOTONIC): what the windows are
// trimmed and tested with, under the key's lock, so a limit holds to the clock's own
// resolution.
inline double steady_seconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The same clock through its coarse reading (CLOCK_MONOTONIC_COARSE: the time of the
// last timer tick, a few milliseconds behind the precise reading at most, and several
// times cheaper to read). Used only for the last-access stamps that decide when an idle
// key is swept (after two windows of at least a second): a stamp a tick early never
// removes an entry that is still inside its window, and no admission reads it.
inline double coarse_steady_seconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double read(const MonotonicClock& clock) { return clock ? clock() : steady_seconds(); }
// The stamp clock: the given clock, or the coarse reading of the system's.
inline double read_stamp(const MonotonicClock& clock) { return clock ? clock() : coarse_steady_seconds(); }

// A double-ended queue of entries, oldest first, in one ring buffer: an idle key holds
// no buffer at all (unlike std::deque, which allocates a block even when empty).
template <class T>
class Ring {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    const T& front() const noexcept { return buf_[head_]; }
    const T& back() const noexcept {
        std::size_t at = head_ + size_ - 1;
        if (at >= cap_) at -= cap_;
        return buf_[at];
    }
    void pop_front() noexcept {
        head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
        --size_;
    }
    void push_back(T value) {
        if (size_ == cap_) grow();
        std::size_t tail = head_ + size_;
        if (tail >= cap_) tail -= cap_;
        buf_[tail] = std::move(value);
        ++size_;
    }
    // Empties the queue and gives its buffer back.
    void clear() noexcept {
        buf_.reset();
        cap_ = head_ = size_ = 0;
    }

private:
    void grow() {
        const std::size_t cap = cap_ == 0 ? 4 : cap_ * 2;
        std::unique_ptr<T[]> buf(new T[cap]);
        for (std::size_t i = 0; i < size_; ++i) {
            std::size_t at = head_ + i;
            if (at >= cap_) at -= cap_;
            buf[i] = std::move(buf_[at]);
        }
        buf_ = std::move(buf);
        cap_ = cap;
        head_ = 0;
    }

    std::unique_ptr<T[]> buf_;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// A plain non-reentrant mutex that, when taken by another thread, spins briefly before
// sleeping (the C library's adaptive kind). The table's critical sections last a few
// hundred nanoseconds, far less than a sleep and wake-up: a waiter that spins first gets
// the lock sooner and keeps its core.
class AdaptiveMutex {
public:
    AdaptiveMutex() noexcept {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
    AdaptiveMutex(const AdaptiveMutex&) = delete;
    AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

// A key with its hash computed in advance.
struct HashedKey {
    std::string_view text;
    std::size_t hash;
    explicit HashedKey(std::string_view t) : text(t), hash(std::hash<std::string_view>{}(t)) {}
};

// Transparent hash and equality over std::string keys and HashedKey look-ups.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const std::string& s) const noexcept { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
};
struct KeyEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
    bool operator()(const HashedKey& a, const std::string& b) const noexcept { return a.text == b; }
    bool operator()(const std::string& a, const HashedKey& b) const noexcept { return a == b.text; }
};

// The table of per-key states shared by both limiters: one global mutex over the table
// and the sweep counter; each key's state (its own mutex, window, ...) is held by shared
// ownership, so an operation finishes on it even when a sweep removes the key meanwhile.
//
// Resolution (resolve) takes the global mutex, reads the stamp clock, runs the sweep
// decision (a sweep every EVICT_INTERVAL resolutions, or on every resolution while
// `max_keys` keys or more are held), creates the key's state when absent, stamps its
// last access and hands the state out; the caller takes the key's own mutex only after
// the global one is released, and reads the clock for its window under that mutex.
//
// Keys are kept in order of last access, so a sweep visits only the keys it removes
// (those idle for two windows or more) instead of every key.
template <class State>
class KeyTable {
public:
    static constexpr std::int64_t EVICT_INTERVAL = 100;

    // `clock`: the limiter's clock (empty: the system's, read coarse for the stamps).
    KeyTable(std::int64_t window_seconds, std::int64_t max_keys, MonotonicClock clock = {})
        : window_(double(window_seconds)), max_keys_(max_keys), clock_(std::move(clock)) {}
    KeyTable(const KeyTable&) = delete;
    KeyTable& operator=(const KeyTable&) = delete;

    std::shared_ptr<State> resolve(std::string_view key) {
        const HashedKey hashed(key);
        std::lock_guard<AdaptiveMutex> guard(lock_);
        // Read under the global mutex: stamps never decrease along the list.
        const double now = read_stamp(clock_);
        ++call_count_;
        if (call_count_ >= EVICT_INTERVAL || static_cast<std::int64_t>(map_.size()) >= max_keys_) {
            evict_stale(now);
            call_count_ = 0;
        }
        auto it = map_.find(hashed);
        if (it == map_.end()) {
            it = map_.emplace(std::string(key), Node{}).first;
            it->second.key = &it->first;
            it->second.state = std::make_shared<State>();
        } else {
            unlink(&it->second);
        }
        Node* node = &it->second;
        node->last_access = tail_ && tail_->last_access > now ? tail_->last_access : now;
        link_back(node);
        return node->state;
    }

    // Every state held, listed under the global mutex (for a reset of all keys).
    std::vector<std::shared_ptr<State>> states() const {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        std::vector<std::shared_ptr<State>> out;
        out.reserve(map_.size());
        for (const auto& [k, node] : map_) out.push_back(node.state);
        return out;
    }

    std::size_t size() const {
        std::lock_guard<AdaptiveMutex> guard(lock_);
        return map_.size();
    }

private:
    struct Node {
        std::shared_ptr<State> state;
        double last_access = 0.0;
        Node* prev = nullptr;
        Node* next = nullptr;
        const std::string* key = nullptr;
    };

    // Removes every key idle for two windows or more: the oldest end of the list.
    void evict_stale(double now) {
        const double cutoff = now - 2.0 * window_;
        while (head_ && head_->last_access <= cutoff) {
            Node* node = head_;
            unlink(node);
            map_.erase(*node->key);
        }
    }
    void unlink(Node* n) {
        (n->prev ? n->prev->next : head_) = n->next;
        (n->next ? n->next->prev : tail_) = n->prev;
        n->prev = n->next = nullptr;
    }
    void link_back(Node* n) {
        n->prev = tail_;
        n->next = nullptr;
        (tail_ ? tail_->next : head_) = n;
        tail_ = n;
    }

    const double window_;
    const std::int64_t max_keys_;
    const MonotonicClock clock_;
    mutable AdaptiveMutex lock_;
    std::unordered_map<std::string, Node, KeyHash, KeyEqual> map_;
    Node* head_ = nullptr;  // least recently resolved
    Node* tail_ = nullptr;  // most recently resolved
    std::int64_t call_count_ = 0;
};

// "12.3": fixed-point with one digit after the point, rounded to nearest (C rules,
// whatever the host's locale).
std::string one_decimal(double value);

}  // namespace vendrask::utils::sliding_window
