// A minimal host: builds a client's standard network from its YAML folder and runs one
// turn on the host's io_context. The model is a canned one that answers without a
// network peer, so the host runs offline with a clean environment.
//
//   consumer_host <templates-root> <client>
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <vendrask/network.hpp>
#include <vendrask/utils/journix.hpp>

#include <agents/model.hpp>
#include <agents/runner.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <memory>
#include <string>

namespace {

namespace rt = vendrask::runtime;

// Replies with a fixed greeting; to a structured-output request (the scope guardrail's
// checker) with an "in scope" verdict.
class CannedModel : public rt::Model {
public:
    boost::asio::awaitable<rt::ModelResponse> get_response(rt::ModelRequest request) override {
        rt::ModelResponse response;
        if (request.output_type) {
            response.content = R"({"is_in_scope": true, "reasoning": "saudação"})";
        } else {
            response.content = "Olá! Como posso ajudar?";
        }
        co_return response;
    }
};

class CannedProvider : public rt::ModelProvider {
public:
    std::shared_ptr<rt::Model> get_model(std::optional<std::string>) override { return model_; }

private:
    std::shared_ptr<rt::Model> model_ = std::make_shared<CannedModel>();
};

boost::asio::awaitable<std::string> one_turn(std::shared_ptr<vendrask::network::AgentNetwork> net) {
    vendrask::network::NetworkRunOptions options{
        .run_config = rt::RunConfig{.model_provider = std::make_shared<CannedProvider>()}};
    vendrask::core::Json messages = vendrask::core::Json::array(
        {vendrask::core::Json{{"role", "user"}, {"content", "Olá"}}});
    co_return co_await net->run(std::move(messages), std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: consumer_host <templates-root> <client>\n";
        return 2;
    }
    try {
        vendrask::utils::journix::configure_logging();
        auto net = vendrask::network::create_standard_network({.templates_root = argv[1], .client = argv[2]});
        boost::asio::io_context io;
        auto reply = boost::asio::co_spawn(io, one_turn(net), boost::asio::use_future);
        io.run();
        std::cout << reply.get() << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "consumer_host: " << e.what() << "\n";
        return 1;
    }
}
