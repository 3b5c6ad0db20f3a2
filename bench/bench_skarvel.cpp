// Guardrail tools: the personal-data sweep and the intent classifier.
//
// BM_FirstCall                       the first _detect and _classify of the process (the
//                                    tables are built when the library loads, not here):
//                                    counters first_detect_ms, first_classify_ms
// BM_Detect/<text>/<bytes>           _detect over one message of that size (100 B .. 16 MB);
//                                    bytes_per_second is the throughput, the time per
//                                    iteration the cost of one message; one untimed call
//                                    comes first (warm_up), so a case run alone in a
//                                    process reads the same as in the whole program
//   prose      Portuguese customer messages with a few numbers
//   digits     digit-dense text (CPF, phones, cards, postal codes, dates)
//   dotted     "a.a.a.…" before an "@" (the e-mail pattern's worst case for a regex engine)
//   digitrun   one run of digits
//   spaced     "1 1 1 …" (a card match every 37 characters)
//   blanks     a minor-data keyword, then a long run of white space
//   phones     "(11) 9(11) 9…" (every position a possible phone start)
// BM_Reference/<text>/<bytes>        the same sweep done by running the nine patterns through
//                                    PCRE2 (the straightforward form the tests compare with),
//                                    for comparison; texts other than prose only up to
//                                    10 KB (the engine and its bookkeeping grow
//                                    quadratically on some of them)
// BM_Classify/<text>                 _classify on one 200-byte message
// BM_MatchSpans/<matches>            core::regex finditer over a text with that many
//                                    matches, then every match's code-point span
// Goals: >= 200 MB/s on prose at 1 KB, 100 KB and 1 MB; the time per byte at 16 MB
// within 1.5x that at 1 MB; each crafted 1 MB text (digit-dense included) within 5x the
// time of 1 MB of prose; the classifier <= 5 us per 200-byte message.
#include "fuzz/skarvel_reference.hpp"
#include "vendrask/guardrails/skarvel.hpp"

#include "core/regex.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace sk = vendrask::guardrails::skarvel;

// `piece` repeated up to `bytes`, cut at a character boundary.
std::string fill(std::string_view piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes) out += piece;
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    return out;
}

const char* const PROSE =
    "Olá, bom dia! Fiz o pedido 4521 há 12 dias e ainda não chegou. Já falei com a transportadora "
    "duas vezes e ninguém me dá uma previsão. Paguei no boleto, está tudo certo no aplicativo, mas a "
    "entrega continua parada em Curitiba desde segunda-feira. Vocês podem verificar o que aconteceu? "
    "Se não for possível entregar até sexta, prefiro cancelar e receber o reembolso. Obrigada pela "
    "atenção e aguardo o retorno de vocês o quanto antes. ";

const char* const DIGITS =
    "CPF 111.222.333-44, RG 12.345.678-9, tel (11) 98765-4321 ou +55 21 3333-4444, cartão "
    "4111 1111 1111 1111, CEP 01310-100, pedido 2024/0915 de 03/05/2024 às 14:30, valor R$ 1.234,56; ";

std::string text_of(int kind, std::size_t bytes) {
    switch (kind) {
        case 0: return fill(PROSE, bytes);
        case 1: return fill(DIGITS, bytes);
        case 2: return fill("a.", bytes > 12 ? bytes - 12 : 0) + "@exemplo.com";
        case 3: return fill("1", bytes);
        case 4: return fill("1 ", bytes);
        case 5: return "menor" + fill(" ", bytes > 12 ? bytes - 12 : 0) + "5 anos";
        default: return fill("(11) 9", bytes);
    }
}

const char* const KIND_NAMES[] = {"prose", "digits", "dotted", "digitrun", "spaced", "blanks", "phones"};

// One call before the timed ones. Run alone in a process, a large case's first call
// pays for the memory the sweep and its report take fresh from the system (page faults),
// and a first call slower than the minimum time would be reported as the case on its
// own (iterations = 1). The case names stay as they are (a warm-up time set through
// the library would add it to every name).
template <class Sweep>
void warm_up(const std::string& text, Sweep sweep) {
    auto report = sweep(text);
    benchmark::DoNotOptimize(report);
}

void BM_Detect(benchmark::State& state, int kind) {
    const std::string text = text_of(kind, static_cast<std::size_t>(state.range(0)));
    warm_up(text, [](const std::string& t) { return sk::_detect(t); });
    for (auto _ : state) {
        auto report = sk::_detect(text);
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_Reference(benchmark::State& state, int kind) {
    const std::string text = text_of(kind, static_cast<std::size_t>(state.range(0)));
    warm_up(text, [](const std::string& t) { return sk::reference::detect(t); });
    for (auto _ : state) {
        auto report = sk::reference::detect(text);
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

double first_detect_ms = 0;
double first_classify_ms = 0;

void BM_FirstCall(benchmark::State& state) {
    for (auto _ : state) {
    }
    state.counters["first_detect_ms"] = first_detect_ms;
    state.counters["first_classify_ms"] = first_classify_ms;
}

void BM_MatchSpans(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "ação nº " + std::to_string(i % 1000) + "; ";
    const vendrask::core::regex::Pattern digits(R"(\d+)");
    for (auto _ : state) {
        std::size_t sum = 0;
        for (const auto& m : digits.finditer(text)) sum += static_cast<std::size_t>(m.span_cp().second);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

void BM_Classify(benchmark::State& state, std::string text) {
    for (auto _ : state) {
        auto label = sk::_classify(text);
        benchmark::DoNotOptimize(label);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

const int REGISTERED = [] {
    const auto t0 = std::chrono::steady_clock::now();
    sk::_detect("warm-up 123");
    const auto t1 = std::chrono::steady_clock::now();
    sk::_classify("warm-up");
    const auto t2 = std::chrono::steady_clock::now();
    first_detect_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    first_classify_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
    benchmark::RegisterBenchmark("BM_FirstCall", BM_FirstCall)->Iterations(1);
    for (int kind = 0; kind < 7; ++kind) {
        auto* b = benchmark::RegisterBenchmark((std::string("BM_Detect/") + KIND_NAMES[kind]).c_str(), BM_Detect, kind);
        b->Unit(benchmark::kMicrosecond);
        for (std::int64_t n : {100, 1000, 10'000, 100'000, 1'000'000, 16'000'000}) b->Arg(n);
    }
    for (int kind = 0; kind < 7; ++kind) {
        auto* b = benchmark::RegisterBenchmark((std::string("BM_Reference/") + KIND_NAMES[kind]).c_str(), BM_Reference,
                                               kind);
        b->Unit(benchmark::kMicrosecond);
        for (std::int64_t n : {100, 1000, 10'000}) b->Arg(n);
        if (kind == 0) b->Arg(100'000)->Arg(1'000'000);
    }
    const std::string prose = fill(PROSE, 200);
    const std::string handoff =
        fill("Bom dia, quero falar com um atendente sobre a segunda via da minha fatura do plano, por favor. ", 200);
    const std::string other = fill("Me conta uma piada sobre o tempo hoje em São Paulo e o preço do bitcoin? ", 200);
    benchmark::RegisterBenchmark("BM_Classify/prose", BM_Classify, prose)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Classify/handoff", BM_Classify, handoff)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Classify/off_topic", BM_Classify, other)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_MatchSpans", BM_MatchSpans)->Arg(100'000)->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace

BENCHMARK_MAIN();
