// Name look-up with c-ares, driven by the caller's executor: the channel's sockets are
// watched with asio descriptors and its time-outs with a steady timer, so a look-up is an
// ordinary asynchronous operation that cancellation ends.
#include "openai/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vendrask::openai::http {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

struct TestServers {
    std::mutex mutex;
    std::optional<std::string> servers;
};

TestServers& test_servers() {
    static TestServers s;
    return s;
}

std::atomic<CallbackFault>& callback_fault() {
    static std::atomic<CallbackFault> fault{CallbackFault::none};
    return fault;
}

enum class Failure { socket_watch, answer };

void maybe_fail_for_testing(Failure where) {
    const CallbackFault fault = callback_fault().load(std::memory_order_relaxed);
    if ((where == Failure::socket_watch && fault == CallbackFault::socket_watch) ||
        (where == Failure::answer && fault == CallbackFault::answer)) {
        throw std::bad_alloc();
    }
}

void init_library() {
    static const int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) throw std::runtime_error(std::string("c-ares: ") + ares_strerror(status));
}

// One look-up: its channel, the sockets the channel asked to have watched, its timer.
// Everything runs on the caller's executor; handlers hold the look-up alive and do
// nothing once it is closed.
class Lookup : public std::enable_shared_from_this<Lookup> {
public:
    explicit Lookup(const asio::any_io_executor& ex) : executor_(ex), timer_(ex), finished_(ex, 1) {}
    ~Lookup() { close(); }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    // Empty on success, else why the channel could not be made.
    std::string open(const std::optional<std::string>& servers) {
        ares_options options{};
        options.sock_state_cb = &Lookup::socket_state;
        options.sock_state_cb_data = this;
        int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
        if (status != ARES_SUCCESS) {
            channel_ = nullptr;
            return ares_strerror(status);
        }
        if (servers) {
            status = ares_set_servers_ports_csv(channel_, servers->c_str());
            if (status != ARES_SUCCESS) return ares_strerror(status);
        }
        return {};
    }

    void start(const std::string& host, std::uint16_t port) {
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = ARES_AI_NUMERICSERV;
        const std::string service = std::to_string(port);
        ares_getaddrinfo(channel_, host.c_str(), service.c_str(), &hints, &Lookup::answered, this);
        schedule_timer();
    }

    asio::awaitable<void> wait() {
        if (done_) co_return;
        auto [ec] = co_await finished_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec && !done_) throw boost::system::system_error(asio::error::operation_aborted);
    }

    // Ends the look-up: pending queries end, the channel's sockets are closed.
    void close() {
        if (closed_) return;
        closed_ = true;
        if (channel_) ares_destroy(channel_);   // reports each socket as no longer watched
        channel_ = nullptr;
        for (auto& [fd, watch] : watches_) release(watch);
        watches_.clear();
        timer_.cancel();
    }

    Resolution result;
    bool done() const { return done_; }

