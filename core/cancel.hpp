// Recognising cancellation.
//
// A cancelled asynchronous operation reaches its awaiter as a system_error whose code
// says so, in one of several forms depending on what was waiting: asio's
// operation_aborted (timers, sockets, a cancelled coroutine), an experimental channel's
// channel_cancelled, or the generic errc::operation_canceled. Code that must let
// cancellation pass through untouched (never logging it as a failure, never retrying
// it) asks here, so every form is treated alike.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/errc.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <system_error>

namespace vendrask::core {

// True when the code reports a cancelled operation.
inline bool is_cancellation(const boost::system::error_code& ec) noexcept {
    return ec == boost::asio::error::operation_aborted ||
           ec == boost::asio::experimental::error::channel_cancelled ||
           ec == boost::system::errc::operation_canceled;
}

// True when the exception is a cancellation (system_error of either library).
inline bool is_cancellation(const std::exception_ptr& ep) noexcept {
    if (!ep) return false;
    try {
        std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
        return is_cancellation(e.code());
    } catch (const std::system_error& e) {
        return e.code() == std::errc::operation_canceled;
    } catch (...) {
        return false;
    }
}

}  // namespace vendrask::core
