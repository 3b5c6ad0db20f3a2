// What the network's public header brings with it: the memory backend is only named there
// (a host that uses one includes vendrask/memory/backend.hpp itself), so the network and
// the history layer below it do not depend on the memory folder. Checked when this file
// compiles: nothing but the network header (and the test framework) is included here.
#include "vendrask/network.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vendrask::network {
namespace {

template <class T>
concept complete_type = requires { sizeof(T); };

static_assert(!complete_type<memory::backend::MemoryBackend>,
              "vendrask/network.hpp (or vendrask/history.hpp) includes the memory backend header");

TEST(NetworkHeaders, TheMemoryBackendIsOnlyNamed) {
    // Held by pointer all the same: a network without a backend has none.
    AgentNetworkFields fields;
    EXPECT_EQ(fields.memory_backend, nullptr);
    history::PreRunView view;
    EXPECT_EQ(view.memory_backend, nullptr);
}

}  // namespace
}  // namespace vendrask::network
