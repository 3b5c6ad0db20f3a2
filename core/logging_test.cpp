/*
 * Exercises the logging library through its public calls: level names, the dotted logger tree,
 * propagation, message building, exceptions, formatters and failing handlers. Loggers outlive a
 * test and are found again by name, so tests that create them use a name prefix of their own and
 * undo changes to levels, propagation and handlers. A typical test attaches a ListHandler to see
 * formatted text or holds a LogCapture to see records and messages, logs, then compares. The guard
 * structs undo handlers, the clock and the time zone in their destructors, which also covers an
 * ASSERT that returns early.
 */
#include "core/logging.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "testing/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vendrask::core::logging;
using vendrask::core::Json;
using vendrask::testing::LogCapture;
using vendrask::testing::StderrCapture;

// A handler that keeps the formatted lines it receives.
class ListHandler : public Handler {
public:
    // The line is built by the handler's own formatter, so a test picks the content with
    // set_formatter. The name is that of the logger that was called, even when the handler hangs
    // on one of its ancestors.
    void emit(const LogRecord& record) override {
        lines.push_back(format(record));
        names.push_back(record.name);
    }
    std::vector<std::string> lines;
    std::vector<std::string> names;
};

// Writes into a temporary stdio stream and reads it back.
class TempStream {
public:
    // std::tmpfile opens for both writing and reading and removes the file on close, so the
    // destructor leaves nothing on disk.
    TempStream() : file_(std::tmpfile()) {}
    ~TempStream() { std::fclose(file_); }
    std::FILE* get() const { return file_; }
    // Flushing and then rewinding is what lets an update stream change from writing to reading.
    // The position ends at end-of-file, and no other thread may still be writing.
    std::string text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        return out;
    }

private:
    std::FILE* file_;
};

// Removes a handler from a logger at scope exit.
struct Attach {
    // The parameter has been moved from by the time the body runs, so the member is reached
    // through this->; the bare name would hand over an empty pointer.
    Attach(Logger& logger, std::shared_ptr<Handler> handler) : logger(logger), handler(std::move(handler)) {
        logger.add_handler(this->handler);
    }
    // Removal is by the same pointer that was added, so other handlers on the logger stay in
    // place.
    ~Attach() { logger.remove_handler(handler); }
    Logger& logger;
    std::shared_ptr<Handler> handler;
};

// A fixed wall clock for the duration of a test.
struct FixedClock {
    // The clock is set through a free function, not per logger, so two of these must not overlap:
    // the first to end would reset the clock for both.
    explicit FixedClock(double wall) { vendrask::core::set_clock(std::make_shared<vendrask::core::FakeClock>(wall)); }
    ~FixedClock() { vendrask::core::reset_clock(); }
};

// A fixed local time zone for the duration of a test.
struct FixedZone {
    // Setting TZ alone is not enough; tzset makes the C library read it again.
    explicit FixedZone(const std::string& tz) {
        env.emplace();
        env->set("TZ", tz);
        ::tzset();
    }
    // The order matters: the guard has to end first so that tzset reads the restored variable. As
    // a plain member it would only be destroyed after this body, and tzset would still see the
    // test's zone.
    ~FixedZone() {
        env.reset();
        ::tzset();
    }
    std::optional<vendrask::testing::EnvGuard> env;
};

// Two spellings may share a number (WARN and WARNING are both 30), but the way back yields one
// name. Lookup is case-sensitive, so "info" finds nothing, and a number without a name reads
// "Level 25".
TEST(LogLevels, NamesAndSeverities) {
    struct Case {
        const char* name;
        std::optional<int> level;
    };
    for (const Case& c : std::vector<Case>{{"NOTSET", 0},
                                           {"DEBUG", 10},
                                           {"INFO", 20},
                                           {"WARNING", 30},
                                           {"WARN", 30},
                                           {"ERROR", 40},
                                           {"CRITICAL", 50},
                                           {"FATAL", 50},
                                           {"info", std::nullopt},
                                           {"", std::nullopt},
                                           {"VERBOSE", std::nullopt}}) {
        EXPECT_EQ(level_from_name(c.name), c.level) << c.name;
    }
    EXPECT_EQ(level_name(WARNING), "WARNING");
    EXPECT_EQ(level_name(CRITICAL), "CRITICAL");
    EXPECT_EQ(level_name(25), "Level 25");
}

