/*
 * Drives the logging set-up end to end: a typical test sets the environment variables, fixes the
 * clock, lets configured_output() call configure_logging() and compares the lines caught on
 * standard error. The root logger, environment, clock and time zone are shared by the whole
 * process, so the fixture saves or clears them before a test and puts them back after it. Because
 * a marked handler turns further set-up calls into no-ops, tests that loop over settings remove it
 * at the start of each round.
 */
#include "vendrask/utils/journix.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "testing/guards.hpp"
#include "testing/stderr_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace logging = vendrask::core::logging;
namespace journix = vendrask::utils::journix;
using vendrask::testing::EnvGuard;
using vendrask::testing::StderrCapture;
using OrderedJson = nlohmann::ordered_json;

// Every test starts from a root logger without the marked handler and with the
// logging variables unset, and leaves the root logger, the clock and the local time
// zone as it found them.
class Journix : public ::testing::Test {
protected:
    // The marked handler is removed before the handler list is saved; otherwise TearDown() would
    // attach it again and the next configure_logging() would do nothing.
    void SetUp() override {
        journix::detail::remove_marked_handlers();
        saved_level_ = root().level();
        saved_handlers_ = root().handlers();
        env_.emplace();
        env_->unset("VENDRASK_LOG_FORMAT");
        env_->unset("VENDRASK_LOG_LEVEL");
        // A fixed zone three hours behind UTC makes text time stamps predictable.
        env_->set("TZ", "<-03>3");
        ::tzset();
    }

    // Every handler is detached before the saved ones are added back, which drops those a test
    // attached and restores the earlier order. The environment guard is destroyed before tzset()
    // because tzset() reads TZ: in the other order the process would stay in the test zone.
    void TearDown() override {
        journix::detail::remove_marked_handlers();
        for (const auto& h : root().handlers()) root().remove_handler(h);
        for (const auto& h : saved_handlers_) root().add_handler(h);
        root().set_level(saved_level_);
        vendrask::core::reset_clock();
        env_.reset();
        ::tzset();
    }

    static logging::Logger& root() { return logging::root_logger(); }
    static logging::Logger& log() { return logging::get_logger("vendrask.jtest"); }

    void set_env(const std::string& name, const std::string& value) { env_->set(name, value); }

    // The fake clock stays installed until TearDown() resets it, so a test needing other times
    // must call this again.
    static void fix_clock(double wall) {
        vendrask::core::set_clock(std::make_shared<vendrask::core::FakeClock>(wall));
    }

    static int marked_handlers() {
        int n = 0;
        for (const auto& h : root().handlers()) n += h->mark(std::string(journix::detail::HANDLER_ATTR)) ? 1 : 0;
        return n;
    }

    // Configures, runs `body` while standard error is captured, returns its lines.
    template <class F>
    std::vector<std::string> configured_output(F body) {
        // The handler is created before the capture starts, so the tests also rely on it writing
        // to standard error as it is at the time of the record, not as it was at set-up.
        journix::configure_logging();
        StderrCapture err;
        body();
        return err.lines();
    }

private:
    // Optional so that the guard's life can start in SetUp() and end in the middle of TearDown(),
    // ahead of the last tzset().
    std::optional<EnvGuard> env_;
    int saved_level_ = 0;
    std::vector<std::shared_ptr<logging::Handler>> saved_handlers_;
};

// 1700000000 is 2023-11-14 22:13:20 UTC, 19:13:20 in the test zone.
constexpr double kWholeSecond = 1'700'000'000.0;

// The fraction .9876 must print as ",987"; rounding would give ",988". The debug record checks the
// default threshold, since only the info line may appear.
TEST_F(Journix, DefaultsGiveTextLinesAtInfo) {
    fix_clock(kWholeSecond + 0.9876);
    auto lines = configured_output([] {
        log().debug("hidden");
        log().info("started %s", "ok");
    });
    EXPECT_EQ(root().level(), logging::INFO);
    EXPECT_EQ(lines, std::vector<std::string>{"2023-11-14 19:13:20,987 INFO vendrask.jtest: started ok"});
    EXPECT_EQ(marked_handlers(), 1);
}

