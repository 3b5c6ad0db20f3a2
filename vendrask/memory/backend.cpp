// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// awaitable frame's own operator new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vendrask/memory/backend.hpp"

#include "core/cancel.hpp"
#include "core/env.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"

#include <exception>
#include <mutex>

namespace vendrask::memory::backend {

namespace {

// Connects the memory interface to a memory client that the host supplies at run time. A
// registration slot guarded by a mutex holds the client package; the factory copies it, builds a
// configuration and a core client from it, and wraps that client when authentication applies. The
// resulting adapter sends searches and saves to the client and turns search results into prompt
// text, with the client's own formatter or the fallback one. Ordinary failures of the client's
// search and save are logged and absorbed, while cancellation is passed on to the caller.
core::logging::Logger& logger() {
    static auto& log = core::logging::get_logger("vendrask.memory.backend");
    return log;
}

void log_failure(std::string_view message, std::exception_ptr failure) {
    logger().log_with(core::logging::ERROR, {.exception = std::move(failure)}, message);
}

// An empty package means that nothing is registered; package is read and written only with the
// mutex held.
struct Registry {
    std::mutex mutex;
    std::optional<VeskClientPackage> package;
};

// The static is built on first use, so registration also works from another file's static
// initialiser.
Registry& registry() {
    static Registry r;
    return r;
}

// Python's truth rule for a JSON value: null, false, zero and empty text, lists and
// objects are empty.
bool is_empty_value(const core::Json& value) { return !core::pytext::is_set(value); }

}  // namespace

// ---------------------------------------------------------------------------------
// Fallback formatter

std::string _format_vesk_results(const core::Json& results) {
    if (results.is_object() || results.is_string() || results.is_null()) return {};   // no entry is an object
    if (!results.is_array()) {
        throw core::TypeError("memory search results are not a list of entries");
    }
    std::string out;
    for (const auto& entry : results) {
        if (!entry.is_object()) continue;
        auto memoria = entry.find("memoria");
        if (memoria == entry.end() || !memoria->is_object()) continue;
        const core::Json* chosen = nullptr;
        // The choice is made before trimming: a summary of "  " counts as set, so it is chosen and
        // then dropped as blank, and content is not tried for that entry.
        if (auto summary = memoria->find("summary"); summary != memoria->end() && core::pytext::is_set(*summary)) {
            chosen = &*summary;
        } else if (auto content = memoria->find("content");
                   content != memoria->end() && core::pytext::is_set(*content)) {
            chosen = &*content;
        }
        if (!chosen || !chosen->is_string()) continue;
        const std::string_view text = core::pytext::strip(chosen->get_ref<const std::string&>());
        if (text.empty()) continue;
        // The separator depends on text already kept, so skipped entries leave no gap: "a", blank,
        // "b" gives "a\n\nb".
        if (!out.empty()) out += "\n\n";
        out += text;
    }
    return out;
}

// ---------------------------------------------------------------------------------
// VeskMemoryBackend

VeskMemoryBackend::VeskMemoryBackend(std::shared_ptr<VeskClient> vesk_instance) : _vesk(std::move(vesk_instance)) {
    if (!_vesk) throw core::ValueError("VeskMemoryBackend needs a memory client instance");
    std::shared_ptr<VeskClient> core_client = _vesk->veskmemory();
    // _vesk_core is therefore never null, and search_async uses it without a check.
    _vesk_core = core_client ? std::move(core_client) : _vesk;
}

boost::asio::awaitable<std::string> VeskMemoryBackend::search_async(std::string query, SearchOptions options) {
    // Keywords built before the co_await (GCC 12 and braced temporaries inside one).
    VeskSearchOptions keywords{
        .method = std::move(options.method),
        .limit = options.limit,
        .user_id = std::move(options.user_id),
        .session_id = std::move(options.session_id),
        .tenant_id = std::move(options.tenant_id),
    };
    // This copy keeps the client alive while the search is suspended. The adapter itself must also
    // outlive the operation, because _vesk_core is read after resumption.
    std::shared_ptr<VeskClient> client = _vesk;
    core::Json results;
    std::exception_ptr failure;
    try {
        results = co_await client->search_async(std::move(query), std::move(keywords));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Cancellation is tested before logging, so a cancelled search leaves no ERROR record and
        // isn't mistaken for an empty result.
        if (core::is_cancellation(failure)) std::rethrow_exception(failure);
        log_failure("VeskMemory search_async failed", failure);
        co_return std::string();
    }
    if (is_empty_value(results)) co_return std::string();

    if (VeskClient::Formatter formatter = _vesk_core->format_memory_context()) {
        try {
            // The formatter gets a const reference, which leaves the results intact for the
            // fallback if it fails.
            core::Json formatted = formatter(results);
            if (is_empty_value(formatted)) co_return std::string();
            if (!formatted.is_string()) {
                // Caught by the handler just below, so a non-text value takes the same logging and
                // fallback path as a formatter that throws.
                throw core::TypeError("format_memory_context gave a value that is not text");
            }
            co_return formatted.get<std::string>();
        } catch (...) {
            failure = std::current_exception();
        }
        if (core::is_cancellation(failure)) std::rethrow_exception(failure);
        log_failure("format_memory_context failed, using fallback", failure);
    }
    co_return _format_vesk_results(results);
}

boost::asio::awaitable<void> VeskMemoryBackend::save_conversation_async(core::Json messages, SaveOptions options) {
    std::shared_ptr<VeskClient> client = _vesk;
    std::exception_ptr failure;
    try {
        (void)co_await client->save_conversation_async(std::move(messages), std::move(options));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (core::is_cancellation(failure)) std::rethrow_exception(failure);
        log_failure("VeskMemory save_conversation_async failed", failure);
    }
}

boost::asio::awaitable<void> VeskMemoryBackend::on_session_end(SessionEndOptions options) {
    (void)options;
    // Makes this function a coroutine; without it there would be no awaitable to return.
    co_return;
}

// ---------------------------------------------------------------------------------
// Registration and factory

void register_vesk_client(VeskClientPackage package) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.package = std::move(package);
}

