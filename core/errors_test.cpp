#include "core/errors.hpp"

#include <gtest/gtest.h>

using namespace vendrask::core;

TEST(Errors, TypeNamesAndCauseChain) {
    const unsigned inner_line = __LINE__ + 1;
    std::exception_ptr inner = std::make_exception_ptr(FileNotFoundError("no such file"));
    const unsigned outer_line = __LINE__ + 1;
    ValueError outer("bad value", inner);
    EXPECT_EQ(outer.type_name(), "ValueError");
    EXPECT_EQ(exception_type_name(outer.cause()), "FileNotFoundError");
    auto report = format_exception(std::make_exception_ptr(outer));
    // Each report names where the error was raised: this file, the line, the function.
    std::string inner_site = "Traceback (most recent call last):\n  File \"core/errors_test.cpp\", line " +
                             std::to_string(inner_line) + ", in ";
    std::string outer_site = "Traceback (most recent call last):\n  File \"core/errors_test.cpp\", line " +
                             std::to_string(outer_line) + ", in ";
    ASSERT_EQ(report.rfind(inner_site, 0), 0u) << report;
    EXPECT_NE(report.find("\nFileNotFoundError: no such file\n\n"
                          "The above exception was the direct cause of the following exception:\n\n" +
                          outer_site),
              std::string::npos)
        << report;
    EXPECT_TRUE(report.ends_with("\nValueError: bad value")) << report;
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("x"))), "Exception: x");
    // An exception that is not ours has no known origin: type and message only.
    EXPECT_EQ(format_exception(std::make_exception_ptr(std::runtime_error("x"))), "Exception: x");
    // Kinds keep their Python family.
    EXPECT_NO_THROW(try { throw KeyError("k"); } catch (const LookupError&) {});
    EXPECT_NO_THROW(try { throw TimeoutError("t"); } catch (const OSError&) {});
}
