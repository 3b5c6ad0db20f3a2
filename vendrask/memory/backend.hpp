// Long-term memory: the interface of a memory store that is searched before a
// conversation turn and fed after it.
//
// A host puts a backend in `network::AgentNetwork::memory_backend`; the pre-run step
// (vendrask/history.hpp) then searches it before every turn and puts what it finds into
// the conversation as a tagged context block. The network itself never calls a backend.
//
//     class MyMemory : public memory::backend::MemoryBackend { ... };
//     network->memory_backend = std::make_shared<MyMemory>();
//
// Every backend must keep tenants apart: what was saved under one `tenant_id` is never
// returned to a search under another, even when the same user id occurs in both.
#pragma once

#include "core/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vendrask::memory::backend {

struct SearchOptions {
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
    std::optional<std::string> tenant_id;
    std::string method = "graph";   // search method, handed to the store
    int limit = 5;                  // result limit, handed to the store
    double threshold = 0.3;         // accepted by every backend; a store may ignore it
};

struct SaveOptions {
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
    std::optional<std::string> tenant_id;
    // The turn's structure, when the caller has already extracted it; a store that
    // cannot use them ignores them.
    std::optional<std::string> precomputed_summary;
    std::optional<std::vector<std::string>> precomputed_tags;
    std::optional<std::vector<std::string>> precomputed_entities;
    std::optional<std::vector<std::string>> precomputed_key_points;
};

struct SessionEndOptions {
    std::string session_id;                 // required
    std::optional<std::string> user_id;
    std::optional<core::Json> turns;        // snapshot of the session's messages
};

class MemoryBackend {
public:
    virtual ~MemoryBackend() = default;

    // The context text to inject into the prompt for `query`; empty text when nothing
    // was found.
    virtual boost::asio::awaitable<std::string> search_async(std::string query, SearchOptions options = {}) = 0;

    // Keeps a turn (`messages`: a message list, each with "role" and "content").
    virtual boost::asio::awaitable<void> save_conversation_async(core::Json messages, SaveOptions options = {}) = 0;

    // Called once the host decides that a session is over; a backend may consolidate
    // or summarise it here. The default does nothing.
    virtual boost::asio::awaitable<void> on_session_end(SessionEndOptions options) {
        (void)options;
        co_return;
    }
};

}  // namespace vendrask::memory::backend
