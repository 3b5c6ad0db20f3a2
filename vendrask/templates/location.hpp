// A place a client serves from, as the scheduling configuration lists it.
//
// A location reaches the scheduling prompt either as a `Location` record or as a
// mapping with the same keys (`LocationDict`); both read alike. In a record an empty
// field means "not given". In a mapping a field may be absent, null, a text or any
// other value, which is read in its plain text form (a numeric id 7 reads as "7").
#pragma once

#include "core/json.hpp"

#include <string>
#include <variant>

namespace vendrask::templates {

struct Location {
    std::string id;            // identifier passed to the scheduling tools as location_id
    std::string name;          // human-readable label
    std::string city;
    std::string window_start;  // start of the availability window (ISO date)
    std::string window_end;    // end of the availability window (ISO date)
    std::string address_full;  // full street address
    std::string maps_url;      // link to a map
};

// The mapping shape of a location: a JSON object keyed by the field names above.
using LocationDict = core::Json;

// One location entry: a record or a mapping.
using LocationEntry = std::variant<Location, LocationDict>;

}  // namespace vendrask::templates
