// Differential fuzz target: the personal-data sweep and the intent classifier against
// their straightforward forms (every pattern run by PCRE2), on short inputs.
// Built and run by scripts/test-fuzz; the unit tests replay fuzz/corpus/skarvel/.
#include "fuzz/skarvel_reference.hpp"
#include "vendrask/guardrails/internal.hpp"
#include "vendrask/guardrails/skarvel.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sk = vendrask::guardrails::skarvel;

namespace {

void print(const char* label, const sk::PIIReport& r) {
    std::fprintf(stderr, "%s: found=%d summary=%s\n", label, r.found ? 1 : 0, r.summary.c_str());
    for (const auto& h : r.hits) {
        std::fprintf(stderr, "  %s (%zu, %zu)\n", std::string(sk::to_string(h.kind)).c_str(), h.span.first,
                     h.span.second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reference backtracks; keep inputs short so that it stays quick.
    if (size > 2048) return -1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const sk::PIIReport mine = sk::_detect(text);
    const sk::PIIReport expected = sk::reference::detect(text);
    if (!(mine == expected)) {
        print("sweep", mine);
        print("reference", expected);
        std::abort();
    }
    // The same sweep in tiny chunks (a chunk boundary at every place) finds the same.
    const std::size_t chunk = 1 + (size % 7);
    const sk::PIIReport chunked = sk::detail::detect_in_chunks(text, chunk, 1 + (size % 3));
    if (!(chunked == expected)) {
        std::fprintf(stderr, "chunk %zu\n", chunk);
        print("chunked sweep", chunked);
        print("reference", expected);
        std::abort();
    }
    const sk::Intent label = sk::_classify(text);
    const sk::Intent expected_label = sk::reference::classify(text);
    if (label != expected_label) {
        std::fprintf(stderr, "classifier: %s, reference: %s\n", std::string(sk::to_string(label)).c_str(),
                     std::string(sk::to_string(expected_label)).c_str());
        std::abort();
    }
    return 0;
}
