// Shortest round-trip text of floating-point numbers, laid out the way the
// system writes numbers: plain positional notation, never an exponent.
//
// Layer: sql (values). The layout itself is common/float_text.h; these are the
// two forms SQL values display with.
#pragma once

#include <string>

namespace orvanta::sql {

// REAL display: integral finite values get exactly one digit after the point
// (3.0, -0.0, 100000000000000000000.0); others the fewest digits that read back
// as the same binary64 (0.1, 0.0000001); "NaN", "inf", "-inf".
void append_real_text(std::string& out, double x);

// VECTOR element display: the fewest digits that read back as the same binary32,
// no forced ".0" (1, 0.5, -0); "NaN", "inf", "-inf".
void append_float32_text(std::string& out, float x);

}  // namespace orvanta::sql
