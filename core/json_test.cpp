/*
 * Checks the JSON writers and the parser against exact expected text, error types and fault
 * positions. Most writer tests compare whole strings, so a changed blank, escape or member order
 * fails them. Two tests use a second implementation as the reference instead: a
 * code-point-by-code-point string writer for escaping, and the library's own Json::parse for plain
 * input. Several parser tests pass their result back through dumps, so they depend on the writer
 * being right as well. The tests share only constants and small helpers, and can run in any order.
 */
#include "core/json.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using vendrask::core::dumps;
using vendrask::core::dumps_indented;
using vendrask::core::Json;
using vendrask::core::loads;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Adds the members one at a time because the expected texts rely on insertion order. The empty
// object at the end shows that an empty container stays as {} even in the indented form.
Json sample_object() {
    Json v = Json::object();
    v["a"] = 1;
    v["b"] = Json::array({1, 2.5, nullptr, true, false});
    v["c"] = Json::object();
    return v;
}

}  // namespace

TEST(JsonDumps, CompactAndIndentedForms) {
    struct Row {
        Json value;
        std::string compact;
        std::string indented;
    };
    const std::vector<Row> rows = {
        {sample_object(), "{\"a\": 1, \"b\": [1, 2.5, null, true, false], \"c\": {}}",
         "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2.5,\n    null,\n    true,\n    false\n  ],\n  \"c\": {}\n}"},
        {Json::array({"\u00e9", "\U0001F600", "\x7f", std::string("\x00\x1f", 2), "\"\\/\b\f\n\r\t"}),
         "[\"\\u00e9\", \"\\ud83d\\ude00\", \"\\u007f\", \"\\u0000\\u001f\", \"\\\"\\\\/\\b\\f\\n\\r\\t\"]",
         "[\n  \"\u00e9\",\n  \"\U0001F600\",\n  \"\x7f\",\n  \"\\u0000\\u001f\",\n  \"\\\"\\\\/\\b\\f\\n\\r\\t\"\n]"},
        {Json::array({std::nan(""), kInf, -kInf, 1e16, 1.0, 0.1, -0.0, 1e-05}),
         "[NaN, Infinity, -Infinity, 1e+16, 1.0, 0.1, -0.0, 1e-05]",
         "[\n  NaN,\n  Infinity,\n  -Infinity,\n  1e+16,\n  1.0,\n  0.1,\n  -0.0,\n  1e-05\n]"},
        {Json::array(), "[]", "[]"},
        {Json::object(), "{}", "{}"},
        {Json::array({Json::array()}), "[[]]", "[\n  []\n]"},
        {Json::object({{"x", Json::object()}}), "{\"x\": {}}", "{\n  \"x\": {}\n}"},
        {Json("a\u00e7\u00e3o"), "\"a\\u00e7\\u00e3o\"", "\"a\u00e7\u00e3o\""},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615", "18446744073709551615"},
        {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808", "-9223372036854775808"},
        {Json(nullptr), "null", "null"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(dumps(r.value), r.compact);
        EXPECT_EQ(dumps_indented(r.value), r.indented);
    }
}

TEST(JsonDumps, OptionsSortKeysIndentWidthAndAsciiChoice) {
    Json v = Json::object();
    v["b"] = 1;
    v["a"] = Json::object({{"d", 2}, {"c", 3}});
    // Sorting has to reach nested objects too: the inner d, c comes out as c, d, not just the
    // outer b, a.
    EXPECT_EQ(dumps(v, {.sort_keys = true}), "{\"a\": {\"c\": 3, \"d\": 2}, \"b\": 1}");
    EXPECT_EQ(dumps(v), "{\"b\": 1, \"a\": {\"d\": 2, \"c\": 3}}");  // insertion order kept

    Json w = Json::object();
    w["b"] = 1;
    w["a"] = Json::array({1, Json::object({{"c", "\u00e9"}})});
    EXPECT_EQ(dumps_indented(w), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    {\n      \"c\": \"\u00e9\"\n    }\n  ]\n}");
    // An indent of 0 still breaks lines, only without leading blanks; it does not fall back to the
    // compact form.
    EXPECT_EQ(dumps_indented(Json::object({{"b", 1}, {"a", Json::array({1})}}), 0),
              "{\n\"b\": 1,\n\"a\": [\n1\n]\n}");
    EXPECT_EQ(dumps_indented(Json::array({"\u00e9"}), 4, {.ensure_ascii = true}), "[\n    \"\\u00e9\"\n]");
    EXPECT_EQ(dumps(Json::array({"\u00e9", "\x7f"}), {.ensure_ascii = false}), "[\"\u00e9\", \"\x7f\"]");
}

TEST(JsonDumps, InvalidUtf8BecomesReplacementCharacter) {
    // The literal is split after \xc3 because a hex escape takes as many hex digits as follow, and
    // the b would be absorbed into it. The lone lead byte 0xC3 gives one replacement character and
    // the b after it survives. The three bytes ED A0 80 encode a surrogate, which UTF-8 forbids,
    // so they give three replacements, not one.
    const Json v = Json::object({{"k\xff", "a\xc3" "b\xed\xa0\x80"}});
    EXPECT_EQ(dumps(v), "{\"k\\ufffd\": \"a\\ufffdb\\ufffd\\ufffd\\ufffd\"}");
    EXPECT_EQ(dumps_indented(v), "{\n  \"k\ufffd\": \"a\ufffd" "b\ufffd\ufffd\ufffd\"\n}");
}

TEST(JsonLoads, AcceptsPythonNonFiniteNumbers) {
    const Json v = loads("[NaN, Infinity, -Infinity, 1, \"NaN\", 2.5]");
    ASSERT_EQ(v.size(), 6u);
    // NaN compares unequal to itself, so this needs isnan where the infinities can use EXPECT_EQ.
    EXPECT_TRUE(std::isnan(v[0].get<double>()));
    EXPECT_EQ(v[1].get<double>(), kInf);
    EXPECT_EQ(v[2].get<double>(), -kInf);
    EXPECT_EQ(v[3], 1);
    EXPECT_EQ(v[4], "NaN");
    EXPECT_EQ(v[5], 2.5);
    EXPECT_EQ(loads("{\"a\": -Infinity}")["a"].get<double>(), -kInf);
    EXPECT_TRUE(std::isnan(loads(" NaN ").get<double>()));
    // Literal text inside strings is left alone, escapes included.
    EXPECT_EQ(loads(R"(["a\"NaN", "Infinity\\", 0])"), Json::array({"a\"NaN", "Infinity\\", 0}));
    // Round trip through the writer.
    EXPECT_EQ(dumps(loads("[NaN,Infinity,-Infinity,1e16]")), "[NaN, Infinity, -Infinity, 1e+16]");
}

