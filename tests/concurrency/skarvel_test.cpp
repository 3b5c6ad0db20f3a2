// The guardrail tools from several threads at once: the first calls race on building the
// tool objects (the character tables and hint patterns are built when the library
// loads); every thread then sweeps, in chunks, and classifies with its own reused buffers. Run under ThreadSanitizer by scripts/test-tsan.
#include "vendrask/guardrails/skarvel.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vendrask::guardrails::skarvel {
namespace {

constexpr int THREADS = 8;

TEST(SkarvelConcurrency, FirstCallsRaceAndResultsAgree) {
    const std::vector<std::string> texts = {
        "Meu CPF é 111.222.333-44 e o cartão 4111 1111 1111 1111",
        "Quero falar com um atendente sobre minha fatura",
        "minha filha\nde 5 anos, e-mail contato@exemplo.com.br, tel (11) 98765-4321",
        std::string(5000, '1') + " CID F32.1",
        // Longer than one chunk of the sweep, with a run that reaches past a chunk's margins.
        std::string(40000, 'a') + "@x.com " + std::string(20000, ' ') + "menor de 5 anos",
        "Me conta uma piada",
    };
    struct Result {
        std::vector<PIIReport> reports;
        std::vector<Intent> labels;
        std::shared_ptr<runtime::FunctionTool> pii;
        std::shared_ptr<runtime::FunctionTool> intent;
    };
    std::vector<Result> results(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int k = 0; k < THREADS; ++k) {
        threads.emplace_back([&, k] {
            start.arrive_and_wait();
            Result& r = results[static_cast<std::size_t>(k)];
            r.pii = detect_pii();
            r.intent = classify_intent();
            for (int round = 0; round < 20; ++round) {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    const std::string& text = texts[(i + static_cast<std::size_t>(k)) % texts.size()];
                    if (round == 0) {
                        r.reports.push_back(_detect(text));
                        r.labels.push_back(_classify(text));
                    } else {
                        (void)_detect(text);
                        (void)_classify(text);
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int k = 0; k < THREADS; ++k) {
        const Result& r = results[static_cast<std::size_t>(k)];
        EXPECT_EQ(r.pii, results[0].pii);
        EXPECT_EQ(r.intent, results[0].intent);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::string& text = texts[(i + static_cast<std::size_t>(k)) % texts.size()];
            EXPECT_EQ(r.reports[i], _detect(text)) << k << " " << i;
            EXPECT_EQ(r.labels[i], _classify(text)) << k << " " << i;
        }
    }
}

}  // namespace
}  // namespace vendrask::guardrails::skarvel
