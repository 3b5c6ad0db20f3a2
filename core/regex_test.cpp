/*
 * Exercises the compiled-pattern API end to end with literal patterns and subjects, comparing
 * texts, byte offsets, code-point offsets and error messages with values worked out by hand. Cases
 * compile a pattern, run one or more calls on a subject, then inspect the returned Match, list or
 * string, or the exception. Two helpers serve them: one encodes a code point as UTF-8, the other
 * reduces matches to byte spans. The tests share only constant data, so they can run in any order.
 * Two of them start threads and join these before their shared locals go out of scope.
 */
#include "core/regex.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace re = vendrask::core::regex;
using vendrask::core::LookupError;
using vendrask::core::RuntimeError;
using vendrask::core::ValueError;
using ::testing::HasSubstr;

namespace {

// Returns a std::string rather than a C string so that U+0000 yields a one-byte subject instead of
// an empty one.
std::string utf8(char32_t cp) {
    std::string out;
    vendrask::core::pytext::append_utf8(out, cp);
    return out;
}

// Keeps only group 0 of each match, as byte offsets, so a whole match sequence can be compared in
// one expectation.
std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> spans(const std::vector<re::Match>& ms) {
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> out;
    for (const auto& m : ms) out.push_back(m.span());
    return out;
}

// Lists the 29 code points one by one instead of deriving them from WHITESPACE_CLASS, so a changed
// range in that constant makes the tests fail. A deliberate change to the set has to be made here
// too.
const char32_t kSpaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                            0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                            0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

}  // namespace

TEST(Regex, UnicodeWordAndDigitClasses) {
    auto word = re::compile(R"(\w+)");
    auto m = word.search("  ação!");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "ação");
    EXPECT_EQ(word.findall("São Paulo, coração_1"), (std::vector<std::string>{"São", "Paulo", "coração_1"}));
    // \d covers every decimal digit, \b respects Unicode letters.
    EXPECT_EQ(re::compile(R"(\d+)").search("x ٣٤ y")->str(), "٣٤");
    // Between two word letters there is no boundary. If ç did not count as a word character, a
    // boundary would lie between a and ç and the search would succeed.
    EXPECT_FALSE(re::compile(R"(\bç)").search("aç"));
    // \u escapes in patterns.
    EXPECT_EQ(re::compile(R"(\u00e7|\x{e3})").findall("ação"), (std::vector<std::string>{"ç", "ã"}));
}

TEST(Regex, CaseInsensitiveUnicode) {
    auto p = re::compile("ação", re::IGNORECASE);
    EXPECT_TRUE(p.fullmatch("AÇÃO"));
    EXPECT_TRUE(p.fullmatch("Ação"));
    EXPECT_FALSE(re::compile("ação").fullmatch("AÇÃO"));
    EXPECT_TRUE(re::compile("école", re::IGNORECASE).search("ÉCOLE NORMALE"));
    EXPECT_TRUE(re::compile("σ", re::IGNORECASE).fullmatch("Σ"));
}

TEST(Regex, WhiteSpaceIsTheSystemSet) {
    auto s = re::compile(R"(\s)");
    auto not_s = re::compile(R"(\S)");
    for (char32_t cp : kSpaces) {
        SCOPED_TRACE(static_cast<unsigned>(cp));
        // Each code point is tried against both \s and \S, which shows that the two rewritten
        // classes are exact complements here. fullmatch also requires the class to consume the
        // whole multi-byte character.
        EXPECT_TRUE(s.fullmatch(utf8(cp)));
        EXPECT_FALSE(not_s.fullmatch(utf8(cp)));
    }
    // PCRE2's own set counts U+180E as space and lacks U+001C..U+001F; ours is the reverse.
    for (char32_t cp : {U'\u180E', U'\u200B', U'\uFEFF', U'a', U'\u0000', U'\u2060'}) {
        SCOPED_TRACE(static_cast<unsigned>(cp));
        EXPECT_FALSE(s.fullmatch(utf8(cp)));
        EXPECT_TRUE(not_s.fullmatch(utf8(cp)));
    }
}

TEST(Regex, WhiteSpaceAgreesWithTextRulesOnEveryLowCodePoint) {
    auto s = re::compile(R"(\s)");
    // The bound lies just above U+3000, the highest white-space code point in the set. The ASSERT
    // stops at the first disagreement, whose code point is printed.
    for (char32_t cp = 0; cp < 0x3100; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        ASSERT_EQ(static_cast<bool>(s.fullmatch(utf8(cp))), vendrask::core::pytext::is_space(cp))
            << "code point " << static_cast<unsigned>(cp);
    }
}

