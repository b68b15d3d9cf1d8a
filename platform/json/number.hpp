#pragma once
// Shortest round-trip number text for JSON output: the digits std::to_chars
// finds, laid out as 0.001, 12.5, 1e21, 1.5e-7 (decimal point always present
// for a float in plain notation: 1.0).
#include <string>

namespace zuv::json {

// Appends the text of a finite double; non-finite values are the caller's business.
void append_f64(std::string& out, double v);
// The same for a float at its own width (0.8f gives "0.8").
void append_f32(std::string& out, float v);
std::string format_f64(double v);
std::string format_f32(float v);

}  // namespace zuv::json
