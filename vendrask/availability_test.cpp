/*
 * Pins down the business-hours check, from single clock texts up to whole schedules. The window
 * tests use the default zone and fixed dates in December 2026, and pass either a wall-clock
 * reading, taken as it is, or an instant, which is first shifted into the zone. Later tests cover
 * mappings, zone names and offsets beyond the last transition a zone file lists, where the C
 * library serves as the reference. That comparison changes the process-wide TZ variable, so it
 * must not run in parallel with code that reads local time.
 */
#include "vendrask/availability.hpp"

#include "core/errors.hpp"

#include "testing/guards.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace vendrask::availability {
namespace {

using namespace std::chrono;
using core::Json;

// 2026-12-14 is a Monday.
LocalTime local(int day, int h, int m, int s = 0, int us = 0) {
    return LocalTime{local_days{year{2026} / December / day} + hours{h} + minutes{m} + seconds{s} + microseconds{us}};
}
// An instant in the same month as local(): utc(14, 12, 0) reads as Monday 09:00 in the default
// zone.
Instant utc(int day, int h, int m) {
    return Instant{sys_days{year{2026} / December / day} + hours{h} + minutes{m}};
}

// Only Monday gets an entry, so the other weekdays are closed, and the zone stays at its default.
AvailabilitySchedule monday(std::string start, std::string end) {
    AvailabilitySchedule s;
    s.hours["monday"] = DayWindow{{"start", std::move(start)}, {"end", std::move(end)}};
    return s;
}

TEST(Availability, ClockTextGrammar) {
    struct Case {
        const char* text;
        std::int64_t us;  // -1: unparsable
    };
    // Accepted lengths are 2, 5, 8, 12 and 15. "9:00" and "0900" have four characters and fail
    // there, "24:00" fails the hour range, and "09:00:00,500" has a valid length but a comma where
    // the point belongs. A three-digit fraction is scaled by 1000, so ".250" becomes 250'000.
    const Case cases[] = {
        {"09", 9 * 3600'000'000LL},
        {"09:30", 9 * 3600'000'000LL + 30 * 60'000'000LL},
        {"23:59:59", 86399'000'000LL},
        {"00:00:00.250", 250'000},
        {"00:00:00.000001", 1},
        {"9:00", -1},           {"0900", -1},          {"24:00", -1},          {"12:60", -1},
        {"12:00:60", -1},       {" 09:00", -1},        {"09:00 ", -1},         {"", -1},
        {"09:00+03:00", -1},    {"09:00:00.1", -1},    {"09:00:00.12345", -1}, {"09:00:00,500", -1},
        {"09:00Z", -1},         {"\xd9\xa0\xd9\xa9", -1},
    };
    for (const Case& c : cases) {
        const auto got = parse_clock_time(c.text);
        // A parsed time is never below zero, which leaves -1 free to mark the unparsable texts.
        if (c.us < 0) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            // An empty optional equals no number, so a valid text that gets refused fails here as
            // well.
            EXPECT_EQ(got, c.us) << c.text;
        }
    }
}

TEST(Availability, WindowsAreClosedIntervalsOfTheLocalWeekday) {
    const auto s = monday("09:00", "18:00");
    struct Case {
        LocalTime at;
        bool open;
        const char* what;
    };
    const Case cases[] = {
        {local(14, 9, 0), true, "monday 09:00:00"},
        {local(14, 18, 0), true, "monday 18:00:00 (end included)"},
        {local(14, 8, 59, 59), false, "monday 08:59:59"},
        {local(14, 18, 0, 0, 1), false, "monday 18:00:00.000001"},
        {local(15, 12, 0), false, "tuesday noon: no window"},
        {local(20, 12, 0), false, "sunday noon"},
    };
    for (const Case& c : cases) EXPECT_EQ(s.is_available(c.at), c.open) << c.what;
    // An instant is converted to the zone (three hours behind UTC in current years).
    EXPECT_TRUE(s.is_available(utc(14, 12, 0)));
    // 11:59 UTC is 08:59 local, one minute before opening.
    EXPECT_FALSE(s.is_available(utc(14, 11, 59)));
    EXPECT_FALSE(s.is_available(utc(15, 1, 0)));  // monday 22:00 local: monday decides
}

TEST(Availability, UnusableBoundsFailOpenReversedWindowsNeverOpen) {
    // No time is both at or after 22:00 and at or before 06:00. Without a wrap past midnight,
    // neither the late evening nor the early morning counts as open.
    EXPECT_FALSE(monday("22:00", "06:00").is_available(local(14, 23, 0)));
    EXPECT_FALSE(monday("22:00", "06:00").is_available(local(14, 5, 0)));
    // Equal bounds leave a window of a single microsecond value: 12:00:00.000000 is inside, the
    // next one is not.
    EXPECT_TRUE(monday("12:00", "12:00").is_available(local(14, 12, 0)));
    EXPECT_FALSE(monday("12:00", "12:00").is_available(local(14, 12, 0, 0, 1)));
    // One refused bound opens the whole weekday, so 03:00 passes even where the other bound is a
    // valid 09:00 or 18:00.
    for (auto [start, end] : {std::pair{"9:00", "18:00"}, std::pair{"09:00", "24:00"}, std::pair{"", "18:00"},
                              std::pair{"09:00+03:00", "18:00"}}) {
        EXPECT_TRUE(monday(start, end).is_available(local(14, 3, 0))) << start << "-" << end;
    }
    auto s = monday("09:00:30", "18:00");
    EXPECT_FALSE(s.is_available(local(14, 9, 0, 29)));
    EXPECT_TRUE(s.is_available(local(14, 9, 0, 30)));
    // Built directly: a capitalised key never matches; a window without "end" is open.
    AvailabilitySchedule direct;
    direct.hours["Monday"] = DayWindow{{"start", "09:00"}, {"end", "10:00"}};
    direct.hours["tuesday"] = DayWindow{{"start", "09:00"}};
    // An empty window means closed, while Tuesday's window, which only lacks its end, means open:
    // emptiness is tested before the bounds are looked up.
    direct.hours["wednesday"] = DayWindow{};
    EXPECT_FALSE(direct.is_available(local(14, 9, 30)));
    EXPECT_TRUE(direct.is_available(local(15, 3, 0)));
    EXPECT_FALSE(direct.is_available(local(16, 9, 30)));
}

TEST(Availability, FromDict) {
    // Day names are lower-cased but not trimmed, and an entry is kept only if it is a mapping
    // whose start and end are both texts. An entry that fails this is skipped before anything is
    // stored, so it can't overwrite a valid one for the same day.
    auto s = AvailabilitySchedule::from_dict(Json::parse(R"({
        "hours": {"Monday": {"start": "09:00", "end": "18:00", "note": "x"},
                  " tuesday": {"start": "09:00", "end": "18:00"},
                  "wednesday": {"start": "09:00"},
                  "thursday": {"start": 9, "end": 18},
                  "friday": "09:00-18:00",
                  "MONDAY": {"start": "10:00"},
                  "segunda": {"start": "09:00", "end": "18:00"}},
        "extra": true})"));
    EXPECT_EQ(s.timezone, "America/Sao_Paulo");
    EXPECT_EQ(s.out_of_hours_message, DEFAULT_OUT_OF_HOURS_MESSAGE);
    ASSERT_EQ(s.hours.count("monday"), 1u);
    EXPECT_EQ(s.hours["monday"], (DayWindow{{"start", "09:00"}, {"end", "18:00"}}));  // the invalid MONDAY is dropped
    EXPECT_EQ(s.hours.count(" tuesday"), 1u);  // stored, never consulted
    EXPECT_FALSE(s.is_available(local(15, 12, 0)));
    EXPECT_EQ(s.hours.count("wednesday") + s.hours.count("thursday") + s.hours.count("friday"), 0u);

    // Both keys become "monday" and the entry visited last wins. Expecting 11:00 relies on the
    // mapping keeping document order: sorted by bytes, "Monday" would come first and 09:00 would
    // win.
    auto later = AvailabilitySchedule::from_dict(Json::parse(
        R"({"hours": {"monday": {"start": "09:00", "end": "10:00"}, "Monday": {"start": "11:00", "end": "12:00"}}})"));
    EXPECT_EQ(later.hours["monday"]["start"], "11:00");

    // Values that count as unset leave the defaults in place.
    auto defaults = AvailabilitySchedule::from_dict(Json::parse(R"({"timezone": "", "out_of_hours_message": null, "hours": {}})"));
    EXPECT_EQ(defaults, AvailabilitySchedule{});
    // Other types are turned into text, not refused. The zone isn't checked here, so "5" is stored
    // as it is.
    auto non_text = AvailabilitySchedule::from_dict(Json::parse(R"({"timezone": 5, "out_of_hours_message": 1.5})"));
    EXPECT_EQ(non_text.timezone, "5");
    EXPECT_EQ(non_text.out_of_hours_message, "1.5");
    // Only non-weekday names: never available.
    auto pt = AvailabilitySchedule::from_dict(Json::parse(R"({"hours": {"segunda": {"start": "00", "end": "23"}}})"));
    // The hours map isn't empty, so the always-open shortcut does not apply, and "segunda" matches
    // no weekday name the look-up uses.
    EXPECT_FALSE(pt.is_available(local(14, 12, 0)));

    EXPECT_THROW(AvailabilitySchedule::from_dict(Json::array()), core::TypeError);
    EXPECT_THROW(AvailabilitySchedule::from_dict(Json::parse(R"({"hours": ["monday"]})")), core::TypeError);
    // An empty list counts as unset and is skipped before the mapping check that refuses
    // ["monday"] above.
    EXPECT_TRUE(AvailabilitySchedule::from_dict(Json::parse(R"({"hours": []})")).hours.empty());
}

TEST(Availability, ZoneNames) {
    // Without hours the zone is never looked up.
    AvailabilitySchedule open;
    open.timezone = "no zone at all";
    EXPECT_TRUE(open.is_available());
    EXPECT_TRUE(open.is_available(local(14, 3, 0)));

    auto s = monday("00:00", "23:59:59.999999");
    // Well formed, so it passes the name check and fails only in the zone database: KeyError, not
    // ValueError.
    s.timezone = "Mars/Olympus";
    EXPECT_THROW(s.is_available(local(14, 12, 0)), core::KeyError);
    // Holds on whatever day the test runs, because the zone is resolved before the weekday is
    // looked up.
    EXPECT_THROW(s.is_available(), core::KeyError);
    // ValueError instead of KeyError shows that these names are refused before the database is
    // asked. A leading or doubled slash leaves an empty segment, ".." is refused as a segment, and
    // newline and backslash are outside the allowed characters.
    for (const char* bad : {"../../etc/passwd", "/etc/localtime", "America/../Europe/Lisbon", "", "a//b",
                            "Europe/Lisbon\n", "Europe\\Lisbon"}) {
        s.timezone = bad;
        EXPECT_THROW(s.is_available(utc(14, 12, 0)), core::ValueError) << bad;
    }
    // The explicit length 5 keeps the NUL and the "x". Without it the string would end at the NUL
    // and be a plain "UTC".
    s.timezone = std::string("UTC\0x", 5);
    EXPECT_THROW(s.is_available(utc(14, 12, 0)), core::ValueError);
    s.timezone = "Europe/Lisbon";
    EXPECT_TRUE(s.is_available(utc(14, 12, 0)));
    s.timezone = "UTC";
    EXPECT_FALSE(s.is_available(utc(15, 12, 0)));  // tuesday
    // The answer depends on the current day, so only the absence of an exception is checked.
    EXPECT_NO_THROW(s.is_available());
}

// Past the zone files' last listed transition (2037 in the usual build) the zone's
// trailing rule decides. The C library applies that rule from the same files, so its
// local time is the reference: for every zone and instant, a window of one exact second
// on the expected weekday must be open at that instant. Instants run from 2036 to 2041
// every 7 h 13 min 7 s (so every hour of the day and both sides of each change are hit).
TEST(Availability, ZoneRulesHoldAcrossTheLastListedTransition) {
    const char* const zones[] = {
        "America/New_York",  "America/Chicago",     "America/Denver",   "America/Los_Angeles", "America/Havana",
        "America/Santiago",  "America/Asuncion",    "America/Sao_Paulo", "Europe/London",      "Europe/Lisbon",
        "Europe/Berlin",     "Europe/Chisinau",     "Africa/Cairo",     "Asia/Jerusalem",     "Asia/Beirut",
        "Australia/Sydney",  "Australia/Lord_Howe", "Pacific/Auckland", "America/Nuuk",       "UTC",
    };
    constexpr const char* WEEKDAYS[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
    testing::EnvGuard env;
    const std::time_t from = 2082758400;  // 2036-01-01 00:00:00 UTC
    const std::time_t to = 2240524800;    // 2041-01-01 00:00:00 UTC
    // Keeps the test from passing on a reference that never showed daylight saving, as when the C
    // library finds no zone files and falls back to UTC.
    int daylight_after = 0;
    for (const char* zone : zones) {
        env.set("TZ", std::string(":") + zone);
        // localtime_r need not notice a changed TZ by itself, so tzset must follow each change.
        tzset();
        AvailabilitySchedule s;
        s.timezone = zone;
        int wrong = 0;
        // The step is 25987 seconds, which gives 6071 instants per zone. It doesn't divide a day
        // evenly, so the time of day drifts from one instant to the next.
        for (std::time_t t = from; t < to; t += 7 * 3600 + 13 * 60 + 7) {
            std::tm tm{};
            ASSERT_NE(localtime_r(&t, &tm), nullptr);
            // 2147483647 is 2038-01-19 03:14:07 UTC, the largest signed 32-bit time. A negative
            // tm_isdst means unknown and is not counted.
            if (t > 2147483647 && tm.tm_isdst > 0) ++daylight_after;
            char clock[16];
            std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
            s.hours.clear();
            // With equal bounds and no other day in the map, an offset wrong by even one second
            // makes the schedule unavailable.
            s.hours[WEEKDAYS[tm.tm_wday]] = DayWindow{{"start", clock}, {"end", clock}};
            // The increment runs only for a mismatch. The first three per zone are reported in
            // detail, while the count goes on for the check below.
            if (!s.is_available(Instant{sys_seconds{seconds{t}}}) && ++wrong <= 3) {
                ADD_FAILURE() << zone << " at " << t << ": expected " << WEEKDAYS[tm.tm_wday] << " " << clock;
            }
        }
        EXPECT_EQ(wrong, 0) << zone;
    }
    env.unset("TZ");
    tzset();
    // The reference did see daylight saving after 2038.
    EXPECT_GT(daylight_after, 1000);
}

// The example of a Tuesday window in New York: 2038-07-06 13:00 UTC is 09:00 EDT.
TEST(Availability, NewYorkKeepsDaylightSavingAfter2037) {
    AvailabilitySchedule s;
    s.timezone = "America/New_York";
    s.hours["tuesday"] = DayWindow{{"start", "09:00"}, {"end", "17:00"}};
    // On standard time, five hours behind, this instant would read 08:00 and be closed, so the
    // check tells the two offsets apart.
    EXPECT_TRUE(s.is_available(Instant{sys_days{year{2038} / July / 6} + hours{13}}));
    EXPECT_FALSE(s.is_available(Instant{sys_days{year{2038} / July / 6} + hours{12} + minutes{59}}));
    // In the usual build 2037 still has listed transitions, so this reading doesn't need the
    // trailing rule.
    EXPECT_TRUE(s.is_available(Instant{sys_days{year{2037} / July / 7} + hours{13}}));
    // Winter: EST, five hours behind.
    EXPECT_TRUE(s.is_available(Instant{sys_days{year{2038} / December / 7} + hours{14}}));
    // 13:00 UTC is 08:00 here. Had daylight time not ended, it would read 09:00 and be open.
    EXPECT_FALSE(s.is_available(Instant{sys_days{year{2038} / December / 7} + hours{13}}));
}

}  // namespace
}  // namespace vendrask::availability
