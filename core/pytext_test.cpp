/*
 * Checks the pytext functions against tables of inputs and exact expected outputs, covering white
 * space, case, UTF-8, the set rule, text forms and %-templates. The groups lean on one another:
 * the white space tests build their inputs with append_utf8, and the reference reader for rstrip
 * uses to_u32 and is_space. When several groups fail together, the encoder and decoder are
 * therefore the place to start. The tests can run in any order, since they share constant tables
 * and the last one puts back the process-wide numeric locale it switches.
 */
#include "core/pytext.hpp"

#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

using vendrask::core::Json;
namespace pt = vendrask::core::pytext;

namespace {

// Goes through append_utf8, so a surrogate or a value above U+10FFFF comes back as the encoding of
// U+FFFD; EncodeRejectsSurrogatesAndOutOfRange relies on that.
std::string utf8(char32_t cp) {
    std::string s;
    pt::append_utf8(s, cp);
    return s;
}

// The order is free, because the tests either walk the list or turn it into a set. A change here
// must go together with is_space and the count of 29.
const std::vector<char32_t> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
    0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
    0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// Look-alikes that are NOT white space: zero-width space, Mongolian vowel separator,
// byte-order mark, soft hyphen, word joiner, zero-width (non-)joiners.
const std::vector<char32_t> kNotWhiteSpace = {0x200B, 0x180E, 0xFEFF, 0x00AD, 0x2060, 0x200C, 0x200D, 0x00};

}  // namespace

// ---- white space ---------------------------------------------------------------

TEST(PyTextSpace, IsSpaceMatchesExactlyTheTwentyNineCodePoints) {
    // Guards the table itself. With the size fixed at 29, a duplicate entry would leave the set
    // one short, and the loop below would then stop at the code point that was pushed out.
    ASSERT_EQ(kWhiteSpace.size(), 29u);
    const std::set<char32_t> set(kWhiteSpace.begin(), kWhiteSpace.end());
    // Walks every value up to U+10FFFF, including the surrogates U+D800 to U+DFFF, for which
    // is_space must answer false. ASSERT ends the test at the first mismatch, so a broken is_space
    // does not print up to a million failures.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        ASSERT_EQ(pt::is_space(cp), set.count(cp) == 1) << "U+" << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(PyTextSpace, StripRemovesEveryWhiteSpaceCodePointAtBothEnds) {
    for (char32_t cp : kWhiteSpace) {
        const std::string ws = utf8(cp);
        // Two in front show that a whole run is removed, and the one between the letters shows
        // that inner white space stays. For U+3000, three bytes long, the text has 14 bytes and
        // strip must leave 5: a, the inner character, b.
        const std::string text = ws + ws + "a" + ws + "b" + ws;
        EXPECT_EQ(pt::strip(text), "a" + ws + "b") << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(pt::lstrip(text), "a" + ws + "b" + ws) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(pt::rstrip(text), ws + ws + "a" + ws + "b") << std::hex << static_cast<unsigned>(cp);
        EXPECT_TRUE(pt::is_blank(ws + ws));
    }
}

