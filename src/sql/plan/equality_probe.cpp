/*
 * Picks an index that can answer an equality on one column and fetches the matching rows in two
 * phases. The first walks the index once per prefix and gathers encoded primary keys. These are
 * sorted and stripped of duplicates, then the second phase looks each one up in the table and
 * decodes it through the caller's filter. Passing the entry limit ends the work before any table
 * row is read.
 */
#include "sql/plan/equality_probe.h"

#include <algorithm>
#include <functional>

#include "common/stable_sort.h"
#include "common/storage_error.h"
#include "sql/plan/access_path.h"
#include "sql/plan/row_filter.h"
#include "sql/value/step_poll.h"

namespace orvanta::sql::plan {

namespace {

// The length test comes first, so that the comparison never reads past the end of a key shorter
// than the prefix.
bool probe_starts_with(EntryBytes key, const KeyBuffer& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

const IndexSchema* equality_probe_index(const TableSchema& table, std::size_t column, Collation collation) {
  if (column >= table.columns.size() || table.columns[column].collation != collation) return nullptr;
  const IndexSchema* found = nullptr;
  for (const IndexSchema& index : table.indexes) {
    // An index with a predicate lacks the rows outside it, so a probe through it could miss
    // matches.
    if (index.kind.tag != IndexKind::Tag::BTree || index.columns.empty() || index.predicate_expr ||
        index.predicate_sql) {
      continue;
    }
    const IndexKey::Column* lead = index.columns.front().column();
    if (lead == nullptr || lead->position != column || lead->collation != collation) continue;
    // The first match stands unless a later one is unique and it is not; among equals, schema
    // order decides.
    if (found == nullptr || (index.unique && !found->unique)) found = &index;
  }
  return found;
}

Result<std::optional<std::vector<Row>>, SqlError> fetch_equality_probes(EntrySource& source, const TableSchema& table,
                                                                        const IndexSchema& index,
                                                                        std::span<const KeyBuffer> prefixes,
                                                                        const RowFilter& decoder,
                                                                        std::size_t row_capacity,
                                                                        std::size_t max_rows,
                                                                        const CancelFlag* cancel) {
  const std::string tree = index_table_name(table.name, index.name);
  const std::size_t index_columns = index.columns.size();
  const std::size_t pk_columns = table.primary_key.size();
  const auto interrupted = [] { return SqlError(StorageError::Interrupted{}); };
  StepPoll poll(cancel);
  std::vector<KeyBuffer> keys;
  bool over = false;
  for (const KeyBuffer& prefix : prefixes) {
    if (source.interrupted()) return std::unexpected(interrupted());
    ORV_CHECK(source.walk_with(tree, prefix, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      if (!probe_starts_with(k, prefix)) return false;
      ORV_CHECK(poll.step());
      // Tested before the push, so exactly `max_rows` entries are accepted: with a limit of 2, the
      // third match sets `over`. Duplicates count too, as they are removed only later.
      if (keys.size() == max_rows) {
        over = true;
        return false;
      }
      keys.push_back(ORV_TRY(index_entry_primary_key(k, v, index.unique, index_columns, pk_columns)));
      return true;
    }));
    // A step returning false ends the walk successfully, so the flag is what tells an exceeded
    // limit from a finished prefix.
    if (over) return std::optional<std::vector<Row>>();
  }
  // Encoded keys compare as the keys do: this is the table's walk order.
  if (!stable_sort_cancellable(keys, std::less<KeyBuffer>(),
                               [&] { return is_cancelled(cancel) || source.interrupted(); })) {
    return std::unexpected(interrupted());
  }
  // `std::unique` drops only adjacent equals and depends on the sort above, as does the ascending
  // order that keep_leaf demands.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<Row> rows;
  rows.reserve(keys.size());
  // Ascending lookups with nothing changed between them.
  struct KeptLeaf {
    EntrySource& source;
    explicit KeptLeaf(EntrySource& s) : source(s) { source.keep_leaf(true); }
    // The destructor switches the mode off on every way out, early error returns included, before
    // the caller can change anything.
    ~KeptLeaf() { source.keep_leaf(false); }
  } kept(source);
  const std::size_t capacity = std::max(row_capacity, table.columns.size());
  for (const KeyBuffer& key : keys) {
    if (source.interrupted()) return std::unexpected(interrupted());
    ORV_CHECK(poll.step());
    Row row;
    row.reserve(capacity);
    // `found` tells only whether the entry exists; the decoder's own answer is ignored by
    // get_with. False therefore means an index entry without its table row.
    const bool found = ORV_TRY(source.get_visit(table.name, key,
                                                [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
                                                  return decoder.apply_into(k, v, row);
                                                }));
    if (!found) return std::unexpected(SqlError(StorageError::DatabaseCorrupted{}));
    rows.push_back(std::move(row));
  }
  ORV_CHECK(poll.check());
  return std::optional<std::vector<Row>>(std::move(rows));
}

}  // namespace orvanta::sql::plan
