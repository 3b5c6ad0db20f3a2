/*
 * Checks that what dump_yaml() writes is read back as the same value, with the same types and,
 * where spellings are passed, the same scalar texts. Most tests build or load a value, dump it,
 * and send the text through read_back(), which uses the template reader. Some also parse the text
 * with yaml-cpp directly or compare it with an exact expected document, since a round trip alone
 * would not notice a change of style or spelling.
 */
#include "vendrask/tuning/yaml_writer.hpp"

#include "testing/guards.hpp"
#include "vendrask/templates/manager.hpp"

#include <yaml-cpp/yaml.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vendrask::tuning::yaml_writer {
namespace {

using core::Json;

// Goes through a real file because the template reader takes a path. The file name is the same on
// each call, so a later text replaces the earlier one in that directory.
Json read_back(const testing::TempDir& dir, const std::string& text) {
    return templates::manager::read_yaml_file(dir.write("doc.yaml", text));
}

TEST(TuningYamlWriter, ScalarsKeepTheirKind) {
    testing::TempDir dir;
    // The texts are ones that a reader could mistake for another type or for YAML syntax. Among
    // the numbers, 9007199254740993 has no exact double, so it would come back changed if integers
    // were written through floating point.
    const Json cases[] = {
        "50", "true", "True", "false", "yes", "no", "on", "off", "y", "N", "null", "Null", "~", "", "1.0",
        "0x10", "0o17", "1e3", "-7", "+3", ".5", ".inf", "-.inf", ".nan", "1_000", "1:20", "2024-01-01",
        "50 reais", "R$ 50,00", "não", "ação única", "- item", "chave: valor", "# comentário", "texto #tag",
        " espaço", "espaço ", "linha1\nlinha2", "aspas \"duplas\" e 'simples'", "[lista]", "{mapa}", "*alias",
        "&anchor", "!tag", "%diretiva", "@arroba", "`crase`", "|", ">", "?", ":", "-", "---", "...", "tab\tinside",
        "emoji 😀", "\\barra", "Triage Agent",
        42, -1, 0, std::int64_t{9007199254740993}, 1.0, 0.1, -2.5, 1e+20, 1.5e-07, true, false, nullptr,
        Json::array(), Json::object(),
    };
    for (const Json& value : cases) {
        SCOPED_TRACE(value.dump());
        Json doc = {{"k", value}};
        const std::string text = dump_yaml(doc);
        Json back = read_back(dir, text);
        EXPECT_EQ(back, doc) << text;
        // Equality is not enough here: JSON numbers 1 and 1.0 compare equal, so a float written
        // without its fraction would pass the check above.
        EXPECT_EQ(back.at("k").type(), value.type()) << text;
        // Any YAML reader sees the same scalar text.
        if (value.is_string()) {
            EXPECT_EQ(YAML::Load(text)["k"].Scalar(), value.get<std::string>()) << text;
        }
    }
    const double special[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (double v : special) {
        Json back = read_back(dir, dump_yaml({{"k", v}}));
        EXPECT_EQ(back.at("k").get<double>(), v);
    }
    // NaN is not equal to itself, so it cannot join the equality checks and is tested with
    // isnan().
    Json nan = read_back(dir, dump_yaml({{"k", std::nan("")}}));
    EXPECT_TRUE(std::isnan(nan.at("k").get<double>()));
}

// Unquoted, the keys "50", "true" and "~" could be read as a number, a boolean and null, and the
// empty key would have no visible text.
TEST(TuningYamlWriter, KeysLikeScalarsStayTexts) {
    testing::TempDir dir;
    Json doc = {{"50", 1}, {"true", 2}, {"", 3}, {"~", 4}, {"chave: dois pontos", 5}};
    Json back = read_back(dir, dump_yaml(doc));
    EXPECT_EQ(back, doc);
    auto node = YAML::Load(dump_yaml(doc));
    EXPECT_EQ(node["50"].as<int>(), 1);
    EXPECT_EQ(node["true"].as<int>(), 2);
}

TEST(TuningYamlWriter, BlockStyleInDocumentOrderWithNonAsciiAsItself) {
    // The keys are added out of alphabetical order, so the expected text fails if the writer or
    // the JSON type sorts them.
    Json doc = Json::object();
    doc["zeta"] = "último";
    doc["alpha"] = {{"Triage Agent", {"boleto", "segunda via"}}, {"Feedback Agent", {{"keywords", {"reclamação"}}}}};
    doc["vazio"] = Json::object();
    doc["lista"] = Json::array();
    EXPECT_EQ(dump_yaml(doc),
              "zeta: último\n"
              "alpha:\n"
              "  Triage Agent:\n"
              "    - boleto\n"
              "    - segunda via\n"
              "  Feedback Agent:\n"
              "    keywords:\n"
              "      - reclamação\n"
              "vazio: {}\n"
              "lista: []\n");
}

TEST(TuningYamlWriter, NestedDocumentsRoundTrip) {
    testing::TempDir dir;
    // The source mixes flow style with quoted '50' and 'yes'. No spellings are passed to the dump,
    // so those two must stay texts through the quoting rules alone.
    Json doc = templates::manager::read_yaml_file(
        dir.write("src.yaml", "a: 1\nb:\n  - x: '50'\n    y: [1, 'dois', ~]\n  - []\nc: {d: {e: 'yes'}}\n"));
    EXPECT_EQ(read_back(dir, dump_yaml(doc)), doc);
}

TEST(TuningYamlWriter, InvalidUtf8IsReplaced) {
    testing::TempDir dir;
    // The literal is split because 'b' is a hex digit and would otherwise be taken into the \xff
    // escape. The single bad byte becomes the three bytes EF BF BD, which are U+FFFD in UTF-8.
    Json back = read_back(dir, dump_yaml({{"k", std::string("a\xff" "b")}}));
    EXPECT_EQ(back.at("k"), "a\xEF\xBF\xBD" "b");
}

// A document with merge keys is read merged and written as the merged mappings: the
// rewrite never holds a "<<" key (quoted, no reader would merge it), and reads back the same.
TEST(TuningYamlWriter, MergesAreWrittenAsTheMergedMappings) {
    testing::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        const char* written;
    };
    for (const Case& c : std::vector<Case>{
             {"one mapping", "d: &d {model: m1, temperature: 0.20}\nt: {<<: *d, max_turns: 007}\n",
              "d:\n  model: m1\n  temperature: 0.20\nt:\n  model: m1\n  temperature: 0.20\n  max_turns: 007\n"},
             {"a list, the earlier mapping winning", "a: &a {x: 1}\nb: &b {x: 2, z: 2}\nt: {<<: [*a, *b]}\n",
              "a:\n  x: 1\nb:\n  x: 2\n  z: 2\nt:\n  x: 1\n  z: 2\n"},
             {"an own key overriding", "d: &d {k: v}\nt:\n  k: own\n  <<: *d\n", "d:\n  k: v\nt:\n  k: own\n"},
             {"a quoted key stays an ordinary key", "t: {'<<': 1}\n", "t:\n  \"<<\": 1\n"},
         }) {
        SCOPED_TRACE(c.what);
        // The name only labels the text; no merge.yaml is written. In the first case 0.20 must
        // keep its last zero both in "d" and in the copy merged into "t", so spellings have to be
        // noted under both pointers.
        auto doc = load_yaml_text(c.text, "merge.yaml");
        const std::string out = dump_yaml(doc.data, &doc.spellings);
        EXPECT_EQ(out, c.written);
        EXPECT_EQ(read_back(dir, out), doc.data);
    }
}

}  // namespace
}  // namespace vendrask::tuning::yaml_writer

