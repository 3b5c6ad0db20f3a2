/*
 * Runs a scripted HTTP/1.1 server on loopback, with optional TLS, and builds Chat Completions
 * replies for it to send. One background thread runs the io_context: accept_loop starts a serve
 * coroutine per connection, which reads requests, records them, and asks reply_for for an answer.
 * Callers on other threads script replies and inspect recordings through state guarded by one
 * mutex, with a condition variable for waiting. Sockets and the session map belong to the server
 * thread, so closing connections from outside is posted to it. The fault set on a reply decides
 * whether it is sent whole, cut short, reset, withheld or dropped.
 */
#include "testing/fake_openai_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

// GCC 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes each awaited operation return its error_code in a tuple instead of throwing, so a broken
// connection is an ordinary branch in the coroutines.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// An unlisted status still gets a phrase, so a test can script an unusual number and the status
// line stays well formed.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 422: return "Unprocessable Content";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

// The nested braces become JSON objects because each inner list is a pair that starts with a
// string. The result has a single "error" member holding message, type, and null param and code.
core::Json error_body(std::string_view message, std::string_view type) {
    return core::Json{{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

// Shared by all servers in the process. It is atomic because replies can be built on a test's
// thread and, inside a handler, on a server thread at the same time.
std::atomic<std::uint64_t> completion_counter{0};

}  // namespace

// ---- requests and replies ----

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    // Stored names were lowercased when the request was parsed, so lowering the argument is enough
    // for a case-insensitive match. With repeated headers the first one received wins.
    const std::string key = lower(name);
    for (const auto& [k, v] : headers) {
        if (k == key) return v;
    }
    return std::nullopt;
}

FakeResponse FakeResponse::json(const core::Json& body, int status) {
    FakeResponse r;
    r.status = status;
    // dump() throws on strings that are not valid UTF-8; use raw() to send such bytes.
    r.body = body.dump();
    return r;
}

FakeResponse FakeResponse::raw(int status, std::string body, std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

FakeResponse FakeResponse::error(int status, std::string message, std::string type) {
    return json(error_body(message, type), status);
}

FakeResponse FakeResponse::rate_limited(std::string retry_after, std::string message) {
    auto r = error(429, std::move(message), "requests");
    // An empty retry_after leaves the header out altogether. Otherwise the text is sent unchanged,
    // so a test can use any form of the value.
    if (!retry_after.empty()) r.headers.emplace_back("Retry-After", std::move(retry_after));
    return r;
}

FakeResponse FakeResponse::server_error(int status, std::string message) {
    return error(status, std::move(message), "server_error");
}

// The connection closes without a byte of reply, after the request has been recorded and any delay
// has passed.
FakeResponse FakeResponse::dropped() {
    FakeResponse r;
    r.fault = Fault::drop;
    return r;
}

// `sent` is the part of the body that does arrive. serve_stream declares a Content-Length 100
// bytes larger than it, then closes, so the client sees the body end early.
FakeResponse FakeResponse::truncated(std::string sent) {
    FakeResponse r;
    r.fault = Fault::truncate;
    r.body = std::move(sent);
    return r;
}

// No reply is ever written; the connection stays open until the client gives up or the server
// closes it.
FakeResponse FakeResponse::hang() {
    FakeResponse r;
    r.fault = Fault::hang;
    return r;
}

FakeResponse FakeResponse::reset(std::string sent) {
    FakeResponse r;
    r.fault = Fault::reset;
    r.body = std::move(sent);
    return r;
}

// Appends without replacing, so a name given twice is sent twice, and a Content-Type added here
// goes out beside the one from content_type. The returned reference is to this object: on a
// temporary, copy the result before the full expression ends.
FakeResponse& FakeResponse::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// The wait comes before the fault is acted on, so it also postpones a drop, a reset or a truncated
// reply. Zero or a negative delay means no wait.
FakeResponse& FakeResponse::with_delay(std::chrono::milliseconds d) {
    delay = d;
    return *this;
}

// ---- server ----

namespace {

// One accepted connection, plain or TLS. The serve coroutine shares ownership of it, while
// Impl::sessions holds only a raw pointer for closing it from elsewhere on the server thread.
struct Session {
    using TlsStream = asio::ssl::stream<tcp::socket>;
    std::size_t id = 0;
    // Empty only between construction and the emplace in accept_loop. socket() throws on the empty
    // state, so the stream must be set before the session is served.
    std::variant<std::monostate, tcp::socket, TlsStream> stream;

    tcp::socket& socket() {
        if (auto* s = std::get_if<tcp::socket>(&stream)) return *s;
        return std::get<TlsStream>(stream).next_layer();
    }
    // Ends the TCP connection directly, without a TLS closing exchange. Errors go into ec and are
    // ignored, so closing a socket that is already closed does no harm; several paths rely on
    // that.
    void close() {
        error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }
    // Closes with a TCP reset: the peer's next read fails with "connection reset".
    void reset() {
        error_code ec;
        // Linger with a zero timeout makes close() abort the connection instead of ending it in
        // the normal way.
        socket().set_option(asio::socket_base::linger(true, 0), ec);
        socket().close(ec);
    }
};

}  // namespace

struct FakeOpenAIServer::Impl {
    // Declared before the io_context: coroutine frames destroyed with it still touch them.
    FakeServerOptions options;
    std::optional<asio::ssl::context> tls;
    // Guards the queue, handler, recorded requests and counters, which the server thread and the
    // callers share. It is mutable so that the const accessors can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::deque<FakeResponse> queue;
    FakeHandler handler;
    std::vector<FakeRequest> requests;
    // Not reset by clear_requests: after three requests and a clear, the next one still gets index
    // 3.
    std::size_t next_index = 0;
    std::size_t accepted = 0;
    std::size_t closed_by_client = 0;
    std::map<std::size_t, Session*> sessions;   // server thread only
    std::uint16_t port = 0;
    bool stopped = false;

    // The hint of 1 matches the single thread that calls run(). Coroutines therefore never run in
    // parallel, which is why `sessions` needs no lock.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::thread thread;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Session> session);
    template <class Stream>
    asio::awaitable<void> serve_stream(Stream& stream, Session& session);
    FakeResponse reply_for(const FakeRequest& request);

    // Called when a read fails for a reason other than operation_aborted. A read cancelled by this
    // server's own close reports operation_aborted, so those closes stay out of the count.
    void client_closed() {
        std::lock_guard lock(mutex);
        ++closed_by_client;
        cv.notify_all();
    }
};

asio::awaitable<void> FakeOpenAIServer::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            // Closing the acceptor in stop() ends the loop. Other accept errors concern a single
            // connection attempt, and the loop goes on to the next.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            continue;
        }
        auto session = std::make_shared<Session>();
        {
            std::lock_guard lock(mutex);
            // Ids start at 1 and equal the running count of accepted connections. A TLS connection
            // is counted before its handshake, so a failed handshake still counts as accepted.
            session->id = ++accepted;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (tls) {
            session->stream.emplace<Session::TlsStream>(std::move(socket), *tls);
        } else {
            session->stream.emplace<tcp::socket>(std::move(socket));
        }
        asio::co_spawn(io, serve(session), asio::detached);
    }
}