TEST_F(Journix, FormatVariableIsTrimmedAndCaseInsensitive) {
    // U+3000 is the ideographic space, so trimming has to cover Unicode white space and not just
    // the ASCII blanks and tabs in front.
    set_env("VENDRASK_LOG_FORMAT", " \t JSON \u3000");
    fix_clock(kWholeSecond);
    auto lines = configured_output([] { log().info("hello"); });
    EXPECT_EQ(lines, std::vector<std::string>{
                         R"({"ts": "2023-11-14T22:13:20+00:00", "level": "INFO", "logger": "vendrask.jtest", "msg": "hello"})"});
}

TEST_F(Journix, UnrecognisedFormatMeansTextWithoutComplaint) {
    // "jsonl" shows that the whole value must match, not just its beginning. The exact comparison
    // of the output also proves that no warning about the value is written.
    for (const char* value : {"yaml", "", "text", "jsonl"}) {
        SCOPED_TRACE(value);
        journix::detail::remove_marked_handlers();
        set_env("VENDRASK_LOG_FORMAT", value);
        fix_clock(kWholeSecond);
        auto lines = configured_output([] { log().warning("careful"); });
        EXPECT_EQ(lines, std::vector<std::string>{"2023-11-14 19:13:20,000 WARNING vendrask.jtest: careful"});
    }
}

TEST_F(Journix, LevelVariableNamesTheRootLevel) {
    struct Case {
        const char* value;
        int level;
    };
    // Besides aliases, case and white space, the list pins the fallback: an unknown word, an empty
    // value and a number such as "10" all end at INFO.
    for (const Case& c : std::vector<Case>{{"debug", logging::DEBUG},
                                           {"warn", logging::WARNING},
                                           {" Error\n", logging::ERROR},
                                           {"fatal", logging::CRITICAL},
                                           {"critical", logging::CRITICAL},
                                           {"notset", logging::NOTSET},
                                           {"verbose", logging::INFO},
                                           {"", logging::INFO},
                                           {"10", logging::INFO}}) {
        SCOPED_TRACE(c.value);
        journix::detail::remove_marked_handlers();
        // Starting from CRITICAL makes the INFO cases meaningful: the fallback has to be set by
        // the call and cannot be a level left by the previous round.
        root().set_level(logging::CRITICAL);
        set_env("VENDRASK_LOG_LEVEL", c.value);
        auto lines = configured_output([&] {
            // A record at exactly the threshold must pass. For NOTSET the probe uses level 1, the
            // lowest above 0, to show that nothing is filtered.
            log().log(c.level == 0 ? 1 : c.level, "at level", {}, false);
            // One below the threshold must be dropped, which is why exactly one line is expected.
            // The DEBUG and NOTSET cases skip this probe.
            if (c.level > logging::DEBUG) log().log(c.level - 1, "below level", {}, false);
        });
        EXPECT_EQ(root().level(), c.level);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].ends_with(": at level")) << lines[0];
    }
}

// The first call runs with both variables unset; the second, inside configured_output(), sees JSON
// and DEBUG. Text output, the INFO level and the hidden debug record show that neither setting was
// taken up.
TEST_F(Journix, SecondCallChangesNothing) {
    journix::configure_logging();
    set_env("VENDRASK_LOG_FORMAT", "json");
    set_env("VENDRASK_LOG_LEVEL", "DEBUG");
    fix_clock(kWholeSecond);
    auto lines = configured_output([] {
        log().debug("hidden");
        log().info("once");
    });
    EXPECT_EQ(root().level(), logging::INFO);
    EXPECT_EQ(marked_handlers(), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"2023-11-14 19:13:20,000 INFO vendrask.jtest: once"});
}

// Keeps the messages of the records it receives.
class HostHandler : public logging::Handler {
public:
    // Stores the message with its arguments already filled in, so nothing of the record is kept
    // after the call.
    void emit(const logging::LogRecord& record) override { messages.push_back(record.get_message()); }
    std::vector<std::string> messages;
};

TEST_F(Journix, HandlerAttachedByTheHostKeepsWorkingBesideOurs) {
    auto host = std::make_shared<HostHandler>();
    root().add_handler(host);
    auto lines = configured_output([] { log().info("to both"); });
    EXPECT_EQ(host->messages, std::vector<std::string>{"to both"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" INFO vendrask.jtest: to both"));
    auto handlers = root().handlers();
    // The root logger may hold other handlers from before the test, so positions are counted from
    // the end. The assertion keeps size() - 2 from wrapping round.
    ASSERT_GE(handlers.size(), 2u);
    EXPECT_EQ(handlers[handlers.size() - 2], host);
    EXPECT_TRUE(handlers.back()->mark(std::string(journix::detail::HANDLER_ATTR)));
    EXPECT_FALSE(host->mark(std::string(journix::detail::HANDLER_ATTR)));
}