TEST(Regex, WhiteSpaceInsideCharacterClasses) {
    struct Case {
        const char* pattern;
        std::string subject;
        bool matches;
    };
    // U+180E and U+001C are the two subjects that tell the system's set from PCRE2's own; an
    // ordinary blank would pass with either.
    const std::string mongolian = utf8(0x180E);
    const std::string fs = utf8(0x1C);
    // The hard rows put \S inside a class with other members. [^,\S] means neither a comma nor a
    // non-space, so a blank matches while "," and "x" do not. A ] placed first, or right after ^,
    // is a literal member and does not close the class. Between \Q and \E, and after an escaped
    // backslash, the s is plain text and must not be rewritten.
    const Case cases[] = {
        {R"([\s])", fs, true},
        {R"([\s])", mongolian, false},
        {R"([^\s])", fs, false},
        {R"([^\s])", mongolian, true},
        {R"([\sa])", "a", true},
        {R"([\S])", mongolian, true},
        {R"([\S])", fs, false},
        {R"([,\S])", ",", true},
        {R"([,\S])", "x", true},
        {R"([,\S])", " ", false},
        {R"([^,\S])", " ", true},
        {R"([^,\S])", ",", false},
        {R"([^,\S])", "x", false},
        {R"([^\S])", fs, true},
        {R"([\s\S])", "x", true},
        {R"([\s\S])", " ", true},
        {R"([]\s])", "]", true},
        {R"([^]\S])", "]", false},
        {R"([^]\S])", "\t", true},
        {R"([\S^])", "^", true},
        {R"([[:alpha:]\S])", "x", true},
        {R"([\Q\s\E])", "s", true},
        {R"(\Q\s\E)", "\\s", true},
        {R"(\\s)", "\\s", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + std::string(" on ") + c.subject);
        EXPECT_EQ(static_cast<bool>(re::compile(c.pattern).fullmatch(c.subject)), c.matches);
    }
    // Quantifiers apply to the rewritten class as a whole.
    EXPECT_EQ(re::compile(R"([,\S]+)").search("  ab,c d")->str(), "ab,c");
    EXPECT_EQ(re::translate(R"(\s)"), std::string(re::SPACE_CLASS));
    // The set is spelled out separately in both constants, so this ties them together: an edit to
    // only one of them fails here.
    EXPECT_EQ(re::SPACE_CLASS, "[" + std::string(re::WHITESPACE_CLASS) + "]");
}

TEST(Regex, VerboseModeKeepsCommentsAndRewritesSpace) {
    // The comment holds an unclosed [ on purpose. A rewriter that took it for the start of a class
    // would treat the \s on the next line as a class member.
    auto p = re::compile(R"(
        (?P<word> \w+ )   # a word [not a class
        \s+               # then blanks
        (?P<num> \d+ )
    )", re::VERBOSE);
    // The gap is U+2003 followed by a plain blank, so \s+ has to accept both for the digits to be
    // reached.
    auto m = p.search("abc\u2003 42");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("word"), "abc");
    EXPECT_EQ(m->group("num"), "42");
    // Inline (?x) switches verbose parsing on as well.
    EXPECT_TRUE(re::compile("(?x) a \\s b # [").fullmatch("a b"));
}

TEST(Regex, CodePointOffsets) {
    auto m = re::compile("é").search("ação é");
    ASSERT_TRUE(m);
    // "ação " takes 1+2+2+1+1 = 7 bytes but only 5 characters, and é itself is two bytes long,
    // hence 7..9 in bytes and 5..6 in code points.
    EXPECT_EQ(m->span(), std::make_pair(std::ptrdiff_t{7}, std::ptrdiff_t{9}));
    EXPECT_EQ(m->span_cp(), std::make_pair(std::ptrdiff_t{5}, std::ptrdiff_t{6}));
    auto e = re::compile("(x)|(y)").search("😀ç x");
    ASSERT_TRUE(e);
    // The emoji takes 4 bytes, ç takes 2 and the blank 1, so x starts at byte 7 and code point 3.
    // Group 2 belongs to the alternative not taken and reports -1 in both units.
    EXPECT_EQ(e->start(), 7);
    EXPECT_EQ(e->start_cp(), 3);
    EXPECT_EQ(e->end_cp(1), 4);
    EXPECT_EQ(e->start_cp(2), -1);
    EXPECT_EQ(e->start(2), -1);
}