// Addresses are compared because identity is the point: a second lookup must return the same
// object, not an equal one.
TEST(LoggerRegistry, SameNameSameLoggerAndRootAliases) {
    EXPECT_EQ(&get_logger("reg1.a"), &get_logger("reg1.a"));
    EXPECT_EQ(&get_logger(""), &root_logger());
    EXPECT_EQ(&get_logger("root"), &root_logger());
    EXPECT_EQ(root_logger().name(), "root");
    EXPECT_EQ(root_logger().parent(), nullptr);
}

// The creation order is the test. The leaf starts under the root because neither "reg2" nor
// "reg2.a" exists yet; creating "reg2" must move it there, and creating "reg2.a" must move it once
// more.
TEST(LoggerRegistry, ChildCreatedBeforeItsAncestorsIsReparented) {
    Logger& leaf = get_logger("reg2.a.b");
    Logger& sibling = get_logger("reg2.ab");
    EXPECT_EQ(leaf.parent(), &root_logger());

    Logger& top = get_logger("reg2");
    EXPECT_EQ(leaf.parent(), &top);
    EXPECT_EQ(sibling.parent(), &top);

    Logger& middle = get_logger("reg2.a");
    EXPECT_EQ(middle.parent(), &top);
    EXPECT_EQ(leaf.parent(), &middle);
    // "reg2.ab" is not below "reg2.a".
    EXPECT_EQ(sibling.parent(), &top);
}

// Threads ask for leaves and their parents at the same time. Each must get the same pointers, and
// the finished tree must be linked correctly whichever thread created a node first.
TEST(LoggerRegistry, ConcurrentCreationGivesOneLoggerPerName) {
    constexpr int kThreads = 6;
    std::latch start(kThreads);
    // Sized before the threads start, so each one appends only to its own inner vector and no lock
    // is needed.
    std::vector<std::vector<Logger*>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The latch holds the threads until the last has started, which makes the first
            // lookups collide.
            start.arrive_and_wait();
            for (int i = 0; i < 50; ++i) {
                // 7 and 5 share no factor, so the first 35 rounds visit each of the 35 leaf names
                // and the other 15 repeat some. The leaf is requested before its parent, so late
                // reparenting is raced as well.
                seen[t].push_back(&get_logger("reg3.n" + std::to_string(i % 7) + ".leaf" + std::to_string(i % 5)));
                seen[t].push_back(&get_logger("reg3.n" + std::to_string(i % 7)));
            }
        });
    }
    for (auto& th : threads) th.join();
    // The threads request names in the same order, so whole vectors can be compared position by
    // position.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
    for (int i = 0; i < 7; ++i) {
        Logger& mid = get_logger("reg3.n" + std::to_string(i));
        for (int j = 0; j < 5; ++j) {
            EXPECT_EQ(get_logger("reg3.n" + std::to_string(i) + ".leaf" + std::to_string(j)).parent(), &mid);
        }
    }
}

// The capture sits on the root logger, so a record reaches it only by climbing through "prop1".
// Asking it for "prop1" also returns records of the loggers below that name.
TEST(LoggerPropagation, RecordsReachAncestorsUntilPropagateStops) {
    LogCapture capture;
    Logger& top = get_logger("prop1");
    Logger& child = get_logger("prop1.child");
    auto top_handler = std::make_shared<ListHandler>();
    Attach attach(top, top_handler);

    child.warning("first");
    EXPECT_EQ(top_handler->lines.size(), 1u);
    EXPECT_EQ(capture.messages("prop1"), std::vector<std::string>{"first"});

    // Turning propagation off on the middle logger still lets its own handler see the record,
    // hence two lines there, but stops the climb to the root, so the capture stays at one message.
    top.set_propagate(false);
    child.warning("second");
    top.set_propagate(true);
    EXPECT_EQ(top_handler->lines.size(), 2u);
    EXPECT_EQ(capture.messages("prop1"), std::vector<std::string>{"first"});
    EXPECT_EQ(top_handler->names.back(), "prop1.child");
}

// With propagation off and no handler of its own, the logger finds nowhere to send a record.
// Warnings and above then go to standard error as the bare message, without level or name.
TEST(LoggerPropagation, LastResortWritesWarningsWhenNoHandlerIsFound) {
    Logger& lonely = get_logger("prop2.lonely");
    lonely.set_propagate(false);
    StderrCapture err;
    lonely.info("not shown");
    lonely.warning("shown %d", 3);
    lonely.error("boom");
    std::vector<std::string> lines = err.lines();
    lonely.set_propagate(true);
    EXPECT_EQ(lines, (std::vector<std::string>{"shown 3", "boom"}));
}

