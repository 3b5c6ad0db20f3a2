// Optional tracing integrations the host switches on at start.
//
// Run tracking through the travik tracing service (client registered in
// vendrask/tracing/travik.hpp):
//
//     utils::tracing::configure_travik_trace({.namespace_ = "acme"});   // token from TRAVIK_TRACER_TOKEN
//     auto result = co_await utils::tracing::run_with_travik_tracking(agent, text, phone);
//
// configure_travik_trace keeps one run-hooks object for the whole process (replaced by
// every later successful configuration, never cleared); run_with_travik_tracking runs
// the agent with tracking when it is configured, and runs it plainly (Runner::run with
// the runtime's own turn limit) when it is not or when the tracked run fails.
//
// Span export to Azure Application Insights through OpenTelemetry (components registered
// in vendrask/tracing/otel.hpp): configure_application_insights installs a tracer
// provider whose batch span processor feeds the Azure Monitor exporter.
//
// Each set-up operation answers true or false, logs why an integration stays off and
// never throws for a missing component. Logger: "vendrask.utils.tracing". The tracer
// token and the connection string never reach a log line.
//
// Environment: TRAVIK_TRACER_TOKEN (read by configure_travik_trace when no token is
// given). Settings: application_insights_connection_string (vendrask/config/settings.hpp).
//
// Threads: any thread. The hooks object is replaced under a lock; a run keeps the object
//   it started with, so a later configure_travik_trace applies to later runs.
#pragma once

#include "agents/runner.hpp"
#include "vendrask/tracing/travik.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vendrask::runtime {
struct Agent;
}

namespace vendrask::utils::tracing {

namespace travik = ::vendrask::tracing::travik;

struct TravikTraceOptions {
    // None or empty: the variable TRAVIK_TRACER_TOKEN.
    std::optional<std::string> tracer_token;
    // None or empty: "vendrask".
    std::optional<std::string> namespace_;
    int inactivity_timeout = 120;   // seconds, handed to the client unchanged
    int batch_size = 1;             // 1 uploads every event at once
};

// Creates the run-hooks object and keeps it: true when tracking is configured.
// false, keeping an earlier object, when there is no token (DEBUG), the client is absent
// (WARNING) or the client fails (ERROR with the failure).
bool configure_travik_trace(TravikTraceOptions options = {});

// The configured run-hooks object, or null. Usable as the hooks of the host's own runs.
std::shared_ptr<travik::TravikRunHooks> get_travik_hooks();
// Forward to the hooks object when one is configured; nothing otherwise. Its errors
// reach the caller.
void set_travik_user(const std::string& user_id);
void set_travik_input(const std::string& user_input);

// Runs `agent` over `user_input`. Not configured: one plain Runner::run (runtime's own
// turn limit; user_id unused), whose failure reaches the caller. Configured: the client's
// tracked run (set_user_id first when user_id is non-empty); when that fails, an ERROR
// "Error running with Travik tracking" with the failure, then one plain run whose outcome
// the caller gets. Cancellation is never caught: it reaches the caller at once.
boost::asio::awaitable<runtime::RunResult> run_with_travik_tracking(std::shared_ptr<runtime::Agent> agent,
                                                                    std::string user_input,
                                                                    std::optional<std::string> user_id = std::nullopt);

// Installs the Application Insights exporter: true when installed. The connection string
// is the argument when non-empty, else the settings field (the settings are read on every
// call; their errors reach the caller). false when there is none (DEBUG), OpenTelemetry
// or the exporter is absent (WARNING) or a component fails (ERROR with the failure).
bool configure_application_insights(std::optional<std::string> connection_string = std::nullopt);

// Older name of configure_application_insights, kept for hosts that call it (prefer
// configure_travik_trace and configure_application_insights). Same behaviour and result.
bool configure_tracing(std::optional<std::string> connection_string = std::nullopt);

// Forgets the run-hooks object. For tests.
void reset_tracing_state();

}  // namespace vendrask::utils::tracing
