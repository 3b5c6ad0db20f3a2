/*
 * Renders a double with one decimal through core::pytext, keeping that dependency out of the
 * header.
 */
#include "vendrask/utils/sliding_window.hpp"

#include "core/pytext.hpp"

namespace vendrask::utils::sliding_window {

std::string one_decimal(double value) { return core::pytext::percent_format("%.1f", {value}); }

}  // namespace vendrask::utils::sliding_window
