// Both network kinds meet the multi-agent contracts, so a host can hold and run either
// one the same way and one-shot calls can take either as their network.
#include "vendrask/multiagent/protocol.hpp"
#include "vendrask/multiagent/parallel.hpp"
#include "vendrask/network.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vendrask {
namespace {

using multiagent::protocol::AnyNetwork;
using multiagent::protocol::BaseNetwork;
using multiagent::protocol::HasAgentMetadata;

static_assert(BaseNetwork<network::AgentNetwork>);
static_assert(HasAgentMetadata<network::AgentNetwork>);
static_assert(BaseNetwork<multiagent::parallel::ParallelNetwork>);
static_assert(HasAgentMetadata<multiagent::parallel::ParallelNetwork>);

TEST(NetworkProtocols, ASequentialNetworkCanBeHeldAsAnyNetworkAndLendItsMetadata) {
    auto sequential = std::make_shared<network::AgentNetwork>();
    AnyNetwork held(sequential);
    EXPECT_TRUE(held);
    EXPECT_EQ(held.get(), sequential.get());
    multiagent::protocol::AgentMetadataRef metadata = *sequential;
    EXPECT_EQ(metadata.get(), sequential->agent_metadata.get());
}

}  // namespace
}  // namespace vendrask
