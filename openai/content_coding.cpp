#include "openai/content_coding.hpp"

#include "openai/errors.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace vendrask::openai {

namespace {

enum class Coding { gzip, deflate };

// More codings than this on one reply are not read (no server stacks that many).
constexpr std::size_t kMaxCodings = 3;

std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The codings of a Content-Encoding value in the order applied; false when one is not
// read here.
bool parse_codings(std::string_view value, std::vector<Coding>& out) {
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t comma = value.find(',', start);
        const std::size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
        const std::string name = lower_trimmed(value.substr(start, length));
        if (name == "gzip" || name == "x-gzip") {
            out.push_back(Coding::gzip);
        } else if (name == "deflate") {
            out.push_back(Coding::deflate);
        } else if (!(name.empty() || name == "identity")) {
            return false;
        }
        if (out.size() > kMaxCodings) return false;   // each layer costs a whole inflation
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return true;
}

class Inflater {
public:
    // window_bits as for inflateInit2: 16 + 15 gzip, 15 zlib, -15 raw deflate.
    explicit Inflater(int window_bits) {
        if (inflateInit2(&stream_, window_bits) != Z_OK) throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream* operator->() { return &stream_; }
    z_stream& get() { return stream_; }

private:
    z_stream stream_{};
};

enum class Outcome { ok, bad_data, too_large };

// Inflates `in` into `out` (at most max_bytes). gzip: every member of a multi-member
// body; deflate: one zlib stream, or a raw deflate stream as some servers send.
Outcome inflate_all(std::string_view in, Coding coding, std::size_t max_bytes, std::string& out) {
    int window_bits = coding == Coding::gzip ? 16 + MAX_WBITS : MAX_WBITS;
    if (coding == Coding::deflate && !in.empty()) {
        // A zlib header: CM 8, and the first two bytes a multiple of 31.
        const auto b0 = static_cast<unsigned char>(in[0]);
        const bool zlib_header = in.size() >= 2 && (b0 & 0x0F) == 8 &&
                                 ((b0 << 8) | static_cast<unsigned char>(in[1])) % 31 == 0;
        if (!zlib_header) window_bits = -MAX_WBITS;
    }
    Inflater z(window_bits);
    out.clear();
    constexpr std::size_t kChunk = 64 * 1024;
    std::size_t offset = 0;
    bool ended = false;
    while (true) {
        const std::size_t avail = std::min<std::size_t>(in.size() - offset, 1u << 30);
        z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + offset));
        z->avail_in = static_cast<uInt>(avail);
        const std::size_t before_out = out.size();
        // One bounded step of output: never more than one byte past the limit.
        // (room < kChunk first: room + 1 would wrap for a limit of SIZE_MAX.)
        const std::size_t room = max_bytes - std::min(max_bytes, out.size());
        const std::size_t step = room < kChunk ? room + 1 : kChunk;
        out.resize(before_out + step);
        z->next_out = reinterpret_cast<Bytef*>(out.data() + before_out);
        z->avail_out = static_cast<uInt>(step);
        const int rc = inflate(&z.get(), Z_NO_FLUSH);
        out.resize(before_out + (step - z->avail_out));
        offset += avail - z->avail_in;
        if (out.size() > max_bytes) return Outcome::too_large;
        if (rc == Z_STREAM_END) {
            ended = true;
            if (offset == in.size()) break;
            if (coding != Coding::gzip) return Outcome::bad_data;   // data after the stream
            if (inflateReset(&z.get()) != Z_OK) return Outcome::bad_data;
            ended = false;
            continue;
        }
        if (rc == Z_BUF_ERROR) break;   // the input ran out mid-stream
        if (rc != Z_OK) return Outcome::bad_data;
        if (offset == in.size() && z->avail_out != 0) break;
    }
    return ended ? Outcome::ok : Outcome::bad_data;
}

const char* coding_name(Coding c) { return c == Coding::gzip ? "gzip" : "deflate"; }

}  // namespace

void decode_content(HttpResponse& reply, std::size_t max_bytes, const std::string& where) {
    // Repeated Content-Encoding lines are one list, in arrival order ("gzip" and "gzip"
    // say "gzip, gzip"): they become one line, the first one's place.
    auto is_coding = [](const auto& h) { return h.first == "content-encoding"; };
    auto header = std::find_if(reply.headers.begin(), reply.headers.end(), is_coding);
    if (header == reply.headers.end()) return;
    for (auto next = std::find_if(std::next(header), reply.headers.end(), is_coding); next != reply.headers.end();
         next = std::find_if(next, reply.headers.end(), is_coding)) {
        header->second += ", " + next->second;
        next = reply.headers.erase(next);
    }
    std::vector<Coding> codings;
    if (!parse_codings(header->second, codings)) return;
    if (reply.body.empty()) {   // nothing was coded (an empty error reply, say)
        reply.headers.erase(header);
        return;
    }
    std::string body = reply.body;
    std::string decoded;
    for (auto it = codings.rbegin(); it != codings.rend(); ++it) {   // the last one applied first
        const Outcome outcome = inflate_all(body, *it, max_bytes, decoded);
        if (outcome == Outcome::too_large) {
            throw APIResponseValidationError("Response body larger than the limit of " + std::to_string(max_bytes) +
                                                 " bytes once decoded (" + coding_name(*it) + ", " +
                                                 std::to_string(reply.body.size()) + " bytes as received) from " +
                                                 where + ".",
                                             reply.status);
        }
        if (outcome == Outcome::bad_data) {
            throw APIResponseValidationError("Response body from " + where + " is not valid " + coding_name(*it) +
                                                 " data (" + std::to_string(reply.body.size()) + " bytes, status " +
                                                 std::to_string(reply.status) + ").",
                                             reply.status);
        }
        body.swap(decoded);
    }
    reply.body = std::move(body);
    reply.headers.erase(header);
}

}  // namespace vendrask::openai
