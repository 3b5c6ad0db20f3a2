/*
 * Keeps two process-wide registrations, the tracing SDK and the Azure exporter, behind one mutex.
 * Each getter hands out a shared_ptr copy, so a component stays alive for its holder after another
 * replaces it.
 */
#include "vendrask/tracing/otel.hpp"

#include <mutex>
#include <utility>

namespace vendrask::tracing::otel {

namespace {

struct Slots {
    std::mutex mutex;
    std::shared_ptr<OpenTelemetry> sdk;
    std::shared_ptr<AzureMonitorExporter> exporter;
};

Slots& slots() {
    // Built on first use, so a registration made during another file's static initialisation
    // works.
    static Slots s;
    return s;
}

}  // namespace

void register_opentelemetry(std::shared_ptr<OpenTelemetry> sdk) {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    s.sdk = std::move(sdk);
}

std::shared_ptr<OpenTelemetry> get_opentelemetry() {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    return s.sdk;
}

void register_azure_monitor_exporter(std::shared_ptr<AzureMonitorExporter> exporter) {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    s.exporter = std::move(exporter);
}

std::shared_ptr<AzureMonitorExporter> get_azure_monitor_exporter() {
    Slots& s = slots();
    std::lock_guard lock(s.mutex);
    return s.exporter;
}

}  // namespace vendrask::tracing::otel
