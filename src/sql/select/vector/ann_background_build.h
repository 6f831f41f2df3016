// Building a table's ANN index beside the queries that need it: while the
// cached index is missing or past its staleness bound, queries answer from
// an exact scan and one build per index runs on the engine's background
// builds, its entry published into the cache when done.
//
// Layer: sql/select. The job reads a snapshot begun here, at the query's own
// generation (so the query's table definition describes its rows), under the
// engine's lease; the build itself and the publication run after the lease
// is given back, touching only the registry, and the build stops once the
// engine closes.
#pragma once

#include <optional>
#include <string>

#include "sql/select/vector/ann_cache.h"

namespace orvanta {
class BackgroundBuilds;
class ExtensionRegistry;
class ReadTxn;
}  // namespace orvanta

namespace orvanta::sql::select {

// The engine's background builds registered in `registry`; null when the
// registry belongs to no engine (queries then build on their own thread).
std::shared_ptr<BackgroundBuilds> background_builds_of(ExtensionRegistry& registry);

// Starts the build of the index cached under `key` unless one runs already.
// When a commit has moved the snapshot past `txn`'s generation nothing is
// started: a later query starts it.
void start_sql_ann_build(BackgroundBuilds& builds, const std::shared_ptr<ExtensionRegistry>& registry,
                         ReadTxn& txn, const TableSchema& table, const SqlAnnIndexSpec& spec,
                         const std::string& key, std::optional<std::string> refusal);

}  // namespace orvanta::sql::select
