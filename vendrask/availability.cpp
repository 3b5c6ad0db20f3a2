#include "vendrask/availability.hpp"

#include "core/errors.hpp"
#include "core/pytext.hpp"

#include <date/tz.h>

#include <array>
#include <string_view>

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
    return is_available_at(*this, zone->to_local(date::sys_time<std::chrono::microseconds>{now.time_since_epoch()}));
}

}  // namespace vendrask::availability