// The child's own level stays NOTSET while its effective level is taken from "lvl1". So 30 fails
// against 40 and "dropped" never appears.
TEST(LoggerLevels, EffectiveLevelComesFromNearestAncestorWithOne) {
    LogCapture capture;
    Logger& top = get_logger("lvl1");
    Logger& child = get_logger("lvl1.child");
    top.set_level(ERROR);
    EXPECT_EQ(child.level(), NOTSET);
    EXPECT_EQ(child.effective_level(), ERROR);
    child.warning("dropped");
    child.error("kept");
    // A level set on the child replaces the inherited one. The debug record then passes although
    // "lvl1" is still at ERROR, because the ancestors' levels are not applied to a record on its
    // way up.
    child.set_level(DEBUG);
    child.debug("kept too");
    child.set_level(NOTSET);
    top.set_level(NOTSET);
    EXPECT_EQ(capture.messages("lvl1"), (std::vector<std::string>{"kept", "kept too"}));
}

// Two separate gates: the logger inherits WARNING from the root and drops the info record for
// everyone, while the handler's own ERROR level holds back "warned" from that handler alone. The
// last check also pins the default layout, level:name:message.
TEST(LoggerLevels, RootLevelAndHandlerLevelBothFilter) {
    LogCapture capture(WARNING);
    Logger& log = get_logger("lvl2");
    auto errors_only = std::make_shared<ListHandler>();
    errors_only->set_level(ERROR);
    Attach attach(log, errors_only);
    log.info("below root level");
    log.warning("warned");
    log.error("failed");
    EXPECT_EQ(capture.messages("lvl2"), (std::vector<std::string>{"warned", "failed"}));
    ASSERT_EQ(errors_only->lines.size(), 1u);
    EXPECT_EQ(errors_only->lines[0], "ERROR:lvl2:failed");
}

TEST(LogCaptureGuard, RestoresRootLevelAndHandlers) {
    Logger& root = root_logger();
    int level_before = root.level();
    // auto makes a copy here, so the list does not change when the capture adds to it.
    auto handlers_before = root.handlers();
    {
        // On exit the guard has to put back the whole earlier handler list, not just remove its
        // own handler; the extra ListHandler added below must be gone too.
        LogCapture capture(DEBUG);
        EXPECT_EQ(root.level(), DEBUG);
        EXPECT_EQ(root.handlers().size(), handlers_before.size() + 1);
        root.add_handler(std::make_shared<ListHandler>());  // left behind by the code under test
    }
    EXPECT_EQ(root.level(), level_before);
    EXPECT_EQ(root.handlers(), handlers_before);
}

// Without arguments the text is taken as it stands, so a stray "%" does no harm. With arguments
// "%%" turns into "%". The record keeps both forms: msg is the template and message the result.
TEST(LogMessages, SubstitutionOnlyWithArguments) {
    LogCapture capture;
    Logger& log = get_logger("msg1");
    log.info("100% done %s");
    log.info("100%% done %s", "now");
    log.info("value=%r count=%d none=%s", "abc", 7, std::optional<std::string>{});
    log.info("list %r", std::vector<std::string>{"a", "b"});
    auto records = capture.records("msg1");
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message, "100% done %s");
    EXPECT_FALSE(records[0].has_args);
    EXPECT_EQ(records[1].message, "100% done now");
    EXPECT_EQ(records[1].msg, "100%% done %s");
    EXPECT_EQ(records[2].message, "value='abc' count=7 none=None");
    EXPECT_EQ(records[3].message, "list ['a', 'b']");
}

// A wrong type, one argument too many and one too few: percent_format in core/pytext.cpp answers
// each with a TypeError. The log call must instead give the raw template followed by the arguments
// as a list.
TEST(LogMessages, TemplateThatDoesNotFitItsArgumentsFallsBack) {
    LogCapture capture;
    Logger& log = get_logger("msg2");
    EXPECT_NO_THROW(log.warning("%d items", "abc"));
    EXPECT_NO_THROW(log.warning("one %s", "a", "b"));
    EXPECT_NO_THROW(log.warning("%s and %s", "a"));
    EXPECT_EQ(capture.messages("msg2"),
              (std::vector<std::string>{"%d items ['abc']", "one %s ['a', 'b']", "%s and %s ['a']"}));
}