private:
    struct Watch {
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        std::uint64_t generation = 0;
        bool want_read = false, want_write = false, reading = false, writing = false;
    };

    static void release(Watch& watch) {
        // The socket belongs to c-ares: stop watching without closing it.
        if (watch.descriptor) (void)watch.descriptor->release();
    }

    // c-ares callbacks run inside C frames, which an exception must never cross: a
    // failure here (an allocation, registering the descriptor with the reactor) ends the
    // look-up with that failure as its error.
    static void socket_state(void* data, ares_socket_t fd, int readable, int writable) noexcept {
        auto* self = static_cast<Lookup*>(data);
        try {
            self->watch(fd, readable != 0, writable != 0);
        } catch (const std::exception& e) {
            self->fail("cannot watch the resolver's socket", e.what());
        } catch (...) {
            self->fail("cannot watch the resolver's socket");
        }
    }

    void watch(ares_socket_t fd, bool readable, bool writable) {
        auto it = watches_.find(fd);
        if (!readable && !writable) {
            if (it != watches_.end()) {
                release(it->second);
                watches_.erase(it);
            }
            return;
        }
        if (closed_ || done_) return;
        maybe_fail_for_testing(Failure::socket_watch);
        if (it == watches_.end()) {
            Watch watch;
            watch.descriptor = std::make_unique<asio::posix::stream_descriptor>(executor_, fd);
            watch.generation = ++generations_;
            it = watches_.emplace(fd, std::move(watch)).first;
        }
        it->second.want_read = readable;
        it->second.want_write = writable;
        arm(fd);
    }

    // Ends the look-up with the error "<what>[: <detail>]" (the first outcome stands).
    // Never throws: it runs inside the c-ares callbacks.
    void fail(const char* what, const char* detail = nullptr) noexcept {
        if (done_) return;
        result.endpoints.clear();
        try {
            result.error = what;
            if (detail) result.error += std::string(": ") + detail;
        } catch (...) {
            // Out of memory for the text: the look-up still ends, with no addresses.
        }
        if (result.error.empty()) result.error = "failed";   // fits the short-string buffer
        finish();
    }

    void finish() noexcept {
        done_ = true;
        error_code ignored;
        timer_.cancel(ignored);
        (void)finished_.try_send(error_code{});
    }

    void arm(ares_socket_t fd) {
        auto it = watches_.find(fd);
        if (it == watches_.end() || closed_) return;
        Watch& w = it->second;
        if (w.want_read && !w.reading) {
            w.reading = true;
            w.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                     [self = shared_from_this(), fd, gen = w.generation](error_code ec) {
                                         self->on_ready(fd, gen, true, ec);
                                     });
        }
        if (w.want_write && !w.writing) {
            w.writing = true;
            w.descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                                     [self = shared_from_this(), fd, gen = w.generation](error_code ec) {
                                         self->on_ready(fd, gen, false, ec);
                                     });
        }
    }

    void on_ready(ares_socket_t fd, std::uint64_t generation, bool read, error_code ec) {
        auto it = watches_.find(fd);
        const bool current = it != watches_.end() && it->second.generation == generation;
        if (current) (read ? it->second.reading : it->second.writing) = false;
        if (closed_ || !current || ec == asio::error::operation_aborted) return;
        ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
        if (closed_) return;
        rearm([&] {
            arm(fd);
            schedule_timer();
        });
    }

    // Runs `step` (which starts waits) from a completion handler: a failure ends the
    // look-up rather than leaving the host's event loop by an exception.
    template <class Step>
    void rearm(Step step) noexcept {
        try {
            step();
        } catch (const std::exception& e) {
            fail("cannot wait for the resolver", e.what());
        } catch (...) {
            fail("cannot wait for the resolver");
        }
    }

    void schedule_timer() {
        if (closed_ || done_ || !channel_) return;
        timeval limit{};
        timeval* next = ares_timeout(channel_, nullptr, &limit);
        if (!next) return;
        timer_.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec));
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->closed_) return;
            ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->rearm([&] { self->schedule_timer(); });
        });
    }

    static void answered(void* data, int status, int /*timeouts*/, ares_addrinfo* info) noexcept {
        auto* self = static_cast<Lookup*>(data);
        // The addresses are freed however this ends.
        std::unique_ptr<ares_addrinfo, void (*)(ares_addrinfo*)> owned(info, &ares_freeaddrinfo);
        if (self->done_) return;   // already ended by a failure
        try {
            self->take_answer(status, info);
        } catch (const std::exception& e) {
            self->fail("cannot read the resolver's answer", e.what());
            return;
        } catch (...) {
            self->fail("cannot read the resolver's answer");
            return;
        }
        self->finish();
    }

    void take_answer(int status, const ares_addrinfo* info) {
        if (status == ARES_SUCCESS && info) {
            for (const ares_addrinfo_node* node = info->nodes; node; node = node->ai_next) {
                maybe_fail_for_testing(Failure::answer);
                if (node->ai_family == AF_INET) {
                    const auto* sa = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
                    asio::ip::address_v4::bytes_type bytes;
                    std::memcpy(bytes.data(), &sa->sin_addr, bytes.size());
                    result.endpoints.emplace_back(asio::ip::address_v4(bytes), ntohs(sa->sin_port));
                } else if (node->ai_family == AF_INET6) {
                    const auto* sa = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
                    asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), &sa->sin6_addr, bytes.size());
                    result.endpoints.emplace_back(asio::ip::address_v6(bytes, sa->sin6_scope_id),
                                                  ntohs(sa->sin6_port));
                }
            }
        }
        if (status != ARES_SUCCESS) {
            result.error = ares_strerror(status);
        } else if (result.endpoints.empty()) {
            result.error = "no address";
        }
    }

    asio::any_io_executor executor_;
    asio::steady_timer timer_;
    asio::experimental::channel<void(error_code)> finished_;
    ares_channel channel_ = nullptr;
    std::map<ares_socket_t, Watch> watches_;
    std::uint64_t generations_ = 0;
    bool done_ = false;
    bool closed_ = false;
};

}  // namespace

asio::awaitable<Resolution> resolve(std::string host, std::uint16_t port) {
    init_library();
    std::optional<std::string> servers;
    {
        auto& t = test_servers();
        std::lock_guard lock(t.mutex);
        servers = t.servers;
    }
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    // Closed however the look-up ends, cancellation included: its sockets and timer stop.
    struct Closer {
        std::shared_ptr<Lookup> lookup;
        ~Closer() { lookup->close(); }
    } closer{lookup};
    if (std::string error = lookup->open(servers); !error.empty()) co_return Resolution{{}, std::move(error)};
    lookup->start(host, port);
    co_await lookup->wait();
    co_return std::move(lookup->result);
}

void set_callback_fault_for_testing(CallbackFault fault) { callback_fault().store(fault); }

void set_dns_servers_for_testing(std::optional<std::string> servers) {
    auto& t = test_servers();
    std::lock_guard lock(t.mutex);
    t.servers = std::move(servers);
}

}  // namespace vendrask::openai::http
