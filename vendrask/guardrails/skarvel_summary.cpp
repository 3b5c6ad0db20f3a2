// The tool's text of a sweep: kind names, samples and the one-line summary.
#include "vendrask/guardrails/internal.hpp"

#include "core/pytext.hpp"

#include <cstdio>

namespace vendrask::guardrails::skarvel {

std::string_view to_string(PIIKind kind) {
    switch (kind) {
        case PIIKind::cpf: return "cpf";
        case PIIKind::rg: return "rg";
        case PIIKind::cnpj: return "cnpj";
        case PIIKind::credit_card: return "credit_card";
        case PIIKind::email: return "email";
        case PIIKind::phone_br: return "phone_br";
        case PIIKind::cep: return "cep";
        case PIIKind::cid_diagnosis: return "cid_diagnosis";
        case PIIKind::minor_data: return "minor_data";
    }
    return "";
}

namespace detail {

namespace {

void append_hex(std::string& out, const char* format, unsigned value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
}

}  // namespace

std::string sample_at(std::string_view text, std::size_t start_byte, std::size_t count) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // The bytes of the first `count` code points, copied as they are unless an invalid
    // byte among them must become U+FFFD.
    std::size_t i = start_byte;
    bool clean = true;
    for (std::size_t k = 0; k < count && i < n; ++k) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const auto [c, len] = decode_multibyte(p, i, n);
        if (len == 1 && c == REPLACEMENT) clean = false;
        i += len;
    }
    if (clean) return std::string(core::pytext::strip(text.substr(start_byte, i - start_byte)));
    std::string out;
    for (std::size_t j = start_byte; j < i;) {
        const auto [c, len] = decode_one(p, j, n);
        if (len == 1 && c == REPLACEMENT) out += "\xEF\xBF\xBD";
        else out.append(text.substr(j, len));
        j += len;
    }
    return std::string(core::pytext::strip(out));
}

std::string summarize(const std::vector<PIIHit>& hits) {
    if (hits.empty()) return "no PII";
    std::size_t size = 0;
    // Each entry: the kind, "='", the sample (longer only when it holds characters to
    // escape), "'" and ", ".
    for (const auto& h : hits) size += to_string(h.kind).size() + h.sample.size() + 5;
    std::string out;
    out.reserve(size);
    advise_large_block(out.data(), out.capacity());
    for (const auto& h : hits) {
        if (!out.empty()) out += ", ";
        out += to_string(h.kind);
        out += "='";
        const auto* p = reinterpret_cast<const unsigned char*>(h.sample.data());
        const std::size_t n = h.sample.size();
        for (std::size_t i = 0; i < n;) {
            // Printable ASCII as it stands.
            std::size_t j = i;
            while (j < n && p[j] >= 0x20 && p[j] < 0x7F) ++j;
            out.append(h.sample, i, j - i);
            if (j == n) break;
            i = j;
            const auto [c, len] = decode_one(p, i, n);
            if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c < 0x20 || (c >= 0x7F && c < 0xA0) || core::pytext::is_space(c)) {
                if (c < 0x100) append_hex(out, "\\x%02x", static_cast<unsigned>(c));
                else append_hex(out, "\\u%04x", static_cast<unsigned>(c));
            } else {
                // Samples are valid UTF-8 (invalid bytes were replaced): copied as they are.
                out.append(h.sample, i, len);
            }
            i += len;
        }
        out += '\'';
    }
    return out;
}

}  // namespace detail

}  // namespace vendrask::guardrails::skarvel
