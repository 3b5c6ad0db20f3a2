// OpenTelemetry tracing and the Azure Monitor (Application Insights) span exporter, as
// the system uses them.
//
// Neither is part of this library: a host that links them registers an implementation of
// OpenTelemetry and of AzureMonitorExporter at start. With nothing registered each counts
// as absent and configure_application_insights (vendrask/utils/tracing.hpp) reports
// itself off. A registered component may also throw core::ImportError when it finds a
// part of itself missing; that counts as absent too.
//
// Threads: any thread; registration is guarded and the getters return what is
//   registered at that moment.
#pragma once

#include <memory>
#include <string>

namespace vendrask::tracing::otel {

class SpanExporter {
public:
    virtual ~SpanExporter() = default;
};

class SpanProcessor {
public:
    virtual ~SpanProcessor() = default;
};

class TracerProvider {
public:
    virtual ~TracerProvider() = default;
    virtual void add_span_processor(std::shared_ptr<SpanProcessor> processor) = 0;
};

// The trace API and SDK.
class OpenTelemetry {
public:
    virtual ~OpenTelemetry() = default;
    // A tracer provider with the SDK's defaults.
    virtual std::shared_ptr<TracerProvider> create_tracer_provider() = 0;
    // A batch span processor feeding `exporter`.
    virtual std::shared_ptr<SpanProcessor> create_batch_span_processor(std::shared_ptr<SpanExporter> exporter) = 0;
    // Installs the process-wide tracer provider.
    virtual void set_tracer_provider(std::shared_ptr<TracerProvider> provider) = 0;
};

// The Azure Monitor exporter package.
class AzureMonitorExporter {
public:
    virtual ~AzureMonitorExporter() = default;
    // A trace exporter for the Application Insights resource of `connection_string` (a
    // secret); may throw when it rejects the string.
    virtual std::shared_ptr<SpanExporter> create_trace_exporter(const std::string& connection_string) = 0;
};

// Register (null: absent again) and look up.
void register_opentelemetry(std::shared_ptr<OpenTelemetry> sdk);
std::shared_ptr<OpenTelemetry> get_opentelemetry();
void register_azure_monitor_exporter(std::shared_ptr<AzureMonitorExporter> exporter);
std::shared_ptr<AzureMonitorExporter> get_azure_monitor_exporter();

}  // namespace vendrask::tracing::otel
