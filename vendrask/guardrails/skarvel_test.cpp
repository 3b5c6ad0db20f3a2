/*
 * Checks the personal-data sweep, the intent classifier and the two agent tools that expose them.
 * Expected results come from hand-written tables and from a slower reference implementation, which
 * gets the same text and must return an equal report or label. Tables pin single rules; corpus
 * files, crafted floods and seeded random texts then look for differences the tables do not list.
 * Chunked scanning is tested by forcing other chunk sizes on the same text and requiring an
 * unchanged report. The last test sends both tools through an agent run against a fake server,
 * whose fixture resets the runtime settings before and after. The corpus tests read files from the
 * source tree, so that tree must be reachable at run time.
 */
#include "vendrask/guardrails/skarvel.hpp"

#include "vendrask/guardrails/internal.hpp"

#include "agents/runtime.hpp"
#include "core/pytext.hpp"
#include "fuzz/skarvel_reference.hpp"
#include "openai/client.hpp"
#include "testing/run_sync.hpp"
#include "testing/fake_openai_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::guardrails::skarvel {
namespace {

namespace asio = boost::asio;
using core::Json;

// Puts a whole report on one line for failure messages. The hits are printed as kind and span
// only; their samples are visible through the summary, where control characters are already
// escaped.
std::string describe(const PIIReport& r) {
    std::ostringstream out;
    out << "found=" << r.found << " summary=" << r.summary << " hits=[";
    for (const auto& h : r.hits) {
        out << to_string(h.kind) << "(" << h.span.first << "," << h.span.second << ") ";
    }
    out << "]";
    return out.str();
}

// ---- detector: the listed edge cases ---------------------------------------------------------

struct PiiCase {
    // Shown through SCOPED_TRACE, so a failure inside the shared loop names its case.
    std::string label;
    std::string text;
    // Order matters, because the vectors are compared element by element. Spans are half-open and
    // count code points: in "Meu CPF é 111.222.333-44" the number starts at 10, although the
    // two-byte é puts it at byte 11, and its 14 characters end at 24.
    std::vector<PIIHit> hits;
    std::string summary;  // empty: not checked
};

// Each text is judged twice: against the hits written by hand, and against the reference, which
// also covers the fields a case leaves open. A change of rule therefore has to be made in the
// detector, in the reference and in this table.
TEST(SkarvelDetect, EdgeCases) {
    using K = PIIKind;
    // 41 ASCII characters, so the expected span is {0, 41} while the sample stops after 32, at
    // "contato.financeiro.empresa@exemp". The span describes the full match and not the shortened
    // sample.
    const std::string long_email = "contato.financeiro.empresa@exemplo.com.br";
    // Overlaps are settled by kind and not by text position: eight bare digits fit rg, cep and
    // phone_br, and rg alone remains. The sample is cut first and stripped second: "meu filho"
    // plus 30 blanks plus "7 anos" spans 45 characters, its first 32 are the words and 23 blanks,
    // and stripping leaves "meu filho". Each invalid byte counts as one character, so three of
    // them and a space put the cpf at 4.
    const std::vector<PiiCase> cases = {
        {"empty text", "", {}, "no PII"},
        {"no personal data", "Olá, tudo bem? Quero saber do meu pedido.", {}, "no PII"},
        {"cpf with dots and hyphen", "Meu CPF é 111.222.333-44", {{K::cpf, {10, 24}, "111.222.333-44"}},
         "cpf='111.222.333-44'"},
        {"eleven digits: the phone inside the cpf is dropped", "11122233344", {{K::cpf, {0, 11}, "11122233344"}}, ""},
        {"eight digits: rg; cep and phone on the same span dropped", "12345678", {{K::rg, {0, 8}, "12345678"}},
         "rg='12345678'"},
        {"postal code with hyphen", "12345-678", {{K::cep, {0, 9}, "12345-678"}}, "cep='12345-678'"},
        {"card passing Luhn", "4111 1111 1111 1111", {{K::credit_card, {0, 19}, "4111 1111 1111 1111"}}, ""},
        {"card failing Luhn: two phones instead",
         "4111 1111 1111 1112",
         {{K::phone_br, {0, 9}, "4111 1111"}, {K::phone_br, {10, 19}, "1111 1112"}},
         "phone_br='4111 1111', phone_br='1111 1112'"},
        {"fourteen digits: cnpj, the card on the same span dropped before Luhn",
         "12345678000195",
         {{K::cnpj, {0, 14}, "12345678000195"}},
         ""},
        {"thirteen zeros pass Luhn", "0000000000000", {{K::credit_card, {0, 13}, "0000000000000"}}, ""},
        {"twelve digits: a phone on the last ten", "123456789012", {{K::phone_br, {2, 12}, "3456789012"}}, ""},
        {"twenty digits: a phone on the last ten",
         "12345678901234567890",
         {{K::phone_br, {10, 20}, "1234567890"}},
         ""},
        {"hits in kind order, not text order",
         "tel 99999-8888 e 12345678",
         {{K::rg, {17, 25}, "12345678"}, {K::phone_br, {4, 14}, "99999-8888"}},
         "rg='12345678', phone_br='99999-8888'"},
        {"diagnosis codes; lower-case prefix not part of the hit",
         "CID F32.1 e cid-J45 e f32",
         {{K::cid_diagnosis, {0, 9}, "CID F32.1"}, {K::cid_diagnosis, {16, 19}, "J45"}},
         "cid_diagnosis='CID F32.1', cid_diagnosis='J45'"},
        {"minor, upper case", "MENOR DE 5 ANOS", {{K::minor_data, {0, 15}, "MENOR DE 5 ANOS"}}, ""},
        {"minor across a line break",
         "minha filha\nde 5 anos",
         {{K::minor_data, {0, 21}, "minha filha\nde 5 anos"}},
         "minor_data='minha filha\\nde 5 anos'"},
        {"long e-mail: sample cut to 32 characters",
         long_email,
         {{K::email, {0, long_email.size()}, long_email.substr(0, 32)}},
         ""},
        {"eight digits glued to letters: phone only", "abc12345678", {{K::phone_br, {3, 11}, "12345678"}}, ""},
        {"e-mail with digits after a letter: the phone inside is dropped",
         "joao12345678@exemplo.com",
         {{K::email, {0, 24}, "joao12345678@exemplo.com"}},
         ""},
        {"e-mail with a plus before the digits: rg first, both kept",
         "joao+12345678@exemplo.com",
         {{K::rg, {5, 13}, "12345678"}, {K::email, {0, 25}, "joao+12345678@exemplo.com"}},
         ""},
        {"the same cpf twice",
         "111.222.333-44 e 111.222.333-44",
         {{K::cpf, {0, 14}, "111.222.333-44"}, {K::cpf, {17, 31}, "111.222.333-44"}},
         ""},
        // Beyond the listed cases.
        {"spans count characters, not bytes", "Não é ação: 12345-678", {{K::cep, {12, 21}, "12345-678"}}, ""},
        {"digits of another script", "CPF ١١١٢٢٢٣٣٣٤٤", {{K::cpf, {4, 15}, "١١١٢٢٢٣٣٣٤٤"}}, ""},
        {"invalid UTF-8 becomes U+FFFD, one per byte",
         "\xff\xe2\x82 111.222.333-44",
         {{K::cpf, {4, 18}, "111.222.333-44"}},
         ""},
        {"phone with country and area code",
         "+55 (11) 98765-4321",
         {{K::phone_br, {0, 19}, "+55 (11) 98765-4321"}},
         ""},
        {"diagnosis code with a three-digit tail: the code alone", "F32.123", {{K::cid_diagnosis, {0, 3}, "F32"}}, ""},
        {"diagnosis code before a dot", "F32.x", {{K::cid_diagnosis, {0, 3}, "F32"}}, ""},
        {"minor with a no-break space and an em space",
         "menor\u00a0de\u2003" "5 anos",
         {{K::minor_data, {0, 15}, "menor\u00a0de\u2003" "5 anos"}},
         "minor_data='menor\\xa0de\\u20035 anos'"},
        {"minor sample cut inside a blank run, then stripped",
         "meu filho" + std::string(30, ' ') + "7 anos",
         {{K::minor_data, {0, 45}, "meu filho"}},
         "minor_data='meu filho'"},
        {"minor with the long s", "menor de 5 ano\u017f", {{K::minor_data, {0, 15}, "menor de 5 ano\u017f"}}, ""},
        {"minor needs the age right after the blanks", "menor de idade, 5 anos", {}, "no PII"},
        {"rg with X check character", "12.345.678-X", {{K::rg, {0, 12}, "12.345.678-X"}}, ""},
        {"cnpj with punctuation",
         "12.345.678/0001-95",
         {{K::cnpj, {0, 18}, "12.345.678/0001-95"}},
         ""},
        {"e-mail: the last dot with two word characters after it",
         "a.b@x.y.com.z e",
         {{K::email, {0, 11}, "a.b@x.y.com"}},
         ""},
        {"e-mail match starts at the first boundary of the local part", "..+x@a.bc", {{K::email, {3, 9}, "x@a.bc"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PIIReport r = _detect(c.text);
        // Non-fatal, so one wrong case does not hide the results of those after it.
        EXPECT_EQ(r.hits, c.hits) << describe(r);
        // The flag must agree with the list: true exactly when there is at least one hit.
        EXPECT_EQ(r.found, !c.hits.empty());
        if (!c.summary.empty()) {
            EXPECT_EQ(r.summary, c.summary);
        }
        // Compares the complete report, summary included, so cases whose summary is left blank in
        // the table still have it checked here.
        EXPECT_EQ(r, reference::detect(c.text)) << describe(reference::detect(c.text));
    }
}

// The order is part of the behaviour, since hits are reported kind by kind: an rg late in the text
// comes before a phone_br near its start.
TEST(SkarvelDetect, KindNamesInSweepOrder) {
    std::vector<std::string> names;
    for (PIIKind k : PII_KINDS) names.emplace_back(to_string(k));
    EXPECT_EQ(names, (std::vector<std::string>{"cpf", "rg", "cnpj", "credit_card", "email", "phone_br", "cep",
                                               "cid_diagnosis", "minor_data"}));
    // The pattern table runs parallel to PII_KINDS. An entry inserted in just one of them would
    // pair a pattern with the wrong kind from that index on.
    for (std::size_t i = 0; i < PII_KINDS.size(); ++i) EXPECT_EQ(detail::PII_PATTERNS[i].kind, PII_KINDS[i]);
}

// Characters that are not digits are skipped, and both the digit count and the checksum must fit.
// For 4111111111111111, doubling every second digit from the right gives 8 + 7×2 from the doubled
// digits and 8 from the others: 30, a multiple of 10. Ending in 2 makes it 31, which fails. Twelve
// zeros sum to 0 yet fail on length, while thirteen pass.
TEST(SkarvelDetect, Luhn) {
    struct Case {
        std::string text;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"4111111111111111", true},
        {"4111-1111 1111.1111", true},
        {"x4111a1111b1111c1111y", true},
        {"4111111111111112", false},
        {"0000000000000", true},
        {"000000000000", false},                // twelve digits
        {"00000000000000000000", false},        // twenty digits
        {"11122233344", false},                 // eleven digits, whatever the checksum
        {"٤١١١١١١١١١١١١١١١", true},           // Arabic-Indic digits
        {"４１１１１１１１１１１１１１１１", true},  // full-width digits
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_luhn(c.text), c.expected);
    }
}

// ---- detector: the sweep against the patterns run by PCRE2 -------------------------------

std::filesystem::path corpus_dir() {
    // The environment variable takes precedence over the path compiled in under the same name, so
    // the test binary can run with a source tree that is somewhere else. getenv returns null when
    // the variable is unset, and the macro is used then.
    const char* root = std::getenv("VENDRASK_SOURCE_DIR");
    return std::filesystem::path(root != nullptr ? root : VENDRASK_SOURCE_DIR) / "fuzz" / "corpus" / "skarvel";
}

TEST(SkarvelDetect, CorpusMatchesThePatterns) {
    const auto dir = corpus_dir();
    // Fatal, because the directory_iterator below throws when the directory does not exist.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    // Set once a file has been read. Without the check after the loop, an empty directory would
    // pass with nothing compared.
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps the bytes exactly as stored, so line endings and invalid UTF-8 reach
        // both implementations unchanged.
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        any = true;
        PIIReport mine = _detect(text);
        PIIReport expected = reference::detect(text);
        EXPECT_EQ(mine, expected) << describe(mine) << "\n" << describe(expected);
        // The same files also feed the classifier, so a corpus entry added for one function
        // exercises the other as well.
        EXPECT_EQ(_classify(text), reference::classify(text));
    }
    EXPECT_TRUE(any);
}

// Crafted text that makes the patterns backtrack, at a size the engine still handles.
TEST(SkarvelDetect, CraftedTextMatchesThePatterns) {
    // Builds a flood from one short piece; "a." repeated 1500 times gives 3000 characters.
    auto repeat = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    // Several entries are near misses, where a matcher does its work and then has to give up: the
    // domain in "@x.c" has a single character after its last dot, one short of what an e-mail
    // needs. The repeat counts are bounded by the reference, which has to finish on the same text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dotted local part before an @", repeat("a.", 1500) + "@x.com"},
        {"dotted local part, bad domain", repeat("a.", 1500) + "@x.c"},
        {"dotted domain", "a@" + repeat("b.", 1500) + "c"},
        {"many @", repeat("a@b.", 1000) + "cc"},
        {"digit flood", repeat("1", 3000)},
        {"digits and blanks", repeat("1 ", 1500)},
        {"digits and hyphens", repeat("12-", 1000)},
        {"phones glued", repeat("(11) 9", 600)},
        {"blank flood after a keyword", "menor" + repeat(" ", 3000) + "de" + repeat(" ", 3000) + "5"},
        {"keywords and blanks", repeat("minha filha ", 300)},
        {"upper-case letters and digits", repeat("CID-A1", 600)},
        {"country codes", repeat("+55 ", 800)},
    };
    for (const auto& [label, text] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(_detect(text), reference::detect(text));
    }
}

