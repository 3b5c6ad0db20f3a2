// The package's public names in one place.
//
// A host that includes this header can write vendrask::Pacegate or
// vendrask::end_session without knowing which module holds each name; the modules'
// own headers stay the place where each name is declared and documented.
#pragma once

#include "vendrask/memory/runner.hpp"
#include "vendrask/utils/pacegate.hpp"
#include "vendrask/utils/quenbar.hpp"

namespace vendrask {

// Long-term memory around a turn (vendrask/memory/runner.hpp).
using memory::runner::end_session;
using memory::runner::run_with_memory;

// Admission policies (vendrask/utils/pacegate.hpp, vendrask/utils/quenbar.hpp).
using utils::pacegate::Pacegate;
using utils::pacegate::RateLimitExceededError;
using utils::quenbar::QuenbarExceededError;
using utils::quenbar::QuenbarLimiter;

}  // namespace vendrask