namespace vendrask::tuning::yaml_writer {
namespace {

TEST(TuningYamlWriter, PlainScalarsKeepTheirSpelling) {
    testing::TempDir dir;
    const std::string text =
        "versao: 1.10\ntelefone: 0800123\nativo: yes\nnada: Null\nlista: [007, 1.50, 'x']\n"
        "mudou: 2.50\n";
    auto doc = load_yaml_file(dir.write("a.yaml", text));
    // The value is the number 1.1; the written "1.10" lives in doc.spellings alone.
    EXPECT_EQ(doc.data["versao"], 1.1);
    // The noted pair for "/mudou" is "2.50" with 2.5, which no longer equals 3.0, so the text is
    // not reused.
    doc.data["mudou"] = 3.0;                       // a changed value is written anew
    // The new item lands at "/lista/3", a pointer with no noted spelling, and is written "2.0".
    doc.data["lista"].push_back(2.0);              // so is a new one
    const std::string out = dump_yaml(doc.data, &doc.spellings);
    EXPECT_EQ(out,
              "versao: 1.10\ntelefone: 0800123\nativo: yes\nnada: ~\n"  // null stays null
              "lista:\n  - 007\n  - 1.50\n  - x\n  - 2.0\n"
              "mudou: 3.0\n");
    // Read back, the template loaders' raw texts are the ones written by hand.
    auto node = YAML::Load(out);
    EXPECT_EQ(node["versao"].Scalar(), "1.10");
    EXPECT_EQ(node["telefone"].Scalar(), "0800123");
    EXPECT_EQ(templates::manager::read_yaml_file(dir.write("b.yaml", out)), doc.data);
}

}  // namespace
}  // namespace vendrask::tuning::yaml_writer
