// The package's public names in one place.
//
// A host that includes this header can write vendrask::Pacegate or
// vendrask::end_session without knowing which module holds each name; the modules'
// own headers stay the place where each name is declared and documented.
#pragma once
