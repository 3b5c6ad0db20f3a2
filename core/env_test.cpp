/*
 * Runs the helpers against the real process environment, with one variable name for the writes
 * that should succeed. The first two tests pin down the difference between unset and empty and how
 * bad names and values are refused. The other two are tables, one for the flag rule and one for
 * parse_int, which touches no environment at all.
 */
#include "core/env.hpp"

#include "core/errors.hpp"
#include "testing/guards.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace env = vendrask::core::env;
using vendrask::testing::EnvGuard;

namespace {
constexpr const char* kVar = "VENDRASK_ENV_TEST_VALUE";
}

TEST(Env, GetSetUnsetAndDefaults) {
    EnvGuard guard;
    guard.unset(kVar);
    EXPECT_EQ(env::get(kVar), std::nullopt);
    EXPECT_EQ(env::get_or(kVar, "fallback"), "fallback");

    env::set(kVar, "");
    EXPECT_EQ(env::get(kVar), std::optional<std::string>(""));  // empty is not unset
    EXPECT_EQ(env::get_or(kVar, "fallback"), "");

    // The value holds a space, an '=' and a non-ASCII character; the ban on '=' applies to names
    // only.
    env::set(kVar, "v\u00e9 = x");
    EXPECT_EQ(env::get(kVar), std::optional<std::string>("v\u00e9 = x"));
    // A present variable must give false and keep its text, which the next line confirms.
    EXPECT_FALSE(env::set_default(kVar, "other"));
    EXPECT_EQ(env::get(kVar), std::optional<std::string>("v\u00e9 = x"));

    env::unset(kVar);
    EXPECT_EQ(env::get(kVar), std::nullopt);
    // The variable is absent again after unset, so this time the default is written and true comes
    // back.
    EXPECT_TRUE(env::set_default(kVar, "first"));
    EXPECT_EQ(env::get(kVar), std::optional<std::string>("first"));
    env::unset(kVar);
    env::unset(kVar);  // unsetting twice is fine
}

TEST(Env, BadNamesAndValues) {
    EXPECT_EQ(env::get(""), std::nullopt);
    EXPECT_EQ(env::get("A=B"), std::nullopt);
    EXPECT_EQ(env::get(std::string_view("PATH\0X", 6)), std::nullopt);  // never truncated to PATH
    // Writes throw for the kinds of name that the reads above answer with nullopt; unset, at the
    // end, does neither.
    EXPECT_THROW(env::set("", "x"), vendrask::core::ValueError);
    EXPECT_THROW(env::set("A=B", "x"), vendrask::core::ValueError);
    // The explicit length of 3 keeps the NUL inside the view; a plain literal would stop at it and
    // pass just "a".
    EXPECT_THROW(env::set(kVar, std::string_view("a\0b", 3)), vendrask::core::ValueError);
    EXPECT_THROW(env::set_default("A=B", "x"), vendrask::core::ValueError);
    EXPECT_NO_THROW(env::unset("A=B"));
}

TEST(Env, FlagRule) {
    // The padded rows show that trimming works on whole code points, not only on ASCII blanks.
    // After trimming, the entire text must match, so "01" and "yes please" are false although they
    // contain an accepted word or digit.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"1", true},
        {"true", true},
        {"TRUE", true},
        {"True", true},
        {" yes ", true},
        {"\u3000Yes\u2029", true},
        {"tRuE\x1f", true},
        {"yes\u0085", true},
        {"\t1\n", true},
        {"on", false},
        {"y", false},
        {"0", false},
        {"false", false},
        {"", false},
        {"   ", false},
        {"\u200btrue", false},  // zero-width space is not white space
        {"True\ufeff", false},  // nor is the byte-order mark
        {"1.0", false},
        {"01", false},
        {"yes please", false},
    };
    EnvGuard guard;
    for (const auto& [value, expected] : rows) {
        // Each row is checked on the bare text and again after a real write and read, which holds
        // flag to the same rule as is_truthy.
        EXPECT_EQ(env::is_truthy(value), expected) << value;
        guard.set(kVar, value);
        EXPECT_EQ(env::flag(kVar), expected) << value;
    }
    guard.unset(kVar);
    // An absent variable is false without any text to judge.
    EXPECT_FALSE(env::flag(kVar));
}

TEST(Env, ParseIntSaturates) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // The long rows sit on both sides of each end of the range: 9223372036854775807 fits and one
    // more is clamped, while on the negative side 9223372036854775808 still fits exactly. The
    // nullopt rows show that the whole text must be digits after one optional sign, so "12a" does
    // not yield 12.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> rows = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"-0", 0},
        {"9223372036854775807", kMax},
        {"9223372036854775808", kMax},
        {"-9223372036854775808", kMin},
        {"-9223372036854775809", kMin},
        {"18446744073709551616", kMax},  // would wrap a 64-bit unsigned accumulator
        {"99999999999999999999999999999999", kMax},
        {"-99999999999999999999999999999999", kMin},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1_000", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"\u0661", std::nullopt},  // Arabic-Indic digit one
        {"12a", std::nullopt},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(env::parse_int(text), expected) << text;
}