// The mark alone decides, whoever set it. The level must be left as well: it stays ERROR although
// the unset variable would otherwise give INFO.
TEST_F(Journix, HandlerMarkedBySomeoneElseStopsTheSetUp) {
    auto host = std::make_shared<HostHandler>();
    host->set_mark(std::string(journix::detail::HANDLER_ATTR), true);
    root().add_handler(host);
    root().set_level(logging::ERROR);
    auto lines = configured_output([] { log().error("only the host"); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(root().level(), logging::ERROR);
    EXPECT_EQ(host->messages, std::vector<std::string>{"only the host"});
}

// Near 1.7 billion a double moves in steps of about 0.24 microseconds, yet each case still rounds
// clearly: .0000004 is stored as about 0.48 microseconds and becomes 0, so the fraction
// disappears, while .9999997 becomes a full 1000000 and must carry into the seconds, :20 to :21.
TEST_F(Journix, TimestampRoundsToTheMicrosecondAndDropsAZeroFraction) {
    struct Case {
        double created;
        const char* ts;
    };
    for (const Case& c : std::vector<Case>{{kWholeSecond, "2023-11-14T22:13:20+00:00"},
                                           {kWholeSecond + 0.25, "2023-11-14T22:13:20.250000+00:00"},
                                           {kWholeSecond + 0.1234567, "2023-11-14T22:13:20.123457+00:00"},
                                           {kWholeSecond + 0.0000004, "2023-11-14T22:13:20+00:00"},
                                           {kWholeSecond + 0.9999997, "2023-11-14T22:13:21+00:00"},
                                           {kWholeSecond + 0.000001, "2023-11-14T22:13:20.000001+00:00"},
                                           {0.5, "1970-01-01T00:00:00.500000+00:00"}}) {
        EXPECT_EQ(journix::detail::utc_timestamp(c.created), c.ts) << c.created;
    }
    // The same through a real line.
    set_env("VENDRASK_LOG_FORMAT", "json");
    fix_clock(kWholeSecond + 0.9999997);
    auto lines = configured_output([] { log().info("rounded"); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(OrderedJson::parse(lines[0])["ts"], "2023-11-14T22:13:21+00:00");
}

TEST_F(Journix, JsonKeepsAccentsAndEscapesLineBreaks) {
    set_env("VENDRASK_LOG_FORMAT", "json");
    fix_clock(kWholeSecond + 0.5);
    auto lines = configured_output([] {
        log().info("Olá, atenção: %s", "ação\nsegunda linha");
        // The space after \x01 ends the hex escape; without it the "f" of "fim" would be read as
        // another hex digit.
        log().info("aspas \" barra \\ tab \t sino \x01 fim");
        root().warning("from the root");
    });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              R"({"ts": "2023-11-14T22:13:20.500000+00:00", "level": "INFO", "logger": "vendrask.jtest", )"
              R"("msg": "Olá, atenção: ação\nsegunda linha"})");
    EXPECT_EQ(OrderedJson::parse(lines[1])["msg"], "aspas \" barra \\ tab \t sino \x01 fim");
    // Parsing accepts several spellings of a control character, so the raw text is checked too.
    EXPECT_NE(lines[1].find(R"(\t sino \u0001 fim)"), std::string::npos) << lines[1];
    EXPECT_EQ(OrderedJson::parse(lines[2])["logger"], "root");
}

TEST_F(Journix, InvalidUtf8BecomesReplacementCharacters) {
    set_env("VENDRASK_LOG_FORMAT", "json");
    // 0xff can occur nowhere in UTF-8, and 0xc3 opens a two-byte sequence that never continues.
    // One sits in the format string and one in an argument, so cleaning must happen after the two
    // are joined.
    auto lines = configured_output([] { log().info("bad \xff byte %s", "\xc3"); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(OrderedJson::parse(lines[0])["msg"], "bad \uFFFD byte \uFFFD");
}

// With no arguments the message is not treated as a format string: "%s" needs no value and "%%" is
// not reduced to "%".
TEST_F(Journix, PercentSignWithoutArgumentsIsWrittenUnchanged) {
    for (const char* format : {"json", "text"}) {
        SCOPED_TRACE(format);
        journix::detail::remove_marked_handlers();
        set_env("VENDRASK_LOG_FORMAT", format);
        auto lines = configured_output([] { log().info("100% done, %s left, %d%%"); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("100% done, %s left, %d%%"), std::string::npos) << lines[0];
    }
}

TEST_F(Journix, ExceptionMemberOnlyWhenAnExceptionIsAttached) {
    set_env("VENDRASK_LOG_FORMAT", "json");
    std::exception_ptr ep;
    auto lines = configured_output([&] {
        try {
            throw vendrask::core::RuntimeError("falhou feio");
        } catch (...) {
            ep = std::current_exception();
            log().exception("run failed");
        }
        // Outside the catch block there is no current exception, so asking for exc_info must leave
        // the member out rather than write an empty or null one.
        log().log_with(logging::ERROR, {.exc_info = true}, "nothing in flight");
    });
    ASSERT_EQ(lines.size(), 2u);
    OrderedJson with = OrderedJson::parse(lines[0]);
    // The ordered JSON type keeps members as they stand in the line; the default type would sort
    // them and hide a wrong order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : with.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "logger", "msg", "exception"}));
    EXPECT_EQ(with["level"], "ERROR");
    EXPECT_EQ(with["exception"], vendrask::core::format_exception(ep));
    EXPECT_NE(with["exception"].get<std::string>().find("RuntimeError: falhou feio"), std::string::npos);

    OrderedJson without = OrderedJson::parse(lines[1]);
    keys.clear();
    for (const auto& [k, v] : without.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "level", "logger", "msg"}));
}

// Compares the raw captured text instead of split lines, which also pins the single line break
// after the report.
TEST_F(Journix, TextLineFollowedByTheExceptionReport) {
    fix_clock(kWholeSecond);
    std::exception_ptr ep;
    std::string text;
    journix::configure_logging();
    {
        StderrCapture err;
        try {
            throw vendrask::core::ValueError("bad");
        } catch (...) {
            ep = std::current_exception();
            log().exception("failed %d times", 2);
        }
        text = err.finish();
    }
    EXPECT_EQ(text, "2023-11-14 19:13:20,000 ERROR vendrask.jtest: failed 2 times\n" +
                        vendrask::core::format_exception(ep) + "\n");
}

TEST_F(Journix, ExtraFieldsAreWrittenInNeitherFormat) {
    for (const char* format : {"json", "text"}) {
        SCOPED_TRACE(format);
        journix::detail::remove_marked_handlers();
        set_env("VENDRASK_LOG_FORMAT", format);
        auto lines = configured_output([] {
            log().log_with(logging::INFO, {.extra = {{"cost_usd", 0.125}, {"tenant", "acme"}}}, "cost record");
        });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].find("cost_usd"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("acme"), std::string::npos) << lines[0];
        if (std::string(format) == "json") {
            // Four members are ts, level, logger and msg; a fifth would mean an extra field got
            // through under some other name.
            EXPECT_EQ(OrderedJson::parse(lines[0]).size(), 4u);
        }
    }
}

// Looking for the mark and attaching the handler must be one atomic step: two threads that both
// found no mark would attach two handlers. The latch releases all four together, and the rounds
// repeat the race.
TEST_F(Journix, OverlappingCallsAttachOneHandler) {
    for (int round = 0; round < 20; ++round) {
        journix::detail::remove_marked_handlers();
        constexpr int kThreads = 4;
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                journix::configure_logging();
            });
        }
        // All threads are joined before the assertion, because a failed ASSERT returns at once and
        // destroying a joinable thread ends the process.
        for (auto& th : threads) th.join();
        ASSERT_EQ(marked_handlers(), 1) << "round " << round;
    }
}

// The count is exactly 1 because SetUp() has already removed earlier marked handlers and the
// host's handler has no mark.
TEST_F(Journix, ResetRemovesOnlyMarkedHandlers) {
    auto host = std::make_shared<HostHandler>();
    root().add_handler(host);
    journix::configure_logging();
    EXPECT_EQ(journix::detail::remove_marked_handlers(), 1);
    EXPECT_EQ(marked_handlers(), 0);
    auto handlers = root().handlers();
    EXPECT_NE(std::find(handlers.begin(), handlers.end(), host), handlers.end());
}

}  // namespace
