/*
 * Sends chat-completion and raw POST calls to one configured base address, retries failed
 * attempts, and turns replies into JSON or typed errors. A client is built from options and
 * environment variables resolved once into a `Resolved`, which later calls read together with the
 * connection pool. The chat forms go through `send_chat_completion`, which writes the request text
 * before it returns, then `chat_completion_`, then the retry loop in `send_`; `post_raw` enters at
 * `send_`. The Azure client has its own `request_target` and `add_auth_headers`, and the rest of
 * the path is shared. `ChatCompletionRequest` holds pointers to the caller's data, so that data
 * must stay alive until the text has been written. Error replies are gathered in
 * `throw_for_reply`, which masks the API key in the texts it puts into the exception.
 */
#include "openai/client.hpp"
#include "openai/content_coding.hpp"

#include "core/clock.hpp"
#include "core/env.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/pytext.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <random>
#include <sstream>
#include <stdexcept>

// GCC 12 reports a false mismatched-new-delete on coroutine frames that use the
// frame allocator of the asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::openai {

namespace asio = boost::asio;

namespace {

// The function-local static looks the logger up on the first call and keeps the reference for
// later ones.
core::logging::Logger& log() {
    static auto& logger = core::logging::get_logger("vendrask.openai");
    return logger;
}

constexpr const char* kDefaultBaseUrl = "https://api.openai.com/v1";
constexpr const char* kUserAgent = "vendrask-openai/0.1";

// The lambda takes `unsigned char` because `std::tolower` is undefined for negative values, which
// a plain `char` can hold for bytes from 0x80 up.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The size test comes first because `std::equal` reads as many bytes of `b` as `a` has.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// A variable that is set but empty counts as unset, so callers can fall back to a default or
// report it as missing.
std::optional<std::string> env_nonempty(const char* name) {
    auto v = core::env::get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Header names are RFC 9110 tokens; values may not hold CR, LF or NUL (they would
// end the header and let the value write further headers).
void check_header(const std::string& name, const std::string& value, const char* what) {
    static constexpr std::string_view tchar = "!#$%&'*+-.^_`|~";
    // An empty name is refused on its own, since `all_of` is true for an empty range.
    bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || tchar.find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (!ok) throw core::ValueError(std::string("Invalid ") + what + " name: " + name);
    // The length 3 is given because a view built from the plain literal would stop at the NUL and
    // leave it out of the search.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw core::ValueError(std::string("Invalid ") + what + " value for " + name + ": line breaks are not allowed");
    }
}

void check_timeout(double seconds, const char* what) {
    // Written as `!(seconds > 0)` so that NaN is refused along with zero and negative values;
    // `isfinite` then refuses infinity.
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        throw core::ValueError(std::string(what) + " must be a positive number of seconds");
    }
}

// Keeps letters, digits and `-._~` and writes each other byte as `%XX`. A space becomes `%20` and
// a slash `%2F`, so a name encoded here stays within one path segment.
std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    // An empty search text would match at each position, so it changes nothing. Callers may
    // therefore pass an empty API key.
    if (what.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the searched text
    // is not replaced again and the loop ends.
    for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
        text.replace(pos, what.size(), with);
    }
}

// Masks `key` in place in string values, going down through arrays and objects. The iteration over
// an object yields its member values.
void scrub_json(core::Json& j, const std::string& key) {
    if (j.is_string()) {
        auto& s = j.get_ref<std::string&>();
        replace_all(s, key, "***");
    } else if (j.is_structured()) {
        for (auto& item : j) scrub_json(item, key);
    }
}

// Cuts at a code-point boundary.
std::string snippet(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // `text[cut]` is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the
    // cut moves back, so a two-byte character starting at 199 with `max` 200 is dropped whole. The
    // ellipsis comes on top of `max`.
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

// Turns each run of whitespace into one space and drops it at both ends: "  a \n b " becomes "a
// b".
std::string collapse_space(std::string_view text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            // The space is only remembered here and is written before the next visible character.
            // Trailing whitespace therefore leaves nothing, and leading whitespace is ignored
            // because `out` is still empty.
            space = !out.empty();
        } else {
            if (space) out.push_back(' ');
            space = false;
            out.push_back(c);
        }
    }
    return out;
}