asio::awaitable<void> FakeOpenAIServer::Impl::serve(std::shared_ptr<Session> session) {
    sessions[session->id] = session.get();
    // Removes the map entry however the coroutine ends, including when its frame is destroyed with
    // the io_context. As a local it is destroyed before the `session` parameter, so the raw
    // pointer leaves the map before the Session can be freed.
    struct Unregister {
        Impl* self;
        std::size_t id;
        ~Unregister() { self->sessions.erase(id); }
    } unregister{this, session->id};
    if (auto* s = std::get_if<Session::TlsStream>(&session->stream)) {
        auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::server, use_tuple);
        // A failed handshake is not reported through client_closed(), so tests waiting for client
        // closes do not see it.
        if (ec) {
            session->close();
            co_return;
        }
        co_await serve_stream(*s, *session);
    } else {
        co_await serve_stream(std::get<tcp::socket>(session->stream), *session);
    }
}

// Queued replies come first, in order and one per request; the handler is asked only when the
// queue is empty. With neither, the client gets a 500 that names the method and target, which
// makes an unexpected request easy to spot.
FakeResponse FakeOpenAIServer::Impl::reply_for(const FakeRequest& request) {
    FakeHandler h;
    {
        std::lock_guard lock(mutex);
        if (!queue.empty()) {
            FakeResponse r = std::move(queue.front());
            queue.pop_front();
            return r;
        }
        // Copied so it can run without the lock: the mutex is not recursive, and a handler may
        // want to call enqueue() or requests(). It runs on the server thread, so a slow handler
        // stalls every connection, and it must not call close_all_connections() or stop(), which
        // wait for that same thread.
        h = handler;
    }
    if (h) {
        try {
            return h(request);
        } catch (const std::exception& e) {
            return FakeResponse::server_error(500, std::string("fake server: handler failed: ") + e.what())
                .with_header("x-should-retry", "false");
        }
    }
    return FakeResponse::server_error(500, "fake server: no scripted reply for " + request.method + " " + request.target)
        .with_header("x-should-retry", "false");
}