TEST(JsonLoads, KeepsOrderAndLastDuplicate) {
    const Json v = loads(R"({"z": 1, "a": 1, "z": 2, "b": 3})");
    // A repeated key takes the last value but keeps the place of its first appearance: z is 2, yet
    // still comes before a.
    EXPECT_EQ(dumps(v), "{\"z\": 2, \"a\": 1, \"b\": 3}");
    EXPECT_EQ(loads("\"\\ud83d\\ude00\""), "\U0001F600");
}

TEST(JsonLoads, BadTextRaisesValueErrorWithPosition) {
    const std::vector<std::string> bad = {
        "", "[1NaN]", "[NaN1]", "-NaN", "nan", "{\"a\": tru}", "[1,]", "[1] x", "{'a': 1}", "Infinityx",
        "[-Infinity1]", "[\"\xff\"]", "[1, 2", "{NaN: 1}",
    };
    for (const auto& text : bad) {
        try {
            const Json v = loads(text);
            ADD_FAILURE() << text << " parsed as " << v.dump();
        } catch (const vendrask::core::ValueError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("line 1, column"), std::string::npos) << msg;
        }
    }
    try {
        // Lines and columns count from 1: on the third line two blanks, the quoted b, the colon
        // and a blank fill columns 1 to 7, which puts the question mark in column 8.
        loads("{\n  \"a\": 1,\n  \"b\": ?\n}");
        ADD_FAILURE();
    } catch (const vendrask::core::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("line 3, column 8"), std::string::npos) << e.what();
    }
}