void unregister_vesk_client() {
    Registry& r = registry();
    // Declared outside the locked block so that the old package is destroyed after the mutex is
    // released. Its callables may own host objects whose destructors call back into the registry,
    // and the mutex is not recursive.
    std::optional<VeskClientPackage> dropped;
    {
        std::lock_guard lock(r.mutex);
        dropped.swap(r.package);
    }
}

bool vesk_client_registered() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.package.has_value();
}

std::shared_ptr<VeskMemoryBackend> create_vesk_backend(CreateVeskBackendOptions options) {
    // 1. The client package, as registered now.
    std::optional<VeskClientPackage> package;
    {
        Registry& r = registry();
        // Only the copy is made under the lock. The makers run later without it, and a concurrent
        // unregister cannot take the package away midway.
        std::lock_guard lock(r.mutex);
        package = r.package;
    }
    if (!package) {
        throw ModuleNotFoundError(
            "No module named 'veskmemory' (the memory service client is not registered: call "
            "vendrask::memory::backend::register_vesk_client() at start)");
    }
    if (!package->make_core) throw core::ImportError("cannot import name 'VeskMemory' from 'veskmemory'");
    if (!package->make_authenticated) {
        throw core::ImportError("cannot import name 'AuthenticatedVesk' from 'veskmemory'");
    }
    // Required even when no configuration was given: all three makers are checked before any of
    // them is called.
    if (!package->make_config) {
        throw ModuleNotFoundError(
            "No module named 'veskmemory.core.config' (the registered memory service client has no configuration maker)");
    }

    // 2. The configuration.
    MemoryConfig config;
    // With std::monostate neither branch matches and config stays an empty std::any.
    if (auto* mapping = std::get_if<core::Json>(&options.config)) {
        if (mapping->is_object()) {
            core::Json values = core::Json::object();
            // With declared fields "a" and "b", the mapping {"a": 1, "c": 3} becomes {"a": 1}. An
            // empty selection still goes to make_config, unlike JSON null.
            for (const auto& field : package->config_fields) {
                if (auto it = mapping->find(field); it != mapping->end()) values[field] = *it;
            }
            config = package->make_config(std::move(values));
        } else if (!mapping->is_null()) {
            // The std::any now holds a core::Json, so make_core must be ready for that type as
            // well as for what make_config returns.
            config = *mapping;
        }
    } else if (auto* ready = std::get_if<MemoryConfig>(&options.config)) {
        config = std::move(*ready);
    }

    // 3. The core client.
    std::shared_ptr<VeskClient> core_client = package->make_core(std::move(config));

    // 4. The key.
    std::optional<std::string> key;
    if (options.api_key && !options.api_key->empty()) {
        key = std::move(options.api_key);
    } else {
        // An empty api_key also ends up here; an unset or empty variable leads to the unwrapped
        // client below.
        key = core::env::get("VESKMEMORY_API_KEY");
    }

    // 5. The adapter.
    if (options.use_auth && key && !key->empty()) {
        // A null client from the maker makes the adapter's constructor throw core::ValueError,
        // here and in the return below.
        return std::make_shared<VeskMemoryBackend>(package->make_authenticated(std::move(core_client), std::move(*key)));
    }
    return std::make_shared<VeskMemoryBackend>(std::move(core_client));
}

}  // namespace vendrask::memory::backend
