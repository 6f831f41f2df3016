// The dictionaries through which Database and Memory report an ANN index:
// how its queries are served and what persisting it stored.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

#include "python/database/sql_session.h"

namespace orvanta::python {

// {"source": "loaded", "segment_b3": bytes} or {"source": "built",
// "refusal": str | None}, then "generation" (int) when `with_generation`.
PyObject* ann_cache_status_to_dict(const AnnStatus& status, bool with_generation);

// {"segment_b3", "content_fingerprint", "n", "dim", "metric_tag",
// "chunk_count"}, in that order.
PyObject* segment_manifest_to_dict(const AnnManifest& manifest);

}  // namespace orvanta::python