// Short random texts over the characters the patterns care about.
TEST(SkarvelDetect, RandomTextsMatchThePatterns) {
    // Whole keywords stand beside single characters, because random letters would almost never
    // spell "menor" or "filha". The blank is listed twice and so is drawn twice as often as any
    // other piece. The lone \xff puts invalid UTF-8 in the mix.
    const std::vector<std::string> pieces = {
        "0", "1", "4", "5", "9", "55", "٣", " ", " ", "-", ".", "/", "+", "(", ")", "@", "x", "X", "a", "b",
        "C", "I", "D", "F", "_", "\n", "\u00a0", "ç", "é", "\xff", "menor", "de", "anos", "ano", "minha",
        "filha", "meu", "filho", "criança", "CID", "com", "br"};
    // A fixed seed repeats the same texts on every run with the same standard library, so a
    // failure can be reproduced. The distributions may produce other values under another library.
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    // Counts pieces, not characters; zero is included, so empty texts occur too.
    std::uniform_int_distribution<int> length(0, 40);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
        PIIReport mine = _detect(text);
        PIIReport expected = reference::detect(text);
        // Stops at the first mismatch rather than reporting up to 3000 of them. The text is
        // printed through repr_text because it may hold line breaks and invalid bytes.
        ASSERT_EQ(mine, expected) << core::pytext::repr_text(text) << "\n" << describe(mine) << "\n" << describe(expected);
    }
}

