/*
 * Keeps built or loaded vector indexes in the shared registry and decides, under its lock, which
 * of them a query may use. A key from ann_cache_key names the slot, and publishing wraps the index
 * with its generation and covered bound, the two values the catalog's freshness test takes. A
 * lookup unwraps the entry again after checking blocking, generation, configuration and freshness,
 * in that order. The configuration it compares comes from sql_ann_build_config, fed by the spec
 * that ann_index_spec reads from the catalog.
 */
#include "sql/select/vector/ann_cache.h"

#include <bit>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "core/extension_registry.h"
#include "sql/catalog/commit_flush.h"
#include "sql/select/vector/ann_exact_copy.h"
#include "vector/segment.h"

namespace orvanta::sql::select {

namespace {

using catalog::AnnSegmentCacheEntry;
using Locked = ExtensionRegistry::Locked;

SqlError type_mismatch(const std::string& key) { return invalid_value("ANN cache type mismatch for " + key); }

// The cached entry under `key`: none when absent, an error when the key holds
// something else.
Result<std::shared_ptr<AnnSegmentCacheEntry>, SqlError> cached(const Locked& r, const std::string& key) {
  auto wrapped = r.get<AnnSegmentCacheEntry>(key);
  if (wrapped == nullptr) {
    // The typed get gives null both for an absent key and for a value of another type; the untyped
    // address tells the two apart.
    if (r.address(key) != nullptr) return std::unexpected(type_mismatch(key));
    return wrapped;
  }
  // A wrapper without a segment counts as a mismatch too, so callers can unwrap and dereference
  // without a null test.
  if (wrapped->segment == nullptr) return std::unexpected(type_mismatch(key));
  return wrapped;
}

// Every AnnSegmentCacheEntry under an "ann:" key is made by wrap() below.
SharedAnnEntry unwrap(const AnnSegmentCacheEntry& wrapped) {
  return std::static_pointer_cast<const SqlAnnCacheEntry>(wrapped.segment);
}

std::shared_ptr<AnnSegmentCacheEntry> wrap(const SharedAnnEntry& entry) {
  auto out = std::make_shared<AnnSegmentCacheEntry>();
  out->generation = entry->generation;
  // The bound never goes below -1: a highest key of -5 is stored as -1, while 7 stays 7.
  out->covered_bound = std::max<std::int64_t>(entry->max_row_id(), -1);
  out->segment = entry;
  return out;
}

std::string lowered(std::string_view table) { return std::string(ascii_lowercase(table).view()); }

}  // namespace

// Same 64 bits, read as signed: an id of all one bits is key -1.
std::int64_t SqlAnnCacheEntry::max_row_id() const noexcept { return std::bit_cast<std::int64_t>(index.max_row_id()); }

const char* ann_metric_name(std::uint8_t metric) noexcept {
  switch (metric) {
    case 0: return "l2";
    case 1: return "inner";
    case 2: return "cosine";
    default: return "unknown";
  }
}

std::string ann_cache_key(std::string_view table, std::uint64_t column, std::uint8_t metric) {
  // Table "Docs", column 2, metric 1 gives "ann:docs:2:inner"; lower-casing lets every spelling of
  // the table reach one entry.
  return "ann:" + lowered(table) + ":" + std::to_string(column) + ":" + ann_metric_name(metric);
}

SqlAnnConfig sql_ann_build_config(const SqlAnnIndexSpec& spec, const TableSchema& table) {
  SqlAnnConfig out;
  out.filter_columns = spec.filter_columns;
  for (const std::uint16_t p : spec.filter_columns) {
    if (p >= table.columns.size()) unreachable("ANN filter column outside the table");
    // Filter dictionaries are keyed by values encoded under the collation, so a changed collation
    // must make the configurations differ.
    out.filter_collations.push_back(static_cast<std::uint8_t>(table.columns[p].collation));
  }
  out.fingerprint = vector::ann_config_fingerprint(vector::ann_build_params(spec.metric));
  out.dimension = spec.dimension;
  out.metric = spec.metric;
  return out;
}

SqlAnnIndexSpec ann_index_spec(const IndexSchema& index, const TableSchema& table) {
  // Null covers both an index without columns and a first part that is not a plain column.
  const IndexKey::Column* key = index.columns.empty() ? nullptr : index.columns[0].column();
  if (key == nullptr || key->position >= table.columns.size()) unreachable("ANN index without a column key");
  SqlAnnIndexSpec spec;
  spec.filter_columns = index.ann_filter_cols;
  spec.vector_column = key->position;
  spec.dimension = table.columns[key->position].data_type.dim();
  spec.metric = index.kind.parameter;
  return spec;
}

Result<SharedAnnEntry, SqlError> lookup_ann_cache(ExtensionRegistry& registry, const std::string& key,
                                                  std::string_view table, const SqlAnnConfig& config,
                                                  std::uint64_t snapshot_generation) {
  const std::string t = lowered(table);
  return registry.with_lock([&](Locked& r) -> Result<SharedAnnEntry, SqlError> {
    if (catalog::ann_cache_blocked(r, t)) return SharedAnnEntry();
    const auto wrapped = ORV_TRY(cached(r, key));
    if (wrapped == nullptr) return SharedAnnEntry();
    // Must precede the erasing test below: a snapshot at 10 that meets an entry of generation 12
    // leaves it for later snapshots.
    if (wrapped->generation > snapshot_generation) return SharedAnnEntry();
    SharedAnnEntry entry = unwrap(*wrapped);
    if (!(entry->config == config) ||
        !catalog::ann_cache_entry_is_fresh(r, t, wrapped->covered_bound, wrapped->generation)) {
      r.erase(key);
      return SharedAnnEntry();
    }
    return entry;
  });
}

Result<SharedAnnEntry, SqlError> publish_ann_cache(ExtensionRegistry& registry, const std::string& key,
                                                   std::string_view table, SharedAnnEntry entry) {
  const std::string t = lowered(table);
  auto mine = wrap(entry);
  return registry.with_lock([&](Locked& r) -> Result<SharedAnnEntry, SqlError> {
    // A stale entry still goes back to its caller, but neither the cache nor the exact copy is
    // touched.
    if (!catalog::ann_cache_entry_is_fresh(r, t, mine->covered_bound, mine->generation)) return entry;
    const auto existing = ORV_TRY(cached(r, key));
    // Queries of the table take the index from here on: the copy the exact
    // road kept meanwhile is let go.
    r.erase(ann_exact_copy_key(key));
    if (existing == nullptr) {
      r.put(key, mine);
      return entry;
    }
    SharedAnnEntry theirs = unwrap(*existing);
    // An equal fresh entry wins over ours, so concurrent builders end up sharing one index.
    if (theirs->config == entry->config && existing->generation == mine->generation &&
        catalog::ann_cache_entry_is_fresh(r, t, existing->covered_bound, existing->generation)) {
      return theirs;
    }
    // Existing 9 against ours 7 stays cached; at equal generations, ours replaces one that is
    // stale or configured differently.
    if (existing->generation > mine->generation) return entry;
    r.put(key, mine);
    return entry;
  });
}

void remove_ann_cache(ExtensionRegistry& registry, const std::string& key) {
  registry.with_lock([&](Locked& r) { r.erase(key); });
}

std::vector<std::int64_t> ann_deleted_rows(ExtensionRegistry& registry, std::string_view table,
                                           std::uint64_t made, std::uint64_t snapshot) {
  // An index made at 8 has no later deletions to hide from a snapshot at 8, so the lock is not
  // taken.
  if (made >= snapshot) return {};
  const std::string t = lowered(table);
  return registry.with_lock([&](Locked& r) { return catalog::ann_deleted_keys(r, t, made, snapshot); });
}

Result<SharedAnnEntry, SqlError> peek_ann_cache(ExtensionRegistry& registry, const std::string& key) {
  return registry.with_lock([&](Locked& r) -> Result<SharedAnnEntry, SqlError> {
    const auto wrapped = ORV_TRY(cached(r, key));
    if (wrapped == nullptr) return SharedAnnEntry();
    return unwrap(*wrapped);
  });
}

}  // namespace orvanta::sql::select
