// Long-term memory: the interface of a memory store that is searched before a
// conversation turn and fed after it, and the adapter of the vesk memory service.
//
// A host puts a backend in `network::AgentNetwork::memory_backend`; the pre-run step
// (vendrask/history.hpp) then searches it before every turn and puts what it finds into
// the conversation as a tagged context block; memory::runner::run_with_memory
// (vendrask/memory/runner.hpp) runs a turn and saves it; end_session tells the backend a
// session is over. The network itself never calls a backend.
//
//     // a backend of the host's own: derive from MemoryBackend ...
//     class MyMemory : public memory::backend::MemoryBackend { ... };
//     network->memory_backend = std::make_shared<MyMemory>();
//     // ... or offer the three operations (MemoryBackendLike) and wrap it:
//     network->memory_backend = memory::backend::as_memory_backend(std::make_shared<HostMemory>());
//     // the vesk service, with the client package the host registered at start:
//     memory::backend::register_vesk_client({...});
//     network->memory_backend = memory::backend::as_memory_backend(memory::backend::create_vesk_backend());
//
// Every backend must keep tenants apart: what was saved under one `tenant_id` is never
// returned to a search under another, even when the same user id occurs in both.
//
// The vesk memory service cannot be reached by the library itself: its client package is
// registered by the host (register_vesk_client: the core client maker, the
// authenticating wrapper maker and the configuration's field names); create_vesk_backend
// without one fails with ModuleNotFoundError. Everything else here works without it.
//
// Cancellation: an operation cancelled by its caller ends with operation_aborted; it is
// never logged and never turned into an empty result.
// Threads: VeskMemoryBackend holds no mutable state; several searches and saves may be in
// flight at once (whether the client copes is the client's concern). The registration
// point is guarded by a lock.
// Logging: the logger "vendrask.memory.backend", ERROR records with fixed messages and the
// failure's trace only; no argument of an operation (queries, messages, ids, keys) is
// ever logged.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vendrask::memory::backend {

// The client package is not there (Python's ModuleNotFoundError, an ImportError).
VENDRASK_DEFINE_ERROR(ModuleNotFoundError, core::ImportError, "ModuleNotFoundError")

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

// ---------------------------------------------------------------------------------
// Structural conformance

// A type that offers the three operations under their names, whatever it derives from:
//     awaitable<std::string> search_async(std::string, SearchOptions)
//     awaitable<void> save_conversation_async(core::Json, SaveOptions)
//     awaitable<void> on_session_end(SessionEndOptions)
// (a backend with nothing to do at the end of a session returns at once there).
template <class T>
concept MemoryBackendLike = requires(T& backend, std::string query, core::Json messages, SearchOptions search,
                                     SaveOptions save, SessionEndOptions end) {
    { backend.search_async(std::move(query), std::move(search)) } -> std::same_as<boost::asio::awaitable<std::string>>;
    { backend.save_conversation_async(std::move(messages), std::move(save)) } -> std::same_as<boost::asio::awaitable<void>>;
    { backend.on_session_end(std::move(end)) } -> std::same_as<boost::asio::awaitable<void>>;
};

// The conformance test as a value: is_memory_backend<HostMemory>.
template <class T>
inline constexpr bool is_memory_backend = MemoryBackendLike<T>;

namespace detail {

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the frame
// allocator of the asio awaitables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Puts a conforming object behind the MemoryBackend interface; it shares the object.
template <MemoryBackendLike T>
class MemoryBackendAdapter final : public MemoryBackend {
public:
    explicit MemoryBackendAdapter(std::shared_ptr<T> target) : target_(std::move(target)) {}

    // The operations hold the object themselves: they stay valid when the adapter goes
    // before they are awaited.
    boost::asio::awaitable<std::string> search_async(std::string query, SearchOptions options = {}) override {
        return search(target_, std::move(query), std::move(options));
    }
    boost::asio::awaitable<void> save_conversation_async(core::Json messages, SaveOptions options = {}) override {
        return save(target_, std::move(messages), std::move(options));
    }
    boost::asio::awaitable<void> on_session_end(SessionEndOptions options) override {
        return end(target_, std::move(options));
    }