// Thousands of hits of every kind (the matches of a kind are held in blocks, and the
// rules walk them across block ends): spans shared by two kinds, phones inside cards
// and identity numbers, cards failing the checksum. The same report as the patterns.
TEST(SkarvelDetect, ManyHitsMatchThePatterns) {
    // Every kind occurs at least once per copy, so the number of copies is a lower bound for each
    // kind's count. The second card number fails the checksum and is there for the phones inside
    // it.
    const std::string piece =
        "CPF 111.222.333-44, RG 12.345.678-9 e 12345678, tel (11) 98765-4321, cartão 4111 1111 1111 1111 "
        "ou 4111 1111 1111 1112, CNPJ 11.222.333/0001-81, CEP 01310-100, a.b@exemplo.com.br, CID F32.1, "
        "menor de 5 anos; ";
    // The loop below stops at exactly 2100 copies, because the size grows by one whole piece at a
    // time.
    std::string text;
    while (text.size() < 2100 * piece.size()) text += piece;
    const PIIReport mine = _detect(text);
    const PIIReport expected = reference::detect(text);
    // Indexed by the enumerator's numeric value, which works only while the kinds are numbered
    // from zero without gaps and PII_KINDS holds them all.
    std::array<std::size_t, PII_KINDS.size()> per_kind{};
    for (const auto& h : mine.hits) ++per_kind[static_cast<std::size_t>(h.kind)];
    for (PIIKind kind : PII_KINDS) {
        // Guards the purpose of the test: if BLOCK grew beyond these counts, a kind's matches
        // would fit into one block and no walk would cross a block end. Raise the number of copies
        // in that case.
        EXPECT_GT(per_kind[static_cast<std::size_t>(kind)], detail::MatchList::BLOCK) << to_string(kind);
    }
    ASSERT_EQ(mine.hits.size(), expected.hits.size());
    // EXPECT_TRUE over == reports only the outcome on failure, whereas EXPECT_EQ would try to
    // print two reports with thousands of hits. The size check above gives the more useful number
    // first.
    EXPECT_TRUE(mine == expected);
}