// The matches of one sequence share an index of the subject: every offset agrees with a
// plain count, across index blocks, between multi-byte characters, at the very end,
// and from several threads at once on copies of the same matches.
TEST(Regex, CodePointOffsetsOverASequence) {
    std::string text;
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> expected;
    // Running code-point count, kept by hand beside the text so that the expected values do not
    // depend on the code under test. The first three matches are 3..6, 9..12 and 13..16.
    std::ptrdiff_t cp = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string filler = i % 3 == 0 ? "😀ç " : (i % 3 == 1 ? "ab " : "é");
        text += filler;
        cp += i % 3 == 0 ? 3 : (i % 3 == 1 ? 3 : 1);
        // i % 10 keeps the number to one digit, so every target is exactly three code points long
        // and fits x\dé.
        text += "x" + std::to_string(i % 10) + "é";
        expected.emplace_back(cp, cp + 3);
        cp += 3;
    }
    const auto matches = re::compile(R"(x\dé)").finditer(text);
    // A size mismatch must end the test here, before any thread exists: the threads index expected
    // with positions from matches.
    ASSERT_EQ(matches.size(), expected.size());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&matches, &expected, t] {
            // Thread t checks matches t, t+4, t+8 and so on, so the four together cover each match
            // once. No code-point offset has been asked for before this, so the threads also
            // compete for the first use of the shared index.
            for (std::size_t k = static_cast<std::size_t>(t); k < matches.size(); k += 4) {
                // The copy shares the index with its original, so copying must not disturb the
                // other threads' lookups.
                const re::Match copy = matches[k];
                EXPECT_EQ(copy.span_cp(), expected[k]) << k;
            }
        });
    }
    for (auto& th : threads) th.join();
    // An offset at the end of a subject whose length is a whole number of blocks.
    const auto tail = re::compile("$").finditer(std::string(1024, 'a'));
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].span_cp(), std::make_pair(std::ptrdiff_t{1024}, std::ptrdiff_t{1024}));
    const auto empty = re::compile("").finditer("");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].end_cp(), 0);
    // Through the callbacks of sub(): offsets agree with the matches' own.
    std::string seen;
    re::compile("é").sub([&](const re::Match& m) {
        seen += std::to_string(m.start_cp()) + ",";
        return std::string();
    }, "éaé😀é");
    // The byte offsets would be 0, 3 and 9, so a callback that received uncounted offsets would
    // show up at the second match.
    EXPECT_EQ(seen, "0,2,4,");
}

TEST(Regex, SearchMatchFullmatch) {
    auto p = re::compile("a|ab");
    // Alternatives are tried from left to right, so "a" wins over the longer "ab" and the span is
    // 1..2.
    EXPECT_EQ(p.search("xab")->span(), std::make_pair(std::ptrdiff_t{1}, std::ptrdiff_t{2}));
    EXPECT_FALSE(p.match("xab"));
    EXPECT_EQ(p.match("xab", 1)->str(), "a");
    // fullmatch tries the other alternative to reach the end.
    ASSERT_TRUE(p.fullmatch("ab"));
    EXPECT_EQ(p.fullmatch("ab")->str(), "ab");
    EXPECT_FALSE(p.fullmatch("abc"));
    // A start offset beyond the end of the subject gives no match and is not an error.
    EXPECT_FALSE(p.search("ab", 3));
    // Lookbehind sees text before the start offset.
    EXPECT_EQ(re::compile("(?<=a)b").search("ab", 1)->start(), 1);
    // An offset inside a character is refused rather than matched as garbage.
    EXPECT_THROW(p.search("ça", 1), ValueError);
}

TEST(Regex, LineAnchorsAndFlags) {
    EXPECT_FALSE(re::compile(R"(a\Z)").search("a\n"));
    EXPECT_TRUE(re::compile("a$").search("a\n"));
    EXPECT_EQ(re::compile("^b", re::MULTILINE).search("a\nb")->start(), 2);
    EXPECT_FALSE(re::compile("^b").search("a\nb"));
    EXPECT_FALSE(re::compile("a.b").search("a\nb"));
    EXPECT_TRUE(re::compile("a.b", re::DOTALL).search("a\nb"));
    // Only "\n" ends a line.
    EXPECT_TRUE(re::compile("a.b").search("a\rb"));
    // U+2028 is three bytes in UTF-8, so this also shows that '.' consumes a whole character.
    EXPECT_TRUE(re::compile("a.b").search("a\u2028b"));
}

