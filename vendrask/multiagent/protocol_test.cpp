#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "vendrask/multiagent/protocol.hpp"

#include "testing/scripted_model.hpp"
#include "vendrask/multiagent/parallel.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vendrask::multiagent::protocol {
namespace {

namespace asio = boost::asio;
using core::Json;

// A network of the host's own, meeting the contract by shape alone.
struct EchoNetwork {
    asio::awaitable<std::string> run(Json messages) { co_return messages.at(0).at("content").get<std::string>(); }
    std::shared_ptr<metadata::AgentMetadataRegistry> agent_metadata;
};

struct NoRun {
    std::shared_ptr<metadata::AgentMetadataRegistry> agent_metadata;
};
struct WrongReply {
    asio::awaitable<int> run(Json) { co_return 0; }
};
struct RegistryByValue {
    metadata::AgentMetadataRegistry agent_metadata;
};

static_assert(BaseNetwork<parallel::ParallelNetwork>);
static_assert(HasAgentMetadata<parallel::ParallelNetwork>);
static_assert(BaseNetwork<EchoNetwork> && HasAgentMetadata<EchoNetwork>);
static_assert(!BaseNetwork<NoRun> && HasAgentMetadata<NoRun>);
static_assert(!BaseNetwork<WrongReply> && !HasAgentMetadata<WrongReply>);
static_assert(!HasAgentMetadata<RegistryByValue>);
static_assert(BaseNetwork<AnyNetwork>);

TEST(AgentMetadataRef, SharesTheNetworksRegistry) {
    EchoNetwork network{.agent_metadata = std::make_shared<metadata::AgentMetadataRegistry>()};
    AgentMetadataRef ref = network;
    EXPECT_EQ(ref.get(), network.agent_metadata.get());
    network.agent_metadata.reset();
    EXPECT_NE(ref.get(), nullptr);   // kept alive by the reference
    EXPECT_EQ(AgentMetadataRef().get(), nullptr);
}

TEST(AnyNetwork, RunsTheHeldNetworkAndKeepsItAlive) {
    asio::io_context ctx;
    AnyNetwork any(std::make_shared<EchoNetwork>());
    ASSERT_TRUE(any);
    auto outcome = testing::spawn(ctx, any.run(Json::array({Json{{"role", "user"}, {"content", "olá"}}})));
    any = AnyNetwork();   // the run holds its own reference
    ASSERT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));
    EXPECT_EQ(outcome->get(), "olá");
    EXPECT_FALSE(any);
    EXPECT_THROW(any.run(Json::array()), core::ValueError);
}

}  // namespace
}  // namespace vendrask::multiagent::protocol
