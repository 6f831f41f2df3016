#include "common/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace orvanta {

namespace {

// Lays out the scientific form "[-]d[.ddd]e[+-]x" from to_chars positionally.
void append_positional(std::string& out, std::string_view sci, bool force_point) {
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The decimal point sits after `point` digits of `digits`.
  const long point = 1L + exponent;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
    return;
  }
  const auto p = static_cast<std::size_t>(point);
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
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  append_positional(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)),
                    force_point);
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

}  // namespace orvanta