TEST(LogMessages, InvalidUtf8NeverThrowsAndIsReplaced) {
    LogCapture capture;
    Logger& log = get_logger("msg3");
    TempStream out;
    Attach attach(log, std::make_shared<StreamHandler>(out.get()));
    // 0xC3 opens a two-byte sequence, but "(" is no continuation byte. So only the first byte is
    // replaced by U+FFFD, and the bracket survives.
    const std::string bad = "caf\xc3(";
    // The bad byte comes in by three ways: plain text, an argument shown by %s and %r, and the
    // template itself.
    EXPECT_NO_THROW(log.warning(bad));
    EXPECT_NO_THROW(log.warning("value %s / %r", bad, bad));
    EXPECT_NO_THROW(log.warning(bad + " %s", 1));
    auto messages = capture.messages("msg3");
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& m : messages) {
        EXPECT_TRUE(vendrask::core::pytext::is_valid_utf8(m)) << m;
        EXPECT_NE(m.find("\xEF\xBF\xBD"), std::string::npos) << m;  // U+FFFD
    }
    EXPECT_EQ(messages[0], "caf\xEF\xBF\xBD(");
    EXPECT_TRUE(vendrask::core::pytext::is_valid_utf8(out.text()));
}

// The formatter names no exception field, yet the report must follow the message on a new line.
// The level is ERROR because exception() implies it.
TEST(LogExceptions, ExceptionInsideCatchIsAttachedAndReported) {
    LogCapture capture;
    Logger& log = get_logger("exc1");
    auto lines = std::make_shared<ListHandler>();
    lines->set_formatter(std::make_shared<Formatter>("%(levelname)s %(message)s"));
    Attach attach(log, lines);
    try {
        throw vendrask::core::ValueError("bad value");
    } catch (...) {
        log.exception("failed %s", "op");
    }
    auto records = capture.records("exc1");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].levelno, ERROR);
    ASSERT_TRUE(records[0].has_exception());
    EXPECT_NE(records[0].exception_report.find("ValueError: bad value"), std::string::npos);
    ASSERT_EQ(lines->lines.size(), 1u);
    EXPECT_EQ(lines->lines[0], "ERROR failed op\n" + records[0].exception_report);
}

// The request is remembered in the record even though no exception was being handled, and the
// formatted line gains no empty report.
TEST(LogExceptions, RequestOutsideCatchCarriesNoException) {
    LogCapture capture;
    Logger& log = get_logger("exc2");
    auto lines = std::make_shared<ListHandler>();
    Attach attach(log, lines);
    log.log_with(ERROR, {.exc_info = true}, "nothing handled");
    auto records = capture.records("exc2");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].exc_info_requested);
    EXPECT_FALSE(records[0].has_exception());
    EXPECT_EQ(lines->lines.at(0), "ERROR:exc2:nothing handled");
}

// The exception is logged after both catch blocks have ended, so the record can only get it from
// the pointer passed in. The report must show the outer error and its cause.
TEST(LogExceptions, ExceptionCapturedEarlierWithCauseChain) {
    LogCapture capture;
    Logger& log = get_logger("exc3");
    std::exception_ptr ep;
    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            // The cause is handed over explicitly; at this point current_exception() is the inner
            // error.
            throw vendrask::core::TimeoutError("outer", std::current_exception());
        }
    } catch (...) {
        ep = std::current_exception();
    }
    log.log_with(WARNING, {.exception = ep}, "later");
    auto records = capture.records("exc3");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].exception_report, vendrask::core::format_exception(ep));
    EXPECT_NE(records[0].exception_report.find("inner"), std::string::npos);
    EXPECT_NE(records[0].exception_report.find("TimeoutError: outer"), std::string::npos);
}

TEST(LogRecords, ExtraFieldsAndStackInfoAreKept) {
    LogCapture capture;
    Logger& log = get_logger("extra1");
    auto lines = std::make_shared<ListHandler>();
    lines->set_formatter(std::make_shared<Formatter>("%(message)s"));
    Attach attach(log, lines);
    log.log_with(INFO, {.stack_info = true, .extra = Json{{"cost", 1.5}, {"tenant", "acme"}}}, "run %d", 1);
    auto records = capture.records("extra1");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].extra, (Json{{"cost", 1.5}, {"tenant", "acme"}}));
    ASSERT_TRUE(records[0].stack_info.has_value());
    EXPECT_TRUE(records[0].stack_info->starts_with("Stack (most recent call last):"));
    // Extra fields are not part of the formatted text; the stack follows the message.
    EXPECT_EQ(lines->lines.at(0), "run 1\n" + *records[0].stack_info);
}

