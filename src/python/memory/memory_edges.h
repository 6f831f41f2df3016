// Typed edges across the Python boundary: kinds travel as their names, edges
// as dicts {src, dst, kind, weight, evidence}.
//
// Layer: python. GIL held throughout.
#pragma once

#include "python/py_compat.h"

#include <cstdint>
#include <string_view>

namespace orvanta::mem {
enum class EdgeKind : std::uint8_t;
struct Edge;
}  // namespace orvanta::mem

namespace orvanta::python {

// The kind named in any ASCII case (no trimming); otherwise ValueError
// "unknown edge kind '<lower-cased name>' (causes|...|similar_to)" and false.
bool parse_edge_kind(std::string_view name, mem::EdgeKind& out);

// A new dict with the keys src, dst, kind, weight and evidence, in that
// order; evidence is None when the edge has none. nullptr with the exception
// set on failure.
PyObject* edge_to_dict(const mem::Edge& edge);

}  // namespace orvanta::python
