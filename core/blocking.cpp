#include "core/blocking.hpp"

#include <algorithm>
#include <thread>

namespace vendrask::core {

std::size_t blocking_pool_size() noexcept {
    const std::size_t hardware = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(2 * hardware, 4, 16);
}

boost::asio::thread_pool& blocking_pool() {
    // Constructed on first use (thread-safe); destroyed at exit, which stops the pool and
    // joins its threads.
    static boost::asio::thread_pool pool(blocking_pool_size());
    return pool;
}

}  // namespace vendrask::core