// Visible text of an HTML page: the title when there is one, else the text without tags.
std::string html_text(std::string_view body) {
    // Only the first 64 KiB are looked at, which bounds the work on a large page. Lowering keeps
    // the length, so offsets found in `lowered` also hold in `body`, from which the title is taken
    // in its own case.
    std::string lowered = lower(body.substr(0, std::min<std::size_t>(body.size(), 64 * 1024)));
    auto t = lowered.find("<title");
    if (t != std::string::npos) {
        auto open_end = lowered.find('>', t);
        auto close = lowered.find("</title", t);
        // `close` must lie past the end of the opening tag, otherwise the length computed for
        // `substr` would wrap around.
        if (open_end != std::string::npos && close != std::string::npos && close > open_end) {
            auto title = collapse_space(body.substr(open_end + 1, close - open_end - 1));
            // A blank title says nothing, so the search goes on to the page text.
            if (!title.empty()) return title;
        }
    }
    std::string out;
    bool in_tag = false;
    for (char c : body.substr(0, std::min<std::size_t>(body.size(), 64 * 1024))) {
        if (c == '<') {
            in_tag = true;
            // The space keeps words apart that only a tag separated: "a<br>b" gives "a b".
            // `collapse_space` removes the surplus at the end.
            out.push_back(' ');
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    return collapse_space(out);
}

// Escapes what would not show as text: C0/C1 controls and DEL as \xNN, line and
// direction controls as \uNNNN, each invalid UTF-8 byte as \xNN; the rest is kept.
std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Writes one byte as a backslash, an x and two hex digits; the masks keep both indexes within
    // the 16 digits.
    auto byte_escape = [&](unsigned v) {
        out += "\\x";
        out.push_back(hex[(v >> 4) & 15]);
        out.push_back(hex[v & 15]);
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // A backslash in the input is doubled, so it can be told from the escapes written
            // here.
            if (c == '\\') {
                out += "\\\\";
            } else if (c < 0x20 || c == 0x7F) {
                byte_escape(c);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // The lead byte gives the length of the sequence. A stray continuation byte (0x80 to 0xBF)
        // gets 1 and is escaped as invalid below.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // On a bad or cut-off sequence just this one byte is escaped and the scan resumes at the
        // next, so a valid character right behind it is still shown. The bounds test comes before
        // the validity test, since `substr` would quietly shorten the piece.
        if (len == 1 || i + len > text.size() || !core::pytext::is_valid_utf8(text.substr(i, len))) {
            byte_escape(c);
            ++i;
            continue;
        }
        const char32_t cp = core::pytext::to_u32(text.substr(i, len)).front();
        // Covers the C1 controls, zero-width characters and direction marks, line and paragraph
        // separators, direction embeddings and isolates, and the byte order mark. Left as they
        // are, these could reorder or break a log line without being seen.
        const bool hidden = (cp >= 0x80 && cp < 0xA0) || (cp >= 0x200B && cp <= 0x200F) ||
                            (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
        if (cp < 0xA0 && hidden) {
            byte_escape(static_cast<unsigned>(cp));
        } else if (hidden) {
            // Eight bytes are enough: the hidden code points go no higher than U+FEFF, so the text
            // is six characters and the terminating NUL.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Whether a body can be shown as text (its controls escaped): valid UTF-8 without NUL
// bytes, and no content coding left (the client decodes the codings it asks for).
bool is_text_body(std::string_view body, const std::string& encoding) {
    // An absent coding and `identity` both mean that the bytes are the content itself.
    if (!encoding.empty() && encoding != "identity") return false;
    return body.find('\0') == std::string_view::npos && core::pytext::is_valid_utf8(body);
}

// A short, printable description of a reply body that is not the expected JSON. Without
// `with_content` (a 2xx reply: the body is model output, and hosts log error texts) it
// names the body's kind, type, coding and size only; otherwise (an error reply, such as a
// gateway's error page) it shows the start of the body, escaped.
std::string describe_body(const HttpResponse& reply, bool with_content = true) {
    // Header values are lowered before the comparisons below, and they pass through `printable`
    // before being shown because the peer chose them.
    const std::string type = lower(reply.header("content-type").value_or(""));
    const std::string encoding = lower(reply.header("content-encoding").value_or(""));
    if (!is_text_body(reply.body, encoding)) {
        // A coding left on the body (one not read here, or one that did not decode) makes
        // it unreadable whatever it holds: described as coded, not as non-text.
        const bool coded = !encoding.empty() && encoding != "identity";
        std::string what = std::string(coded ? "coded" : "non-text") + " response body (content-type: " +
                           (type.empty() ? "none" : printable(type)) + ", content-encoding: " +
                           (encoding.empty() ? "none" : printable(encoding)) + ", " +
                           std::to_string(reply.body.size()) + " bytes)";
        // Stops before any byte of the content is added, as the caller asked for the kind, type,
        // coding and size only.
        if (!with_content) return what;
        const std::string_view head = std::string_view(reply.body).substr(0, 48);
        std::string shown;
        for (unsigned char c : head) {   // byte by byte: the body is not text
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                shown.push_back(static_cast<char>(c));
            } else {
                // A byte passed alone to `printable` cannot form a multi-byte character, so
                // anything from 0x80 up comes out as `\xNN`, even when the cut at 48 bytes splits
                // a character.
                shown += printable(std::string(1, static_cast<char>(c)));
            }
        }
        return what + ": " + shown + (reply.body.size() > head.size() ? "…" : "");
    }
    const std::string trimmed = collapse_space(reply.body);
    // Whitespace alone counts as empty. The return also guarantees that `trimmed.front()` below
    // has a character to read.
    if (trimmed.empty()) return "empty response body";
    if (!with_content) {
        const bool html = type.find("html") != std::string::npos || trimmed.front() == '<';
        return std::string(html ? "HTML" : "non-JSON") + " response body (content-type: " +
               (type.empty() ? "none" : printable(type)) + ", " + std::to_string(reply.body.size()) + " bytes)";
    }
    // A body that starts with `<` is taken as HTML even when the content type says otherwise, so
    // that the markup is stripped before the text is cut.
    if (type.find("html") != std::string::npos || trimmed.front() == '<') {
        // The text is cut first and escaped afterwards, so an escape is not split; the shown text
        // can be longer than 200 bytes because of it.
        return "HTML response body instead of JSON: " + printable(snippet(html_text(reply.body), 200));
    }
    return "non-JSON response body" + (type.empty() ? std::string() : " (" + printable(type) + ")") + ": " +
           printable(snippet(trimmed, 200));
}

// The body parsed with the depth limit; nullopt (and the reason) when it is not JSON. The
// reason gives the position of the fault, never the text read there.
std::optional<core::Json> parse_reply(std::string_view body, std::string* reason = nullptr) {
    try {
        return core::loads(body);
    } catch (const core::ValueError& e) {
        if (reason) {
            *reason = e.what();
            // The part of the parser's message from this marker on would quote the body. The match
            // relies on the exact wording of the message from `core::loads`.
            if (auto cut = reason->find("; last read:"); cut != std::string::npos) reason->erase(cut);
        }
        return std::nullopt;
    }
}

// Declared ahead of its definition because `chat_completion_` calls it for 2xx replies that hold
// an error.
[[noreturn]] void throw_for_reply(const HttpResponse& reply, const std::string& key, std::optional<core::Json> parsed);

// Reads a whole text as a number and gives NaN for anything else, so callers test with `isnan`: "
// 2.5 " is 2.5, while "2.5s" and "" are NaN. `from_chars` does not depend on the locale, so the
// decimal point is a dot everywhere.
double parse_number(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Checking `ptr` against the end refuses texts that merely begin with a number, such as the
    // day of a date.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nan("");
    return v;
}

// Seconds since the epoch of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT", weekday
// optional), or NaN.
double parse_http_date(std::string_view text) {
    std::string s(text);
    // Drops the weekday up to the comma, which the format string below has no place for.
    if (auto comma = s.find(','); comma != std::string::npos) s = s.substr(comma + 1);
    std::istringstream in(s);
    // Month names are matched through the stream's locale. The classic one expects the English
    // names HTTP dates use, whatever the global locale is.
    in.imbue(std::locale::classic());
    std::tm tm{};
    in >> std::get_time(&tm, "%d %b %Y %H:%M:%S");
    if (in.fail()) return std::nan("");
    std::string zone;
    in >> zone;
    // A date without a zone is read as UTC. Any other zone gives NaN rather than a time that would
    // be off by its offset.
    if (!(zone.empty() || zone == "GMT" || zone == "UTC" || zone == "UT" || zone == "+0000" || zone == "Z")) {
        return std::nan("");
    }
    // `timegm` reads the fields as UTC, where `mktime` would apply the machine's local zone.
    return static_cast<double>(timegm(&tm));
}

double jitter_draw() {
    // Each thread has its own generator, seeded once, so draws need no lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Turns seconds into milliseconds with one decimal for the log: 0.0123 gives "12.3".
std::string format_ms(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", seconds * 1000.0);
    return buf;
}

std::string format_s(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    return buf;
}

}  // namespace

// ---- HttpResponse ----

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // Names are compared without regard to case and the first match wins. The value is returned as
    // a copy, so it outlives the response.
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

core::Json HttpResponse::json() const {
    std::string reason;
    auto j = parse_reply(body, &reason);
    // The content is left out of the message (`false`), because the body may be model output and
    // error texts get logged.
    if (!j) throw core::ValueError("reply body is not JSON (" + reason + "): " + describe_body(*this, false));
    return std::move(*j);
}

// ---- retry rules ----

namespace detail {

// The reply header overrides the status in both directions: a 400 with `x-should-retry: true` is
// retried, a 503 with `false` is not. Other values of the header are passed over and the status
// decides.
bool should_retry_status(int status, const Headers& reply_headers) {
    for (const auto& [k, v] : reply_headers) {
        if (iequals(k, "x-should-retry")) {
            if (v == "true") return true;
            if (v == "false") return false;
        }
    }
    return status == 408 || status == 409 || status == 429 || status >= 500;
}

// Gives the pause before the next attempt in seconds. A usable delay from the server is taken as
// it is; otherwise the pause doubles with each retry. `jitter` and `now` are parameters, so the
// result depends on the arguments alone.
double retry_delay_s(int retries_so_far, const Headers* reply_headers, double jitter, double now) {
    if (reply_headers) {
        double after = std::nan("");
        const std::string* ms = nullptr;
        const std::string* plain = nullptr;
        for (const auto& [k, v] : *reply_headers) {
            // Each pointer is set once, so the first header of a name counts. They point into the
            // caller's header list, which must not change meanwhile.
            if (!ms && iequals(k, "retry-after-ms")) ms = &v;
            if (!plain && iequals(k, "retry-after")) plain = &v;
        }
        if (ms) after = parse_number(*ms) / 1000.0;
        // The millisecond header goes first as the finer one: "1500" gives 1.5. `Retry-After` is
        // consulted only if that header is missing or not a number, and is read as seconds first,
        // then as a date from which `now` is subtracted.
        if (std::isnan(after) && plain) {
            after = parse_number(*plain);
            if (std::isnan(after)) after = parse_http_date(*plain) - now;
        }
        // Both comparisons are false for NaN, so a missing or unreadable value falls through to
        // the backoff, as do zero, a date in the past and more than a minute.
        if (after > 0 && after <= 60) return after;
    }
    // Retries 0, 1, 2, 3 and 4 give 0.5, 1, 2, 4 and 8 seconds, and later ones stay at 8.
    const double base = std::min(0.5 * std::pow(2.0, std::max(0, retries_so_far)), 8.0);
    // Jitter takes off up to a quarter, so the 8-second step lies between 6 and 8. It spreads out
    // clients that failed at the same moment.
    return base * (1.0 - 0.25 * std::clamp(jitter, 0.0, 1.0));
}

}  // namespace detail

// ---- client ----

std::string api_key_fingerprint(std::string_view key) {
    // The result is the first 8 bytes of the key's SHA-256 as 16 hex digits, which tells keys
    // apart without showing them. `len` starts at 0, so if no digest is written the loop yields an
    // empty string.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 8 && i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// The settings of a client after options, environment and defaults have been merged and checked.
// `resolve_openai` or `resolve_azure` fills it in, and the code here only reads it once the client
// exists.
struct AsyncOpenAI::Resolved {
    std::string api_key;
    std::string base_url;        // as configured, trailing slashes removed
    // Meant for log lines and error texts, which is why the query and credentials are kept out.
    std::string display_url;     // scheme://host[:port]/path, no credentials, no query
    http::Endpoint endpoint;
    std::string base_path;       // "/v1", no trailing slash (may be empty)
    std::string base_query;      // query of the base address, without '?'
    // These defaults are seen in a client made with `NoEndpoint`; for the others `resolve_common`
    // overwrites them from the options.
    double timeout_s = 600;
    double connect_timeout_s = 5;
    int max_retries = 2;
    // Already checked by `resolve_common`, so `send_` copies them into requests without a second
    // check.
    Headers default_headers;
    http::PoolOptions pool;
    // Azure only
    std::string api_version;
    std::string azure_endpoint;
};

namespace {

// Splits the address into what the pool connects to (`endpoint`), what begins each request target
// (`base_path`, `base_query`) and what is shown (`display_url`). Throws ValueError for an address
// it cannot use.
void parse_base_url(AsyncOpenAI::Resolved& r, std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // The parse result is a view into `text`, so `text` must stay unchanged for as long as `u` is
    // read.
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) throw core::ValueError("Invalid base_url: " + text);
    const auto& u = *parsed;
    const std::string scheme = lower(u.scheme());
    if (scheme != "http" && scheme != "https") {
        throw core::ValueError("Invalid base_url: the scheme must be http or https: " + std::string(u.scheme()));
    }
    // Refusing these here keeps a user name or password out of `base_url` and `display_url`.
    if (u.has_userinfo()) {
        throw core::ValueError("Invalid base_url: user credentials in the address are not supported; use api_key");
    }
    if (u.has_fragment()) throw core::ValueError("Invalid base_url: a fragment is not allowed");
    r.endpoint.tls = scheme == "https";
    if (u.host_type() == boost::urls::host_type::ipv6) {
        // Stored without the square brackets of the URL form; they are put back for `display_url`
        // below.
        r.endpoint.host = u.host_ipv6_address().to_string();
    } else {
        r.endpoint.host = lower(u.host());
    }
    if (r.endpoint.host.empty()) throw core::ValueError("Invalid base_url: no host in " + text);
    // The default port depends on `tls`, which must therefore be set before this.
    r.endpoint.port = r.endpoint.tls ? 443 : 80;
    if (u.has_port()) {
        // Boost.URL returns 0 for a port that is empty or does not fit in 16 bits, so this test
        // refuses those as well as a literal 0.
        if (u.port_number() == 0) throw core::ValueError("Invalid base_url: bad port in " + text);
        r.endpoint.port = u.port_number();
    }
    r.base_path = std::string(u.encoded_path());
    while (!r.base_path.empty() && r.base_path.back() == '/') r.base_path.pop_back();
    if (u.has_query()) r.base_query = std::string(u.encoded_query());
    r.base_url = text;
    // The port is held separately, so a colon in the host can only come from an IPv6 address.
    const bool ipv6 = r.endpoint.host.find(':') != std::string::npos;
    r.display_url = scheme + "://" + (ipv6 ? "[" + r.endpoint.host + "]" : r.endpoint.host);
    // The port appears only if the address spelled it out, so the default 443 or 80 is not added
    // to messages.
    if (u.has_port()) r.display_url += ":" + std::to_string(r.endpoint.port);
    r.display_url += r.base_path;
}

template <class Options>
void resolve_common(AsyncOpenAI::Resolved& r, const Options& o) {
    // Works for both option types because they share these field names. It must run after
    // `api_key` has been stored in `r`, since the key is checked below.
    check_timeout(o.timeout_s, "timeout_s");
    check_timeout(o.connect_timeout_s, "connect_timeout_s");
    r.timeout_s = o.timeout_s;
    r.connect_timeout_s = o.connect_timeout_s;
    // A negative count means no retries; the first attempt is still made.
    r.max_retries = std::max(0, o.max_retries);
    for (const auto& [k, v] : o.default_headers) {
        check_header(k, v, "header");
        r.default_headers.emplace_back(k, v);
    }
    // The key is sent in a header, where a line break would end the header early.
    if (r.api_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw core::ValueError("Invalid API key: line breaks are not allowed");
    }
    // The negated comparison also refuses NaN. Zero is allowed here, unlike for the timeouts.
    if (!(o.keepalive_expiry_s >= 0) || !std::isfinite(o.keepalive_expiry_s)) {
        throw core::ValueError("keepalive_expiry_s must be a non-negative number of seconds");
    }
    // A limit of 0 is raised to 1, since a request needs a connection to go out on.
    r.pool.max_connections_per_host = std::max<std::size_t>(1, o.max_connections_per_host);
    r.pool.max_keepalive_connections = o.max_keepalive_connections;
    r.pool.keepalive_expiry_s = o.keepalive_expiry_s;
    r.pool.max_response_bytes = o.max_response_bytes;
    r.pool.ca_file = o.ca_file;
}

std::shared_ptr<AsyncOpenAI::Resolved> resolve_openai(ClientOptions o) {
    auto r = std::make_shared<AsyncOpenAI::Resolved>();
    // An explicit key wins over the environment, even when it is empty; an empty key makes
    // `add_auth_headers` send no credentials header.
    if (o.api_key) {
        r->api_key = *o.api_key;
    } else if (auto env = core::env::get("OPENAI_API_KEY")) {
        r->api_key = *env;
    } else {
        throw core::RuntimeError("No API key: pass api_key to the client or set the OPENAI_API_KEY environment variable.");
    }
    // An explicit `base_url` is used even when empty, and `parse_base_url` then refuses it. An
    // empty environment variable counts as unset and leads to the default.
    std::string base = o.base_url ? *o.base_url : env_nonempty("OPENAI_BASE_URL").value_or(kDefaultBaseUrl);
    parse_base_url(*r, base);
    resolve_common(*r, o);
    return r;
}

// Takes the options by reference because the Azure constructor still needs them: it moves
// `azure_deployment` out after this has returned.
std::shared_ptr<AsyncOpenAI::Resolved> resolve_azure(const AzureClientOptions& o) {
    auto r = std::make_shared<AsyncOpenAI::Resolved>();
    if (o.api_key) {
        r->api_key = *o.api_key;
    } else if (auto env = core::env::get("AZURE_OPENAI_API_KEY")) {
        r->api_key = *env;
    } else {
        throw core::RuntimeError(
            "No API key: pass api_key to the Azure client or set the AZURE_OPENAI_API_KEY environment variable.");
    }
    // The environment is read only when the option is absent. An option given as an empty string
    // is not replaced from it and ends in the error below.
    auto version = o.api_version ? o.api_version : env_nonempty("OPENAI_API_VERSION");
    if (!version || version->empty()) {
        throw core::RuntimeError("No API version: pass api_version to the Azure client or set OPENAI_API_VERSION.");
    }
    auto endpoint = o.azure_endpoint ? o.azure_endpoint : env_nonempty("AZURE_OPENAI_ENDPOINT");
    if (!endpoint || endpoint->empty()) {
        throw core::RuntimeError(
            "No Azure endpoint: pass azure_endpoint to the Azure client or set AZURE_OPENAI_ENDPOINT.");
    }
    // Trailing slashes go first, so that appending "/openai" does not produce a double slash.
    std::string ep = *endpoint;
    while (!ep.empty() && ep.back() == '/') ep.pop_back();
    r->api_version = *version;
    r->azure_endpoint = ep;
    parse_base_url(*r, ep + "/openai");
    resolve_common(*r, o);
    return r;
}

}  // namespace

// Delegates to the constructor below, so options are resolved and checked before any member is
// built; an exception leaves no half-made client.
AsyncOpenAI::AsyncOpenAI(ClientOptions options) : AsyncOpenAI(resolve_openai(std::move(options)), "openai") {}

// The pool is built from `resolved_->pool`, so the class must declare `resolved_` before `pool_`:
// members are initialised in declaration order, not in the order written here.
AsyncOpenAI::AsyncOpenAI(std::shared_ptr<Resolved> resolved, std::string_view)
    : resolved_(std::move(resolved)), pool_(std::make_unique<http::ConnectionPool>(resolved_->pool)) {}

// Leaves `pool_` null. The methods below test for that, and the sending calls turn it into a
// RuntimeError.
AsyncOpenAI::AsyncOpenAI(NoEndpoint) : resolved_(std::make_shared<Resolved>()) {}

AsyncOpenAI::~AsyncOpenAI() = default;

const std::string& AsyncOpenAI::base_url() const { return resolved_->base_url; }
// The `openai::` qualifier is needed: inside the class the plain name finds this member, which
// takes no argument, and hides the free function.
std::string AsyncOpenAI::api_key_fingerprint() const { return openai::api_key_fingerprint(resolved_->api_key); }
double AsyncOpenAI::timeout_s() const { return resolved_->timeout_s; }
int AsyncOpenAI::max_retries() const { return resolved_->max_retries; }
void AsyncOpenAI::close() {
    // Asks the pool to close idle connections only. Without a pool there is nothing to do.
    if (pool_) pool_->close_idle();
}
std::size_t AsyncOpenAI::idle_connections() const { return pool_ ? pool_->idle_connections() : 0; }
std::size_t AsyncOpenAI::open_connections() const { return pool_ ? pool_->open_connections() : 0; }

// Joins base path, path and base query: "/v1" and "/chat/completions" give "/v1/chat/completions".
// The model parameter is unnamed because only the Azure form puts it in the path.
std::string AsyncOpenAI::request_target(const std::string& path, const std::optional<std::string>&) const {
    const auto& r = *resolved_;
    std::string target = r.base_path;
    if (path.empty() || path.front() != '/') target.push_back('/');
    target += path;
    if (target.empty()) target = "/";
    // The path may bring its own query, in which case the configured one is joined with `&`
    // instead of `?`.
    if (!r.base_query.empty()) target += (target.find('?') == std::string::npos ? "?" : "&") + r.base_query;
    return target;
}

void AsyncOpenAI::add_auth_headers(Headers& headers) const {
    // With an empty key no header is sent, rather than a bare "Bearer ".
    if (!resolved_->api_key.empty()) headers.emplace_back("Authorization", "Bearer " + resolved_->api_key);
}

// ---- ChatCompletionRequest ----

namespace {

// Whether the object `fields` has a member named `key`.
bool has_member(const core::Json& fields, std::string_view key) {
    // `fields` must be an object: `get_ref` throws on another type, and the constructor that calls
    // this is `noexcept`, so the throw would end the program. It tests `is_object` first.
    for (const auto& member : fields.get_ref<const core::Json::object_t&>()) {
        if (member.first == key) return true;
    }
    return false;
}

// One shared null value, so that `tools()` can return a reference when there are no tools.
const core::Json& json_null() {
    static const core::Json null;
    return null;
}

// The member `key` of `object` when it is an object and has one, else null.
const core::Json* member(const core::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const auto& [name, value] : object.get_ref<const core::Json::object_t&>()) {
        if (name == key) return &value;
    }
    return nullptr;
}

// Appends compact JSON text to a string, as core::Json::dump does (invalid UTF-8
// replaced), so that a body can be written piece by piece.
class BodyWriter {
public:
    // The serializer appends to the same string as `raw`, so serialized and raw pieces come out in
    // call order. `out` must outlive the writer. The serializer is in the `detail` namespace of
    // nlohmann::json, so a library update may change its interface.
    explicit BodyWriter(std::string& out)
        : out_(out),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                      core::Json::error_handler_t::replace) {}

    // The arguments ask for no pretty printing, no escaping of non-ASCII characters and no
    // indentation, which gives the compact form.
    void value(const core::Json& v) { serializer_.dump(v, false, false, 0); }
    // Text goes in unescaped, so it must already be valid JSON at this position.
    void raw(std::string_view text) { out_.append(text); }
    void raw(char c) { out_.push_back(c); }
    // `"key":`
    void key(const std::string& k) {
        // A printable ASCII key without quote or backslash needs no escaping and is copied
        // directly. Others go through the serializer, which escapes them and replaces invalid
        // UTF-8.
        const bool plain = std::all_of(k.begin(), k.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f && c != '"' &&
                   c != '\\';
        });
        if (plain) {
            out_.push_back('"');
            out_.append(k);
            out_.push_back('"');
        } else {
            value(core::Json(k));
        }
        out_.push_back(':');
    }

private:
    std::string& out_;
    nlohmann::detail::serializer<core::Json> serializer_;
};

// The length of a transcript's text in a body, estimated from a walk over its messages
// without writing them (texts counted at their length, other values at a margin), so
// that the body is allocated once rather than grown by doubling.
std::size_t estimate_messages_text(const core::Json& messages) {
    if (!messages.is_array()) return 0;
    std::size_t size = 0;
    for (const auto& message : messages.get_ref<const core::Json::array_t&>()) {
        // Room for the braces and the comma around a message.
        size += 8;
        if (!message.is_object()) {
            size += 64;
            continue;
        }
        for (const auto& [key, value] : message.get_ref<const core::Json::object_t&>()) {
            // The 4 stands for two quotes, the colon and a comma.
            size += key.size() + 4;
            // Strings count their length and two quotes. For other values `size()` is 0 for null,
            // 1 for a number or boolean and the element count otherwise, so they are put at 96,
            // 192 or, for two elements, 288 bytes.
            size += value.is_string() ? value.get_ref<const std::string&>().size() + 2 : 96 * (value.size() + 1);
        }
    }
    // Adds a sixteenth for characters that grow when escaped: 1600 becomes 1700. A low estimate
    // costs one more allocation and does not affect the text.
    return size + size / 16;
}

}  // namespace

// Keeps pointers to its arguments and a view of `tools_text`, without copying, so all of them must
// outlive the request. `tools_text`, when not empty, is sent verbatim in place of `tools`, so it
// has to be the JSON of the same value.
ChatCompletionRequest::ChatCompletionRequest(const core::Json& fields, const std::string* system,
                                             const core::Json* messages, const core::Json* tools,
                                             std::string_view tools_text) noexcept
    : kind_(Kind::parts), fields_(&fields) {
    if (!fields.is_object()) return;   // parts go into an object only
    messages_ = messages;
    // The system text is put in front of `messages`, so without separate messages it is ignored.
    system_ = messages ? system : nullptr;
    tools_ = tools;
    tools_text_ = tools ? tools_text : std::string_view();
    // Remembered so that `text()` and `body()` know whether to replace the member where it stands
    // or add it at the end.
    if (messages_) messages_in_fields_ = has_member(fields, "messages");
    if (tools_) tools_in_fields_ = has_member(fields, "tools");
}

// Stores the address of `text`, so the string must outlive the request. The model is passed
// separately so that sending does not require parsing the text.
ChatCompletionRequest::ChatCompletionRequest(Kind kind, const std::string& text, std::optional<std::string> model) noexcept
    : kind_(kind), text_(&text), text_model_(std::move(model)) {}

ChatCompletionRequest ChatCompletionRequest::from_text(const std::string& text, std::optional<std::string> model) {
    return ChatCompletionRequest(Kind::text, text, std::move(model));
}

ChatCompletionRequest::~ChatCompletionRequest() = default;

// Builds the system message on first use and keeps it, so that `messages()` can hand out
// references. It needs `system_` to be set. The acquire load pairs with the release store below: a
// thread that sees the pointer also sees the finished value, without taking the lock.
const core::Json& ChatCompletionRequest::system_message_() const {
    if (const core::Json* made = made_.load(std::memory_order_acquire)) return *made;
    std::lock_guard lock(made_mutex_);
    // Checked again under the lock, because another thread may have built the value between the
    // load above and the lock.
    if (!made_value_) {
        made_value_ = std::make_unique<core::Json>(
            core::JsonObject(2).add("role", "system").add("content", *system_).done());
    }
    made_.store(made_value_.get(), std::memory_order_release);
    return *made_value_;
}

// Parses the text on first use, in the same way and in the same members as `system_message_`. The
// two do not collide: a text request has no `system_`, and this is reached for text requests only.
const core::Json& ChatCompletionRequest::parsed_() const {
    if (const core::Json* made = made_.load(std::memory_order_acquire)) return *made;
    std::lock_guard lock(made_mutex_);
    // If parsing throws, `made_value_` stays empty and the next call parses, and throws, again.
    if (!made_value_) made_value_ = std::make_unique<core::Json>(core::loads(*text_));
    made_.store(made_value_.get(), std::memory_order_release);
    return *made_value_;
}

// The JSON that the accessors read: the parsed text, or the caller's `fields` without any
// separately passed parts.
const core::Json& ChatCompletionRequest::source_() const { return kind_ == Kind::text ? parsed_() : *fields_; }

// The view points into the request's JSON and is valid only while that lives. A missing model or
// one that is not a string gives an empty view.
std::string_view ChatCompletionRequest::model() const {
    const core::Json* model = member(source_(), "model");
    return model && model->is_string() ? std::string_view(model->get_ref<const std::string&>()) : std::string_view();
}

ChatCompletionRequest::Messages ChatCompletionRequest::messages() const {
    // Separate messages take precedence over a "messages" member in `fields`. A value that is not
    // an array gives no items, but the system message still counts.
    if (messages_) return Messages(this, system_ != nullptr, messages_->is_array() ? messages_ : nullptr);
    const core::Json* messages = member(source_(), "messages");
    return Messages(this, false, messages && messages->is_array() ? messages : nullptr);
}

const core::Json& ChatCompletionRequest::Messages::operator[](std::size_t i) const {
    // With a system text, index 0 is the built message and the rest shift by one: index 1 is
    // `(*items_)[0]`.
    if (system_) {
        if (i == 0) return request_->system_message_();
        --i;
    }
    if (!items_ || i >= items_->size()) throw std::out_of_range("ChatCompletionRequest: no message at that index");
    return (*items_)[i];
}

std::string_view ChatCompletionRequest::system() const {
    // With separate messages only the separate system text is reported, even if the list itself
    // starts with a system message. Otherwise the first message is used, provided its role is
    // "system" and its content a string.
    if (messages_) return system_ ? std::string_view(*system_) : std::string_view();
    const Messages list = messages();
    if (list.empty()) return {};
    const core::Json& first = list[0];
    const core::Json* role = member(first, "role");
    const core::Json* content = member(first, "content");
    if (!role || !role->is_string() || role->get_ref<const std::string&>() != "system") return {};
    return content && content->is_string() ? std::string_view(content->get_ref<const std::string&>())
                                           : std::string_view();
}

const core::Json& ChatCompletionRequest::tools() const {
    // Separately passed tools take precedence over a "tools" member in `fields`.
    if (tools_) return *tools_;
    const core::Json* tools = member(source_(), "tools");
    return tools ? *tools : json_null();
}

const core::Json* ChatCompletionRequest::field(std::string_view name) const {
    // These two may be replaced by separate parts, so the copy in `fields` could differ from what
    // is sent. Use `messages()` and `tools()` for them.
    if (name == "messages" || name == "tools") return nullptr;
    return member(source_(), name);
}

core::Json ChatCompletionRequest::body() const {
    // A deep copy, so the caller may change the result without touching the request.
    core::Json body = source_();
    if (kind_ != Kind::parts || (!messages_ && !tools_)) return body;
    auto messages_value = [&] {
        const Messages list = messages();
        core::Json::array_t items;
        items.reserve(list.size());
        if (system_) items.push_back(system_message_());
        if (list.items_) {
            const auto& rest = list.items_->get_ref<const core::Json::array_t&>();
            items.insert(items.end(), rest.begin(), rest.end());
        }
        return core::Json(std::move(items));
    };
    auto& object = body.get_ref<core::Json::object_t&>();
    // Members are replaced where they stand and missing ones added afterwards, the same rule as in
    // `text()`; a change to one has to be made in the other.
    for (auto& [key, value] : object) {
        if (messages_ && key == "messages") {
            value = messages_value();
        } else if (tools_ && key == "tools") {
            value = *tools_;
        }
    }
    if (messages_ && !messages_in_fields_) body["messages"] = messages_value();
    if (tools_ && !tools_in_fields_) body["tools"] = *tools_;
    return body;
}

std::string ChatCompletionRequest::text() const {
    // A text request is returned exactly as given, without parsing it first.
    if (kind_ == Kind::text) return *text_;
    const core::Json& fields = *fields_;
    if (!fields.is_object()) throw core::TypeError("create_chat_completion: the request body must be a JSON object");
    // With nothing to merge in, the object is written in one go. Invalid UTF-8 is replaced instead
    // of raising an exception, as in `BodyWriter`.
    if (kind_ == Kind::body || (!messages_ && !tools_)) {
        return fields.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    }
    std::string out;
    // The 256 bytes allow for the members besides messages and tools.
    std::size_t estimate = 256;
    if (messages_) estimate += estimate_messages_text(*messages_);
    // The JSON around the system text takes 31 bytes with its quotes and a comma, so 40 leaves a
    // little room.
    if (system_) estimate += system_->size() + 40;
    estimate += tools_text_.size();
    out.reserve(estimate);
    BodyWriter writer(out);
    // Writes the array with the system message first. If `messages_` is not an array, it holds the
    // system message alone or is empty.
    auto write_messages = [&] {
        writer.raw('[');
        bool first_message = true;
        if (system_) {
            writer.raw(R"({"role":"system","content":)");
            writer.value(core::Json(*system_));
            writer.raw('}');
            first_message = false;
        }
        if (messages_->is_array()) {
            for (const auto& m : messages_->get_ref<const core::Json::array_t&>()) {
                if (!first_message) writer.raw(',');
                first_message = false;
                writer.value(m);
            }
        }
        writer.raw(']');
    };
    auto write_tools = [&] {
        // Text prepared by the caller is copied as it is, which saves writing the tools out again
        // for each request.
        if (!tools_text_.empty()) {
            writer.raw(tools_text_);
        } else {
            writer.value(*tools_);
        }
    };
    writer.raw('{');
    bool first = true;
    for (const auto& [key, value] : fields.get_ref<const core::Json::object_t&>()) {
        if (!first) writer.raw(',');
        first = false;
        writer.key(key);
        // The value in `fields` is skipped and the separate part written in its place, so the
        // member keeps its position and the key appears once.
        if (messages_ && key == "messages") {
            write_messages();
        } else if (tools_ && key == "tools") {
            write_tools();
        } else {
            writer.value(value);
        }
    }
    // `BodyWriter::key` takes a `std::string`; keeping these two avoids building them on each
    // call.
    static const std::string messages_key = "messages";
    static const std::string tools_key = "tools";
    // Parts that `fields` has no member for go last, messages before tools: `{"model":"m"}`
    // becomes `{"model":"m","messages":[...],"tools":[...]}`.
    if (messages_ && !messages_in_fields_) {
        if (!first) writer.raw(',');
        // Needed for the tools below: if `fields` was empty, they must now be preceded by a comma.
        first = false;
        writer.key(messages_key);
        write_messages();
    }
    if (tools_ && !tools_in_fields_) {
        if (!first) writer.raw(',');
        writer.key(tools_key);
        write_tools();
    }
    writer.raw('}');
    return out;
}

std::optional<std::string> ChatCompletionRequest::target_model_() const {
    // A text request reports the model it was given and does not look into the text, so the two
    // agree only if the caller made them agree.
    if (kind_ == Kind::text) return text_model_;
    const core::Json* model = member(*fields_, "model");
    if (model && model->is_string()) return model->get<std::string>();
    return std::nullopt;
}

// ---- call forms ----

asio::awaitable<core::Json> AsyncOpenAI::create_chat_completion(core::Json body, RequestOptions options) {
    // Being a coroutine, this runs when the result is awaited, so the TypeError appears at the
    // `co_await` and not at the call.
    if (!body.is_object()) throw core::TypeError("create_chat_completion: the request body must be a JSON object");
    // The request points at `body`, which is a parameter held in the coroutine frame and so lives
    // until the call is finished.
    const ChatCompletionRequest request(body);
    co_return co_await send_chat_completion(request, std::move(options));
}

asio::awaitable<core::Json> AsyncOpenAI::create_chat_completion(core::Json body) {
    // Returns the awaitable of the overload above without being a coroutine itself, which saves a
    // frame.
    return create_chat_completion(std::move(body), RequestOptions());
}

// Not a coroutine: the caller keeps the request alive while it awaits the call.
asio::awaitable<core::Json> AsyncOpenAI::create_chat_completion(const ChatCompletionRequest& request,
                                                                RequestOptions options) {
    return send_chat_completion(request, std::move(options));
}

asio::awaitable<core::Json> AsyncOpenAI::create_chat_completion(const ChatCompletionRequest& request) {
    return send_chat_completion(request, RequestOptions());
}

asio::awaitable<core::Json> AsyncOpenAI::create_chat_completion_text(std::string body, std::optional<std::string> model,
                                                                    RequestOptions options) {
    // `body` is taken by value for the same reason as above: the request only points to it, and
    // the coroutine frame keeps it alive.
    const auto request = ChatCompletionRequest::from_text(body, std::move(model));
    co_return co_await send_chat_completion(request, std::move(options));
}

namespace {

[[noreturn]] void throw_no_endpoint() {
    throw core::RuntimeError(
        "This client was made without an endpoint (AsyncOpenAI::NoEndpoint): it has nowhere to send requests");
}

}  // namespace

// Not a coroutine: the text is written before this returns, so the call owns what it
// sends whatever happens to the request afterwards.
asio::awaitable<core::Json> AsyncOpenAI::send_chat_completion(const ChatCompletionRequest& request,
                                                              RequestOptions options) {
    // This throws at the call itself, before any text is written, and not when the result is
    // awaited.
    if (!pool_) throw_no_endpoint();
    std::string text = request.text();
    return chat_completion_(std::move(text), request.target_model_(), std::move(options));
}

asio::awaitable<core::Json> AsyncOpenAI::chat_completion_(std::string text, std::optional<std::string> model,
                                                         RequestOptions options) {
    // `send_` returns for 2xx statuses only; the others arrive here as exceptions.
    HttpResponse reply = co_await send_("/chat/completions", std::move(text), model, std::move(options));
    std::string reason;
    auto parsed = parse_reply(reply.body, &reason);
    // A 2xx body that is not JSON and one that is JSON but no object, such as `[]`, both become a
    // validation error.
    if (!parsed || !parsed->is_object()) {
        const std::string where = "Reply of " + resolved_->display_url + "/chat/completions (status " +
                                  std::to_string(reply.status) + ")";
        std::string message;
        // Tells a body nested too deeply from one that is not JSON. It depends on the wording of
        // the parser's message, so the two must change together.
        if (reason.find("nested deeper") != std::string::npos) {
            message = where + " could not be read: " + reason;
        } else if (parsed) {
            // Names the JSON type and the size but not the value, which may be model output.
            message = where + " is not a JSON object: a JSON " + std::string(parsed->type_name()) + " (" +
                      std::to_string(reply.body.size()) + " bytes)";
        } else {
            message = where + " is not a JSON object: " + describe_body(reply, false) +
                      (reason.empty() ? std::string() : " (" + reason + ")");
        }
        // The message can contain text the peer chose, such as a content type, so the key is
        // masked before it goes into the exception.
        replace_all(message, resolved_->api_key, "***");
        throw APIResponseValidationError(std::move(message), reply.status);
    }
    // Some gateways report a failure of the provider behind them as a 2xx reply holding
    // only an error object.
    if (detail::error_in_reply(*parsed)) throw_for_reply(reply, resolved_->api_key, std::move(*parsed));
    co_return std::move(*parsed);
}

// Returns the 2xx reply unparsed; other statuses and connection failures throw as they do for chat
// calls.
asio::awaitable<HttpResponse> AsyncOpenAI::post_raw(std::string path, std::string body, RequestOptions options) {
    if (!pool_) throw_no_endpoint();
    // The model is only needed for the log line and for an Azure deployment path.
    std::optional<std::string> model;
    const auto* azure = dynamic_cast<const AsyncAzureOpenAI*>(this);
    // Parsing a large body is avoided unless the model is used: for the debug lines, or for an
    // Azure path with no configured deployment. A body that is not a JSON object leaves the model
    // unset.
    if (log().is_enabled_for(core::logging::DEBUG) || (azure && !azure->azure_deployment)) {
        auto j = parse_reply(body);
        if (j && j->is_object()) {
            if (auto it = j->find("model"); it != j->end() && it->is_string()) model = it->get<std::string>();
        }
    }
    co_return co_await send_(std::move(path), std::move(body), std::move(model), std::move(options));
}

namespace detail {

// True when a reply holds an error and no result. `{"error":null}` is a normal reply, and an error
// next to a non-empty `choices` array still counts as a completion.
bool error_in_reply(const core::Json& reply) {
    if (!reply.is_object()) return false;
    const auto err = reply.find("error");
    if (err == reply.end() || !(err->is_object() || err->is_string())) return false;
    const auto choices = reply.find("choices");
    return choices == reply.end() || !choices->is_array() || choices->empty();
}

}  // namespace detail

namespace {

// HTTP status named by an error object's code ("502" or 502), when it is one of an error.
std::optional<int> status_from_code(const core::Json& code) {
    long long v = 0;
    if (code.is_number_integer()) {
        v = code.get<long long>();
    } else if (code.is_string()) {
        const auto& s = code.get_ref<const std::string&>();
        // The whole string must be a number: "502" gives 502, while "rate_limit" and "502x" give
        // nothing.
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Codes outside 400 to 599 are ignored, so a code of 200 inside an error object cannot turn it
    // into a success status.
    if (v >= 400 && v <= 599) return static_cast<int>(v);
    return std::nullopt;
}

// A redirect's Location as an error text shows it. It is the peer's text: shown without
// the user name, password, query and fragment it may carry (scheme, host and path say
// where the reply pointed), at most 200 bytes, quoted with its controls escaped.
std::string shown_location(std::string_view location) {
    // Cut at whichever of `?` and `#` comes first. If that is a `#`, any later `?` belongs to the
    // fragment and no query is reported.
    const std::string_view address = location.substr(0, location.find_first_of("?#"));
    const bool query = address.size() < location.size() && location[address.size()] == '?';
    // Where the authority (user@host:port) starts: after "scheme://", or after a leading
    // "//"; a relative path has none.
    std::size_t host = std::string_view::npos;
    if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
        host = scheme + 3;
    } else if (address.starts_with("//")) {
        host = 2;
    }
    std::string text(address);
    if (host != std::string_view::npos) {
        // Where the authority ends. Without a slash after the host `find` gives npos, and `min`
        // brings that back to the end of the address.
        const std::size_t path = std::min(address.find('/', host), address.size());
        const std::size_t at = address.substr(host, path - host).rfind('@');
        if (at != std::string_view::npos) {
            text = address.substr(0, host);
            text += address.substr(host + at + 1);
        }
    }
    constexpr std::size_t kMax = 200;
    const bool cut = text.size() > kMax;
    // Moves back to the start of a character as `snippet` does, and before quoting, so that
    // neither a character nor an escape is split.
    if (cut) {
        std::size_t end = kMax;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
    }
    return core::pytext::repr_text(text) + (cut ? "…" : "") + (query ? " (query left out)" : "");
}

// Collects what the reply says into the details of a status error and throws it. Callers that have
// already parsed the body pass it in `parsed`; with nullopt it is parsed here.
[[noreturn]] void throw_for_reply(const HttpResponse& reply, const std::string& key, std::optional<core::Json> parsed) {
    APIStatusError::Details d;
    d.status_code = reply.status;
    d.headers = reply.headers;
    d.body_text = reply.body;
    d.request_id = reply.header("x-request-id");
    if (!parsed) parsed = parse_reply(reply.body);
    if (parsed) {
        d.body = std::move(*parsed);
        const core::Json* err = nullptr;
        if (d.body.is_object()) {
            auto it = d.body.find("error");
            if (it != d.body.end()) err = &*it;
        }
        if (err && err->is_object()) {
            auto m = err->find("message");
            // Each member is used only if it has the expected type, since error bodies differ
            // between hosts; anything else is left out without failing.
            if (m != err->end() && m->is_string()) d.message = m->get<std::string>();
            auto c = err->find("code");
            if (c != err->end() && c->is_string()) d.code = c->get<std::string>();
            if (c != err->end() && c->is_number_integer()) d.code = std::to_string(c->get<long long>());
            // A 2xx reply carrying an error: the code says which failure it reports.
            if (c != err->end() && reply.status >= 200 && reply.status < 300) {
                // A 200 reply with `{"error":{"code":502}}` is reported as status 502. Replies
                // that already have an error status keep it.
                if (auto status = status_from_code(*c)) d.status_code = *status;
            }
            auto t = err->find("type");
            if (t != err->end() && t->is_string()) d.type = t->get<std::string>();
        } else if (err && err->is_string()) {
            d.message = err->get<std::string>();
        } else if (d.body.is_object() && d.body.contains("message") && d.body["message"].is_string()) {
            // Some hosts put the message at the top level, without an error object.
            d.message = d.body["message"].get<std::string>();
        }
        // With no message found, the start of the JSON itself is shown, cut to 500 bytes, so that
        // the error is not blank.
        if (d.message.empty()) d.message = snippet(d.body.dump(-1, ' ', false, core::Json::error_handler_t::replace), 500);
    } else {
        d.body = nullptr;
        d.message = describe_body(reply);
    }
    // Redirects are not followed: the error says where the reply pointed.
    if (reply.status >= 300 && reply.status < 400) {
        const auto location = reply.header("location");
        // The redirect goes in front and whatever the body said is kept behind it.
        d.message = (location ? "redirect to " + shown_location(*location) + " not followed"
                              : std::string("redirect without a Location header, not followed")) +
                    (d.message.empty() ? std::string() : "; " + d.message);
    }
    // Comes after the message is complete, because a reply may repeat the key it was sent, in its
    // body, its headers or the redirect target.
    if (!key.empty()) {
        replace_all(d.message, key, "***");
        replace_all(d.body_text, key, "***");
        scrub_json(d.body, key);
        for (auto& [k, v] : d.headers) replace_all(v, key, "***");
        if (d.code) replace_all(*d.code, key, "***");
        if (d.type) replace_all(*d.type, key, "***");
    }
    throw_status_error(std::move(d));
}

}  // namespace

asio::awaitable<HttpResponse> AsyncOpenAI::send_(std::string path, std::string body, std::optional<std::string> model,
                                                 RequestOptions options) {
    const auto& r = *resolved_;
    // The call's own setting wins over the client's. The count excludes the first attempt, so 2
    // allows three attempts, and a negative value means one.
    const int max_retries = std::max(0, options.max_retries.value_or(r.max_retries));
    const double timeout_s = options.timeout_s.value_or(r.timeout_s);
    check_timeout(timeout_s, "timeout_s");

    http::Request req;
    req.method = "POST";
    // For Azure this throws when no deployment is known, before anything has been sent.
    req.target = request_target(path, model);
    req.headers.reserve(7 + r.default_headers.size() + options.extra_headers.size());
    req.headers.emplace_back("Accept", "application/json");
    req.headers.emplace_back("Accept-Encoding", std::string(ACCEPT_ENCODING));
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("User-Agent", kUserAgent);
    // Added before the default and extra headers, so that a caller can replace the credentials
    // header through `put`.
    add_auth_headers(req.headers);
    auto put = [&](const std::string& k, const std::string& v) {
        // Removes a header of the same name in any case before adding the new one. The later
        // source therefore wins: built-in headers, then the client's defaults, then those of the
        // call.
        std::erase_if(req.headers, [&](const auto& h) { return iequals(h.first, k); });
        req.headers.emplace_back(k, v);
    };
    for (const auto& [k, v] : r.default_headers) put(k, v);
    for (const auto& [k, v] : options.extra_headers) {
        // The extra headers are new with each call, so they are checked here; the defaults were
        // checked when the client was built.
        check_header(k, v, "header");
        put(k, v);
    }
    // The request is built once and used again for each attempt, so the body must stay in `req`
    // for the whole loop.
    req.body = std::move(body);

    // For log lines only; the request itself goes to `r.endpoint` with `req.target`.
    const std::string url = r.display_url + path;
    // Each attempt is given the full `timeout_s`, so a call with retries and pauses can last
    // longer than that.
    const http::SendOptions send_options{.connect_timeout_s = r.connect_timeout_s, .timeout_s = timeout_s};
    auto ex = co_await asio::this_coro::executor;

    // The loop has no end condition of its own: it is left by returning a 2xx reply or by
    // throwing.
    for (int retries = 0;; ++retries) {
        const int attempt = retries + 1;
        log().debug("HTTP request: POST %s (model=%s, attempt %d)", url, model, attempt);
        const auto t0 = std::chrono::steady_clock::now();
        std::optional<HttpResponse> reply;
        std::exception_ptr failure;
        std::string failure_text;
        try {
            reply = co_await pool_->send(r.endpoint, req, send_options);
        } catch (const APIConnectionError& e) {
            // The exception is stored because `co_await` is not allowed inside a handler, and the
            // pause before a retry has to be awaited. Other exception types pass straight through
            // without a retry.
            failure = std::current_exception();
            failure_text = e.what();
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        double delay = 0;
        if (reply) {
            try {
                // Runs before the status is looked at, so that the error text of a failed reply is
                // readable too.
                decode_content(*reply, r.pool.max_response_bytes, r.display_url);
            } catch (const APIResponseValidationError&) {
                // An error reply that does not decode keeps its status error; its body is
                // described as coded.
                if (reply->status >= 200 && reply->status < 300) throw;
            }
            // Tested first so that the elapsed time is not formatted when nothing will be logged.
            if (log().is_enabled_for(core::logging::DEBUG)) {
                log().debug("HTTP response: %d for POST %s (model=%s, attempt %d, %s ms)", reply->status, url, model,
                            attempt, format_ms(elapsed));
            }
            if (reply->status >= 200 && reply->status < 300) co_return std::move(*reply);
            // `retries` counts the retries already made, so with a maximum of 2 the third failure
            // is final.
            if (retries >= max_retries || !detail::should_retry_status(reply->status, reply->headers)) {
                throw_for_reply(*reply, r.api_key, std::nullopt);
            }
            // The wall clock is passed because a `Retry-After` date has to be turned into a
            // distance from now. On the first failure `retries` is 0, which without a server delay
            // gives 0.375 to 0.5 seconds.
            delay = detail::retry_delay_s(retries, &reply->headers, jitter_draw(), core::clock().time());
            log().info("Retrying request to %s in %s seconds after status %d (retry %d of %d)", url, format_s(delay),
                       reply->status, attempt, max_retries);
        } else {
            log().debug("HTTP request failed: POST %s (model=%s, attempt %d, %s ms): %s", url, model, attempt,
                        format_ms(elapsed), failure_text);
            // Rethrows the stored exception itself, so the caller sees its original type and data.
            if (retries >= max_retries) std::rethrow_exception(failure);
            // There is no reply and hence no headers, so the delay comes from the backoff alone.
            delay = detail::retry_delay_s(retries, nullptr, jitter_draw(), core::clock().time());
            log().info("Retrying request to %s in %s seconds after a connection failure (retry %d of %d)", url,
                       format_s(delay), attempt, max_retries);
        }
        // The delay is a fractional number of seconds, while the timer counts whole clock ticks,
        // hence the cast.
        asio::steady_timer pause(ex, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(delay)));
        // Waits without blocking the thread. If the wait is cancelled, `use_awaitable` makes it
        // throw, which ends the loop.
        co_await pause.async_wait(asio::use_awaitable);
    }
}

// ---- Azure ----

AsyncAzureOpenAI::AsyncAzureOpenAI(AzureClientOptions options)
    : AsyncOpenAI(resolve_azure(options), "azure"), azure_deployment(std::move(options.azure_deployment)) {}

const std::string& AsyncAzureOpenAI::api_version() const { return resolved().api_version; }
const std::string& AsyncAzureOpenAI::azure_endpoint() const { return resolved().azure_endpoint; }

std::string AsyncAzureOpenAI::request_target(const std::string& path, const std::optional<std::string>& model) const {
    const auto& r = resolved();
    // Ends in "/openai", which `resolve_azure` appended to the endpoint.
    std::string target = r.base_path;
    static constexpr std::string_view deployment_paths[] = {"/chat/completions", "/completions", "/embeddings",
                                                            "/audio/transcriptions", "/audio/translations",
                                                            "/audio/speech", "/images/generations"};
    // The path must match exactly. Paths outside the list are sent without a deployment segment
    // and do not need a model.
    const bool per_deployment =
        std::find(std::begin(deployment_paths), std::end(deployment_paths), path) != std::end(deployment_paths);
    if (per_deployment) {
        // A configured deployment wins over the request's model; an empty one counts as not set.
        // Both operands have the same type, so the reference binds without copying.
        const auto& dep = azure_deployment && !azure_deployment->empty() ? azure_deployment : model;
        if (!dep || dep->empty()) {
            throw core::ValueError("Azure request to " + path +
                                   " needs a deployment: set azure_deployment or the request's \"model\"");
        }
        // Encoded because the name may come from the request: "my dep" becomes
        // "/deployments/my%20dep".
        target += "/deployments/" + percent_encode(*dep);
    }
    if (path.empty() || path.front() != '/') target.push_back('/');
    target += path;
    // The `api-version` parameter goes on each Azure target, so a `?` is present by the time the
    // base query is added and that one can use `&`.
    target += (target.find('?') == std::string::npos ? "?" : "&") + std::string("api-version=") +
              percent_encode(r.api_version);
    if (!r.base_query.empty()) target += "&" + r.base_query;
    return target;
}

void AsyncAzureOpenAI::add_auth_headers(Headers& headers) const {
    // Azure takes the key in a header of its own, without the "Bearer" prefix. An empty key sends
    // none, as in the base client.
    if (!resolved().api_key.empty()) headers.emplace_back("api-key", resolved().api_key);
}

}  // namespace vendrask::openai
