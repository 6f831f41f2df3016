// Shortest round-trip text of floating-point numbers: plain positional
// notation, never an exponent, for every layer's numbers; and the exponent
// layout of the JSON texts that carry 32-bit floats.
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

// The layout of JSON numbers made from 32-bit floats: integral values keep
// ".0" (1.0, 120.0), positional while 1e-6 <= |x| < 1e13 (0.7, 0.000001),
// otherwise one digit, the rest after a point, and an exponent with its sign
// ("1e-7", "1.5e+13"). Specials as above; JSON writers turn them into null.
void append_shortest_exponent_layout(std::string& out, float x);

// The text without a forced point (0.3125, 1, 1e20 written out in full).
std::string shortest_text(double x);
std::string shortest_text(float x);

}  // namespace orvanta
