/*
 * Keeps one process-wide run-hooks object behind a mutex and runs agents through the tracing
 * client while one is set, falling back to a plain run when tracking fails. Separately, it
 * assembles an exporter, a span processor and a tracer provider and installs them as the last
 * step. In both set-ups a missing component is signalled by core::ImportError and ends in a
 * warning, while other standard exceptions are logged as errors; the exception type therefore
 * decides what the host sees.
 */
#include "vendrask/utils/tracing.hpp"

#include "agents/agent.hpp"
#include "core/cancel.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "vendrask/config.hpp"
#include "vendrask/tracing/otel.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace vendrask::utils::tracing {

namespace otel = ::vendrask::tracing::otel;

namespace {

// The logger is looked up on the first call and the reference reused after that.
core::logging::Logger& log() {
    static core::logging::Logger& logger = core::logging::get_logger("vendrask.utils.tracing");
    return logger;
}

// The hooks object, replaced by configure_travik_trace while runs may be reading it.
struct HooksSlot {
    std::mutex mutex;
    std::shared_ptr<travik::TravikRunHooks> hooks;
};

// Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
// static objects of different files are initialised.
HooksSlot& slot() {
    static HooksSlot s;
    return s;
}

// The copy made under the lock gives the caller its own share of the object, which stays alive
// through a later replacement.
std::shared_ptr<travik::TravikRunHooks> hooks_slot() {
    HooksSlot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.hooks;
}

// Null is accepted and leaves tracking unconfigured.
void set_hooks(std::shared_ptr<travik::TravikRunHooks> hooks) {
    // Declared outside the locked block so that it is destroyed after the unlock. A hooks
    // destructor that came back to hooks_slot while the mutex was held would deadlock, since
    // std::mutex is not recursive.
    std::shared_ptr<travik::TravikRunHooks> previous;
    HooksSlot& s = slot();
    {
        std::lock_guard lock(s.mutex);
        previous = std::exchange(s.hooks, std::move(hooks));
    }
    // The previous hooks object is released outside the lock (runs may still hold it).
}

constexpr std::string_view DEFAULT_NAMESPACE = "vendrask";

// The registered travik client; core::ImportError when none is.
std::shared_ptr<travik::Client> require_travik_client() {
    // The type matters: callers tell an absent client from a failing one by catching ImportError.
    auto client = travik::get_client();
    if (!client) throw core::ImportError("the travik tracing client is not registered");
    return client;
}

bool non_empty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

}  // namespace

// ---- travik run tracking ----

bool configure_travik_trace(TravikTraceOptions options) {
    // A non-empty argument wins; the environment is read only without one.
    std::string token;
    if (non_empty(options.tracer_token)) {
        token = *options.tracer_token;
    } else {
        token = core::env::get("TRAVIK_TRACER_TOKEN").value_or("");
    }
    // Leaves before the client is touched, so an earlier hooks object stays in use.
    if (token.empty()) {
        log().debug("No Travik tracer token provided. Travik Trace disabled.");
        return false;
    }
    try {
        auto client = require_travik_client();
        const std::string effective_namespace =
            non_empty(options.namespace_) ? *options.namespace_ : std::string(DEFAULT_NAMESPACE);
        auto hooks = client->create_run_hooks(travik::RunHooksOptions{
            .tracer_token = std::move(token),
            .namespace_ = effective_namespace,
            .inactivity_timeout = options.inactivity_timeout,
            .batch_size = options.batch_size,
        });
        // Storing a null object would silently switch off tracking that an earlier call had
        // configured.
        if (!hooks) throw core::RuntimeError("the travik client gave no run-hooks object");
        // Reached only after creation has succeeded, so a failure above keeps the earlier hooks.
        set_hooks(std::move(hooks));
        log().info("Travik Trace configured successfully (namespace: " + effective_namespace + ")");
        return true;
    } catch (const core::ImportError&) {
        // A client that throws ImportError from create_run_hooks ends up here too, not in the
        // error branch.
        log().warning(
            "Travik Trace not available. Install 'travik-trace' for agent tracking: "
            "link the travik-trace client into the host and call vendrask::tracing::travik::register_client()");
        return false;
    } catch (const std::exception&) {
        log().exception("Failed to configure Travik Trace");
        return false;
    }
}

std::shared_ptr<travik::TravikRunHooks> get_travik_hooks() {
    return hooks_slot();
}

void set_travik_user(const std::string& user_id) {
    // The call is made on a local share and outside the lock, so a slow hooks object does not
    // block other threads.
    if (auto hooks = hooks_slot()) hooks->set_user_id(user_id);
}

