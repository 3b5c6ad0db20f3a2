// The package's public names in one place.
//
// A host that includes this header can write vendrask::Pacegate or
// vendrask::end_session without knowing which module holds each name; the modules'
// own headers stay the place where each name is declared and documented.
#pragma once

#include "vendrask/memory/runner.hpp"

namespace vendrask {

// Long-term memory around a turn (vendrask/memory/runner.hpp).
using memory::runner::end_session;
using memory::runner::run_with_memory;

}  // namespace vendrask
