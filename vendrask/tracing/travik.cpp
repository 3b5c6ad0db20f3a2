/*
 * Holds the one registered client behind a mutex and hands out shared_ptr copies, which stay valid
 * after a later registration.
 */
#include "vendrask/tracing/travik.hpp"

#include <mutex>
#include <utility>

namespace vendrask::tracing::travik {

namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<Client> client;
};

Slot& slot() {
    static Slot s;
    return s;
}

}  // namespace

// Default for clients without spans: test the result for null before using it.
std::shared_ptr<Span> Client::start_span(const std::string&, const std::optional<std::string>&) {
    return nullptr;
}

void register_client(std::shared_ptr<Client> client) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.client = std::move(client);
}

std::shared_ptr<Client> get_client() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.client;
}

}  // namespace vendrask::tracing::travik
