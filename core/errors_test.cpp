#include "core/errors.hpp"

#include <gtest/gtest.h>

using namespace vendrask::core;

TEST(Errors, TypeNamesAndCauseChain) {
    std::exception_ptr inner = std::make_exception_ptr(FileNotFoundError("no such file"));
    ValueError outer("bad value", inner);
    EXPECT_EQ(outer.type_name(), "ValueError");
    EXPECT_EQ(exception_type_name(outer.cause()), "FileNotFoundError");
    auto report = format_exception(std::make_exception_ptr(outer));
    EXPECT_EQ(report,
              "FileNotFoundError: no such file\n\n"
              "The above exception was the direct cause of the following exception:\n\n"
              "ValueError: bad value");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("x"))), "Exception: x");
    // Kinds keep their Python family.
    EXPECT_NO_THROW(try { throw KeyError("k"); } catch (const LookupError&) {});
    EXPECT_NO_THROW(try { throw TimeoutError("t"); } catch (const OSError&) {});
}
