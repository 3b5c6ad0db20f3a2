// HTTP/1.1 and TLS transport of the model clients: the keep-alive connection pool.
//
// This is the only translation unit that includes the HTTP protocol headers.
//
// Threads. A call may come from any thread or strand of an execution context. Each
// call runs on a strand of its own, made over the context's plain executor: the call's
// time-out timer, its exchange coroutine, the connection it holds and every
// cancellation aimed at them run there, one at a time. The caller waits for the result
// on a thread-safe channel, and its own cancellation is handed to the strand. The pool
// state (slots, idle connections, waiters) is guarded by one mutex; a connection moves
// from one call to the next only through it, so one call at a time uses a connection.
// Idle connections are matched by execution context, not by executor, so calls on
// different strands of one io_context share them.
#include "openai/http.hpp"
#include "openai/errors.hpp"
#include "openai/resolver.hpp"

#include "core/cancel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

namespace vendrask::openai::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;

std::chrono::steady_clock::duration to_duration(double seconds) {
    if (!(seconds > 0)) seconds = 0;                 // NaN and negatives: expire at once
    seconds = std::min(seconds, 10.0 * 365 * 24 * 3600);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

std::string host_header(const Endpoint& ep) {
    std::string h = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
    if (ep.port != (ep.tls ? 443 : 80)) h += ":" + std::to_string(ep.port);
    return h;
}

std::string where(const Endpoint& ep) {
    return (ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host) + ":" + std::to_string(ep.port);
}

[[noreturn]] void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

[[noreturn]] void throw_connection_error(const std::string& what, const Endpoint& ep, const error_code& ec) {
    std::string detail = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
        // OpenSSL's text names the reason ("certificate verify failed", ...).
        detail = "TLS: " + detail;
    }
    throw APIConnectionError("Connection error: " + what + " " + where(ep) + ": " + detail,
                             std::make_exception_ptr(boost::system::system_error(ec)));
}

// Where a call comes from: its execution context (idle connections are matched by it)
// and a plain executor of that context for I/O objects and the call's strand.
struct Home {
    asio::execution_context* context = nullptr;
    asio::any_io_executor io;
};

Home home_of(const asio::any_io_executor& ex) {
    Home home{&asio::query(ex, asio::execution::context), ex};
    using IoExecutor = asio::io_context::executor_type;
    using PoolExecutor = asio::thread_pool::executor_type;
    if (const auto* plain = ex.target<IoExecutor>()) {
        home.io = *plain;
    } else if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) {
        home.io = strand->get_inner_executor();
    } else if (const auto* strand_any = ex.target<asio::strand<asio::any_io_executor>>()) {
        home.io = strand_any->get_inner_executor();
    } else if (const auto* pool = ex.target<PoolExecutor>()) {
        home.io = *pool;
    } else if (const auto* pool_strand = ex.target<asio::strand<PoolExecutor>>()) {
        home.io = pool_strand->get_inner_executor();
    }
    // Any other executor is kept as it is: calls made over it stay correct, only
    // serialised with whatever that executor serialises.
    return home;
}

struct Connection {
    using TlsStream = asio::ssl::stream<tcp::socket>;

    Connection(asio::any_io_executor ex, asio::execution_context* ctx, asio::ssl::context* tls)
        : context(ctx) {
        if (tls) {
            stream.emplace<TlsStream>(ex, *tls);
        } else {
            stream.emplace<tcp::socket>(ex);
        }
    }

    tcp::socket& socket() {
        if (auto* s = std::get_if<tcp::socket>(&stream)) return *s;
        return std::get<TlsStream>(stream).next_layer();
    }
    TlsStream* tls() { return std::get_if<TlsStream>(&stream); }

    // Whether the peer has closed an idle connection (or sent something it should not).
    bool unusable() {
        auto& s = socket();
        if (!s.is_open()) return true;
        char byte;
        ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return true;
        if (n > 0) return tls() == nullptr;   // TLS may legitimately have records pending
        return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }

    asio::execution_context* context;
    std::chrono::steady_clock::time_point idle_since{};
    std::variant<std::monostate, tcp::socket, TlsStream> stream;
    beast::flat_buffer buffer;
};

using ConnectionPtr = std::shared_ptr<Connection>;

struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : channel(ex, 1) {}
    asio::experimental::concurrent_channel<void(error_code)> channel;
    bool signalled = false;   // guarded by the pool mutex
};

