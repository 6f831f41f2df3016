// Persisting a table's ANN index as a segment (Connection::persist_ann_index)
// and reporting how its queries are served (Connection::ann_cache_status).
//
// Layer: sql/session. The index is built from a read snapshot without the
// writer, unless the cached index was built from exactly the snapshot's rows
// (same content fingerprint and configuration): that one is persisted; the write phase only re-checks that the table and its definition
// are unchanged, rewrites the segment table "__annseg_" + table and commits.
#pragma once

#include <cstdint>
#include <functional>

namespace orvanta::sql::session {

// Tests: runs on the persisting thread between the build and the write
// phase (to commit a competing change).
void set_ann_persist_build_hook(std::function<void()> hook);

// What persists of one thread did, for tests (ScopedAnnPersistTrace).
struct AnnPersistTrace {
  std::uint32_t builds = 0;  // indexes built from the rows (not taken from the cache)
};

// While alive, persists on the calling thread record into `trace`.
class ScopedAnnPersistTrace {
 public:
  explicit ScopedAnnPersistTrace(AnnPersistTrace& trace) noexcept;
  ~ScopedAnnPersistTrace();
  ScopedAnnPersistTrace(const ScopedAnnPersistTrace&) = delete;
  ScopedAnnPersistTrace& operator=(const ScopedAnnPersistTrace&) = delete;

 private:
  AnnPersistTrace* previous_;
};

}  // namespace orvanta::sql::session
