/*
 * Checks how the turn limit is taken from the environment variable and which warnings are logged
 * on the way. A table runs one value at a time under its own environment guard and log capture,
 * comparing both the result and the finished message. Two further tests cover what the table
 * cannot: repeated calls within one process, and the raw message template with its arguments.
 */
#include "vendrask/utils/hopcap.hpp"

#include "core/logging.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using vendrask::testing::EnvGuard;
using vendrask::testing::LogCapture;
using vendrask::utils::hopcap::DEFAULT_HOPCAP;
using vendrask::utils::hopcap::get_default_hopcap;
using vendrask::utils::hopcap::ONE_SHOT_HOPCAP;
namespace logging = vendrask::core::logging;

constexpr const char* kLogger = "vendrask.utils.hopcap";

// The literal numbers matter: the warning texts below end in "16", so a new default has to be
// changed there too.
TEST(Hopcap, Constants) {
    EXPECT_EQ(DEFAULT_HOPCAP, 16);
    EXPECT_EQ(ONE_SHOT_HOPCAP, 2);
}

struct Case {
    std::optional<std::string> value;  // nullopt: variable unset
    std::int64_t expected;
    std::optional<std::string> warning;  // the one WARNING expected, if any
};

// The accepted extreme is 99999999999999999999999, which saturates at the largest 64-bit value, is
// positive and therefore stands without a warning. "-007" is reported as -7 and "-0" as 0, because
// the message shows the number and not the text. Text that is no integer is shown quoted, after
// stripping.
TEST(Hopcap, ValuesOfTheVariable) {
    const std::vector<Case> cases = {
        {std::nullopt, 16, std::nullopt},
        {"", 16, std::nullopt},
        {" \t\n\u3000\u00a0", 16, std::nullopt},
        {" 24 \n", 24, std::nullopt},
        {"+7", 7, std::nullopt},
        {"1", 1, std::nullopt},
        {"100000", 100000, std::nullopt},
        {"99999999999999999999999", std::numeric_limits<std::int64_t>::max(), std::nullopt},
        {"0", 16, "VENDRASK_HOPCAP=0 must be positive — falling back to 16."},
        {"-3", 16, "VENDRASK_HOPCAP=-3 must be positive — falling back to 16."},
        {"-007", 16, "VENDRASK_HOPCAP=-7 must be positive — falling back to 16."},
        {"-0", 16, "VENDRASK_HOPCAP=0 must be positive — falling back to 16."},
        // Beyond 64 bits the warning still shows the value the text holds.
        {"-99999999999999999999", 16, "VENDRASK_HOPCAP=-99999999999999999999 must be positive — falling back to 16."},
        {"-9223372036854775808", 16, "VENDRASK_HOPCAP=-9223372036854775808 must be positive — falling back to 16."},
        {"abc", 16, "VENDRASK_HOPCAP='abc' is not an integer — falling back to 16."},
        {"  abc  ", 16, "VENDRASK_HOPCAP='abc' is not an integer — falling back to 16."},
        {"16.5", 16, "VENDRASK_HOPCAP='16.5' is not an integer — falling back to 16."},
        {"1e3", 16, "VENDRASK_HOPCAP='1e3' is not an integer — falling back to 16."},
        {"2 4", 16, "VENDRASK_HOPCAP='2 4' is not an integer — falling back to 16."},
        {"0x10", 16, "VENDRASK_HOPCAP='0x10' is not an integer — falling back to 16."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // Guard and capture are created anew in each round, so a record from one case cannot be
        // counted in the next.
        EnvGuard env;
        if (c.value) {
            env.set("VENDRASK_HOPCAP", *c.value);
        } else {
            env.unset("VENDRASK_HOPCAP");
        }
        LogCapture capture;
        EXPECT_EQ(get_default_hopcap(), c.expected);
        auto records = capture.records();
        if (!c.warning) {
            // The streamed part is evaluated only when the check fails, that is, when there is a
            // record, so at(0) is not reached on an empty list.
            EXPECT_TRUE(records.empty()) << records.at(0).message;
            continue;
        }
        // ASSERT leaves the test here, which keeps records[0] below from reading an empty list.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].name, kLogger);
        EXPECT_EQ(records[0].levelno, logging::WARNING);
        EXPECT_EQ(records[0].message, *c.warning);
    }
}

TEST(Hopcap, VariableIsReadOnEveryCall) {
    EnvGuard env;
    LogCapture capture;
    env.set("VENDRASK_HOPCAP", "5");
    EXPECT_EQ(get_default_hopcap(), 5);
    env.set("VENDRASK_HOPCAP", "40");
    EXPECT_EQ(get_default_hopcap(), 40);
    env.set("VENDRASK_HOPCAP", "x");
    EXPECT_EQ(get_default_hopcap(), 16);
    EXPECT_EQ(get_default_hopcap(), 16);
    // A bad value warns again on every call while it stays in place.
    EXPECT_EQ(capture.records(kLogger, logging::WARNING).size(), 2u);
    // Removing the variable also gives 16, but silently: the count stays at the two warnings
    // caused by the two calls with "x".
    env.unset("VENDRASK_HOPCAP");
    EXPECT_EQ(get_default_hopcap(), 16);
    EXPECT_EQ(capture.size(), 2u);
}

TEST(Hopcap, WarningUsesTheTemplateWithItsArguments) {
    EnvGuard env;
    env.set("VENDRASK_HOPCAP", "-3");
    LogCapture capture;
    get_default_hopcap();
    auto records = capture.records(kLogger);
    ASSERT_EQ(records.size(), 1u);
    // The template and the typed arguments are checked apart from the finished message. A small
    // negative value such as -3 goes in as a number through %d.
    EXPECT_EQ(records[0].msg, "VENDRASK_HOPCAP=%d must be positive — falling back to %d.");
    EXPECT_EQ(records[0].args, (std::vector<vendrask::core::Json>{-3, 16}));
}

}  // namespace
