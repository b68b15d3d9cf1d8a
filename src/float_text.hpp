#pragma once
// Shortest round-trip texts of 32-bit floats for the reprs.
#include <string>

namespace zuv::py_module {

// Debug form: always a fractional part ("1.0"), exponent form ("1e-5",
// "1.5e16") below 1e-4 and from 1e16 upward in magnitude; "NaN", "inf".
std::string f32_debug_text(float value);

// Display form: plain decimal, no exponent, whole numbers without a point
// ("1", "0.9", "0.00001").
std::string f32_display_text(float value);

}  // namespace zuv::py_module
