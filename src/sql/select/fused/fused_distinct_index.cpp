// The DISTINCT column scan answered from an ordered index: one seek per
// distinct key instead of a walk over every row.
#include <algorithm>

#include "sql/catalog/index_build.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_schema.h"
#include "sql/select/fused/fused_scans.h"
#include "sql/select/select_context.h"

namespace orvanta::sql::select {

namespace {

using plan::EntryBytes;

// Types whose key item decodes to the very value the row holds, and whose
// items are equal exactly when the values are (under Binary collation).
bool exact_key_type(TypeTag t) {
  return t == TypeTag::Integer || t == TypeTag::Text || t == TypeTag::Blob || t == TypeTag::Boolean ||
         t == TypeTag::Date || t == TypeTag::Time || t == TypeTag::Timestamp;
}

// A plain B-tree index whose key parts are exactly the distinct columns of
// `columns` (table positions), each Binary and of an exact key type.
const IndexSchema* distinct_index(const TableSchema& table, std::span<const std::size_t> columns) {
  std::vector<std::size_t> wanted(columns.begin(), columns.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  for (std::size_t c : wanted) {
    const TableColumn& col = table.columns[c];
    if (col.collation != Collation::Binary || !exact_key_type(col.data_type.tag())) return nullptr;
  }
  for (const IndexSchema& index : table.indexes) {
    if (index.kind.tag != IndexKind::Tag::BTree || index.predicate_expr || !index.is_pure_column_index() ||
        index.columns.size() != wanted.size()) {
      continue;
    }
    std::vector<std::size_t> keyed;
    bool binary = true;
    for (const IndexKey& k : index.columns) {
      keyed.push_back(k.column()->position);
      binary = binary && k.column()->collation == Collation::Binary;
    }
    std::sort(keyed.begin(), keyed.end());
    if (binary && keyed == wanted) return &index;
  }
  return nullptr;
}

// The least key above every key that starts with `prefix`; none when no key
// is (the prefix is all FF bytes).
std::optional<KeyBuffer> past_prefix(EntryBytes prefix) {
  KeyBuffer next(prefix.begin(), prefix.end());
  while (!next.empty() && next.back() == 0xFF) next.pop_back();
  if (next.empty()) return std::nullopt;
  ++next.back();
  return next;
}

struct FirstEntry {
  KeyBuffer primary_key;  // of the first row holding the values
  Row values;             // in select-list order
};

}  // namespace

Result<std::optional<std::vector<Row>>, SqlError> distinct_rows_from_index(plan::EntrySource& source,
                                                                           const TableSchema& table,
                                                                           std::span<const std::size_t> columns,
                                                                           const CancelFlag* cancel) {
  using None = std::optional<std::vector<Row>>;
  const IndexSchema* index = distinct_index(table, columns);
  if (index == nullptr) return None();
  // Per select item, its key part.
  std::vector<std::size_t> part_of(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    for (std::size_t p = 0; p < index->columns.size(); ++p) {
      if (index->columns[p].column()->position == columns[i]) part_of[i] = p;
    }
  }
  const std::string tree = catalog::index_tree_name(table.name, index->name);
  // An index entry's key holds the key items, then the primary key unless
  // the index is unique and no item is NULL (the entry's value holds it
  // then). Entries with equal items are ordered by primary key, so the first
  // of each run is the row the table walk meets first.
  std::vector<FirstEntry> firsts;
  std::vector<Value> parts(index->columns.size());
  KeyBuffer start;
  bool done = false;
  bool unexpected = false;
  while (!done) {
    if (poll_due(firsts.size()) && scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
    done = true;
    ORV_CHECK(source.walk_with(tree, start, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      std::size_t offset = 0;
      for (Value& part : parts) {
        DecodedKeyValue d = ORV_TRY(decode_key_value(k.subspan(offset)));
        if (!d.value.is_null() && !exact_key_type(d.value.tag())) unexpected = true;
        part = std::move(d.value);
        offset += d.consumed;
      }
      FirstEntry first;
      const EntryBytes pk = v.empty() ? k.subspan(offset) : v;
      first.primary_key.assign(pk.begin(), pk.end());
      for (std::size_t p : part_of) first.values.push_back(parts[p]);
      firsts.push_back(std::move(first));
      if (auto next = past_prefix(k.first(offset))) {
        start = std::move(*next);
        done = false;
      }
      return false;
    }));
    if (unexpected) return None();
  }
  if (scan_stopped(source, cancel)) return std::unexpected(scan_interrupted());
  // Primary keys are unique: the order is total.
  std::sort(firsts.begin(), firsts.end(), [](const FirstEntry& a, const FirstEntry& b) {
    return std::lexicographical_compare(a.primary_key.begin(), a.primary_key.end(), b.primary_key.begin(),
                                        b.primary_key.end());
  });
  std::vector<Row> rows;
  rows.reserve(firsts.size());
  for (FirstEntry& f : firsts) rows.push_back(std::move(f.values));
  return std::optional<std::vector<Row>>(std::move(rows));
}

}  // namespace orvanta::sql::select