TEST(Regex, EmptyMatchesAdvanceLikePython) {
    // The x at 2..3 becomes one dash and the empty match right after it, at 3, another, which
    // gives the double dash before d.
    EXPECT_EQ(re::compile("x*").sub("-", "abxd"), "-a-b--d-");
    // The empty alternative matches at 0, then a non-empty match is required at the same place and
    // takes "a", then the end matches empty: three dashes and no letter left.
    EXPECT_EQ(re::compile("|a").sub("-", "a"), "---");
    EXPECT_EQ(re::compile("").sub("-", "ab"), "-a-b-");
    EXPECT_EQ(re::compile("").sub("-", ""), "-");
    // Offset 1 is missing because it is no word boundary and holds no "a". At 0 and 3 the empty
    // boundary match comes first and the letter follows from the same start.
    EXPECT_EQ(spans(re::compile(R"(\b|a)").finditer("ab a")),
              (std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>{{0, 0}, {0, 1}, {2, 2}, {3, 3}, {3, 4}, {4, 4}}));
    // The matches are 0..0, 1..2, 2..2, 3..3 and 4..4, and the pieces are the text between them.
    // The second "" lies between the end of x and the empty match at 2.
    EXPECT_EQ(re::compile("x*").split("axbc"), (std::vector<std::string>{"", "a", "", "b", "c", ""}));
    // Empty matches step over whole characters, never into them.
    EXPECT_EQ(re::compile("").sub("|", "çã"), "|ç|ã|");
    // Matches fall at bytes 0, 2 and 3. Stepping by bytes would add a fourth one inside ç.
    EXPECT_EQ(re::compile("x*").findall("ça"), (std::vector<std::string>{"", "", ""}));
}

TEST(Regex, SubTemplates) {
    auto p = re::compile(R"((?P<first>\w+) (?P<last>\w+))");
    EXPECT_EQ(p.sub(R"(\2, \1)", "joão silva"), "silva, joão");
    EXPECT_EQ(p.sub(R"(\g<last>-\g<first>-\g<0>)", "a b"), "b-a-a b");
    // The brackets end the group number before the literal 0; written as \20 the digits could be
    // read as group 20.
    EXPECT_EQ(p.sub(R"(\g<2>0)", "a b"), "b0");
    EXPECT_EQ(re::compile("(a)|b").sub(R"([\1])", "ab"), "[a][]");
    // The escapes give a line break, a tab and one backslash, while \& is kept as two characters,
    // so two backslashes precede the &.
    EXPECT_EQ(re::compile("x").sub(R"(\n\t\\\&)", "x"), "\n\t\\\\&");
    // Octal 101 is 65, the letter A. The NUL is appended as a char because a string literal
    // converted to std::string would end at it.
    EXPECT_EQ(re::compile("x").sub(R"(\101\0)", "x"), std::string("A") + '\0');
    EXPECT_EQ(re::compile("a").sub("b", "aaaa", 2), "bbaa");
    auto [text, n] = re::compile("a").subn("b", "banana");
    EXPECT_EQ(text, "bbnbnb");
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(p.search("x y")->expand(R"(\g<last>\g<first>)"), "yx");
}

