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
    std::string out;
    for (std::size_t i = start_byte, k = 0; k < count && i < text.size(); ++k) {
        const auto [c, len] = decode_one(p, i, text.size());
        if (len == 1 && c == REPLACEMENT) out += "\xEF\xBF\xBD";
        else out.append(text.substr(i, len));
        i += len;
    }
    return std::string(core::pytext::strip(out));
}

std::string summarize(const std::vector<PIIHit>& hits) {
    if (hits.empty()) return "no PII";
    std::string out;
    for (const auto& h : hits) {
        if (!out.empty()) out += ", ";
        out += to_string(h.kind);
        out += "='";
        const auto* p = reinterpret_cast<const unsigned char*>(h.sample.data());
        for (std::size_t i = 0; i < h.sample.size();) {
            const auto [c, len] = p[i] < 0x80 ? std::pair<char32_t, std::size_t>{p[i], 1}
                                              : decode_multibyte(p, i, h.sample.size());
            i += len;
            if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c < 0x20 || (c >= 0x7F && c < 0xA0) || (c != ' ' && core::pytext::is_space(c))) {
                if (c < 0x100) append_hex(out, "\\x%02x", static_cast<unsigned>(c));
                else append_hex(out, "\\u%04x", static_cast<unsigned>(c));
            } else {
                core::pytext::append_utf8(out, c);
            }
        }
        out += '\'';
    }
    return out;
}

}  // namespace detail

}  // namespace vendrask::guardrails::skarvel