TEST(PyTextSpace, LookAlikesAreKept) {
    for (char32_t cp : kNotWhiteSpace) {
        const std::string c = utf8(cp);
        // The ordinary spaces sit inside the look-alikes, so they must survive too: strip has to
        // stop at the first character that is not white space. For U+0000 this also demands that
        // the view's length counts and that a zero byte is content, not an end mark.
        const std::string text = c + " x " + c;
        EXPECT_EQ(pt::strip(text), text) << std::hex << static_cast<unsigned>(cp);
        EXPECT_FALSE(pt::is_blank(c)) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(PyTextSpace, EdgeCases) {
    EXPECT_EQ(pt::strip(""), "");
    EXPECT_EQ(pt::strip(" \t\n "), "");
    EXPECT_TRUE(pt::is_blank(""));
    EXPECT_TRUE(pt::is_blank("\u3000\u2029 "));
    // A bad byte at an edge is content, not white space; the view stays on the input.
    EXPECT_EQ(pt::strip(" \xff "), "\xff");
    // U+00A0 is C2 A0 in UTF-8. Here C2 is followed by an ordinary space, so only that space may
    // go and the lone C2 has to stay.
    EXPECT_EQ(pt::strip("\xc2 "), "\xc2");  // truncated sequence, not a broken U+00A0
    EXPECT_EQ(pt::rstrip("a\xe3\x80"), "a\xe3\x80");  // U+3000 cut short is not white space
}

// rstrip reads from the end; it must end where reading from the start would, whatever
// bytes precede the white space (bad bytes, cut or stray continuation bytes).
TEST(PyTextSpace, RstripFromTheEndMatchesAForwardRead) {
    // Returns a view into the caller's text, so the result holds only as long as that text does.
    // Traced on " a\t": the space moves i to 1 and leaves end at 0, the letter sets both to 2, the
    // tab moves i to 3 and leaves end at 2, which gives " a".
    auto forward = [](std::string_view text) {
        // Reference: the last code point that is not white space, read from the start.
        std::size_t end = 0;
        for (std::size_t i = 0; i < text.size();) {
            const std::string rest(text.substr(i));
            // Four bytes are enough because no UTF-8 sequence is longer. Only the first decoded
            // code point is used; what follows it in the window may be cut short and is read again
            // on a later turn.
            const std::u32string cps = pt::to_u32(rest.substr(0, std::min<std::size_t>(4, rest.size())));
            // The default covers a bad byte: step over one byte and count it as content. A genuine
            // U+FFFD in the text would take the same path for its three bytes, and end would still
            // land behind it.
            std::size_t len = 1;
            bool space = false;
            if (!cps.empty() && cps[0] != U'\uFFFD') {
                // Encoding the code point again gives the number of bytes it took, since valid
                // UTF-8 has exactly one form for each code point. C2 A0 decodes to U+00A0, which
                // encodes to 2 bytes.
                len = utf8(cps[0]).size();
                space = pt::is_space(cps[0]);
            }
            i += len;
            if (!space) end = i;
        }
        return text.substr(0, end);
    };
    // The pieces are chosen to join across their borders. E3 80 followed by 80 becomes U+3000 and
    // has to be stripped at the end, while E3 80 followed by BF BF becomes U+303F and a stray
    // byte, both of which stay.
    const std::vector<std::string> pieces = {
        " ", "\t", "a", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xe3\x80", "\x80", "\xbf\xbf", "\xc2",
        "\xf0\x9f\x98\x80", "\xf0\x9f\x98", "\xff", "\xed\xa0\x80", "\xe0\x80\x80", "\xc3\xa9", "\x1c",
    };
    // A fixed seed makes each run on a platform build the same texts, so a failure can be
    // repeated. The arithmetic is unsigned, where overflow wraps by definition.
    unsigned seed = 12345;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Gives 0 to 6 pieces, 0 being the empty text. The first round has 12345 % 7 = 4 pieces.
        const int count = static_cast<int>(seed % 7);
        for (int k = 0; k < count; ++k) {
            seed = seed * 1103515245u + 12345u;
            // Uses the upper bits because the low bits of such a generator repeat after short
            // periods, which would keep some combinations of pieces from turning up.
            text += pieces[(seed >> 16) % pieces.size()];
        }
        // This extra step keeps the rounds moving. Without it, a seed divisible by 7 would give no
        // pieces, the inner loop would not change the seed, and every later round would test the
        // empty text again.
        seed = seed * 1103515245u + 12345u;
        ASSERT_EQ(pt::rstrip(text), forward(text)) << testing::PrintToString(text);
    }
}

TEST(PyTextSpace, SplitOnRunsOfWhiteSpace) {
    // U+200B is not white space, so it stays inside the first piece, while U+00A0 with the space
    // after it and 1C with 1D each count as one run. The literal is broken before "d " because a
    // \x escape takes in every hex digit that follows, and d is one.
    EXPECT_EQ(pt::split_ws(" \u3000a\u200b" "b\u00a0 c\x1c\x1d" "d "),
              (std::vector<std::string>{"a\u200b" "b", "c", "d"}));
    EXPECT_EQ(pt::split_ws(""), std::vector<std::string>{});
    EXPECT_EQ(pt::split_ws(" \u2028 "), std::vector<std::string>{});
    EXPECT_EQ(pt::split_ws("one"), std::vector<std::string>{"one"});
}

// ---- case ------------------------------------------------------------------------

struct CaseRow {
    const char* text;
    const char* lower;
    // One code point may turn into several, so the result can be longer than the input: U+00DF
    // gives SS and U+FB03 gives FFI.
    const char* upper;
    // Whatever is not cased ends a run, so the letter after an apostrophe or a digit is raised
    // again: They'Re, X1Y. The first letter takes its title form, which can differ from the upper
    // one: U+01C6 gives U+01C5 here but U+01C4 in upper.
    const char* title;
    // Not the same as lower: sigma becomes U+03C3 wherever it stands, U+00DF becomes ss, and
    // U+AB70 folds to U+13A0, the reverse of what lower does with that pair.
    const char* casefold;
};

TEST(PyTextCase, FullUnicodeMappings) {
    // The U+0130 rows hold the functions to the language-neutral mappings: lower gives i followed
    // by U+0307, where Turkish rules would give a plain i.
    const CaseRow rows[] = {
        {"stra\u00dfe", "stra\u00dfe", "STRASSE", "Stra\u00dfe", "strasse"},
        {"\ufb01le", "\ufb01le", "FILE", "File", "file"},
        {"\u0149", "\u0149", "\u02bcN", "\u02bcN", "\u02bcn"},
        {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL", "\u0130stanbul", "i\u0307stanbul"},
        {"\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3.", "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2.",
         "\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3.", "\u039f\u03b4\u03bf\u03c2 \u039f\u03b4\u03bf\u03c2.",
         "\u03bf\u03b4\u03bf\u03c3 \u03bf\u03b4\u03bf\u03c3."},
        {"\u03a3\u0391 \u03a3", "\u03c3\u03b1 \u03c3", "\u03a3\u0391 \u03a3", "\u03a3\u03b1 \u03a3",
         "\u03c3\u03b1 \u03c3"},
        {"hello wORLD", "hello world", "HELLO WORLD", "Hello World", "hello world"},
        {"o'neil mcdonald", "o'neil mcdonald", "O'NEIL MCDONALD", "O'Neil Mcdonald", "o'neil mcdonald"},
        {"they're bill's friends", "they're bill's friends", "THEY'RE BILL'S FRIENDS", "They'Re Bill'S Friends",
         "they're bill's friends"},
        {"\u01c6emal \u01c5 \u01c4", "\u01c6emal \u01c6 \u01c6", "\u01c4EMAL \u01c4 \u01c4", "\u01c5emal \u01c5 \u01c5",
         "\u01c6emal \u01c6 \u01c6"},
        {"\u00df \u00df" "a", "\u00df \u00df" "a", "SS SSA", "Ss Ssa", "ss ssa"},
        {"x1y 2z", "x1y 2z", "X1Y 2Z", "X1Y 2Z", "x1y 2z"},
        {"\u00c9COLE \u00e7" "a", "\u00e9" "cole \u00e7" "a", "\u00c9" "COLE \u00c7" "A", "\u00c9" "cole \u00c7" "a",
         "\u00e9" "cole \u00e7" "a"},
        {"\u1ff3 \u1fb3", "\u1ff3 \u1fb3", "\u03a9\u0399 \u0391\u0399", "\u1ffc \u1fbc", "\u03c9\u03b9 \u03b1\u03b9"},
        {"\u0130i", "i\u0307i", "\u0130I", "\u0130i", "i\u0307i"},
        {"\u01f0", "\u01f0", "J\u030c", "J\u030c", "j\u030c"},
        {"\uff21\uff42\uff43", "\uff41\uff42\uff43", "\uff21\uff22\uff23", "\uff21\uff42\uff43", "\uff41\uff42\uff43"},
        {"\ufb00 \ufb03", "\ufb00 \ufb03", "FF FFI", "Ff Ffi", "ff ffi"},
        {"\u03a3", "\u03c3", "\u03a3", "\u03a3", "\u03c3"},
        {"a\u03a3", "a\u03c2", "A\u03a3", "A\u03c2", "a\u03c3"},
        {"a\u03a3" "b", "a\u03c3" "b", "A\u03a3" "B", "A\u03c3" "b", "a\u03c3" "b"},
        {"a\u03a3.b", "a\u03c3.b", "A\u03a3.B", "A\u03c3.B", "a\u03c3.b"},
        {"a.\u03a3", "a.\u03c2", "A.\u03a3", "A.\u03a3", "a.\u03c3"},
        {"\u0391\u03a3'", "\u03b1\u03c2'", "\u0391\u03a3'", "\u0391\u03c2'", "\u03b1\u03c3'"},
        {"\uab70", "\uab70", "\u13a0", "\u13a0", "\u13a0"},
        {"\u13a0", "\uab70", "\u13a0", "\u13a0", "\u13a0"},
        {"", "", "", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(pt::lower(r.text), r.lower) << r.text;
        EXPECT_EQ(pt::upper(r.text), r.upper) << r.text;
        EXPECT_EQ(pt::title(r.text), r.title) << r.text;
        EXPECT_EQ(pt::casefold(r.text), r.casefold) << r.text;
    }
}

TEST(PyTextCase, InvalidBytesBecomeReplacementCharacter) {
    EXPECT_EQ(pt::upper("a\xff" "b\u00e9"), "A\ufffd" "B\u00c9");
    EXPECT_EQ(pt::lower("A\xc3"), "a\ufffd");
    // The bad byte turns into U+FFFD, which has no case, so b starts a new run and is raised.
    EXPECT_EQ(pt::title("a\x80" "b"), "A\ufffd" "B");
}

// ---- UTF-8 -------------------------------------------------------------------------

TEST(PyTextUtf8, EachBadByteBecomesOneReplacementCharacter) {
    struct Row {
        std::string in;
        std::string out;
    };
    // Counted per byte, not per broken sequence: E2 82 gives two of these, where a decoder that
    // replaces a cut sequence as a whole would give one.
    const std::string R = "\ufffd";
    const Row rows[] = {
        {"plain \u00e9\u65e5\U0001F600", "plain \u00e9\u65e5\U0001F600"},
        {"\x80", R},                                  // stray continuation byte
        {"\xc0\xaf", R + R},                          // overlong '/'
        {"\xe0\x80\xaf", R + R + R},                  // overlong 3-byte form
        {"\xed\xa0\x80", R + R + R},                  // encoded surrogate U+D800
        {"\xf4\x90\x80\x80", R + R + R + R},          // beyond U+10FFFF
        {"\xe2\x82", R + R},                          // truncated
        {"a\xe2\x82" "b", "a" + R + R + "b"},         // truncated in the middle
        {"\xf0\x9f\x98", R + R + R},                  // truncated 4-byte form
        {"\xfe\xff", R + R},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(pt::sanitize_utf8(r.in), r.out) << pt::repr_text(r.in);
        // A text is valid exactly when cleaning it changes nothing, so the table needs no column
        // of its own for this.
        EXPECT_EQ(pt::is_valid_utf8(r.in), r.in == r.out);
        EXPECT_EQ(pt::from_u32(pt::to_u32(r.in)), r.out);
        // The count is taken on the raw bytes but must agree with the cleaned text: "a", E2, 82,
        // "b" counts as 4.
        EXPECT_EQ(pt::code_point_count(r.in), pt::to_u32(r.out).size());
        // Behind ASCII runs of every length around the 8-byte steps of the fast scan.
        for (std::size_t pad = 1; pad <= 17; ++pad) {
            // Lengths 1 to 17 put the sequence at every offset within an 8-byte step and past two
            // full steps. The run behind it checks that a cut sequence stays invalid when more
            // bytes follow.
            const std::string ascii(pad, 'a');
            EXPECT_EQ(pt::is_valid_utf8(ascii + r.in + ascii), r.in == r.out) << pad << pt::repr_text(r.in);
        }
    }
}

TEST(PyTextUtf8, EncodeRejectsSurrogatesAndOutOfRange) {
    // The values stand on both sides of each change of length: 7F is the last with one byte, 7FF
    // the last with two, FFFF the last with three. The two values that cannot be encoded come out
    // as U+FFFD without a throw.
    EXPECT_EQ(utf8(0x7F), "\x7f");
    EXPECT_EQ(utf8(0x80), "\u0080");
    EXPECT_EQ(utf8(0x7FF), "\u07ff");
    EXPECT_EQ(utf8(0x800), "\u0800");
    EXPECT_EQ(utf8(0xFFFF), "\uffff");
    EXPECT_EQ(utf8(0x10000), "\U00010000");
    EXPECT_EQ(utf8(0x10FFFF), "\U0010ffff");
    EXPECT_EQ(utf8(0xD800), "\ufffd");
    EXPECT_EQ(utf8(0x110000), "\ufffd");
    EXPECT_EQ(pt::to_u32("a\U0001F600"), std::u32string(U"a\U0001F600"));
}

// ---- is set ---------------------------------------------------------------------------

TEST(PyTextIsSet, Table) {
    // Signed, unsigned and floating zeros are separate kinds in the JSON library, so each has its
    // own row. NaN is set because it does not equal zero, and a list or mapping that holds only
    // null is set because emptiness counts, not content.
    const std::vector<std::pair<Json, bool>> rows = {
        {Json(nullptr), false},
        {Json(false), false},
        {Json(true), true},
        {Json(0), false},
        {Json(0u), false},
        {Json(0.0), false},
        {Json(-0.0), false},
        {Json(1), true},
        {Json(-1), true},
        {Json(0.5), true},
        {Json(std::nan("")), true},
        {Json(""), false},
        {Json(" "), true},          // a text of blanks is set
        {Json("\u3000"), true},
        {Json("0"), true},
        {Json("false"), true},
        {Json::array(), false},
        {Json::array({nullptr}), true},
        {Json::object(), false},
        {Json::object({{"k", nullptr}}), true},
        {Json(Json::value_t::discarded), false},
    };
    for (const auto& [value, expected] : rows) EXPECT_EQ(pt::is_set(value), expected) << value.dump();
}

// ---- text forms -------------------------------------------------------------------------

TEST(PyTextRepr, QuotingAndEscapes) {
    struct Row {
        // A std::string rather than a char pointer, because the row of control characters starts
        // with a zero byte and has to carry its length.
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\tnl\nc\r", "'tab\\tnl\\nc\\r'"},
        {std::string("\x00\x07\x1b\x7f", 4), "'\\x00\\x07\\x1b\\x7f'"},
        {"\u0085\u00a0\u00ad", "'\\x85\\xa0\\xad'"},
        {"\u00e9 \u00fc \u00e7\u00e3o", "'\u00e9 \u00fc \u00e7\u00e3o'"},
        {"\u200b\u2028\ufeff", "'\\u200b\\u2028\\ufeff'"},
        {"\U0001F600", "'\U0001F600'"},
        {"\U000E0001", "'\\U000e0001'"},
        {"\ue000", "'\\ue000'"},   // private use
        {"\u0378", "'\\u0378'"},   // unassigned
        {"\u65e5\u672c", "'\u65e5\u672c'"},
        {"\u3000", "'\\u3000'"},
        {"bad\xff", "'bad\ufffd'"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(pt::repr_text(r.in), r.out);
        EXPECT_EQ(pt::repr(Json(r.in)), r.out);
    }
}

TEST(PyTextRepr, ValuesInTheirTextForms) {
    const Json list = Json::array({1, "a", nullptr, true, 2.0, Json::array(), Json::object()});
    // str and repr agree on containers, because elements take their quoted form in both; the two
    // differ only for a text at the top level.
    EXPECT_EQ(pt::str(list), "[1, 'a', None, True, 2.0, [], {}]");
    EXPECT_EQ(pt::repr(list), "[1, 'a', None, True, 2.0, [], {}]");
    Json map = Json::object();
    map["k"] = "v";
    map["n"] = Json::array({1, "it's"});
    map["x"] = nullptr;
    map["f"] = 1e16;
    // The expected text follows the order of insertion, so it also relies on Json keeping that
    // order. A mapping sorted by key would put 'f' first.
    EXPECT_EQ(pt::str(map), "{'k': 'v', 'n': [1, \"it's\"], 'x': None, 'f': 1e+16}");
    EXPECT_EQ(pt::str(Json("x")), "x");
    EXPECT_EQ(pt::repr(Json("x")), "'x'");
    EXPECT_EQ(pt::str(Json(nullptr)), "None");
    EXPECT_EQ(pt::str(Json(false)), "False");
    EXPECT_EQ(pt::str(Json(true)), "True");
    // Must be printed from the unsigned integer: a double cannot hold this value and would round
    // it up to 18446744073709551616.
    EXPECT_EQ(pt::str(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(pt::str(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(pt::str(Json("bad\xc3")), "bad\ufffd");
    EXPECT_EQ(pt::str(Json::array({"\n"})), "['\\n']");
    EXPECT_EQ(pt::str(Json::array({Json::array({"x"})})), "[['x']]");
}

TEST(PyTextFloat, ShortestRoundTripWithPythonExponentRules) {
    // Plain digits are used from 1e-04 up to but not including 1e16, and the exponent form outside
    // that range, with at least two exponent digits. So 1e15 is written out with .0 behind it,
    // 1e16 becomes 1e+16 and 0.00001 becomes 1e-05. Minus zero keeps its sign, but NaN loses it.
    const std::vector<std::pair<double, const char*>> rows = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {1e16, "1e+16"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {2.5, "2.5"},
        {-1.25e-10, "-1.25e-10"},
        {1e22, "1e+22"},
        {1.0 / 3.0, "0.3333333333333333"},
        {100.0, "100.0"},
        {1e100, "1e+100"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
        {-std::nan(""), "nan"},
    };
    for (const auto& [value, text] : rows) {
        EXPECT_EQ(pt::float_repr(value), text);
        EXPECT_EQ(pt::str(Json(value)), text);
    }
}

// ---- %-templates -----------------------------------------------------------------------

TEST(PyTextPercent, Conversions) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::nan("");
    struct Row {
        std::string tmpl;
        // A single mapping is special: %(a)s looks up its keys, a plain %s can still take it
        // whole, and leaving it unused is no error, as the "no args" row shows.
        std::vector<Json> args;
        std::string out;
    };
    // Several rows differ from C's printf: %#o writes 0o10, %#x of zero keeps its 0x, and zero
    // padding applies to infinity as 00inf. %d cuts towards zero, so -0.5 gives 0 without a sign,
    // and 1e20 must be written in full although it exceeds 64 bits. A negative * width aligns to
    // the left. Width and precision of texts count code points, not bytes.
    const std::vector<Row> rows = {
        {"%s", {"x"}, "x"},
        {"%s", {nullptr}, "None"},
        {"%r", {"it's"}, "\"it's\""},
        {"%r", {Json::array({"a", 1, nullptr})}, "['a', 1, None]"},
        {"%s", {Json::object({{"k", "v"}})}, "{'k': 'v'}"},
        {"%d", {42}, "42"},
        {"%d", {3.9}, "3"},
        {"%d", {-3.9}, "-3"},
        {"%d", {-0.5}, "0"},
        {"%d", {true}, "1"},
        {"%i|%u", {7, 8}, "7|8"},
        {"%d", {1e20}, "100000000000000000000"},
        {"%d", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
        {"%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
        {"%5d|%-5d|%05d|%+d|% d|%+05d|%-05d|%.3d|%8.3d|%-+6d",
         {42, 42, -42, 42, 42, 42, 42, 7, -7, 5},
         "   42|42   |-0042|+42| 42|+0042|42   |007|    -007|+5    "},
        {"%x|%X|%o|%#x|%#X|%#o|%#08x|%#-8x|%08X",
         {255, 255, 8, 255, 255, 8, 255, 255, 3054},
         "ff|FF|10|0xff|0XFF|0o10|0x0000ff|0xff    |00000BEE"},
        {"%x", {-255}, "-ff"},
        {"%#x", {0}, "0x0"},
        {"%#o", {-8}, "-0o10"},
        {"%x", {true}, "1"},
        {"%f|%.2f|%10.3f|%-10.1f|%+.1f|%010.2f|% f",
         {3.14159, 3.14159, 3.14159, 2.5, 2.0, -3.14159, 1.0},
         "3.141590|3.14|     3.142|2.5       |+2.0|-000003.14| 1.000000"},
        {"%e|%E|%.2e|%g|%G|%g|%g|%#g|%.3g|%g",
         {12345.678, 0.000123, 1.0, 0.0001, 1e-05, 1e16, 100000.0, 1.0, 3.14159, 1234567.0},
         "1.234568e+04|1.230000E-04|1.00e+00|0.0001|1E-05|1e+16|100000|1.00000|3.14|1.23457e+06"},
        {"%F|%f|%5.1f|%f|%E|%G", {inf, nan, -inf, -0.0, inf, nan}, "INF|nan| -inf|-0.000000|INF|NAN"},
        {"%+f|%05f|%-6f|", {inf, inf, nan}, "+inf|00inf|nan   |"},
        {"%f", {1}, "1.000000"},
        {"%f", {true}, "1.000000"},
        {"%.0f|%.0f|%.0f", {0.5, 1.5, 2.5}, "0|2|2"},
        {"%c|%c|%c|%3c|%-3c|", {65, "\u00e9", 0x1F600, "x", "y"}, "A|\u00e9|\U0001F600|  x|y  |"},
        {"%10s|%-10s|%.2s|%5.1s|%s", {"abc", "abc", "abcdef", "xyz", "\u00e7\u00e3o"},
         "       abc|abc       |ab|    x|\u00e7\u00e3o"},
        {"%5s|%.3s", {"\u00e7\u00e3", "\u00e7\u00e3o\u00e9"}, "   \u00e7\u00e3|\u00e7\u00e3o"},  // code points
        {"%%|%s%%", {"x"}, "%|x%"},
        {"100%%", {}, "100%"},
        {"%*d|%-*d|%.*f|%*s", {5, 42, 5, 42, 2, 3.14159, -4, "a"}, "   42|42   |3.14|a   "},
        {"%(a)s and %(b)r", {Json::object({{"a", 1}, {"b", "x"}})}, "1 and 'x'"},
        {"%(a)05d", {Json::object({{"a", 7}})}, "00007"},
        {"%s %(a)s", {Json::object({{"a", 1}})}, "{'a': 1} 1"},
        {"no args", {Json::object({{"a", 1}})}, "no args"},
        {"%ld|%hd|%Lf", {1, 2, 3.0}, "1|2|3.000000"},
        {"%a", {"\u00e9\U0001F600"}, "'\\xe9\\U0001f600'"},
        {"%r", {"\u00e9"}, "'\u00e9'"},
        {"%s %s", {"a", Json::array({1, "b"})}, "a [1, 'b']"},
        {"", {}, ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(pt::percent_format(r.tmpl, r.args), r.out) << r.tmpl;
    }
}

TEST(PyTextPercent, ErrorsCarryPythonMessages) {
    using vendrask::core::Error;
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        std::string tmpl;
        std::vector<Json> args;
        std::string type;
        std::string message;
    };
    // The rows also fix the order of the checks. An argument is fetched before the conversion
    // character is judged, so "%z" without arguments is a TypeError and with one a ValueError. The
    // index counts code points up to the offending character: in "sem % nada" the space after % is
    // read as a flag, so n at index 6 is named. %x refuses 3.5, although %d would cut it to 3.
    const std::vector<Row> rows = {
        {"%s %s", {"a"}, "TypeError", "not enough arguments for format string"},
        {"%s", {"a", "b"}, "TypeError", "not all arguments converted during string formatting"},
        {"x", {"a"}, "TypeError", "not all arguments converted during string formatting"},
        {"x", {5}, "TypeError", "not all arguments converted during string formatting"},
        {"%d", {"x"}, "TypeError", "%d format: a real number is required, not str"},
        {"%d", {"12a"}, "TypeError", "%d format: a real number is required, not str"},
        // A text of digits is still a text, as Python's %-operator has it.
        {"%d", {"007"}, "TypeError", "%d format: a real number is required, not str"},
        {"%d", {"-99999999999999999999"}, "TypeError", "%d format: a real number is required, not str"},
        {"%i", {"0"}, "TypeError", "%i format: a real number is required, not str"},
        {"%d", {"+5"}, "TypeError", "%d format: a real number is required, not str"},
        {"%d", {""}, "TypeError", "%d format: a real number is required, not str"},
        {"%d", {nullptr}, "TypeError", "%d format: a real number is required, not NoneType"},
        {"%d", {Json::array({1})}, "TypeError", "%d format: a real number is required, not list"},
        {"%i", {"x"}, "TypeError", "%i format: a real number is required, not str"},
        {"%u", {Json::object()}, "TypeError", "%u format: a real number is required, not dict"},
        {"%x", {3.5}, "TypeError", "%x format: an integer is required, not float"},
        {"%X", {"a"}, "TypeError", "%X format: an integer is required, not str"},
        {"%o", {nullptr}, "TypeError", "%o format: an integer is required, not NoneType"},
        {"%f", {"x"}, "TypeError", "must be real number, not str"},
        {"%e", {nullptr}, "TypeError", "must be real number, not NoneType"},
        {"%g", {Json::array()}, "TypeError", "must be real number, not list"},
        {"%c", {"ab"}, "TypeError", "%c requires int or char"},
        {"%c", {1.5}, "TypeError", "%c requires int or char"},
        {"%c", {""}, "TypeError", "%c requires int or char"},
        {"%c", {0x110000}, "ValueError", "%c arg not in range(0x110000)"},
        {"%c", {-1}, "ValueError", "%c arg not in range(0x110000)"},
        {"%z", {1}, "ValueError", "unsupported format character 'z' (0x7a) at index 1"},
        {"abc %y", {1}, "ValueError", "unsupported format character 'y' (0x79) at index 5"},
        {"\u00e7\u00e3 %\u0177", {1}, "ValueError", "unsupported format character '?' (0x177) at index 4"},
        {"sem % nada", {1}, "ValueError", "unsupported format character 'n' (0x6e) at index 6"},
        {"%z", {}, "TypeError", "not enough arguments for format string"},  // value taken first
        {"%5%|", {}, "TypeError", "not enough arguments for format string"},
        {"%5%|", {1}, "ValueError", "unsupported format character '%' (0x25) at index 2"},
        {"%", {}, "ValueError", "incomplete format"},
        {"abc%", {}, "ValueError", "incomplete format"},
        {"%5", {1}, "ValueError", "incomplete format"},
        {"%(a", {Json::object({{"a", 1}})}, "ValueError", "incomplete format key"},
        {"%(a)s", {"x"}, "TypeError", "format requires a mapping"},
        {"%(b)s", {Json::object({{"a", 1}})}, "KeyError", "'b'"},
        {"%(a)s %s", {Json::object({{"a", 1}})}, "TypeError", "not enough arguments for format string"},
        {"%*d", {"x", 1}, "TypeError", "* wants int"},
        {"%.*f", {1.5, 1.0}, "TypeError", "* wants int"},
        {"%d", {std::nan("")}, "ValueError", "cannot convert float NaN to integer"},
        {"%d", {inf}, "ValueError", "cannot convert float infinity to integer"},
        {"%d", {-inf}, "ValueError", "cannot convert float infinity to integer"},
        {"%99999999999d", {1}, "ValueError", "width too big"},
        {"%.99999999999f", {1.0}, "ValueError", "precision too big"},
    };
    for (const auto& r : rows) {
        try {
            const std::string out = pt::percent_format(r.tmpl, r.args);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << r.tmpl << " gave " << out;
        } catch (const Error& e) {
            // Catching the base class lets one handler serve all rows; the concrete kind is
            // compared by name. An exception outside that family leaves the loop and fails the
            // whole test.
            EXPECT_EQ(e.type_name(), r.type) << r.tmpl;
            EXPECT_EQ(std::string(e.what()), r.message) << r.tmpl;
        }
    }
}

TEST(PyTextPercent, InvalidUtf8NeverThrows) {
    EXPECT_EQ(pt::percent_format("a\xff %s", {"b\xfe"}), "a\ufffd b\ufffd");
    EXPECT_EQ(pt::percent_format("%r", {"\xc3"}), "'\ufffd'");
    // Precision works on the decoded text: one code point is kept, the U+FFFD for the first bad
    // byte, with its three bytes whole.
    EXPECT_EQ(pt::percent_format("%.1s|", {"\xff\xfe"}), "\ufffd|");
}

TEST(PyTextPercent, FloatsIgnoreTheHostLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string that the pointer
    // refers to.
    const std::string saved = previous ? previous : "C";
    const char* names[] = {"pt_BR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"};
    const char* chosen = nullptr;
    for (const char* name : names)
        if (std::setlocale(LC_NUMERIC, name)) {
            // A successful call has already switched the locale, so the search must stop here.
            chosen = name;
            break;
        }
    // Nothing needs to be put back on this path, since a failed setlocale leaves the locale as it
    // was.
    if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed";
    const std::string out = pt::percent_format("%.2f|%e|%g|%s", {3.14159, 0.5, 0.25, 1.5});
    // Restored before the check, so that neither the report nor later tests run with a decimal
    // comma. C's printf would give 3,14 under the chosen locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(out, "3.14|5.000000e-01|0.25|1.5") << chosen;
}
