#include "sql/select/vector/ann_background_build.h"

#include "common/heap_trim.h"
#include "core/background_builds.h"
#include "core/database_core.h"
#include "core/extension_registry.h"
#include "sql/plan/entry_source.h"
#include "sql/select/vector/ann_index_build.h"
#include "sql/select/vector/ann_segment_loader.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::select {

std::shared_ptr<BackgroundBuilds> background_builds_of(ExtensionRegistry& registry) {
  return registry.get<BackgroundBuilds>(DatabaseCore::kBackgroundBuildsKey);
}

void start_sql_ann_build(BackgroundBuilds& builds, const std::shared_ptr<ExtensionRegistry>& registry,
                         ReadTxn& txn, const TableSchema& table, const SqlAnnIndexSpec& spec,
                         const std::string& key, std::optional<std::string> refusal) {
  if (builds.busy(key)) return;
  std::shared_ptr<ReadTxn> snapshot = txn.manager().begin_read();
  if (snapshot->generation() != txn.generation()) return;
  auto job = [registry, snapshot, table, spec, key, refusal](BackgroundBuilds::Lease& lease) mutable {
    // Kept past the lease: the construction that follows stops once the
    // engine closes, so that no other engine's job waits behind it.
    const CancelTokenRef cancel = lease.cancel();
    snapshot->cancel_token = cancel;
    const std::uint64_t generation = snapshot->generation();
    auto stamp = read_table_root_stamp(*snapshot, table.name);
    if (!stamp) return;
    Result<SqlAnnBuildInput, SqlError> input = [&] {
      plan::ReadSource source(*snapshot);
      return collect_sql_ann_input(source, table, spec, nullptr);
    }();
    snapshot.reset();
    lease.release();
    if (!input || input->empty()) return;
    auto entry = build_sql_ann_entry(std::move(*input), table, spec, std::move(refusal), generation,
                                     token_flag(cancel));
    // The build's working set (its input rows, the graph's scratch) is freed
    // by now, mostly on pool threads: give it back before the index serves.
    return_freed_heap();
    if (!entry) return;
    (*entry)->table_stamp = *stamp;
    (void)publish_ann_cache(*registry, key, table.name, std::move(*entry));
  };
  if (!builds.start(key, std::move(job))) return;
}

}  // namespace orvanta::sql::select
