/*
 * Brings a materialized view's backing table in line with its query result, either by loading an
 * empty table or by writing the differences. Result rows are first converted to the declared
 * column types, then keyed by the encoded form of their first value, and table rows and index
 * entries are written together from there. The difference path announces the rewrite itself before
 * its first write, while the plain load leaves that call to its caller. After stored rows changed
 * or vanished, tables with foreign keys to this one are read again in batches.
 */
#include "sql/ddl/matview_rows.h"

#include <fmt/core.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "common/cancel_token.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/catalog/stored_row.h"
#include "sql/ddl/drop_table.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/table_row.h"
#include "sql/write/fk_check.h"
#include "sql/write/index_entries.h"
#include "sql/write/row_mutation.h"
#include "sql/write/row_writer.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {
namespace {

constexpr std::size_t kChildBatch = 256;

Result<void, SqlError> check_cancel(const WriteTxn& txn) {
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  return {};
}

ColumnEvalContext eval_context() { return ColumnEvalContext{eval::EvalExprServices::instance(), nullptr}; }

// The encoded key is copied byte for byte into a string so that it can be hashed as a map key; it
// is not text and may hold zero bytes.
std::string key_string(const KeyBuffer& key) { return std::string(key.begin(), key.end()); }

// The span borrows the string's storage, so `key` must outlive every use of the result.
std::span<const std::uint8_t> key_bytes(const std::string& key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

// Writes a row under a key that must be new; DuplicateKey when it is taken.
Result<void, SqlError> insert_new_row(WriteTxn& txn, const TableSchema& schema, std::span<const std::uint8_t> key,
                                      const Row& row, Bytes& value) {
  // `value` is a scratch buffer that callers pass again for each row; it must not carry bytes over
  // from the row before.
  value.clear();
  ORV_CHECK(encode_table_row(schema, row, value));
  // A false result means the key was taken. Stopping here keeps index entries from being added for
  // a row that was not written.
  if (!ORV_TRY(write::write_table_row(txn, schema.name, key, value))) {
    return std::unexpected(SqlError::DuplicateKey{});
  }
  // The key is the row's first column alone, hence a key span of one value.
  return write::add_row_index_entries(txn, schema, row, std::span(row).first(1));
}

// One stored row that differs from the new result.
struct MatviewChange {
  std::string key;
  Row stored;
  // Points into the caller's result rows, which must stay in place until the difference is
  // applied.
  const Row* fresh = nullptr;  // null when the key is no longer produced
};

}  // namespace

bool widens_to(TypeTag from, TypeTag to) {
  return (from == TypeTag::Integer && to == TypeTag::Real) || (from == TypeTag::Date && to == TypeTag::Timestamp);
}

Result<void, SqlError> conform_matview_rows(const TableSchema& schema, std::vector<Row>& rows) {
  for (Row& row : rows) {
    // Stopping at the shorter of the two widths keeps both accesses in range. A row of the wrong
    // width is not refused here but later by `matview_row_key`.
    for (std::size_t i = 0; i < row.size() && i < schema.columns.size(); ++i) {
      Value& v = row[i];
      const TableColumn& column = schema.columns[i];
      if (v.is_null() || v.data_type() == column.data_type) continue;
      // Full types were compared above, so two types that share a tag but differ otherwise are
      // refused too, since `widens_to` is false for equal tags. INTEGER 3 for a REAL column
      // becomes 3.0; a REAL for an INTEGER column fails.
      if (widens_to(v.data_type().tag(), column.data_type.tag())) {
        if (std::optional<Value> wide = Value::cast(v, column.data_type)) {
          v = std::move(*wide);
          continue;
        }
      }
      return std::unexpected(SqlError(SqlError::Unsupported{
          fmt::format("materialized view '{}' column '{}' is {}, but its query gives {}", schema.name,
                      column.name, column.data_type.to_string(), v.data_type().to_string())}));
    }
  }
  return {};
}

// The returned pointer refers to the value inside `row` and is valid only as long as that row is.
Result<const Value*, SqlError> matview_row_key(std::size_t width, const Row& row) {
  if (row.size() != width) return std::unexpected(invalid_value("materialized view row width changed"));
  if (row.empty()) return std::unexpected(SqlError::Unsupported{"matview row has no columns"});
  if (row.front().is_null()) {
    return std::unexpected(SqlError::NotNullViolation{
        "matview primary-key column produced NULL — first column of SELECT must be NOT NULL"});
  }
  return &row.front();
}

Result<void, SqlError> load_matview_rows(WriteTxn& txn, const TableSchema& schema, std::span<const Row> rows) {
  KeyBuffer key;
  Bytes value;
  for (const Row& row : rows) {
    ORV_CHECK(check_cancel(txn));
    const Value* first = ORV_TRY(matview_row_key(schema.columns.size(), row));
    key.clear();
    ORV_CHECK(encode_key_value(*first, key));
    ORV_CHECK(insert_new_row(txn, schema, key, row, value));
  }
  return {};
}

Result<void, SqlError> note_matview_rewrite(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema) {
  ORV_CHECK(check_cancel(txn));
  // Comes after the cancel test, so a cancelled refresh leaves no trace of a write in the catalog.
  catalog.note_table_write(schema.name);
  for (const IndexSchema& index : schema.indexes) {
    if (index.kind.tag != IndexKind::Tag::Ann) continue;
    ORV_CHECK(drop_tree_if_present(txn, ann_segment_tree_name(schema.name)));
    // The segment's tree is named after the table alone, so one drop serves however many ANN
    // indexes there are.
    break;
  }
  return {};
}

Result<void, SqlError> diff_matview_contents(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema,
                                             std::span<const Row> rows) {
  // Starts as the whole result by encoded key. The scan below erases each key it meets in the
  // table, so what remains afterwards are the keys to insert.
  std::unordered_map<std::string, const Row*> fresh;
  fresh.reserve(rows.size());
  KeyBuffer key;
  for (const Row& row : rows) {
    ORV_CHECK(check_cancel(txn));
    const Value* first = ORV_TRY(matview_row_key(schema.columns.size(), row));
    key.clear();
    ORV_CHECK(encode_key_value(*first, key));
    // A repeated key in the result is refused here, before anything has been written.
    if (!fresh.emplace(key_string(key), &row).second) return std::unexpected(SqlError::DuplicateKey{});
  }

  std::vector<MatviewChange> changes;
  const ColumnEvalContext ctx = eval_context();
  // The walk only collects changes; the table is not modified until it has ended.
  ORV_CHECK(catalog::scan_named_tree(
      txn, schema.name, [&](catalog::EntryBytes k, catalog::EntryBytes v) -> Result<void, SqlError> {
        Row stored = ORV_TRY(catalog::decode_table_row(schema, k, v, ctx));
        std::string stored_key(k.begin(), k.end());
        const Row* now = nullptr;
        if (auto it = fresh.find(stored_key); it != fresh.end()) {
          now = it->second;
          fresh.erase(it);
        }
        // The sizes are compared first because this form of `std::equal` has no end for the second
        // range and would read past a shorter row.
        if (now != nullptr && now->size() == stored.size() &&
            std::equal(stored.begin(), stored.end(), now->begin(), write::values_identical)) {
          return {};
        }
        // `now` is null when the result lacks this key, which marks the row for deletion.
        changes.push_back(MatviewChange{std::move(stored_key), std::move(stored), now});
        return {};
      }));
  if (changes.empty() && fresh.empty()) return {};

  ORV_CHECK(note_matview_rewrite(txn, catalog, schema));
  // With stored rows (1,'a'), (2,'b') and result (1,'b'), (3,'c'), `changes` holds 1 as a rewrite
  // and 2 as a deletion, and `fresh` still holds 3. This loop removes the entries for 'a' and 'b'
  // and deletes row 2, so that row 1 can take 'b' below even under a UNIQUE index.
  for (const MatviewChange& change : changes) {
    ORV_CHECK(check_cancel(txn));
    const std::span<const Value> keys = std::span(change.stored).first(1);
    for (const IndexSchema& index : schema.indexes) {
      // Only B-tree entries are removed one by one; the persisted ANN segment was already dropped
      // as a whole.
      if (index.kind.tag != IndexKind::Tag::BTree) continue;
      ORV_CHECK(write::remove_index_entry(txn, schema, index, change.stored, keys));
    }
    // A key that survives keeps its row for now; the next loop writes the new values over it.
    if (change.fresh != nullptr) continue;
    auto deleted = txn.table_delete(schema.name, key_bytes(change.key));
    if (!deleted) return std::unexpected(SqlError(std::move(deleted).error()));
  }
  Bytes value;
  for (const MatviewChange& change : changes) {
    if (change.fresh == nullptr) continue;
    ORV_CHECK(check_cancel(txn));
    value.clear();
    ORV_CHECK(encode_table_row(schema, *change.fresh, value));
    // The key is still in the table, so `insert_new_row`, which refuses a taken key, cannot be
    // used here.
    auto written = txn.table_insert(schema.name, key_bytes(change.key), value);
    if (!written) return std::unexpected(SqlError(std::move(written).error()));
    ORV_CHECK(write::add_row_index_entries(txn, schema, *change.fresh, std::span(*change.fresh).first(1)));
  }
  for (const auto& [new_key, row] : fresh) {
    ORV_CHECK(check_cancel(txn));
    ORV_CHECK(insert_new_row(txn, schema, key_bytes(new_key), *row, value));
  }
  // Runs after all writes so that the checks see the final contents. New keys alone cannot take a
  // parent away from any row, so a refresh that only inserts skips this.
  if (!changes.empty()) ORV_CHECK(revalidate_child_foreign_keys(txn, catalog, schema));
  return {};
}

Result<void, SqlError> revalidate_child_foreign_keys(WriteTxn& txn, const catalog::Catalog& catalog,
                                                     const TableSchema& changed) {
  std::set<std::string, std::less<>> seen;
  for (const std::string& name : catalog.child_tables(changed.name)) {
    // A child may be listed more than once, for instance with two foreign keys to this table; one
    // pass checks all of them.
    if (!seen.insert(name).second) continue;
    const TableSchema* child = catalog.lookup_table(name);
    if (child == nullptr) return std::unexpected(SqlError::TableNotFound{name});
    std::vector<const ForeignKeyDef*> fks;
    for (const ForeignKeyDef& fk : child->foreign_keys) {
      if (fk.foreign_table == changed.name) fks.push_back(&fk);
    }
    ORV_CHECK(check_child_rows(txn, catalog, *child, fks));
  }
  return {};
}

Result<void, SqlError> check_child_rows(WriteTxn& txn, const catalog::Catalog& catalog, const TableSchema& table,
                                        std::span<const ForeignKeyDef* const> fks) {
  struct Entry {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> value;
  };
  const ColumnEvalContext ctx = eval_context();
  // The last key of the previous batch, from which the next walk starts; empty on the first round.
  std::optional<std::vector<std::uint8_t>> resume;
  std::vector<Entry> batch;
  KeyBuffer probe;
  while (true) {
    ORV_CHECK(check_cancel(txn));
    batch.clear();
    // The walk ends before the rows are checked: the checks read other trees
    // of the same transaction.
    const catalog::EntryBytes start = resume ? catalog::EntryBytes(*resume) : catalog::EntryBytes();
    ORV_CHECK(catalog::scan_named_table_write(
        txn, table.name, start, [&](catalog::EntryBytes k, catalog::EntryBytes v) -> Result<bool, SqlError> {
          // The walk's start is inclusive, so the row that ended the previous batch comes up again
          // and is passed over.
          if (resume && std::equal(k.begin(), k.end(), resume->begin(), resume->end())) return true;
          // Key and value are copied because they are decoded only after the walk has ended.
          batch.push_back(Entry{{k.begin(), k.end()}, {v.begin(), v.end()}});
          return batch.size() < kChildBatch;
        }));
    if (!batch.empty()) resume = batch.back().key;
    for (const Entry& entry : batch) {
      const Row row = ORV_TRY(catalog::decode_table_row(table, entry.key, entry.value, ctx));
      for (const ForeignKeyDef* fk : fks) ORV_CHECK(write::check_row_foreign_keys(txn, catalog, table, *fk, row, probe));
    }
    // A short batch means the table is exhausted. 600 rows come as 256, 256 and 88; 512 rows need
    // a third, empty round to find the end.
    if (batch.size() < kChildBatch) return {};
  }
}

}  // namespace orvanta::sql::ddl
