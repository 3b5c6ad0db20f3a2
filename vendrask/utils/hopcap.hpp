// The turn limit of multi-turn agent runs.
//
// get_default_hopcap() gives DEFAULT_HOPCAP (16) unless the environment variable
// VENDRASK_HOPCAP holds a positive integer (decimal, optional sign, white space
// around it ignored), which then wins; there is no upper bound. A value that is not
// an integer, or is zero or negative, is logged as a WARNING on the logger
// "vendrask.utils.hopcap" and replaced by DEFAULT_HOPCAP. The variable is read on
// every call, so a change takes effect at the next run.
//
// The result is a 64-bit integer so that any large value an operator sets is kept;
// values beyond the 64-bit range saturate at its largest value.
#pragma once

#include <cstdint>

namespace vendrask::utils::hopcap {

// Default turn limit of a multi-turn run.
inline constexpr std::int64_t DEFAULT_HOPCAP = 16;
// Turn limit for one-shot runs in which a single tool call is expected.
inline constexpr std::int64_t ONE_SHOT_HOPCAP = 2;

// The turn limit for the next multi-turn run: always 1 or more. Never throws.
std::int64_t get_default_hopcap();

}  // namespace vendrask::utils::hopcap
