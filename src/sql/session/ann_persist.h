// Persisting a table's ANN index as a segment (Connection::persist_ann_index)
// and reporting how its queries are served (Connection::ann_cache_status).
//
// Layer: sql/session. The index is built from a read snapshot without the
// writer; the write phase only re-checks that the table and its definition
// are unchanged, rewrites the segment table "__annseg_" + table and commits.
#pragma once

#include <functional>

namespace orvanta::sql::session {

// Tests: runs on the persisting thread between the build and the write
// phase (to commit a competing change).
void set_ann_persist_build_hook(std::function<void()> hook);

}  // namespace orvanta::sql::session