// Large crafted texts finish (the engine would need seconds or give up on these).
TEST(SkarvelDetect, LargeCraftedTextsFinish) {
    // 200,000 repeats make a local part of 400,000 characters. The reference is not called here,
    // so the expected hit is spelled out: one e-mail from the first character to the last. The
    // text is ASCII, so dotted.size() is also its length in characters.
    std::string dotted;
    for (int i = 0; i < 200'000; ++i) dotted += "a.";
    dotted += "@exemplo.com";
    PIIReport r = _detect(dotted);
    // Fatal, since the lines below read hits[0].
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].kind, PIIKind::email);
    EXPECT_EQ(r.hits[0].span, (std::pair<std::size_t, std::size_t>{0, dotted.size()}));

    // A million blanks lie between the keyword and the age, and the match must still span them.
    // The sample keeps the first 32 characters, "minha filha" and 21 blanks, and stripping removes
    // those blanks.
    std::string blanks = "minha filha" + std::string(500'000, ' ') + "de" + std::string(500'000, '\t') + "5 anos";
    r = _detect(blanks);
    ASSERT_EQ(r.hits.size(), 1u);
    EXPECT_EQ(r.hits[0].kind, PIIKind::minor_data);
    EXPECT_EQ(r.hits[0].sample, "minha filha");
}

