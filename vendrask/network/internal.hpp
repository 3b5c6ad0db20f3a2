// Private to the agent network's implementation files (vendrask/network/*.cpp): the
// helpers they share. Not part of the public interface (vendrask/network.hpp).
#pragma once

#include "core/json.hpp"
#include "core/logging.hpp"
#include "vendrask/network.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::network::internal {

inline core::logging::Logger& logger() { return core::logging::get_logger("vendrask.network"); }

// Builds change process-wide settings (template loader, guardrails client, ticket
// store) step by step: one build at a time, whatever thread asks.
inline std::mutex& build_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A list of texts as a JSON array, so that %r renders it as ['a', 'b'].
inline core::Json text_list(const std::vector<std::string>& items) {
    core::Json out = core::Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
}

inline std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

template <class T>
bool non_empty(const std::optional<T>& value) {
    return value.has_value() && !value->empty();
}

// The standard build without the build lock (the caller holds it): standard.cpp.
std::shared_ptr<AgentNetwork> build_standard_network(StandardNetworkOptions options);

}  // namespace vendrask::network::internal
