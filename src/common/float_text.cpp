/*
 * Turns a float or double into text in three steps: special values are answered first,
 * std::to_chars then writes the shortest scientific form, and that form is split into digits and a
 * point position. The layout functions only place the point and pad with zeros, so they never
 * round. Both public layouts share the split and differ in when they use an exponent.
 */
#include "common/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace orvanta {

namespace {

// The parts of to_chars' scientific form "[-]d[.ddd]e[+-]x": the significant
// digits without the point, and where the point falls among them.
struct Scientific {
  bool negative = false;
  std::string digits;
  long point = 0;  // the decimal point sits after `point` digits (may be <= 0 or past the end)
};

Scientific split_scientific(std::string_view sci) {
  Scientific s;
  if (!sci.empty() && sci.front() == '-') {
    s.negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') s.digits += c;
  }
  // The exponent counts from behind the first digit, hence the added 1: "1.25e+02" gives digits
  // "125" and point 3, "1.25e-03" gives point -2.
  s.point = 1L + std::atoi(std::string(sci.substr(e + 1)).c_str());
  return s;
}

// The type of x is kept, since a float widened to double would get the longer digits of the
// double. The longest double takes 24 characters, so the buffer cannot run out and r.ec needs no
// check.
std::string_view scientific_text(char (&buf)[64], auto x) {
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Lays out the scientific form "[-]d[.ddd]e[+-]x" from to_chars positionally.
void append_positional(std::string& out, std::string_view sci, bool force_point) {
  Scientific s = split_scientific(sci);
  if (s.negative) out += '-';
  const std::string& digits = s.digits;
  const long point = s.point;
  // Digits "125" with point -2 become "0." + "00" + "125", which is 0.00125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
    return;
  }
  const auto p = static_cast<std::size_t>(point);
  // Integral value: digits "12" with point 4 become "1200". Zero arrives as digit "0" with point 1
  // and needs no case of its own.
  if (p >= digits.size()) {
    out += digits;
    out.append(p - digits.size(), '0');
    if (force_point) out += ".0";
    return;
  }
  out.append(digits, 0, p);
  out += '.';
  out.append(digits, p);
}

// Must run before the split, because to_chars writes these values without an exponent. The sign of
// a NaN is dropped.
template <class F>
bool append_special(std::string& out, F x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class F>
void append_shortest(std::string& out, F x, bool force_point) {
  if (append_special(out, x)) return;
  char buf[64];
  append_positional(out, scientific_text(buf, x), force_point);
}

}  // namespace

void append_shortest_positional(std::string& out, double x, bool force_point) {
  append_shortest(out, x, force_point);
}

void append_shortest_positional(std::string& out, float x, bool force_point) {
  append_shortest(out, x, force_point);
}

std::string shortest_text(double x) {
  std::string out;
  append_shortest(out, x, false);
  return out;
}

std::string shortest_text(float x) {
  std::string out;
  append_shortest(out, x, false);
  return out;
}

void append_shortest_exponent_layout(std::string& out, float x) {
  if (append_special(out, x)) return;
  char buf[64];
  const Scientific s = split_scientific(scientific_text(buf, x));
  if (s.negative) out += '-';
  const long n = static_cast<long>(s.digits.size());
  const long point = s.point;
  // Point 13 is the last positional one: 1e12 has it and is written out, while 1e13 has point 14
  // and takes the exponent branch.
  if (point >= n && point <= 13) {
    out += s.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point > 0 && point <= 13) {
    out.append(s.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(s.digits, static_cast<std::size_t>(point));
  } else if (point > -6 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += s.digits;
  } else {
    out += s.digits[0];
    if (n > 1) {
      out += '.';
      out.append(s.digits, 1);
    }
    // Undoes the 1 added in split_scientific. The sign is written apart, so the number appended is
    // never negative and has no leading zeros.
    const long exponent = point - 1;
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
}

}  // namespace orvanta