TEST(Regex, BadTemplatesAreRefusedBeforeReplacing) {
    auto p = re::compile("(a)(?P<n>b)");
    struct Case {
        const char* tmpl;
        const char* message;
    };
    const Case cases[] = {
        {R"(\3)", "invalid group reference 3"},
        {R"(\g<9>)", "invalid group reference 9"},
        {R"(\g<zz>)", "unknown group name 'zz'"},
        {R"(\g<n)", "missing >"},
        {R"(\g<>)", "missing group name"},
        {R"(\q)", "bad escape \\q"},
        {"x\\", "bad escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        try {
            p.sub(c.tmpl, "ab");
            // ADD_FAILURE records the problem and lets the loop go on to the remaining templates,
            // where FAIL would leave the test.
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    // A bad template fails even when nothing matches.
    EXPECT_THROW(p.sub(R"(\3)", "zzz"), ValueError);
}

TEST(Regex, CallbackSubstitution) {
    auto p = re::compile(R"(\{(\w+)\})");
    std::vector<std::string> seen;
    auto out = p.sub(
        [&](const re::Match& m) {
            // Group 1 is not optional in the pattern, so it is set in every match and the
            // dereference is valid.
            seen.push_back(*m.group(1));
            return vendrask::core::pytext::upper(*m.group(1));
        },
        "olá {nome}, seu {código}");
    EXPECT_EQ(out, "olá NOME, seu CÓDIGO");
    EXPECT_EQ(seen, (std::vector<std::string>{"nome", "código"}));
    // The callback may use regular expressions itself (nested matching on one thread).
    auto inner = re::compile("o");
    // With a count of 1 the callback runs for {foo} only, and {bob} is copied unchanged, braces
    // included.
    EXPECT_EQ(p.sub([&](const re::Match& m) { return inner.sub("0", *m.group(1)); }, "{foo}-{bob}", 1), "f00-{bob}");
    // Callback errors reach the caller.
    EXPECT_THROW(p.sub([](const re::Match&) -> std::string { throw ValueError("stop"); }, "{a}"), ValueError);
}

TEST(Regex, GroupsAndNames) {
    auto p = re::compile(R"((?P<key>\w+)=(?<value>\w*)(;)?)");
    auto m = p.search("a=1");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group_count(), 3u);
    // The optional ; is absent, so group 3 is nullopt and not empty text; groups() keeps that
    // difference.
    EXPECT_EQ(m->groups(), (std::vector<std::optional<std::string>>{"a", "1", std::nullopt}));
    EXPECT_EQ(m->group(3), std::nullopt);
    EXPECT_EQ(m->group_or(3, "none"), "none");
    EXPECT_EQ(m->group_index("value"), 2u);
    auto dict = m->groupdict();
    // Group 3 has no name, so only two of the three groups appear in the dictionary.
    ASSERT_EQ(dict.size(), 2u);
    EXPECT_EQ(dict[0].first, "key");
    EXPECT_EQ(dict[1].second, "1");
    EXPECT_THROW(m->group("missing"), LookupError);
    // Index 4 is outside the pattern and raises, unlike group 3, which exists but took no part in
    // the match.
    EXPECT_THROW(m->group(4), LookupError);
    EXPECT_EQ(p.group_names().size(), 2u);
}

TEST(Regex, FindallAndSplit) {
    EXPECT_EQ(re::compile(R"(\d+)").findall("a1 b22 c"), (std::vector<std::string>{"1", "22"}));
    EXPECT_EQ(re::compile(R"((\w)\d)").findall("a1 b2"), (std::vector<std::string>{"a", "b"}));
    EXPECT_THROW(re::compile(R"((\w)(\d))").findall("a1"), ValueError);
    // The second row has no digit, and findall_groups() turns the unmatched group into empty text,
    // so nullopt and empty cannot be told apart here.
    EXPECT_EQ(re::compile(R"((\w)(\d)?)").findall_groups("a1 b"),
              (std::vector<std::vector<std::string>>{{"a", "1"}, {"b", ""}}));
    EXPECT_EQ(re::compile(R"(\s*,\s*)").split("a , b,c"), (std::vector<std::string>{"a", "b", "c"}));
    // One split is made, its separator is inserted as the group's text, and the rest stays whole
    // with its comma.
    EXPECT_EQ(re::compile("(,)").split("a,b,c", 1), (std::vector<std::string>{"a", ",", "b,c"}));
    EXPECT_EQ(re::compile(",").split(""), (std::vector<std::string>{""}));
}

TEST(Regex, InvalidPatternReportsMessageAndOffset) {
    try {
        // As written the pattern is 6 characters long, so the error is at its end. The \s before
        // it grows to a long class when rewritten, which would shift an offset that was not mapped
        // back.
        re::compile(R"(\s+(ab)");
        FAIL() << "no error";
    } catch (const ValueError& e) {
        // The offset refers to the pattern as written, not to the rewritten one.
        EXPECT_THAT(e.what(), HasSubstr("missing closing parenthesis"));
        EXPECT_THAT(e.what(), HasSubstr("at offset 6"));
    }
    EXPECT_THROW(re::compile("a{2,1}"), ValueError);
    EXPECT_THROW(re::compile("[a"), ValueError);
    EXPECT_THROW(re::compile("(?P<n>a)(?P<n>b)"), ValueError);
}

TEST(Regex, InvalidUtf8Subjects) {
    // The literal is split because a hex escape takes every hex digit that follows, and c and d
    // are hex digits. The bytes are a, b, FF, c, d, C3, with the first bad one at offset 2.
    const std::string bad = "ab\xff" "cd\xc3";
    auto p = re::compile("c.");
    try {
        p.search(bad);
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("invalid UTF-8"));
        EXPECT_THAT(e.what(), HasSubstr("byte 2"));
    }
    EXPECT_THROW(p.sub("x", bad), ValueError);
    EXPECT_THROW(p.finditer("\xed\xa0\x80"), ValueError);  // encoded surrogate

    auto lenient = re::compile(".", {.invalid_utf8 = re::InvalidUtf8::REPLACE});
    EXPECT_EQ(lenient.findall(bad), (std::vector<std::string>{"a", "b", "\uFFFD", "c", "d", "\uFFFD"}));
    // E2 82 is a three-byte sequence cut short. Each of its bytes is replaced on its own, so two
    // U+FFFD appear and not one.
    EXPECT_EQ(re::compile("x", {.invalid_utf8 = re::InvalidUtf8::REPLACE}).sub("y", "x\xe2\x82x"),
              "y\uFFFD\uFFFDy");
    auto m = re::compile("d", {.invalid_utf8 = re::InvalidUtf8::REPLACE}).search(bad);
    ASSERT_TRUE(m);
    // In the given bytes d is at offset 4, but U+FFFD takes three bytes in place of one, which
    // moves it to 6 in the cleaned copy. Counted in characters it stays at 4.
    EXPECT_EQ(m->start(), 6);
    EXPECT_EQ(m->start_cp(), 4);
    EXPECT_EQ(m->subject(), "ab\uFFFDcd\uFFFD");
}

