/*
 * One table of exceptions runs through the exception_ptr overload of is_cancellation, which passes
 * the boost errors on to the error_code overload. Besides the cancelled forms it holds near
 * misses, such as a reset connection or a closed channel, that must not count.
 */
#include "core/cancel.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using vendrask::core::is_cancellation;

TEST(Cancellation, EveryFormIsRecognisedAndNothingElse) {
    namespace asio = boost::asio;
    struct Case {
        const char* name;
        std::exception_ptr ep;
        bool cancelled;
    };
    // The std row reaches the separate std::system_error handler. The nullptr row needs its own
    // early answer, because rethrowing a null exception_ptr is undefined behaviour.
    const Case cases[] = {
        {"asio operation_aborted", std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), true},
        {"channel_cancelled", std::make_exception_ptr(boost::system::system_error(asio::experimental::error::channel_cancelled)), true},
        {"errc operation_canceled", std::make_exception_ptr(boost::system::system_error(make_error_code(boost::system::errc::operation_canceled))), true},
        {"std operation_canceled", std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::operation_canceled))), true},
        {"connection reset", std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset)), false},
        {"timed out", std::make_exception_ptr(boost::system::system_error(asio::error::timed_out)), false},
        {"channel closed", std::make_exception_ptr(boost::system::system_error(asio::experimental::error::channel_closed)), false},
        {"library error", std::make_exception_ptr(vendrask::core::TimeoutError("late")), false},
        {"plain exception", std::make_exception_ptr(std::runtime_error("x")), false},
        {"no exception", nullptr, false},
    };
    // The row name is streamed so that a failure tells which form broke.
    for (const auto& c : cases) EXPECT_EQ(is_cancellation(c.ep), c.cancelled) << c.name;
}