TEST(JsonLoads, NulByteEndsNothingAndIsRefused) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string position;   // where the fault is reported
    };
    const std::vector<Case> cases = {
        {"{}\0garbage"s, "line 1, column 3"},
        {"{}\0"s, "line 1, column 3"},
        {"[1,\n 2]\0]"s, "line 2, column 4"},
        {"\0{}"s, "line 1, column 1"},
        {"[\"a\0b\"]"s, "line 1, column 4"},
        {"[1, \0 2]"s, "line 1, column 5"},
    };
    for (const auto& c : cases) {
        // PrintToString shows the NUL bytes in escaped form, so a failure message identifies the
        // case in full.
        SCOPED_TRACE(testing::PrintToString(c.text));
        try {
            const Json v = loads(c.text);
            ADD_FAILURE() << "parsed as " << v.dump();
        } catch (const vendrask::core::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.position), std::string::npos) << e.what();
        }
    }
    // An escaped NUL inside a string is ordinary text.
    EXPECT_EQ(loads(R"(["a\u0000b"])")[0].get<std::string>(), "a\0b"s);
}

TEST(JsonLoads, DeepNestingIsRefused) {
    const int ok_depth = 1000;
    const std::string fine = std::string(ok_depth, '[') + std::string(ok_depth, ']');
    EXPECT_NO_THROW(loads(fine));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(loads(deep), vendrask::core::ValueError);
    // Objects are nested separately from arrays, so that the depth limit is shown to cover both
    // kinds of container.
    const std::string deep_objects = [] {
        std::string s;
        for (int i = 0; i < 5000; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(5000, '}');
        return s;
    }();
    EXPECT_THROW(loads(deep_objects), vendrask::core::ValueError);
    // The limit is the same whether or not the text holds NaN / Infinity (two parse paths).
    for (const std::string inner : {"1", "NaN"}) {
        SCOPED_TRACE(inner);
        // Wraps the scalar in the given number of arrays. The scalar adds no level, so 1000
        // brackets pass and 1001 are the first to fail.
        auto nested = [&](int levels) { return std::string(levels, '[') + inner + std::string(levels, ']'); };
        EXPECT_NO_THROW(loads(nested(ok_depth)));
        EXPECT_THROW(loads(nested(ok_depth + 1)), vendrask::core::ValueError);
    }
}

TEST(JsonDumps, BytesAreNotSerializable) {
    try {
        dumps(Json::binary({1, 2}));
        ADD_FAILURE();
    } catch (const vendrask::core::TypeError& e) {
        EXPECT_STREQ(e.what(), "Object of type bytes is not JSON serializable");
    }
}

namespace {

// The string form written one code point at a time: the plain rule the writers follow.
std::string string_form_by_code_points(std::string_view text, bool ensure_ascii) {
    std::string out = "\"";
    // Malformed bytes must decode to U+FFFD here exactly as the writers replace them, one for each
    // bad byte, or the comparison with this reference fails.
    for (char32_t c : vendrask::core::pytext::to_u32(text)) {
        // The longest output is a surrogate pair, 12 characters plus the terminating NUL, which
        // fits in 16.
        char buffer[16];
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            default: break;
        }
        if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
            if (c > 0xFFFF) {
                // Splits the 20-bit offset above the BMP into two halves of 10 bits. For U+1F44D
                // the offset is 0xF44D; its high part 0x3D gives d83d and its low part 0x4D gives
                // dc4d.
                const auto v = static_cast<unsigned>(c) - 0x10000;
                std::snprintf(buffer, sizeof buffer, "\\u%04x\\u%04x", 0xD800 | (v >> 10), 0xDC00 | (v & 0x3FF));
            } else {
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            }
            out += buffer;
        } else {
            vendrask::core::pytext::append_utf8(out, c);
        }
    }
    return out + "\"";
}

// Same JSON types all the way down (integer, unsigned and float numbers told apart).
bool same_types(const Json& a, const Json& b) {
    // Equal sizes are settled first, so the loops below can step through both containers together
    // without running past the end of b.
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        auto ib = b.begin();
        for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_types(ia.value(), ib.value())) return false;
    } else if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_types(a[i], b[i])) return false;
    }
    // Scalars match on type alone; their values are left to the caller, which also compares the
    // dumped text.
    return true;
}

}  // namespace