TEST(Regex, BacktrackingLimitIsAnErrorNotACrash) {
    // A run of 40 letters can be divided between the two nested quantifiers in 2^39 ways, and the
    // final b makes $ fail for each, so only a limit ends the search early.
    const std::string subject = std::string(40, 'a') + "b";
    auto limited = re::compile("(a+)+$", {.match_limit = 1000});
    try {
        limited.search(subject);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("limit"));
    }
    // The default limit stops it too.
    EXPECT_THROW(re::compile("(a+)+$").search(subject), RuntimeError);
    // sub() must pass the error on as well, and not return a text that was only partly replaced.
    EXPECT_THROW(re::compile("(a+)+$").sub("x", subject), RuntimeError);
}

TEST(Regex, MatchOwnsItsSubject) {
    std::optional<re::Match> m;
    {
        std::string text = "temporary ação";
        m = re::compile(R"(\w+$)").search(text);
        // Overwriting the same number of characters changes the caller's buffer before it is
        // freed, so a Match that still pointed into it would show # signs.
        text.assign(text.size(), '#');
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "ação");
}

TEST(Regex, EscapeMatchesLiterally) {
    const std::string text = "a.b*c[d]\\e (f) ^g$ #h ação";
    // Under VERBOSE an unescaped blank would be ignored and # would start a comment, so escape()
    // has to cover these as well as the usual operators.
    auto p = re::compile(re::escape(text), re::VERBOSE);
    EXPECT_TRUE(p.fullmatch(text));
    // Only the first dot differs, replaced by a hyphen; a dot left unescaped would accept it.
    EXPECT_FALSE(p.fullmatch("a-b*c[d]\\e (f) ^g$ #h ação"));
}

TEST(Regex, OnePatternSharedAcrossThreads) {
    const auto p = re::compile(R"((\w+)@(\w+))");
    std::string text;
    for (int k = 0; k < 200; ++k) text += "user" + std::to_string(k) + "@host" + std::to_string(k) + " ";
    // Sized before the threads start and never resized. Each thread writes only its own slot, so
    // no lock is needed, and the results are read after the joins.
    std::vector<std::size_t> counts(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep) {
                auto all = p.finditer(text);
                // The size is tested first, so the last match is indexed only when all 200 are
                // there.
                bool ok = all.size() == 200 && *all[199].group(2) == "host199";
                counts[t] += ok ? 1 : 0;
                (void)p.fullmatch("a@b");
            }
        });
    }
    for (auto& th : threads) th.join();
    for (auto c : counts) EXPECT_EQ(c, 20u);
}
