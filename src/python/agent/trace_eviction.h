// TraceEvictionPolicy: which recorded model calls ("llm_trace" atoms) of a
// belief graph's region to forget, and the forgetting itself.
//
// Layer: python. The class and its static constructors need the GIL;
// evict_traces() does not touch Python and runs with the GIL released.
#pragma once

#include "python/py_compat.h"

#include <cstdint>
#include <string>
#include <variant>

#include "common/result.h"

namespace orvanta::ai {
class GraphError;
}
namespace orvanta::mem {
class Memory;
}

namespace orvanta::python {

struct TraceEvictionPolicy {
  struct KeepLastN { std::uint64_t n; };               // keep the n newest
  struct ByAge { std::int64_t older_than_micros; };    // an age, not a point in time
  struct ByTotalCost { double max_cost_usd; };         // budget of the newest traces kept
  std::variant<KeepLastN, ByAge, ByTotalCost> rule;
};

PyTypeObject* trace_eviction_policy_type();
// The policy a TraceEvictionPolicy instance holds; TypeError (with the
// argument note for `name`) and nullptr for any other object.
const TraceEvictionPolicy* trace_eviction_policy_of(PyObject* o, const char* name);

// Deletes the region's traces the policy selects, immutable or not, from one
// read of the traces; the number deleted. Nothing selected: 0 with no
// further access. Other atom kinds are never touched.
Result<std::uint64_t, ai::GraphError> evict_traces(mem::Memory& memory, const std::string& region,
                                                   const TraceEvictionPolicy& policy);

}  // namespace orvanta::python