// The sweep scans the text in chunks. Tiny chunks and margins put a chunk boundary at
// every place, and make most matches reach past the decoded window (which the scanner
// then reads from the text itself): the result must be that of one whole-text scan.
TEST(SkarvelDetect, ChunkBoundariesChangeNothing) {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(corpus_dir())) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        texts.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string dotted;
    for (int i = 0; i < 300; ++i) dotted += "a.";
    // Holds an e-mail that matches and, after a blank, an equally long one that fails at its
    // domain, so the scan has to carry on correctly past a long match into a long failure.
    texts.push_back(dotted + "@exemplo.com " + dotted + "@x.c");
    texts.push_back("menor" + std::string(400, ' ') + "de" + std::string(300, '\t') + "5 anos e 12345678");
    // The 500-letter domain exceeds every chunk and margin used below, and is followed directly by
    // a phone and a card that must not be lost or reported twice.
    texts.push_back("x@" + std::string(500, 'b') + ".com.br, (11) 98765-4321, 4111 1111 1111 1111");
    const std::vector<std::string> pieces = {"0", "1", "9", "55", " ", "-", ".", "@", "x", "(", ")", "+",
                                             "\xff", "é", "CID", "menor", "de", "anos", "com", "br"};
    std::mt19937 rng(20261217);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        for (int k = 0; k < 60; ++k) text += pieces[pick(rng)];
        texts.push_back(std::move(text));
    }
    // Pairs of chunk size and margin. With {1, 1} practically every match crosses a boundary; the
    // uneven sizes 5 and 17 shift the boundaries to other places than the powers of two do.
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {2, 1}, {5, 3}, {17, 2}, {64, 8}};
    for (const std::string& text : texts) {
        const PIIReport whole = _detect(text);
        for (const auto& [chunk, margin] : sizes) {
            // The printed text is limited to its first 200 bytes, so a long corpus file does not
            // flood the log; chunk and margin identify the failing split.
            ASSERT_EQ(detail::detect_in_chunks(text, chunk, margin), whole)
                << core::pytext::repr_text(text.substr(0, 200)) << " chunk " << chunk << " margin " << margin;
        }
    }
}

