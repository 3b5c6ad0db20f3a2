// Business hours of a tenant: one window of local clock time per weekday, read in an
// IANA time zone, and the reply a host gives outside them.
//
//   auto schedule = availability::AvailabilitySchedule::from_dict(tenant_yaml["availability"]);
//   if (!schedule.is_available()) reply(schedule.out_of_hours_message);   // don't run the network
//
// The availability mapping: {"timezone": "America/Sao_Paulo", "hours": {"monday":
// {"start": "09:00", "end": "18:00"}, ...}, "out_of_hours_message": "..."}. Weekday
// names are English, any letter case; a weekday without an entry is closed all day; an
// empty "hours" means always available (the zone is then never looked up).
//
// Windows are closed intervals compared to the microsecond (start <= time <= end), with
// no wrap past midnight (start later than end: never open). Clock texts are "HH",
// "HH:MM", "HH:MM:SS", "HH:MM:SS.fff" or "HH:MM:SS.ffffff" (two ASCII digits a field,
// hour 00-23, minute and second 00-59); any other text is unparsable, and a window with
// a missing or unparsable bound leaves its weekday open all day (the schedule fails
// open). A bound with a UTC offset ("09:00+03:00") is unparsable in this sense too.
//
// Errors: from_dict refuses a value that is not a mapping and an "hours" value that is
// set but not a mapping (core::TypeError). is_available with non-empty hours raises
// core::ValueError for a zone name that is not a well-formed IANA name (which includes
// anything holding "..", starting with "/" or holding NUL: a zone name is never used as
// a path) and core::KeyError for a name the operating system's zone database does not
// know. Nothing is logged.
// Threads: a schedule is a plain value; is_available only reads it. The zone database
//   is loaded once per process, on first use, safely from any thread.
#pragma once

#include "core/json.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace vendrask::availability {

inline constexpr const char* DEFAULT_OUT_OF_HOURS_MESSAGE =
    "No momento estamos fora do horário de atendimento. Retornaremos no próximo dia útil.";

// A local wall-clock reading without zone or offset.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;
// An instant.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// A weekday's window: its two clock texts, kept as written.
using DayWindow = std::map<std::string, std::string>;  // "start", "end"

struct AvailabilitySchedule {
    std::string timezone = "America/Sao_Paulo";
    std::map<std::string, DayWindow> hours;  // lower-case English weekday name -> window
    std::string out_of_hours_message = DEFAULT_OUT_OF_HOURS_MESSAGE;

    // From a tenant's availability mapping (see above); other keys are ignored, unusable
    // day entries dropped; neither the zone nor the clock texts are checked here.
    static AvailabilitySchedule from_dict(const core::Json& data);

    // Whether the current instant falls inside its weekday's window in the zone.
    bool is_available() const;
    // A naive reading, taken as wall-clock time of the zone unchanged.
    bool is_available(LocalTime now) const;
    // An instant, converted to the zone.
    bool is_available(Instant now) const;

    friend bool operator==(const AvailabilitySchedule&, const AvailabilitySchedule&) = default;
};

// A clock text as microseconds since midnight; none when it is not one of the accepted
// forms.
std::optional<std::int64_t> parse_clock_time(const std::string& text);

}  // namespace vendrask::availability
