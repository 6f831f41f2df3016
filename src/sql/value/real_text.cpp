/*
 * Both displays share one writer; REAL passes true for its forced ".0", VECTOR elements pass
 * false.
 */
#include "sql/value/real_text.h"

#include "common/float_text.h"

namespace orvanta::sql {

void append_real_text(std::string& out, double x) { append_shortest_positional(out, x, true); }

void append_float32_text(std::string& out, float x) { append_shortest_positional(out, x, false); }

}  // namespace orvanta::sql