// Handles one connection's requests in turn until either side closes. Being a template, it serves
// the plain socket and the TLS stream with the same code.
template <class Stream>
asio::awaitable<void> FakeOpenAIServer::Impl::serve_stream(Stream& stream, Session& session) {
    // Holds bytes received but not yet used. It outlives a single request, so the start of a
    // following request that arrived early is kept for the next turn of the loop.
    std::string buf;
    char chunk[16 * 1024];
    auto read_more = [&]() -> asio::awaitable<error_code> {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
        buf.append(chunk, n);
        co_return ec;
    };
    // Takes the data by value so that the coroutine frame owns the bytes until the write has
    // finished.
    auto write_all = [&](std::string data) -> asio::awaitable<error_code> {
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), use_tuple);
        (void)n;
        co_return ec;
    };
    // For requests that cannot be parsed or accepted. They are answered before the recording step,
    // so they do not appear in requests() and use up no scripted reply. The connection closes
    // because the start of the next request can no longer be located.
    auto answer_error = [&](int status, std::string_view message) -> asio::awaitable<void> {
        std::string body = error_body(message, "invalid_request_error").dump();
        co_await write_all("HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body);
        session.close();
    };

    for (;;) {
        // Request head.
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > kHeaderLimit) {
                co_await answer_error(431, "request head too large");
                co_return;
            }
            error_code ec = co_await read_more();
            if (ec) {
                if (ec != asio::error::operation_aborted) client_closed();
                session.close();
                co_return;
            }
        }
        FakeRequest req;
        std::string_view head(buf.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.rfind(' ');
        // Two separate spaces are needed. For "POST /v1/chat?x=1 HTTP/1.1", sp1 is 4 and sp2 is
        // 17, so the target is the 12 characters between them, the path "/v1/chat" and the query
        // "x=1". With one space sp1 equals sp2 and the line is refused.
        if (sp1 == std::string_view::npos || sp2 == sp1) {
            co_await answer_error(400, "malformed request line");
            co_return;
        }
        req.method = std::string(request_line.substr(0, sp1));
        req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        const bool http10 = request_line.substr(sp2 + 1) == "HTTP/1.0";
        auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string_view::npos) end = head.size();
            std::string_view line = head.substr(pos, end - pos);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                req.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
            }
            // After the last line this lands past head.size(), which ends the loop.
            pos = end + 2;
        }
        // Removes the head and its blank line. `head` and the views taken from it point into buf
        // and must not be used after this; req holds its own copies.
        buf.erase(0, head_end + 4);

        // Body (Content-Length only).
        if (req.header("transfer-encoding")) {
            co_await answer_error(411, "fake server: chunked request bodies are not supported");
            co_return;
        }
        std::size_t length = 0;
        if (auto cl = req.header("content-length")) {
            auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
            // The whole value must be a number: "12x" stops at the x and is refused, as are "-1"
            // and a value too large for size_t. Without the header the length stays 0 and the body
            // is empty.
            if (ec != std::errc() || ptr != cl->data() + cl->size() || cl->empty()) {
                co_await answer_error(400, "bad Content-Length");
                co_return;
            }
        }
        if (length > kBodyLimit) {
            co_await answer_error(413, "request body too large");
            co_return;
        }
        while (buf.size() < length) {
            error_code ec = co_await read_more();
            if (ec) {
                if (ec != asio::error::operation_aborted) client_closed();
                session.close();
                co_return;
            }
        }
        req.body_text = buf.substr(0, length);
        buf.erase(0, length);
        if (!req.body_text.empty()) {
            // Parsing without exceptions yields a discarded value for invalid JSON, which is
            // turned into null. A test can still read the original bytes in body_text.
            req.body = core::Json::parse(req.body_text, nullptr, false);
            if (req.body.is_discarded()) req.body = nullptr;
        }
        req.connection_id = session.id;
        bool client_wants_close = http10;
        // HTTP/1.1 stays open unless the header says "close"; HTTP/1.0 closes unless it says
        // "keep-alive". The header value is compared as a whole.
        if (auto c = req.header("connection")) client_wants_close = lower(*c) == "close" || (http10 && lower(*c) != "keep-alive");
        {
            // Recorded before the reply is chosen, so a client that has its answer can count on
            // the request being in requests(), and a handler can find it there too.
            std::lock_guard lock(mutex);
            req.index = next_index++;
            requests.push_back(req);
        }
        cv.notify_all();

        FakeResponse reply = reply_for(req);
        if (reply.delay.count() > 0) {
            asio::steady_timer timer(io, reply.delay);
            auto [ec] = co_await timer.async_wait(use_tuple);
            // The timer is the only thing awaited here, so a client that leaves during the delay
            // is noticed only at a later read or write.
            if (ec) co_return;
        }
        switch (reply.fault) {
            case Fault::drop:
                session.close();
                co_return;
            case Fault::hang:
                // Keeps reading and ignores what arrives, because a pending read is how the
                // client's close is noticed and counted.
                for (;;) {
                    error_code ec = co_await read_more();
                    if (ec) {
                        if (ec != asio::error::operation_aborted) client_closed();
                        session.close();
                        co_return;
                    }
                }
            case Fault::truncate:
            case Fault::reset: {
                std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                                  "\r\nContent-Type: " + reply.content_type +
                                  "\r\nContent-Length: " + std::to_string(reply.body.size() + 100) + "\r\n\r\n" +
                                  reply.body;
                co_await write_all(std::move(out));
                if (reply.fault == Fault::reset) {
                    session.reset();
                } else {
                    session.close();
                }
                co_return;
            }
            case Fault::none: break;
        }
        const bool close_after = reply.close || client_wants_close;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        out += "Content-Type: " + reply.content_type + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += close_after ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        out += "\r\n";
        out += reply.body;
        if (error_code ec = co_await write_all(std::move(out)); ec) {
            session.close();
            co_return;
        }
        if (close_after) {
            session.close();
            co_return;
        }
    }
}