TEST(LogFormatter, FieldsOfTheFormatString) {
    // A quarter is exact in binary, so "%(created)f" ends in .250000 and the milliseconds are 250
    // with no rounding involved.
    FixedClock clock(1'700'000'000.25);
    Logger& log = get_logger("fmt1");
    auto lines = std::make_shared<ListHandler>();
    lines->set_formatter(std::make_shared<Formatter>(
        "%(levelno)s|%(levelname)s|%(name)s|%(created)f|%(msecs)03d|%(message)s|100%%|%(levelname)-8s|"));
    Attach attach(log, lines);
    LogCapture capture;
    log.warning("w %s", "x");
    ASSERT_EQ(lines->lines.size(), 1u);
    EXPECT_EQ(lines->lines[0], "30|WARNING|fmt1|1700000000.250000|250|w x|100%|WARNING |");
}

TEST(LogFormatter, AsctimeIsLocalTimeWithTruncatedMilliseconds) {
    // A POSIX TZ offset counts hours west of UTC, so "3" means UTC-3: 22:13:20 UTC is shown as
    // 19:13:20.
    FixedZone zone("<-03>3");
    struct Case {
        double created;
        const char* expected;
    };
    // Milliseconds are cut, not rounded: .9999 gives 999 instead of carrying into the next second,
    // and .0015 gives 001.
    for (const Case& c : std::vector<Case>{{1'700'000'000.0, "2023-11-14 19:13:20,000"},
                                           {1'700'000'000.9999, "2023-11-14 19:13:20,999"},
                                           {1'700'000'000.0015, "2023-11-14 19:13:20,001"},
                                           {1'700'000'000.5, "2023-11-14 19:13:20,500"}}) {
        LogRecord record;
        record.created = c.created;
        EXPECT_EQ(Formatter().format_time(record), c.expected) << c.created;
        EXPECT_EQ(Formatter("%(asctime)s").format(record), c.expected);
    }
}

TEST(StreamHandlerOutput, ConcurrentRecordsNeverInterleave) {
    // Declared before the handler and its Attach, so it is destroyed after them, and the stream is
    // closed only when the handler is detached.
    TempStream out;
    Logger& log = get_logger("stream1");
    auto handler = std::make_shared<StreamHandler>(out.get());
    handler->set_formatter(std::make_shared<Formatter>("%(message)s"));
    Attach attach(log, handler);
    LogCapture capture;
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    // Long lines make a write that is split between threads show up as a line with the wrong
    // ending.
    const std::string payload(300, 'x');
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kRecords; ++i) log.warning("t%d-%d %s", t, i, payload);
        });
    }
    for (auto& th : threads) th.join();

    std::string text = out.text();
    std::set<std::string> seen;
    std::size_t start_pos = 0;
    // Each line must end in a newline and carry the full payload after a tag such as "t2-17". Tags
    // go into a set, so a total of 4 * 200 = 800 rules out lost and doubled records at once.
    while (start_pos < text.size()) {
        std::size_t end = text.find('\n', start_pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start_pos, end - start_pos);
        ASSERT_TRUE(line.ends_with(" " + payload)) << line.substr(0, 40);
        seen.insert(line.substr(0, line.find(' ')));
        start_pos = end + 1;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
}

// A handler that fails must not make the log call throw, nor keep the record from
// the other handlers.
class FailingHandler : public Handler {
public:
    void emit(const LogRecord&) override { throw std::runtime_error("disk full"); }
};

// The report on standard error carries a banner and the exception's text, while the capture on the
// root still gets the record.
TEST(HandlerFailures, AreReportedNotThrown) {
    LogCapture capture;
    Logger& log = get_logger("fail1");
    Attach attach(log, std::make_shared<FailingHandler>());
    StderrCapture err;
    EXPECT_NO_THROW(log.error("still logged"));
    std::string text = err.finish();
    EXPECT_NE(text.find("--- Logging error ---"), std::string::npos);
    EXPECT_NE(text.find("disk full"), std::string::npos);
    EXPECT_EQ(capture.messages("fail1"), std::vector<std::string>{"still logged"});
}

// A mark set to false reads the same as one that was not set, so callers cannot tell the two
// apart.
TEST(HandlerMarks, AbsentMarkReadsFalse) {
    ListHandler h;
    EXPECT_FALSE(h.mark("_x"));
    h.set_mark("_x", true);
    EXPECT_TRUE(h.mark("_x"));
    h.set_mark("_x", false);
    EXPECT_FALSE(h.mark("_x"));
}

}  // namespace
