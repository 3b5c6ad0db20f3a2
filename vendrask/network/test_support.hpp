// Shared by the agent network's test files (vendrask/network/*_test.cpp): small agent
// and tool makers and the NetworkTest fixture. Not installed.
#pragma once

#include "agents/openai_provider.hpp"
#include "core/json.hpp"
#include "testing/process_state.hpp"
#include "testing/guards.hpp"
#include "vendrask/agents/feedback/storage.hpp"
#include "vendrask/config.hpp"
#include "vendrask/guardrails.hpp"
#include "vendrask/network.hpp"
#include "vendrask/templates.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vendrask::network::test_support {

using core::Json;

inline AgentPtr agent(const std::string& name, std::string instructions = "") {
    return std::make_shared<runtime::Agent>(runtime::Agent{.name = name, .instructions = std::move(instructions)});
}

inline ToolPtr tool(const std::string& name) {
    return runtime::function_tool(name, "A tool.", {}, [](runtime::RunContextWrapper&, const Json&) {
        return std::string("ok");
    });
}

inline std::vector<std::string> names_of(const std::vector<AgentPtr>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a ? a->name : "<null>");
    return out;
}

inline std::vector<std::string> tool_names(const ToolList& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->name);
    return out;
}

// Resets every process-wide setting a build touches, and the environment it reads.
class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_all();
        testing::unset_build_environment(env);
    }
    void TearDown() override { reset_all(); }

    static void reset_all() { testing::reset_process_state(); }

    std::filesystem::path root() const { return dir.path(); }

    void write(const std::string& client, const std::string& file, const std::string& content) {
        dir.write(client + "/" + file, content);
    }

    // A build of client "acme" under the temp root with the given options.
    std::shared_ptr<AgentNetwork> build(StandardNetworkOptions options = {}) {
        if (!options.templates_root) options.templates_root = root();
        if (options.client == "standard") options.client = "acme";
        return create_standard_network(std::move(options));
    }

    testing::TempDir dir;
    testing::EnvGuard env;
};

}  // namespace vendrask::network::test_support