FakeOpenAIServer::FakeOpenAIServer(FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // Either file switches TLS on, and then both are required; a lone one throws before any socket
    // is opened.
    if (impl_->options.cert_file || impl_->options.key_file) {
        if (!impl_->options.cert_file || !impl_->options.key_file) {
            throw std::runtime_error("FakeOpenAIServer: TLS needs both cert_file and key_file");
        }
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(impl_->options.cert_file->string());
        impl_->tls->use_private_key_file(impl_->options.key_file->string(), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide. The
    // chosen number is read back below, before the thread starts, and does not change afterwards,
    // so port() needs no lock.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, since run() returns at once when it has no work. The
    // socket is already listening by then, so a client may connect as soon as the constructor
    // returns.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeOpenAIServer::~FakeOpenAIServer() { stop(); }

void FakeOpenAIServer::stop() {
    // Lets the destructor follow an explicit stop() without doing the work twice.
    if (impl_->stopped) return;
    impl_->stopped = true;
    asio::post(impl_->io, [impl = impl_.get()] {
        error_code ec;
        impl->acceptor.close(ec);
        for (auto& [id, s] : impl->sessions) s->close();
        // Coroutines that are still suspended may not resume after this; their frames are
        // destroyed with the io_context when Impl goes away.
        impl->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeOpenAIServer::port() const { return impl_->port; }

std::string FakeOpenAIServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://" + impl_->options.host_name + ":" +
           std::to_string(impl_->port) + impl_->options.base_path;
}

void FakeOpenAIServer::set_handler(FakeHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

void FakeOpenAIServer::enqueue(FakeResponse response) {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.push_back(std::move(response));
}

void FakeOpenAIServer::enqueue(const core::Json& chat_completion) { enqueue(FakeResponse::json(chat_completion)); }

void FakeOpenAIServer::enqueue_all(std::vector<FakeResponse> responses) {
    // One lock for the whole list, so a request arriving meanwhile finds either none of these
    // replies or all of them.
    std::lock_guard lock(impl_->mutex);
    for (auto& r : responses) impl_->queue.push_back(std::move(r));
}

std::size_t FakeOpenAIServer::queued() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->queue.size();
}

std::vector<FakeRequest> FakeOpenAIServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeOpenAIServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

void FakeOpenAIServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

bool FakeOpenAIServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Returns at once if enough requests are already there, and false if the timeout passes first.
    // It counts what is recorded now, so after clear_requests() the count starts again from zero.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t FakeOpenAIServer::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::size_t FakeOpenAIServer::connections_closed_by_client() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->closed_by_client;
}

bool FakeOpenAIServer::wait_for_client_closes(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed_by_client >= n; });
}

void FakeOpenAIServer::close_all_connections() {
    // After stop() nothing runs the io_context, so the posted task would never execute and the
    // wait below would not end.
    if (impl_->stopped) return;
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(impl_->io, [impl = impl_.get(), &done] {
        // Closing only cancels pending operations; their coroutines resume later, so no entry is
        // erased from the map during this loop. The acceptor stays open and clients can reconnect.
        for (auto& [id, s] : impl->sessions) s->close();
        done.set_value();
    });
    f.wait();
}

// ---- reply builders ----

namespace {

// The parts common to all completions, with an empty choices array for the caller to fill.
// total_tokens is derived: 10 prompt and 5 completion tokens give 15.
core::Json completion_shell(std::string_view model, Usage usage) {
    const auto n = ++completion_counter;
    return core::Json{
        {"id", "chatcmpl-fake" + std::to_string(n)},
        {"object", "chat.completion"},
        {"created", static_cast<long long>(std::time(nullptr))},
        {"model", model},
        {"choices", core::Json::array()},
        {"usage",
         {{"prompt_tokens", usage.prompt_tokens},
          {"completion_tokens", usage.completion_tokens},
          {"total_tokens", usage.prompt_tokens + usage.completion_tokens}}},
    };
}

}  // namespace

core::Json chat_completion_text(std::string_view text, Usage usage, std::string_view model) {
    core::Json j = completion_shell(model, usage);
    j["choices"].push_back({{"index", 0},
                            {"message", {{"role", "assistant"}, {"content", text}, {"refusal", nullptr}}},
                            {"logprobs", nullptr},
                            {"finish_reason", "stop"}});
    return j;
}

core::Json chat_completion_tool_calls(const std::vector<ToolCallSpec>& calls, Usage usage, std::string_view model) {
    core::Json j = completion_shell(model, usage);
    core::Json tool_calls = core::Json::array();
    std::size_t i = 0;
    for (const auto& c : calls) {
        ++i;
        // Default ids follow the position within this reply: if only the second call lacks an id,
        // it gets "call_2". Numbering restarts for each reply, so give explicit ids where they
        // must differ across turns.
        std::string id = c.id.empty() ? "call_" + std::to_string(i) : c.id;
        // The API carries arguments as a string of JSON. An object is serialised into one, while a
        // string passes through untouched, which lets a test send malformed arguments.
        std::string args = c.arguments.is_string() ? c.arguments.get<std::string>() : c.arguments.dump();
        tool_calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", args}}}});
    }
    j["choices"].push_back(
        {{"index", 0},
         {"message", {{"role", "assistant"}, {"content", nullptr}, {"refusal", nullptr}, {"tool_calls", tool_calls}}},
         {"logprobs", nullptr},
         {"finish_reason", "tool_calls"}});
    return j;
}

// The general builder: absent content, refusal and finish_reason become null, and nothing is
// inferred. A choice with tool calls does not get finish_reason "tool_calls" unless the caller
// sets it.
core::Json chat_completion(const ChoiceSpec& choice, Usage usage, std::string_view model) {
    core::Json j = completion_shell(model, usage);
    core::Json message = {{"role", "assistant"},
                          {"content", choice.content ? core::Json(*choice.content) : core::Json(nullptr)},
                          {"refusal", choice.refusal ? core::Json(*choice.refusal) : core::Json(nullptr)}};
    // Without calls the tool_calls member is left out rather than sent as an empty array.
    if (!choice.tool_calls.empty()) {
        core::Json tool_calls = core::Json::array();
        std::size_t i = 0;
        for (const auto& c : choice.tool_calls) {
            ++i;
            std::string id = c.id.empty() ? "call_" + std::to_string(i) : c.id;
            std::string args = c.arguments.is_string() ? c.arguments.get<std::string>() : c.arguments.dump();
            tool_calls.push_back(
                {{"id", id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", args}}}});
        }
        message["tool_calls"] = std::move(tool_calls);
    }
    j["choices"].push_back(
        {{"index", 0},
         {"message", std::move(message)},
         {"logprobs", nullptr},
         {"finish_reason", choice.finish_reason ? core::Json(*choice.finish_reason) : core::Json(nullptr)}});
    return j;
}

}  // namespace vendrask::testing