struct HostState {
    std::size_t open = 0;   // busy + idle
    std::vector<ConnectionPtr> idle;   // oldest first
    std::deque<std::shared_ptr<Waiter>> waiters;
};

// How far an exchange has got, so a time-out can say what hung. Touched only on the
// call's strand.
struct Progress {
    enum class Step { slot, lookup, connect, handshake, reply };
    Step step = Step::slot;
};

std::string seconds_text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

// The text of a time-out of `seconds` that struck at `step` of an exchange with `ep`;
// it names the host, the limit and how far the exchange got: waiting for one of the
// host's `slots` connections, opening a connection (the step that did not answer), or
// waiting for the reply to a request sent.
std::string timeout_text(Progress::Step step, const Endpoint& ep, double seconds, std::size_t slots) {
    const std::string within = " within " + seconds_text(seconds) + " s";
    std::string what;
    switch (step) {
        case Progress::Step::lookup: what = "no answer to the name look-up of " + ep.host; break;
        case Progress::Step::connect: what = "no answer to the TCP connection"; break;
        case Progress::Step::handshake: what = "no answer to the TLS handshake"; break;
        case Progress::Step::slot:
            return "Request timed out: no free connection to " + where(ep) + within + " (limit of " +
                   std::to_string(slots) + (slots == 1 ? " connection" : " connections") + " per host, none free).";
        case Progress::Step::reply: return "Request timed out: no complete reply from " + where(ep) + within + ".";
    }
    return "Request timed out: no connection to " + where(ep) + within + " (" + what + ").";
}

// One call: its strand, its time-out and the channel on which the caller waits.
// Everything but `done` is touched only on the strand; the result fields are written
// there before `done` is signalled and read by the caller after it.
struct Call {
    Call(const asio::any_io_executor& caller, const asio::any_io_executor& io)
        : strand(asio::make_strand(io)), timer(strand), done(caller, 1) {}

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    asio::cancellation_signal cancel;   // stops the exchange (time-out or the caller)
    Progress progress;
    bool finished = false;
    bool timed_out = false;
    Progress::Step timed_out_at = Progress::Step::slot;   // the exchange's step when the time-out struck
    std::exception_ptr error;
    HttpResponse response;
    asio::experimental::concurrent_channel<void(error_code)> done;
};

class Lease;

}  // namespace