    const std::shared_ptr<T>& target() const noexcept { return target_; }

private:
    static boost::asio::awaitable<std::string> search(std::shared_ptr<T> target, std::string query,
                                                      SearchOptions options) {
        co_return co_await target->search_async(std::move(query), std::move(options));
    }
    static boost::asio::awaitable<void> save(std::shared_ptr<T> target, core::Json messages, SaveOptions options) {
        co_await target->save_conversation_async(std::move(messages), std::move(options));
    }
    static boost::asio::awaitable<void> end(std::shared_ptr<T> target, SessionEndOptions options) {
        co_await target->on_session_end(std::move(options));
    }

    std::shared_ptr<T> target_;
};

#pragma GCC diagnostic pop

}  // namespace detail

// `backend` behind the MemoryBackend interface: the object itself when it derives from
// MemoryBackend, else an adapter that shares it. Null gives null.
template <MemoryBackendLike T>
std::shared_ptr<MemoryBackend> as_memory_backend(std::shared_ptr<T> backend) {
    if (!backend) return nullptr;
    if constexpr (std::is_base_of_v<MemoryBackend, T>) {
        return backend;
    } else {
        return std::make_shared<detail::MemoryBackendAdapter<T>>(std::move(backend));
    }
}

// ---------------------------------------------------------------------------------
// The vesk memory service client, as this library uses it

// The keywords of the client's search, in the order they are passed.
struct VeskSearchOptions {
    std::string method = "graph";
    int limit = 5;
    std::optional<std::string> user_id;
    std::optional<std::string> session_id;
    std::optional<std::string> tenant_id;
};

// A memory-service client: the core client (VeskMemory) or an authenticating wrapper
// around one (AuthenticatedVesk). The host implements it over its client package.
class VeskClient {
public:
    virtual ~VeskClient() = default;

    // A list of result entries in the client's order; each an object whose "memoria"
    // object may hold the texts "summary" and "content", beside a score "similaridade".
    virtual boost::asio::awaitable<core::Json> search_async(std::string query, VeskSearchOptions options) = 0;

    // Keeps a turn; the result is not used.
    virtual boost::asio::awaitable<core::Json> save_conversation_async(core::Json messages, SaveOptions options) = 0;

    // An authenticating wrapper's core client (its member `veskmemory`); null when this
    // client has no such member (it is the core client itself).
    virtual std::shared_ptr<VeskClient> veskmemory() const { return nullptr; }

    // The client's own result formatter (`format_memory_context`), looked up at every
    // search; an empty function when the client has none or it cannot be called. It is
    // given the result list and gives the context text (any JSON value).
    using Formatter = std::function<core::Json(const core::Json& results)>;
    virtual Formatter format_memory_context() const { return {}; }
};

// The fallback formatter: for every entry in order, the trimmed "summary" of its
// "memoria" when present and not empty, else its trimmed "content" when present and not
// empty; entries that are not objects, have no "memoria" object, or whose chosen value is
// not text or blank add nothing; kept texts joined by "\n\n". An empty list gives empty
// text. Errors: core::TypeError when `results` cannot be iterated (a number, true/false).
std::string _format_vesk_results(const core::Json& results);

// The adapter of the vesk memory service: conforms to MemoryBackendLike without
// deriving from MemoryBackend (wrap it with as_memory_backend). A backend that
// consolidates sessions may derive from it and override on_session_end.
class VeskMemoryBackend {
public:
    // `vesk_instance`: the core client or an authenticating wrapper; the adapter shares
    // it and never replaces, closes or copies it. The formatter is looked up on the
    // wrapper's `veskmemory()` member when it has one, else on the instance itself. The
    // client is not called here. Errors: core::ValueError when it is null.
    explicit VeskMemoryBackend(std::shared_ptr<VeskClient> vesk_instance);
    virtual ~VeskMemoryBackend() = default;

