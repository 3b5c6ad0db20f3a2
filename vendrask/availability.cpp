#include "vendrask/availability.hpp"

#include "core/errors.hpp"
#include "core/fileio.hpp"
#include "core/pytext.hpp"

#include <date/tz.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace vendrask::availability {

namespace {

constexpr std::array<const char*, 7> WEEKDAY_NAMES = {"monday", "tuesday",  "wednesday", "thursday",
                                                      "friday", "saturday", "sunday"};

// IANA names are ASCII words of letters, digits, '_', '-', '+' joined by single '/'.
// Checked before any look-up: the database maps names to files.
bool well_formed_zone_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    std::size_t part = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            const std::string_view seg = name.substr(i - part, part);
            if (seg.empty() || seg == "." || seg == "..") return false;
            part = 0;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '+' || c == '.';
        if (!ok) return false;
        ++part;
    }
    return true;
}

const date::time_zone* zone_named(const std::string& name) {
    if (!well_formed_zone_name(name)) throw core::ValueError("Invalid time zone name: " + core::pytext::repr_text(name));
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        throw core::KeyError("No time zone found with key " + name);
    }
}

// ---- the zone's trailing rule ---------------------------------------------------------
//
// A zone file lists its transitions up to some year (2037 in the usual build) and ends
// with a rule in the POSIX TZ form ("EST5EDT,M3.2.0,M11.1.0") that gives the offsets
// from its last transition on. The zone library reads the transitions but not that
// rule, so past the last transition it keeps the last offset for ever: a zone with
// daylight saving would stay on standard time from 2038 on. The rule is read here from
// the same file and applied there; before the last transition nothing changes.

constexpr const char* ZONE_DIR = "/usr/share/zoneinfo/";

// One end of the daylight period: Mm.w.d (day d, Sunday 0, of week w, 5 the last, of
// month m), Jn (day 1..365, February 29 never counted) or n (day 0..365), at a local time
// of day that may be negative or pass 24 hours.
struct TransitionRule {
    enum Kind { MONTH_WEEK_DAY, JULIAN_NO_LEAP, ZERO_BASED } kind = MONTH_WEEK_DAY;
    int month = 0;
    int week = 0;
    int weekday = 0;
    int day = 0;
    std::int64_t time = 7200;
};

struct TrailingRule {
    std::int64_t std_offset = 0;  // seconds east of UTC
    bool has_dst = false;
    std::int64_t dst_offset = 0;
    TransitionRule start;
    TransitionRule end;
};

class PosixTzParser {
public:
    explicit PosixTzParser(std::string_view text) : s_(text) {}