struct ConnectionPool::Impl : std::enable_shared_from_this<ConnectionPool::Impl> {
    explicit Impl(PoolOptions o) : options(std::move(o)) {
        if (options.max_connections_per_host == 0) options.max_connections_per_host = 1;
        if (!(options.keepalive_expiry_s >= 0)) options.keepalive_expiry_s = 0;
        keepalive_expiry = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(options.keepalive_expiry_s, 10.0 * 365 * 24 * 3600)));
    }

    PoolOptions options;
    std::chrono::steady_clock::duration keepalive_expiry{};
    mutable std::mutex mutex;
    std::map<std::string, HostState> hosts;
    std::shared_ptr<asio::ssl::context> tls_context;

    static std::string key_of(const Endpoint& ep) {
        return (ep.tls ? "https://" : "http://") + ep.host + ":" + std::to_string(ep.port);
    }

    asio::ssl::context& tls(const Endpoint& ep) {
        std::lock_guard lock(mutex);
        if (!tls_context) {
            auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
            error_code ec;
            SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
            ctx->set_default_verify_paths(ec);
            if (ec) throw_connection_error("loading the system trust store for", ep, ec);
            if (options.ca_file) {
                ctx->load_verify_file(*options.ca_file, ec);
                if (ec) {
                    throw APIConnectionError("Connection error: cannot load the CA file " + *options.ca_file + ": " +
                                             ec.message());
                }
            }
            ctx->set_verify_mode(asio::ssl::verify_peer);
            tls_context = std::move(ctx);
        }
        return *tls_context;
    }

    // Called with the mutex held: hand the freed capacity to the first waiter.
    void wake_one(HostState& h) {
        while (!h.waiters.empty()) {
            auto w = std::move(h.waiters.front());
            h.waiters.pop_front();
            w->signalled = true;
            if (w->channel.try_send(error_code{})) return;
        }
    }

    // Called with the mutex held: moves idle connections past their expiry to `doomed`.
    void expire(HostState& h, std::chrono::steady_clock::time_point now, std::vector<ConnectionPtr>& doomed) {
        const auto it = std::find_if(h.idle.begin(), h.idle.end(),
                                     [&](const ConnectionPtr& c) { return now - c->idle_since <= keepalive_expiry; });
        const auto n = static_cast<std::size_t>(it - h.idle.begin());
        if (n == 0) return;
        for (auto j = h.idle.begin(); j != it; ++j) doomed.push_back(std::move(*j));
        h.idle.erase(h.idle.begin(), it);
        h.open -= n;
    }

    void release(const std::string& key, ConnectionPtr conn, bool reusable) {
        std::vector<ConnectionPtr> doomed;   // closed after the lock is released
        std::lock_guard lock(mutex);
        auto& h = hosts[key];
        const auto now = std::chrono::steady_clock::now();
        expire(h, now, doomed);
        if (conn && reusable && h.idle.size() < options.max_keepalive_connections) {
            conn->idle_since = now;
            h.idle.push_back(std::move(conn));
        } else {
            doomed.push_back(std::move(conn));
            if (h.open > 0) --h.open;
        }
        wake_one(h);
    }

    // Drops the idle connections living in an execution context that shuts down.
    void drop_context(asio::execution_context* ctx) {
        std::vector<ConnectionPtr> doomed;
        std::lock_guard lock(mutex);
        for (auto& [key, h] : hosts) {
            auto it = std::stable_partition(h.idle.begin(), h.idle.end(),
                                            [&](const ConnectionPtr& c) { return c->context != ctx; });
            const auto dropped = static_cast<std::size_t>(h.idle.end() - it);
            for (auto j = it; j != h.idle.end(); ++j) doomed.push_back(std::move(*j));
            h.idle.erase(it, h.idle.end());
            h.open -= dropped;
            if (dropped > 0) wake_one(h);
        }
    }

    void close_idle() {
        std::vector<ConnectionPtr> doomed;
        std::lock_guard lock(mutex);
        for (auto& [key, h] : hosts) {
            h.open -= h.idle.size();
            for (auto& c : h.idle) doomed.push_back(std::move(c));
            h.idle.clear();
            wake_one(h);
        }
    }

    asio::awaitable<HttpResponse> exchange(Home home, Endpoint ep, Request req, SendOptions opt,
                                           std::shared_ptr<Progress> progress);
    asio::awaitable<bool> take_slot(Lease& lease, const Home& home);
    asio::awaitable<ConnectionPtr> open_connection(const Home& home, const Endpoint& ep, double timeout_s,
                                                   const std::shared_ptr<Progress>& progress);
    asio::awaitable<ConnectionPtr> connect_(Home home, Endpoint ep, std::shared_ptr<Progress> progress);
};

namespace {

// Closes the idle connections of every pool that used an execution context when that
// context shuts down, while its I/O services still exist.
class ContextGuard : public asio::execution_context::service {
public:
    using key_type = ContextGuard;
    static inline asio::execution_context::id id;