    // The client's search with `query` and the keywords method, limit, user_id,
    // session_id, tenant_id (threshold is not passed). Gives: empty text when the search
    // fails (ERROR "VeskMemory search_async failed" with the trace) or finds nothing;
    // else the core client's formatter's text, unchanged (an empty value from it gives
    // empty text; a failure or a non-text value is logged at ERROR "format_memory_context
    // failed, using fallback" and the fallback formatter is used); without a formatter,
    // the fallback formatter's text.
    virtual boost::asio::awaitable<std::string> search_async(std::string query, SearchOptions options = {});

    // The client's save with the messages and all seven keywords, unchanged; its result
    // is dropped. A failure is logged (ERROR "VeskMemory save_conversation_async
    // failed" with the trace) and the caller sees a normal completion: the turn is lost.
    virtual boost::asio::awaitable<void> save_conversation_async(core::Json messages, SaveOptions options = {});

    // Does nothing and returns at once: the point of extension for derived backends.
    virtual boost::asio::awaitable<void> on_session_end(SessionEndOptions options);

    // The client searches and saves go to, and the one the formatter is looked up on.
    const std::shared_ptr<VeskClient>& vesk() const noexcept { return _vesk; }
    const std::shared_ptr<VeskClient>& vesk_core() const noexcept { return _vesk_core; }

protected:
    std::shared_ptr<VeskClient> _vesk;
    std::shared_ptr<VeskClient> _vesk_core;
};

// ---------------------------------------------------------------------------------
// The client package and the factory

// The core client's configuration (MemoryConfig), as the client package defines it; an
// empty std::any means "no configuration".
using MemoryConfig = std::any;

// What a host registers for the memory-service client package.
struct VeskClientPackage {
    // VeskMemory: a core client made with a configuration (empty: none).
    std::function<std::shared_ptr<VeskClient>(MemoryConfig config)> make_core;
    // AuthenticatedVesk: a wrapper around the core client that authenticates with the key.
    std::function<std::shared_ptr<VeskClient>(std::shared_ptr<VeskClient> core, std::string api_key)>
        make_authenticated;
    // MemoryConfig (module veskmemory.core.config): the names of its declared fields,
    // and its construction from selected values (an object of field name -> value).
    std::vector<std::string> config_fields;
    std::function<MemoryConfig(core::Json values)> make_config;
};

// Registers the client package (replacing any earlier one); safe from any thread.
void register_vesk_client(VeskClientPackage package);
// Forgets it: create_vesk_backend fails again as if none had been registered.
void unregister_vesk_client();
bool vesk_client_registered();

struct CreateVeskBackendOptions {
    // None or empty: the environment variable VESKMEMORY_API_KEY, read at the call.
    std::optional<std::string> api_key;
    // None (or JSON null): no configuration. A JSON object: a new MemoryConfig from the
    // entries whose keys are its declared fields (others dropped silently). Anything
    // else (a ready MemoryConfig, another JSON value) is passed to the core client as it is.
    std::variant<std::monostate, core::Json, MemoryConfig> config;
    // Wrap the core client in the authenticating wrapper when there is a key.
    bool use_auth = true;
};

// A ready adapter: the core client made with the configuration, wrapped with the key
// when `use_auth` and a non-empty key are there (no warning when there is no key).
// Logs nothing. Errors: ModuleNotFoundError "No module named 'veskmemory'" when no client
// package is registered, "No module named 'veskmemory.core.config'" when it has no
// configuration maker; core::ImportError when it lacks a client maker; errors of the
// package's makers unchanged.
std::shared_ptr<VeskMemoryBackend> create_vesk_backend(CreateVeskBackendOptions options = {});

}  // namespace vendrask::memory::backend