void set_travik_input(const std::string& user_input) {
    if (auto hooks = hooks_slot()) hooks->set_user_input(user_input);
}

boost::asio::awaitable<runtime::RunResult> run_with_travik_tracking(std::shared_ptr<runtime::Agent> agent,
                                                                    std::string user_input,
                                                                    std::optional<std::string> user_id) {
    // Read once when the coroutine starts running; this run keeps the object even if the slot
    // changes while it is suspended.
    auto hooks = hooks_slot();
    if (!hooks) {
        // Plain run: no turn limit, run configuration, hooks or context of ours.
        runtime::RunOptions plain;
        runtime::RunResult result = co_await runtime::Runner::run(agent, user_input, std::move(plain));
        co_return result;
    }

    // C++ does not allow co_await inside a catch handler, so the failure is carried out of it and
    // the second run starts below.
    std::exception_ptr failure;
    try {
        // The client is looked up again for the run: if it was unregistered after configuration,
        // the ImportError leads to the plain run like other failures.
        auto client = require_travik_client();
        // Inside the try, so an error from the hooks object costs the tracking and not the run.
        if (non_empty(user_id)) hooks->set_user_id(*user_id);
        runtime::RunResult result = co_await client->run_with_tracking(agent, user_input, hooks);
        co_return result;
    } catch (const std::exception&) {
        // A cancelled run (in any of its forms) is not a failure of the tracking: it
        // reaches the caller as it is, with no log record and no second run.
        if (core::is_cancellation(std::current_exception())) throw;
        failure = std::current_exception();
    }
    log().log_with(core::logging::ERROR, {.exception = failure}, "Error running with Travik tracking");
    // The plain run starts over from the user's input, so model calls and tools already executed
    // by the tracked run can be executed again.
    runtime::RunOptions plain;
    runtime::RunResult result = co_await runtime::Runner::run(agent, user_input, std::move(plain));
    co_return result;
}

// ---- Application Insights ----

bool configure_application_insights(std::optional<std::string> connection_string) {
    // Read outside the try and before the argument is looked at, so a settings error reaches the
    // caller even when a connection string was passed.
    const config::Settings& settings = config::get_config();
    const std::string value =
        non_empty(connection_string) ? *connection_string : settings.application_insights_connection_string;
    if (value.empty()) {
        log().debug("No Application Insights connection string provided. Tracing disabled.");
        return false;
    }
    try {
        auto sdk = otel::get_opentelemetry();
        if (!sdk) throw core::ImportError("OpenTelemetry is not registered");
        // The inner try separates the two warnings: an ImportError from here on is reported as a
        // missing exporter, one from above as missing OpenTelemetry. Other exceptions pass through
        // to the outer handlers.
        try {
            auto exporters = otel::get_azure_monitor_exporter();
            if (!exporters) throw core::ImportError("the Azure Monitor exporter is not registered");
            auto exporter = exporters->create_trace_exporter(value);
            if (!exporter) throw core::RuntimeError("the Azure Monitor exporter gave no trace exporter");
            auto provider = sdk->create_tracer_provider();
            if (!provider) throw core::RuntimeError("OpenTelemetry gave no tracer provider");
            auto processor = sdk->create_batch_span_processor(std::move(exporter));
            if (!processor) throw core::RuntimeError("OpenTelemetry gave no span processor");
            // Ownership moves along the chain: the exporter into the processor, the processor into
            // the provider, the provider into the SDK.
            provider->add_span_processor(std::move(processor));
            // Last step, so a failure while building leaves the installed provider as it was.
            sdk->set_tracer_provider(std::move(provider));
            log().info("Application Insights tracing configured successfully.");
            return true;
        } catch (const core::ImportError&) {
            log().warning(
                "Azure Monitor exporter not available. Install 'azure-monitor-opentelemetry-exporter' for "
                "Application Insights support.");
            return false;
        }
    } catch (const core::ImportError&) {
        log().warning("OpenTelemetry not available. Install 'opentelemetry-sdk' for tracing support.");
        return false;
    } catch (const std::exception&) {
        log().exception("Failed to configure tracing");
        return false;
    }
}

bool configure_tracing(std::optional<std::string> connection_string) {
    return configure_application_insights(std::move(connection_string));
}

void reset_tracing_state() {
    // Only the hooks are dropped; an installed tracer provider stays.
    set_hooks(nullptr);
}

}  // namespace vendrask::utils::tracing
