// The contracts every multi-agent network meets, checked at compile time.
//
// BaseNetwork: what a host needs of a network it runs, an asynchronous run over the
// conversation that gives the reply text:
//     boost::asio::awaitable<std::string> run(core::Json messages, <options> = {});
// HasAgentMetadata: what a one-shot agent call needs of a network, an `agent_metadata`
// member holding (a shared pointer to) the metadata registry.
//
// Both the sequential network and the parallel network meet both contracts by shape
// alone; neither names them. A host's dispatch layer that keeps networks of either kind
// side by side holds them as AnyNetwork:
//
//     std::map<std::string, protocol::AnyNetwork> by_tenant;
//     by_tenant.emplace("acme", protocol::AnyNetwork(standard));   // shared_ptr<AgentNetwork>
//     by_tenant.emplace("loja", protocol::AnyNetwork(parallel));   // shared_ptr<ParallelNetwork>
//     std::string reply = co_await by_tenant.at(tenant).run(messages);
#pragma once

#include "core/json.hpp"
#include "vendrask/multiagent/metadata.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vendrask::multiagent::protocol {

template <class N>
concept BaseNetwork = requires(N& network, core::Json messages) {
    { network.run(std::move(messages)) } -> std::same_as<boost::asio::awaitable<std::string>>;
};

template <class N>
concept HasAgentMetadata = requires(const N& network) {
    { network.agent_metadata } -> std::convertible_to<std::shared_ptr<const metadata::AgentMetadataRegistry>>;
};

// The metadata registry of a network (or a registry given directly), shared: whatever
// holds the reference keeps the registry alive. Made implicitly from any object that
// meets HasAgentMetadata, so a call can take `.network = *network`.
class AgentMetadataRef {
public:
    AgentMetadataRef() = default;
    template <HasAgentMetadata N>
    AgentMetadataRef(const N& network)  // NOLINT: implicit on purpose
        : registry_(network.agent_metadata) {}
    AgentMetadataRef(std::shared_ptr<const metadata::AgentMetadataRegistry> registry)  // NOLINT
        : registry_(std::move(registry)) {}

    // The registry, or null when the network has none.
    const metadata::AgentMetadataRegistry* get() const { return registry_.get(); }
    const std::shared_ptr<const metadata::AgentMetadataRegistry>& shared() const { return registry_; }

private:
    std::shared_ptr<const metadata::AgentMetadataRegistry> registry_;
};

// Any network, held by shared ownership behind the BaseNetwork contract.
class AnyNetwork {
public:
    AnyNetwork() = default;
    template <BaseNetwork N>
    explicit AnyNetwork(std::shared_ptr<N> network) : target_(network) {
        if (network) {
            run_ = [network](core::Json messages) { return call(network, std::move(messages)); };
        }
    }

    // Runs one turn on the held network (which stays alive until the run ends).
    // An empty holder: core::ValueError.
    boost::asio::awaitable<std::string> run(core::Json messages) const {
        if (!run_) throw core::ValueError("AnyNetwork: no network");
        return run_(std::move(messages));
    }

    explicit operator bool() const { return static_cast<bool>(run_); }
    // The held network object, for identity checks.
    const void* get() const { return target_.get(); }

private:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    template <class N>
    static boost::asio::awaitable<std::string> call(std::shared_ptr<N> network, core::Json messages) {
        co_return co_await network->run(std::move(messages));
    }
#pragma GCC diagnostic pop

    std::function<boost::asio::awaitable<std::string>(core::Json)> run_;
    std::shared_ptr<const void> target_;
};

}  // namespace vendrask::multiagent::protocol