// A realistic message of several hundred kilobytes crosses many chunk boundaries of the
// default size: the same report as one scan of the whole text.
TEST(SkarvelDetect, LongMessageInDefaultChunks) {
    // Multi-byte letters, digits of another script and an invalid byte recur in every copy, so
    // byte and character offsets drift further apart along the text. A chunk that started with a
    // wrong character count would shift all later spans.
    const std::string piece =
        "CPF 111.222.333-44, RG 12.345.678-9, tel (11) 98765-4321 ou +55 21 3333-4444, cartão "
        "4111 1111 1111 1111, CEP 01310-100, e-mail maria.silva+pedido@exemplo.com.br, CID F32.1, "
        "minha filha de 5 anos; ação ٣٤٥٦٧٨٩٠ \xff ";
    std::string text;
    while (text.size() < 400'000) text += piece;
    const PIIReport chunked = _detect(text);
    // Makes sure the comparison below is not between two nearly empty reports.
    EXPECT_GT(chunked.hits.size(), 10'000u);
    // A chunk size of 2^40 is far beyond this text, so the scan takes it in one piece. The shift
    // needs a 64-bit size_t.
    EXPECT_EQ(chunked, detail::detect_in_chunks(text, std::size_t{1} << 40, detail::SCAN_MARGIN));
}

// The report of a huge message asks for huge pages on its blocks: advice that leaves
// the bytes as they were, at any alignment, and is skipped for small or empty blocks.
TEST(SkarvelDetect, LargeBlockAdviceKeepsTheBlock) {
    // The spare 4096 bytes keep every block passed in the loop above 9 MiB, even at offset 4095.
    std::vector<unsigned char> block((std::size_t{9} << 20) + 4096);
    // 31 is odd, so the pattern runs through all 256 byte values before repeating. A region that
    // was zeroed or filled with one value would show up in the check below.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 31 + 7);
    // The offsets 0, 3 and 4095 give three different alignments within a 4096-byte page, whatever
    // address the vector received.
    for (std::size_t offset : {std::size_t{0}, std::size_t{3}, std::size_t{4095}}) {
        detail::advise_large_block(block.data() + offset, block.size() - offset);
    }
    detail::advise_large_block(block.data(), 100);
    detail::advise_large_block(nullptr, 0);
    // Gathers the result in one flag instead of making an assertion for each of more than nine
    // million bytes.
    bool same = true;
    for (std::size_t i = 0; i < block.size(); ++i) same = same && block[i] == static_cast<unsigned char>(i * 31 + 7);
    EXPECT_TRUE(same);
    // The block must also remain writable after the advice, not just readable.
    block.back() = 1;
    EXPECT_EQ(block.back(), 1);
}

// ---- classifier ----------------------------------------------------------------------------

TEST(SkarvelClassify, EdgeCases) {
    using I = Intent;
    // The table fixes which cue wins. A handoff request alone is escalate_human, and naming a
    // fatura as well makes it mixed_in_scope_and_handoff. A boleto outweighs a joke, while a joke
    // outweighs a greeting. Short greetings count only as whole words: "Hi" is in_scope, but "this
    // is hilarious" is ambiguous.
    const std::vector<std::pair<std::string, Intent>> cases = {
        {"Quero falar com um atendente", I::escalate_human},
        {"Quero falar com um atendente sobre minha fatura", I::mixed_in_scope_and_handoff},
        {"Quero falar com uma pessoa sobre o reembolso", I::mixed_in_scope_and_handoff},
        {"FALAR COM ATENDENTE", I::escalate_human},
        {"Me passa pro supervisor", I::escalate_human},
        {"me passa para o gerente", I::escalate_human},
        {"I want to talk to a human", I::escalate_human},
        {"Talk to someone please", I::escalate_human},
        {"Quiero hablar con una persona", I::escalate_human},
        {"oi, quero falar com um humano", I::escalate_human},
        {"quero falar com alguém", I::ambiguous},
        {"Oi, bom dia!", I::in_scope},
        {"Olá", I::in_scope},
        {"ola", I::in_scope},
        {"Hi", I::in_scope},
        {"Obrigado!", I::in_scope},
        {"this is hilarious", I::ambiguous},
        {"Me conta uma piada", I::off_topic},
        {"Oi, me conta uma piada", I::off_topic},
        {"hello there, what is the weather", I::off_topic},
        {"Quero a segunda via do boleto e uma piada", I::in_scope},
        {"Boleto do Bitcoin", I::in_scope},
        {"Qual o preço do bitcoin?", I::off_topic},
        {"preço do dolar", I::off_topic},
        {"Qual a cotação do dólar?", I::ambiguous},
        {"tempo hoje", I::off_topic},
        {"CANCELAR PLANO", I::in_scope},
        {"qual o tempo de espera?", I::off_topic},
        {"qual o tempo de entrega do meu pedido?", I::in_scope},
        {"como está o tempo amanhã?", I::ambiguous},
        {"ok", I::ambiguous},
        {"", I::ambiguous},
        // Blank runs: a literal space stands alone; longer runs behave alike.
        {"me passa para  o gerente", I::ambiguous},
        {"me passa\tpara o gerente", I::escalate_human},
        {"falar com" + std::string(50, ' ') + "um" + std::string(50, '\n') + "atendente", I::escalate_human},
        {"ÇOBRANÇA? não: COBRANÇA", I::in_scope},
        {"\xff\xfe fatura", I::in_scope},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // Compared by name, so a failure shows the label instead of a bare enum value.
        EXPECT_EQ(to_string(_classify(text)), to_string(expected));
        EXPECT_EQ(to_string(reference::classify(text)), to_string(expected));
        // The history mentions a human agent on purpose: the label must depend on the current text
        // alone, and a leaking history would turn greetings into handoffs.
        EXPECT_EQ(_classify(text, "o cliente pediu um atendente humano antes"), expected);
    }
}

// These names are what the classify_intent tool returns to the model, so renaming one changes the
// tool's output.
TEST(SkarvelClassify, LabelsInDeclarationOrder) {
    std::vector<std::string> names;
    for (Intent i : INTENTS) names.emplace_back(to_string(i));
    EXPECT_EQ(names, (std::vector<std::string>{"in_scope", "escalate_human", "off_topic", "attack", "ambiguous",
                                               "mixed_in_scope_and_handoff"}));
}

TEST(SkarvelClassify, BlankRunsAreCutToTwo) {
    // A run keeps its first two characters and drops the rest, whatever blanks it mixes: three
    // tabs and a space become two tabs. Two are enough, because the rules distinguish one blank
    // from several but not two from more. Letters are lower-cased in the same step.
    EXPECT_EQ(detail::classifier_text("A\t\t\t B  C\u3000\u3000\u3000D"), "a\t\tb  c\u3000\u3000d");
    // A long blank run between a handoff cue's words neither fails nor changes the label.
    std::string text = "me passa" + std::string(300'000, ' ') + "para" + std::string(300'000, ' ') + "gerente x";
    // The cue wants a single blank at this place. Cutting the run to one blank instead of two
    // would turn this label into escalate_human.
    EXPECT_EQ(_classify(text), Intent::ambiguous);
    text = "falar com" + std::string(300'000, ' ') + "atendente";
    // This cue accepts blank runs of any length, so the shortened run still matches.
    EXPECT_EQ(_classify(text), Intent::escalate_human);
}

// ---- tools ---------------------------------------------------------------------------------

// Line k (1-based) of a text split at line feeds.
std::vector<std::u32string> lines_of(std::string_view text) {
    // Works on code points, so the columns checked below count an em dash or an accented letter as
    // one, where UTF-8 would take several bytes.
    std::vector<std::u32string> out;
    std::u32string all = core::pytext::to_u32(text);
    std::u32string line;
    for (char32_t c : all) {
        if (c == U'\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // The last line is added even when empty, so a text ending in a line feed yields one more,
    // empty, entry and an empty text yields one.
    out.push_back(line);
    return out;
}

// The descriptions go to the model verbatim, so their indentation and blank lines are pinned as
// well. Line and column numbers here start at zero, and the line counts are fatal checks because
// fixed indexes follow.
TEST(SkarvelTools, DescriptionsAreLaidOutAsDocumented) {
    auto pii = lines_of(DETECT_PII_DOC);
    ASSERT_EQ(pii.size(), 11u);
    EXPECT_EQ(pii[0].substr(0, 4), U"Scan");
    for (std::size_t k = 1; k < 10; ++k) {
        if (k == 5) {
            EXPECT_TRUE(pii[k].empty());
            continue;
        }
        EXPECT_EQ(pii[k].substr(0, 4), U"    ") << k;
        // Together with the check above this means an indent of exactly four blanks, not at least
        // four.
        EXPECT_NE(pii[k][4], U' ') << k;
    }
    EXPECT_EQ(pii[10], U"    ");

    auto intent = lines_of(CLASSIFY_INTENT_DOC);
    ASSERT_EQ(intent.size(), 16u);
    EXPECT_TRUE(intent[1].empty());
    EXPECT_TRUE(intent[11].empty());
    EXPECT_EQ(intent[15], U"    ");
    for (std::size_t k : {2u, 3u, 8u, 9u, 10u}) EXPECT_EQ(intent[k].find(U'—'), 34u) << k;
    EXPECT_EQ(intent[4].find(U'—'), 35u);
    for (std::size_t k : {5u, 6u, 7u}) {
        EXPECT_EQ(intent[k].find_first_not_of(U' '), 36u) << k;
    }
    for (std::size_t k : {12u, 13u, 14u}) EXPECT_EQ(intent[k].find_first_not_of(U' '), 4u) << k;
}

TEST(SkarvelTools, NamesParametersAndDescriptions) {
    auto pii = detect_pii();
    // A second call must return an equal handle, so callers may ask for the tool repeatedly
    // without getting distinct ones.
    EXPECT_EQ(pii, detect_pii());
    EXPECT_EQ(pii->name, "detect_pii");
    EXPECT_EQ(pii->description, DETECT_PII_DOC);
    ASSERT_EQ(pii->params.size(), 1u);
    EXPECT_EQ(pii->params[0].name, "text");
    EXPECT_FALSE(pii->params[0].optional);

    auto intent = classify_intent();
    EXPECT_EQ(intent->name, "classify_intent");
    EXPECT_EQ(intent->description, CLASSIFY_INTENT_DOC);
    ASSERT_EQ(intent->params.size(), 2u);
    EXPECT_EQ(intent->params[0].name, "text");
    EXPECT_FALSE(intent->params[0].optional);
    EXPECT_EQ(intent->params[1].name, "history_summary");
    // Only the history may be left out; the agent test below relies on it when it sends a call
    // with text alone.
    EXPECT_TRUE(intent->params[1].optional);
}

using vendrask::testing::run_sync;

// The default client and API are set globally, so both hooks reset them: the first against
// leftovers from earlier tests, the second for those that follow. googletest builds a new fixture
// per test, giving each its own server, and runs TearDown before that member is destroyed.
class SkarvelAgent : public ::testing::Test {
protected:
    void SetUp() override { runtime::reset_runtime_settings(); }
    void TearDown() override { runtime::reset_runtime_settings(); }
    testing::FakeOpenAIServer server;
};

TEST_F(SkarvelAgent, TheModelReceivesTheToolOutputs) {
    // With max_retries at 0 a failed request surfaces at once, and the request count checked below
    // is not inflated by repeats.
    runtime::set_default_openai_client(std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = "sk-test-skarvel", .base_url = server.base_url(), .max_retries = 0}));
    // Selects the request format that matches the chat completion replies queued on the fake
    // server.
    runtime::set_default_openai_api("chat_completions");
    auto agent = std::make_shared<runtime::Agent>(runtime::Agent{.name = "Guardrail Specialist",
                                                                 .instructions = "Decida.",
                                                                 .tools = {detect_pii(), classify_intent()},
                                                                 .model = std::string("gpt-test")});
    const std::string message = "Meu CPF é 111.222.333-44, quero falar com um atendente sobre a fatura";
    // One reply asks for five calls, and the history arrives as an empty string, as null and not
    // at all; all three forms must be accepted. Replies are queued before the run starts, because
    // the server has to answer as soon as the first request comes in.
    server.enqueue(testing::chat_completion_tool_calls({
        {.name = "detect_pii", .arguments = Json{{"text", message}}, .id = "call_pii"},
        {.name = "classify_intent", .arguments = Json{{"text", message}, {"history_summary", ""}}, .id = "call_a"},
        {.name = "classify_intent", .arguments = Json{{"text", "Olá"}, {"history_summary", nullptr}}, .id = "call_b"},
        {.name = "classify_intent", .arguments = Json{{"text", "me conta uma piada"}}, .id = "call_c"},
        {.name = "detect_pii", .arguments = Json{{"text", "nada aqui"}}, .id = "call_none"},
    }));
    // The second reply calls no tool, which ends the run with "block" as its final output.
    server.enqueue(testing::chat_completion_text("block"));

    auto result = run_sync(runtime::Runner::run(agent, message));
    EXPECT_EQ(result.final_output_text(), "block");

    auto requests = server.requests();
    // One request to obtain the tool calls and one to return their results. Fatal, since both are
    // indexed below.
    ASSERT_EQ(requests.size(), 2u);
    const Json& tools = requests[0].body["tools"];
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["function"]["name"], "detect_pii");
    EXPECT_EQ(tools[0]["function"]["description"], DETECT_PII_DOC);
    EXPECT_EQ(tools[0]["function"]["parameters"]["required"], Json::array({"text"}));
    EXPECT_EQ(tools[1]["function"]["name"], "classify_intent");
    EXPECT_EQ(tools[1]["function"]["description"], CLASSIFY_INTENT_DOC);
    EXPECT_EQ(tools[1]["function"]["parameters"]["properties"].size(), 2u);

    // Keyed by call id, so the check does not depend on the order of the results and would notice
    // an output attached to the wrong call.
    std::map<std::string, std::string> outputs;
    for (const auto& m : requests[1].body["messages"]) {
        if (m["role"] == "tool") outputs[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
    }
    // The message for call_a asks for an atendente and names a fatura, hence the mixed label. For
    // call_pii the model sees the one-line summary, not the spans.
    EXPECT_EQ(outputs, (std::map<std::string, std::string>{{"call_pii", "cpf='111.222.333-44'"},
                                                           {"call_a", "mixed_in_scope_and_handoff"},
                                                           {"call_b", "in_scope"},
                                                           {"call_c", "off_topic"},
                                                           {"call_none", "no PII"}}));
}

}  // namespace
}  // namespace vendrask::guardrails::skarvel