TEST(JsonDumps, StringsMatchTheCodePointRule) {
    // The length 30 counts the embedded NUL, which would otherwise cut the string short. The last
    // text puts long runs of plain and of escaped characters on either side of a two-byte
    // character.
    const std::vector<std::string> texts = {
        "",
        "plain ascii text with spaces",
        "quote \" backslash \\ slash / tab \t newline \n cr \r bs \b ff \f",
        std::string(std::string_view("nul \0 and unit sep \x1f and del \x7f", 30)),
        "acentuação: não, já, três, João Conceição",
        "emoji 👍 and 😀 beside BMP € and 中文",
        "\xff bad lead, \xc3 truncated, \xe2\x82 truncated three, \xed\xa0\x80 surrogate, \xc0\xaf overlong",
        "mixed é\xffé\x80\x80😀\xf4\x90\x80\x80 above range",
        "ends with a lone lead \xe2",
        std::string(1000, 'x') + "é" + std::string(1000, '"'),
    };
    for (bool ensure_ascii : {true, false}) {
        for (const auto& text : texts) {
            std::string out;
            vendrask::core::append_string(out, text, ensure_ascii);
            EXPECT_EQ(out, string_form_by_code_points(text, ensure_ascii)) << "ensure_ascii=" << ensure_ascii;
            EXPECT_EQ(dumps(Json(text), {.ensure_ascii = ensure_ascii}), out);
        }
    }
}

TEST(JsonDumps, AppendIndentedWritesTheNestedForm) {
    const Json entry = loads(R"({"data": "2026-12-18T10:00:00", "acao": "x", "extra": {"n": [1, {"k": null}], "e": []}})");
    // As the value of a member of a top-level object: one level deep.
    const std::string whole = dumps_indented(Json{{"outer", entry}}, 2);
    std::string nested = "{\n  \"outer\": ";
    // Level 1 with indent 2 puts the inner lines of the entry at 4 blanks and its closing bracket
    // at 2, matching its place inside the hand-written outer object.
    vendrask::core::append_indented(nested, entry, 1, 2);
    nested += "\n}";
    EXPECT_EQ(nested, whole);
    std::string top;
    vendrask::core::append_indented(top, entry, 0, 4);
    EXPECT_EQ(top, dumps_indented(entry, 4));
}

TEST(JsonLoads, PlainTextReadsAsTheGeneralParserReadsIt) {
    std::string wide_object = "{";
    for (int i = 0; i < 40; ++i) wide_object += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    wide_object += "}";
    // The integers sit on both sides of the 64-bit limits: 18446744073709551615 is the largest
    // unsigned value and the next one up no longer fits. The wide object is also repeated with its
    // closing brace cut off and a second k3 added, so a duplicate must be found among 40 earlier
    // keys.
    const std::vector<std::string> texts = {
        "0",
        "-0",
        " \t\r\n 17 \n",
        "[0, -1, 1.5, -2.25e-3, 1E+2, 3e0, 18446744073709551615, -9223372036854775808]",
        "[18446744073709551616, -9223372036854775809, 123456789012345678901234567890]",
        "[true, false, null, \"\", {}, [], [[]], {\"a\": {}}]",
        R"({"s": "esc \" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u20ac \ud83d\ude00 \uD83D\uDE00"})",
        "{\"utf8\": \"ação 😀 中\", \"nested\": {\"list\": [1, {\"deep\": [\"x\"]}]}}",
        wide_object,
        "{\"a\": 1, \"b\": 2, \"a\": 3}",
        wide_object.substr(0, wide_object.size() - 1) + ", \"k3\": \"again\"}",
    };
    for (const auto& text : texts) {
        const Json general = Json::parse(text);
        const Json quick = loads(text);
        EXPECT_EQ(dumps(quick), dumps(general)) << text;
        // Equal text is not enough: a signed 1 and an unsigned 1 are both written as 1, so a
        // difference in stored number type would show up only here.
        EXPECT_TRUE(same_types(quick, general)) << text;
    }
}

TEST(JsonLoads, FaultsInPlainTextStillRaiseValueError) {
    const std::vector<std::string> texts = {
        "",
        "  ",
        "{",
        "[1, 2",
        "[1, 2,]",
        "{\"a\" 1}",
        "{\"a\": 1,}",
        "01",
        "1.",
        "-",
        "1e",
        "tru",
        "nulll",
        "\"unterminated",
        "\"bad escape \\x\"",
        "\"lone high \\ud83d\"",
        "\"lone low \\ude00\"",
        "\"short \\u12\"",
        "\"raw control \x01\"",
        "\"bad utf8 \xff\"",
        "[1] 2",
        "{\"a\": 1} x",
    };
    for (const auto& text : texts) {
        // Only the exception type is checked here; reported positions are covered by the tests
        // above.
        EXPECT_THROW(loads(text), vendrask::core::ValueError) << text;
    }
}