    explicit ContextGuard(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void watch(const std::shared_ptr<ConnectionPool::Impl>& pool) {
        std::lock_guard lock(mutex_);
        std::erase_if(pools_, [](const auto& w) { return w.expired(); });
        for (const auto& w : pools_) {
            if (w.lock() == pool) return;
        }
        pools_.push_back(pool);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<ConnectionPool::Impl>> pools;
        {
            std::lock_guard lock(mutex_);
            pools.swap(pools_);
        }
        for (auto& w : pools) {
            if (auto p = w.lock()) p->drop_context(&context());
        }
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<ConnectionPool::Impl>> pools_;
};

// A pool slot held by one exchange; gives it back (with or without its connection)
// when the exchange ends in any way, cancellation included.
class Lease {
public:
    Lease(std::shared_ptr<ConnectionPool::Impl> pool, std::string key) : pool_(std::move(pool)), key_(std::move(key)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (active) pool_->release(key_, std::move(conn), reusable);
    }

    bool active = false;      // a slot is held
    ConnectionPtr conn;
    bool reusable = false;

    const std::string& key() const { return key_; }

private:
    std::shared_ptr<ConnectionPool::Impl> pool_;
    std::string key_;
};

bool stale_error(const error_code& ec) {
    return ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
           ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
asio::awaitable<std::tuple<error_code, bool>> write_request(Stream& stream, bhttp::request<bhttp::string_body>& req) {
    auto [ec, n] = co_await bhttp::async_write(stream, req, use_tuple);
    (void)n;
    co_return std::tuple{ec, false};
}

struct ReadResult {
    error_code ec;
    bool got_some = false;
    bool keep_alive = false;
    HttpResponse response;
};

template <class Stream>
asio::awaitable<ReadResult> read_response(Stream& stream, beast::flat_buffer& buffer, std::size_t body_limit) {
    ReadResult r;
    for (;;) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(body_limit);
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        (void)n;
        r.got_some = r.got_some || parser.got_some();
        if (ec) {
            r.ec = ec;
            if (parser.is_header_done()) r.response.status = static_cast<int>(parser.get().result_int());
            co_return r;
        }
        auto& msg = parser.get();
        const int status = static_cast<int>(msg.result_int());
        if (status >= 100 && status < 200 && status != 101) continue;   // interim reply
        r.response.status = status;
        r.response.headers.reserve(std::distance(msg.begin(), msg.end()));
        for (const auto& f : msg) {
            std::string name(f.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            r.response.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        r.keep_alive = msg.keep_alive() && !parser.need_eof();
        r.response.body = std::move(msg.body());
        co_return r;
    }
}

template <class A, class B>
auto race(A&& a, B&& b) {
    return asio::experimental::make_parallel_group(std::forward<A>(a), std::forward<B>(b))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace

asio::awaitable<ConnectionPtr> ConnectionPool::Impl::connect_(Home home, Endpoint ep,
                                                              std::shared_ptr<Progress> progress) {
    auto conn = std::make_shared<Connection>(home.io, home.context, ep.tls ? &tls(ep) : nullptr);
    asio::use_service<ContextGuard>(*conn->context).watch(shared_from_this());

    error_code ec;
    auto address = asio::ip::make_address(ep.host, ec);
    if (!ec) {
        progress->step = Progress::Step::connect;
        std::tie(ec) = co_await conn->socket().async_connect(tcp::endpoint(address, ep.port), use_tuple);
    } else {
        // Asynchronous and cancellable: the attempt's time-out bounds the look-up too.
        progress->step = Progress::Step::lookup;
        Resolution resolved = co_await resolve(ep.host, ep.port);
        if (!resolved.error.empty()) {
            throw APIConnectionError("Connection error: cannot resolve " + where(ep) + ": " + resolved.error);
        }
        progress->step = Progress::Step::connect;
        tcp::endpoint chosen;
        std::tie(ec, chosen) = co_await asio::async_connect(conn->socket(), resolved.endpoints, use_tuple);
    }
    if (core::is_cancellation(ec)) throw_aborted();
    if (ec) throw_connection_error("cannot connect to", ep, ec);
    conn->socket().set_option(tcp::no_delay(true), ec);

    if (auto* tls = conn->tls()) {
        progress->step = Progress::Step::handshake;
        SSL* ssl = tls->native_handle();
        if (is_ip_literal(ep.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, ep.host.c_str());
            SSL_set1_host(ssl, ep.host.c_str());
        }
        auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (core::is_cancellation(hec)) throw_aborted();
        if (hec) throw_connection_error("TLS handshake with", ep, hec);
    }
    co_return conn;
}

// Runs on the call's strand: the connect coroutine, the timer and the group's
// cancellations all stay on it.
asio::awaitable<ConnectionPtr> ConnectionPool::Impl::open_connection(const Home& home, const Endpoint& ep,
                                                                     double timeout_s,
                                                                     const std::shared_ptr<Progress>& progress) {
    auto ex = co_await asio::this_coro::executor;
    progress->step = Progress::Step::connect;   // connect_ names the step it is at
    asio::steady_timer timer(ex, to_duration(timeout_s));
    auto [order, eptr, conn, tec] = co_await race(asio::co_spawn(ex, connect_(home, ep, progress), asio::deferred),
                                                  timer.async_wait(asio::deferred));
    if (order[0] == 0) {
        if (eptr) std::rethrow_exception(eptr);
        co_return conn;
    }
    if (!tec) throw APITimeoutError(timeout_text(progress->step, ep, timeout_s, options.max_connections_per_host));
    if (eptr) std::rethrow_exception(eptr);
    throw_aborted();
}

// Runs on the call's strand: takes an idle connection of this execution context (then
// true, the connection in `lease`), or a free slot, or waits for one in FIFO order.
asio::awaitable<bool> ConnectionPool::Impl::take_slot(Lease& lease, const Home& home) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Waiter> waiter;
        bool reused = false;
        std::vector<ConnectionPtr> doomed;   // closed after the lock is released
        {
            std::lock_guard lock(mutex);
            auto& h = hosts[lease.key()];
            expire(h, std::chrono::steady_clock::now(), doomed);
            bool got = false;
            for (auto i = h.idle.size(); i-- > 0;) {   // most recently used first
                if (h.idle[i]->context != home.context) continue;
                lease.conn = std::move(h.idle[i]);   // a taken idle connection brings its slot
                h.idle.erase(h.idle.begin() + static_cast<std::ptrdiff_t>(i));
                reused = true;
                got = true;
                break;
            }
            if (!got && h.open < options.max_connections_per_host) {
                ++h.open;
                got = true;
            }
            if (!got && !h.idle.empty()) {
                // Full, but the oldest idle connection of another context can make room.
                doomed.push_back(std::move(h.idle.front()));
                h.idle.erase(h.idle.begin());
                got = true;
            }
            if (got) {
                lease.active = true;
                // Capacity left over (expired or closed idle connections): the next
                // waiter may use it too.
                if (h.open < options.max_connections_per_host && !h.waiters.empty()) wake_one(h);
            } else {
                waiter = std::make_shared<Waiter>(ex);
                h.waiters.push_back(waiter);
            }
        }
        doomed.clear();
        if (!waiter) co_return reused;
        auto [wec] = co_await waiter->channel.async_receive(use_tuple);
        if (wec) {
            std::lock_guard lock(mutex);
            auto& h = hosts[lease.key()];
            auto it = std::find(h.waiters.begin(), h.waiters.end(), waiter);
            if (it != h.waiters.end()) {
                h.waiters.erase(it);
            } else if (waiter->signalled) {
                wake_one(h);   // pass the wake-up on
            }
            throw_aborted();
        }
    }
}

namespace {

bhttp::request<bhttp::string_body> request_message(const Endpoint& ep, Request req) {
    bhttp::request<bhttp::string_body> msg;
    msg.method_string(req.method);
    msg.target(req.target);
    msg.version(11);
    msg.set(bhttp::field::host, host_header(ep));
    for (auto& [name, value] : req.headers) msg.insert(name, value);
    msg.body() = std::move(req.body);
    msg.prepare_payload();
    return msg;
}

// Writes the request on `conn` and reads the reply; a write error comes back in the
// result's `ec` as a read error would.
asio::awaitable<ReadResult> round_trip(Connection& conn, bhttp::request<bhttp::string_body>& msg,
                                       std::size_t body_limit) {
    error_code ec;
    ReadResult rr;
    if (auto* tls = conn.tls()) {
        std::tie(ec, std::ignore) = co_await write_request(*tls, msg);
        if (!ec) rr = co_await read_response(*tls, conn.buffer, body_limit);
    } else {
        std::tie(ec, std::ignore) = co_await write_request(conn.socket(), msg);
        if (!ec) rr = co_await read_response(conn.socket(), conn.buffer, body_limit);
    }
    if (ec) rr.ec = ec;
    co_return rr;
}

// The error of an exchange that failed with `rr.ec` (not a cancellation).
[[noreturn]] void throw_exchange_error(const ReadResult& rr, const Endpoint& ep, std::size_t body_limit) {
    if (rr.ec == bhttp::error::body_limit) {
        throw APIResponseValidationError(
            "Response body larger than the limit of " + std::to_string(body_limit) + " bytes from " + where(ep) + ".",
            rr.response.status);
    }
    if (rr.ec == bhttp::error::partial_message) throw_connection_error("reply cut short by", ep, rr.ec);
    throw_connection_error(rr.got_some ? "bad reply from" : "no reply from", ep, rr.ec);
}

}  // namespace

// Runs on the call's strand.
asio::awaitable<HttpResponse> ConnectionPool::Impl::exchange(Home home, Endpoint ep, Request req, SendOptions opt,
                                                             std::shared_ptr<Progress> progress) {
    Lease lease(shared_from_this(), key_of(ep));
    bool reused = co_await take_slot(lease, home);
    // The peer may have closed the idle connection meanwhile; checked outside the lock.
    if (lease.conn && lease.conn->unusable()) {
        lease.conn.reset();   // its slot stays ours for a fresh connection
        reused = false;
    }
    auto msg = request_message(ep, std::move(req));

    for (int round = 0;; ++round) {
        if (!lease.conn) {
            lease.conn = co_await open_connection(home, ep, opt.connect_timeout_s, progress);
            reused = false;
        }
        progress->step = Progress::Step::reply;
        ReadResult rr = co_await round_trip(*lease.conn, msg, options.max_response_bytes);
        if (core::is_cancellation(rr.ec)) throw_aborted();
        if (rr.ec) {
            if (reused && round == 0 && !rr.got_some && stale_error(rr.ec)) {
                // The server closed the kept-alive connection meanwhile: one fresh try.
                lease.conn.reset();
                continue;
            }
            throw_exchange_error(rr, ep, options.max_response_bytes);
        }
        lease.reusable = rr.keep_alive && lease.conn->buffer.size() == 0;
        co_return std::move(rr.response);
    }
}

ConnectionPool::ConnectionPool(PoolOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

ConnectionPool::~ConnectionPool() { impl_->close_idle(); }

namespace {

// On the call's strand: starts the time-out and the exchange.
void start_call(const std::shared_ptr<Call>& call, asio::awaitable<HttpResponse> work, double timeout_s) {
    call->timer.expires_after(to_duration(timeout_s));
    call->timer.async_wait([call](error_code ec) {
        if (ec || call->finished) return;
        call->timed_out = true;
        call->timed_out_at = call->progress.step;
        call->cancel.emit(asio::cancellation_type::terminal);
    });
    auto on_done = [call](std::exception_ptr error, HttpResponse response) {
        call->finished = true;
        call->timer.cancel();
        call->error = std::move(error);
        call->response = std::move(response);
        // Signalled from a later turn of the strand, once the exchange coroutine is
        // gone entirely: the caller may free the call (and the cancellation handlers
        // the coroutine left in `cancel`) as soon as it is signalled.
        asio::post(call->strand, [call] {
            call->cancel.slot().clear();
            call->done.try_send(error_code{});
        });
    };
    asio::co_spawn(call->strand, std::move(work), asio::bind_cancellation_slot(call->cancel.slot(), std::move(on_done)));
}

}  // namespace

asio::awaitable<HttpResponse> ConnectionPool::send(Endpoint endpoint, Request request, SendOptions options) {
    auto impl = impl_;
    const auto caller = co_await asio::this_coro::executor;
    const Home home = home_of(caller);
    auto call = std::make_shared<Call>(caller, home.io);
    const Endpoint target = endpoint;   // named in a time-out's text
    auto work = impl->exchange(home, std::move(endpoint), std::move(request), options,
                               std::shared_ptr<Progress>(call, &call->progress));
    asio::dispatch(call->strand, [call, work = std::move(work), timeout_s = options.timeout_s]() mutable {
        start_call(call, std::move(work), timeout_s);
    });

    // The caller's cancellation is handed to the strand, and the caller then waits until
    // the exchange has let its connection and slot go. The wait itself is never
    // cancelled: a receive cancelled on this kind of channel can leave it unable to take
    // the message sent afterwards.
    auto stop = [call] {
        asio::dispatch(call->strand, [call] {
            if (!call->finished) call->cancel.emit(asio::cancellation_type::terminal);
        });
    };
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        stop();
    } else if (state.slot().is_connected()) {
        state.slot().assign([stop](asio::cancellation_type) { stop(); });
    }
    const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await call->done.async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    if (state.slot().is_connected()) state.slot().clear();
    if (state.cancelled() != asio::cancellation_type::none) throw_aborted();

    // Taken out of the call, so the exception object is released on this side only (the
    // strand may drop the last reference to the call at any moment now).
    std::exception_ptr error = std::exchange(call->error, nullptr);
    if (!error) co_return std::move(call->response);
    if (call->timed_out) {
        throw APITimeoutError(
            timeout_text(call->timed_out_at, target, options.timeout_s, impl->options.max_connections_per_host));
    }
    std::rethrow_exception(std::move(error));
}

void ConnectionPool::close_idle() { impl_->close_idle(); }

std::size_t ConnectionPool::idle_connections() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& [k, h] : impl_->hosts) n += h.idle.size();
    return n;
}

std::size_t ConnectionPool::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& [k, h] : impl_->hosts) n += h.open;
    return n;
}

}  // namespace vendrask::openai::http
