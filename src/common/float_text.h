// Shortest round-trip text of floating-point numbers in plain positional
// notation, never an exponent: the one layout every layer uses for numbers.
//
// The digits come from std::to_chars (shortest form that reads back to the same
// binary value); this file only places the decimal point. Specials are "NaN",
// "inf" and "-inf".
#pragma once

#include <string>

namespace orvanta {

// force_point: integral finite values get ".0" (3.0, -0.0); otherwise they end
// at the last integral digit (3, -0, 4611685880988432400).
void append_shortest_positional(std::string& out, double x, bool force_point);
void append_shortest_positional(std::string& out, float x, bool force_point);

// The text without a forced point (0.3125, 1, 1e20 written out in full).
std::string shortest_text(double x);
std::string shortest_text(float x);

}  // namespace orvanta