    std::optional<TrailingRule> parse() {
        TrailingRule r;
        std::int64_t west = 0;
        if (!name() || !offset(west, 24)) return std::nullopt;
        r.std_offset = -west;
        if (done()) return r;
        if (!name()) return std::nullopt;
        r.has_dst = true;
        r.dst_offset = r.std_offset + 3600;
        if (!done() && s_[i_] != ',') {
            if (!offset(west, 24)) return std::nullopt;
            r.dst_offset = -west;
        }
        if (done()) {
            // No rule given: the POSIX default, as the C library applies it.
            r.start = TransitionRule{.month = 3, .week = 2, .weekday = 0};
            r.end = TransitionRule{.month = 11, .week = 1, .weekday = 0};
            return r;
        }
        if (!take(',') || !rule(r.start) || !take(',') || !rule(r.end) || !done()) return std::nullopt;
        return r;
    }

private:
    bool done() const { return i_ >= s_.size(); }
    bool take(char c) {
        if (done() || s_[i_] != c) return false;
        ++i_;
        return true;
    }
    bool digit() const { return !done() && s_[i_] >= '0' && s_[i_] <= '9'; }
    bool number(int& out, int max) {
        if (!digit()) return false;
        out = 0;
        while (digit()) {
            out = out * 10 + (s_[i_++] - '0');
            if (out > max) return false;
        }
        return true;
    }
    // <...> or three or more letters.
    bool name() {
        if (take('<')) {
            const std::size_t close = s_.find('>', i_);
            if (close == std::string_view::npos || close == i_) return false;
            i_ = close + 1;
            return true;
        }
        const std::size_t from = i_;
        while (!done() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z'))) ++i_;
        return i_ - from >= 3;
    }
    // [+-]hh[:mm[:ss]] in seconds.
    bool offset(std::int64_t& out, int max_hours) {
        int sign = 1;
        if (take('-')) sign = -1;
        else take('+');
        int h = 0, m = 0, sec = 0;
        if (!number(h, max_hours)) return false;
        if (take(':')) {
            if (!number(m, 59)) return false;
            if (take(':') && !number(sec, 59)) return false;
        }
        out = sign * (std::int64_t(h) * 3600 + m * 60 + sec);
        return true;
    }
    bool rule(TransitionRule& r) {
        if (take('M')) {
            r.kind = TransitionRule::MONTH_WEEK_DAY;
            if (!number(r.month, 12) || r.month < 1 || !take('.') || !number(r.week, 5) || r.week < 1 || !take('.') ||
                !number(r.weekday, 6)) {
                return false;
            }
        } else if (take('J')) {
            r.kind = TransitionRule::JULIAN_NO_LEAP;
            if (!number(r.day, 365) || r.day < 1) return false;
        } else {
            r.kind = TransitionRule::ZERO_BASED;
            if (!number(r.day, 365)) return false;
        }
        r.time = 7200;
        if (take('/') && !offset(r.time, 167)) return false;
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The trailing rule of a zone file (version 2 or later), or none.
std::optional<TrailingRule> read_trailing_rule(const std::string& zone) {
    const core::FileRead read = core::read_file(ZONE_DIR + zone);
    if (!read.ok()) return std::nullopt;
    const std::string& data = read.text;
    if (data.size() < 6 || data.compare(0, 4, "TZif") != 0 || data[4] < '2' || data.back() != '\n') return std::nullopt;
    const std::size_t open = data.rfind('\n', data.size() - 2);
    if (open == std::string::npos) return std::nullopt;
    return PosixTzParser(std::string_view(data).substr(open + 1, data.size() - open - 2)).parse();
}

// Read once per zone and kept: the files change only with the system's zone data, which
// the zone library also reads once per process.
const std::optional<TrailingRule>& trailing_rule(const std::string& zone) {
    static std::mutex lock;
    static std::unordered_map<std::string, std::optional<TrailingRule>> rules;
    std::lock_guard<std::mutex> guard(lock);
    auto it = rules.find(zone);
    if (it == rules.end()) it = rules.emplace(zone, read_trailing_rule(zone)).first;
    return it->second;
}

date::sys_days rule_day(date::year y, const TransitionRule& r) {
    using namespace date;
    switch (r.kind) {
        case TransitionRule::JULIAN_NO_LEAP:
            return sys_days{y / January / 1} + days{r.day - 1 + (y.is_leap() && r.day >= 60 ? 1 : 0)};
        case TransitionRule::ZERO_BASED:
            return sys_days{y / January / 1} + days{r.day};
        case TransitionRule::MONTH_WEEK_DAY:
            break;
    }
    const date::month m{static_cast<unsigned>(r.month)};
    const date::weekday wd{static_cast<unsigned>(r.weekday)};
    if (r.week == 5) return sys_days{year_month_weekday_last{y, m, weekday_last{wd}}};
    return sys_days{year_month_weekday{y, m, weekday_indexed{wd, static_cast<unsigned>(r.week)}}};
}

// The offset east of UTC, in seconds, that the rule gives at `t`.
std::int64_t rule_offset(const TrailingRule& r, date::sys_seconds t) {
    if (!r.has_dst) return r.std_offset;
    const auto y = date::year_month_day{date::floor<date::days>(t + std::chrono::seconds{r.std_offset})}.year();
    // The start is given in standard local time, the end in daylight local time.
    const auto start = date::sys_seconds{rule_day(y, r.start)} + std::chrono::seconds{r.start.time - r.std_offset};
    const auto end = date::sys_seconds{rule_day(y, r.end)} + std::chrono::seconds{r.end.time - r.dst_offset};
    const bool dst = start < end ? (start <= t && t < end) : !(end <= t && t < start);
    return dst ? r.dst_offset : r.std_offset;
}

// The local time of an instant in the zone: the zone library's reading up to the zone's
// last transition, the zone's trailing rule after it.
date::local_time<std::chrono::microseconds> to_local(const date::time_zone* zone, const std::string& name,
                                                     date::sys_time<std::chrono::microseconds> t) {
    const auto info = zone->get_info(t);
    std::int64_t offset = info.offset.count();
    if (date::year_month_day{date::floor<date::days>(info.end)}.year() == date::year::max()) {
        const auto& rule = trailing_rule(name);
        if (rule) offset = rule_offset(*rule, date::floor<std::chrono::seconds>(t));
    }
    return date::local_time<std::chrono::microseconds>{t.time_since_epoch() + std::chrono::seconds{offset}};
}

int two_digits(std::string_view t, std::size_t at) {
    const char a = t[at], b = t[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

bool is_available_at(const AvailabilitySchedule& s, date::local_time<std::chrono::microseconds> local) {
    const auto day = date::floor<date::days>(local);
    const date::weekday wd{day};
    const unsigned monday_based = (wd.c_encoding() + 6) % 7;  // Monday 0 .. Sunday 6
    const auto it = s.hours.find(WEEKDAY_NAMES[monday_based]);
    if (it == s.hours.end() || it->second.empty()) return false;
    const auto start_it = it->second.find("start");
    const auto end_it = it->second.find("end");
    if (start_it == it->second.end() || end_it == it->second.end()) return true;
    const auto start = parse_clock_time(start_it->second);
    const auto end = parse_clock_time(end_it->second);
    if (!start || !end) return true;
    const std::int64_t time_of_day = (local - day).count();
    return *start <= time_of_day && time_of_day <= *end;
}

}  // namespace

std::optional<std::int64_t> parse_clock_time(const std::string& text) {
    const std::string_view t = text;
    const std::size_t n = t.size();
    if (n != 2 && n != 5 && n != 8 && n != 12 && n != 15) return std::nullopt;
    const int hh = two_digits(t, 0);
    if (hh < 0 || hh > 23) return std::nullopt;
    std::int64_t us = std::int64_t(hh) * 3600'000'000;
    if (n == 2) return us;
    if (t[2] != ':') return std::nullopt;
    const int mm = two_digits(t, 3);
    if (mm < 0 || mm > 59) return std::nullopt;
    us += std::int64_t(mm) * 60'000'000;
    if (n == 5) return us;
    if (t[5] != ':') return std::nullopt;
    const int ss = two_digits(t, 6);
    if (ss < 0 || ss > 59) return std::nullopt;
    us += std::int64_t(ss) * 1'000'000;
    if (n == 8) return us;
    if (t[8] != '.') return std::nullopt;
    std::int64_t frac = 0;
    for (std::size_t i = 9; i < n; ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        frac = frac * 10 + (t[i] - '0');
    }
    return us + (n == 12 ? frac * 1000 : frac);
}

AvailabilitySchedule AvailabilitySchedule::from_dict(const core::Json& data) {
    if (!data.is_object()) throw core::TypeError("availability must be a mapping, not " + std::string(data.type_name()));
    AvailabilitySchedule s;
    const auto hours_it = data.find("hours");
    if (hours_it != data.end() && core::pytext::is_set(*hours_it)) {
        if (!hours_it->is_object()) {
            throw core::TypeError("availability hours must be a mapping of weekdays, not " +
                                  std::string(hours_it->type_name()));
        }
        for (const auto& [day, window] : hours_it->items()) {
            if (!window.is_object()) continue;
            const auto start = window.find("start");
            const auto end = window.find("end");
            if (start == window.end() || end == window.end() || !start->is_string() || !end->is_string()) continue;
            s.hours[core::pytext::lower(day)] =
                DayWindow{{"start", start->get<std::string>()}, {"end", end->get<std::string>()}};
        }
    }
    const auto tz = data.find("timezone");
    if (tz != data.end() && core::pytext::is_set(*tz)) s.timezone = core::pytext::str(*tz);
    const auto msg = data.find("out_of_hours_message");
    if (msg != data.end() && core::pytext::is_set(*msg)) s.out_of_hours_message = core::pytext::str(*msg);
    return s;
}

bool AvailabilitySchedule::is_available() const {
    if (hours.empty()) return true;
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    return is_available(Instant{now});
}

bool AvailabilitySchedule::is_available(LocalTime now) const {
    if (hours.empty()) return true;
    zone_named(timezone);  // an unknown zone is the caller's error even for a naive reading
    return is_available_at(*this, date::local_time<std::chrono::microseconds>{now.time_since_epoch()});
}

bool AvailabilitySchedule::is_available(Instant now) const {
    if (hours.empty()) return true;
    const date::time_zone* zone = zone_named(timezone);
    return is_available_at(*this, to_local(zone, timezone, date::sys_time<std::chrono::microseconds>{now.time_since_epoch()}));
}

}  // namespace vendrask::availability
