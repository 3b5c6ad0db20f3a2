// Asynchronous name look-up of the connection pool, on the calling coroutine's executor.
//
// A look-up is bounded by whatever bounds its caller (the attempt's connect time-out and
// the whole attempt's time-out) and ends at once when the caller is cancelled: no thread
// is left waiting on a resolver that does not answer, and look-ups never queue behind one
// another. The system's resolver configuration (/etc/resolv.conf, /etc/hosts) applies.
//
// Threads: call from a strand or a single-threaded context; the look-up's sockets and
//   timer run on the caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vendrask::openai::http {

struct Resolution {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;   // in the resolver's order
    std::string error;   // empty on success, else why the name did not resolve
};

// The addresses of `host` (a DNS name) with `port`. Cancellation ends it with
// boost::system::system_error(operation_aborted).
boost::asio::awaitable<Resolution> resolve(std::string host, std::uint16_t port);

// Tests only: the DNS servers every later look-up asks instead of the system's, as
// "address:port[,address:port...]" (e.g. a loopback server that never answers); none goes
// back to the system's.
void set_dns_servers_for_testing(std::optional<std::string> servers);

// Tests only: every later look-up's c-ares callback of that kind fails as an allocation
// failure would (std::bad_alloc inside the callback), so a test can see the look-up end
// with that failure as its error; none restores normal look-ups.
enum class CallbackFault { none, socket_watch, answer };
void set_callback_fault_for_testing(CallbackFault fault);

}  // namespace vendrask::openai::http
