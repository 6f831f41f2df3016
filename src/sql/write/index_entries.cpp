/*
 * Turns a table row into index entries and inserts or deletes them. An inverted index gets one
 * entry per term of a single value, any other index handled here gets at most one ordered entry,
 * and an Ann index gets none. Adding and removing derive their keys by the same steps, so a
 * removal must be given the row's values as they were when the entry was added. The per-thread
 * buffers are shared between calls: a reference to one is good only until the next entry is built
 * on that thread.
 */
#include "sql/write/index_entries.h"

#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/key_twins.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/rows/index_key.h"
#include "sql/rows/inverted_terms.h"
#include "sql/rows/key_encoding.h"
#include "page/key_order.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

// Per-thread scratch for the entry key, value and tree name, reused by every
// row.
KeyBuffer& entry_key_buffer() {
  thread_local KeyBuffer buffer;
  return buffer;
}
// Kept apart from the key buffer because an ordered entry needs its key and value at the same
// time.
KeyBuffer& entry_value_buffer() {
  thread_local KeyBuffer buffer;
  return buffer;
}
// The returned reference changes its text on the next call in this thread, so finish with one
// index's tree name before asking for another's.
const std::string& entry_tree_name(const TableSchema& schema, const IndexSchema& index) {
  thread_local std::string name;
  catalog::assign_index_tree_name(name, schema.name, index.name);
  return name;
}

// The indexed value of an inverted index: its first plain-column key part;
// none when a partial index's predicate leaves the row out.
Result<std::optional<Value>, SqlError> inverted_value(const TableSchema& schema, const IndexSchema& index,
                                                      std::span<const Value> row) {
  // The predicate is tested before any value is picked. A row it leaves out gives no value, while
  // a NULL column gives a NULL value; the caller writes no entries for either.
  if (index.predicate_expr != nullptr) {
    const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
    const RowScope scope{schema.column_map(), row};
    if (!ORV_TRY(eval_index_predicate(index, scope, ctx))) return std::optional<Value>();
  }
  // Expression parts are passed over and the search stops at the first usable column, so further
  // columns of the index add no terms.
  for (const IndexKey& part : index.columns) {
    if (const IndexKey::Column* c = part.column(); c != nullptr && c->position < row.size()) {
      return std::optional<Value>(row[c->position]);
    }
  }
  return std::unexpected(SqlError::Unsupported{"inverted index requires at least one column key"});
}

// Visits the entry key (term, 0x1F, encoded primary key) and the entry value
// of every term of the row's indexed value. The terms come from the one
// tokenizer pipeline whether or not a cancel token is present, so a DELETE
// removes exactly the keys its INSERT wrote.
template <class Visit>
Result<void, SqlError> for_each_inverted_entry(WriteTxn& txn, const TableSchema& schema, const IndexSchema& index,
                                               std::span<const Value> row, std::span<const Value> keys,
                                               Visit visit) {
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  const std::optional<Value> value = ORV_TRY(inverted_value(schema, index, row));
  if (!value || value->is_null()) return {};
  // The transaction's token is no value-layer flag; it is read before each
  // row, and the terms are the same either way.
  const InvertedTerms terms = ORV_TRY(inverted_index_terms(*value, index.kind, nullptr));
  if (terms.empty()) return {};
  // The primary key is the same for each term, so it is encoded once, and only after the term list
  // is known not to be empty.
  const KeyBuffer primary_key = ORV_TRY(encode_key_values(keys));
  const std::string& tree = entry_tree_name(schema, index);
  // The entry key as join_key_with_separator lays it out, in the reused buffer.
  KeyBuffer& key = entry_key_buffer();
  for (const auto& [term, entry_value] : terms) {
    // assign replaces the previous term's key while keeping the buffer's capacity. Term "cat" with
    // primary key bytes 80 01 gives 63 61 74 1F 80 01.
    key.assign(term.begin(), term.end());
    key.push_back(0x1F);
    key.insert(key.end(), primary_key.begin(), primary_key.end());
    ORV_CHECK(visit(tree, key, entry_value));
  }
  return {};
}

Result<void, SqlError> add_inverted_entries(WriteTxn& txn, const TableSchema& schema, const IndexSchema& index,
                                            std::span<const Value> row, std::span<const Value> keys) {
  return for_each_inverted_entry(
      txn, schema, index, row, keys,
      [&](const std::string& tree, const KeyBuffer& key, const std::string& value) -> Result<void, SqlError> {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
        // Only a storage failure counts here. Whether the key was already present is not looked
        // at, so an inverted index reports no duplicates.
        auto inserted = txn.table_insert(tree, key, bytes);
        if (!inserted) return std::unexpected(SqlError(std::move(inserted).error()));
        return {};
      });
}

Result<void, SqlError> remove_inverted_entries(WriteTxn& txn, const TableSchema& schema, const IndexSchema& index,
                                               std::span<const Value> row, std::span<const Value> keys) {
  return for_each_inverted_entry(
      txn, schema, index, row, keys,
      [&](const std::string& tree, const KeyBuffer& key, const std::string&) -> Result<void, SqlError> {
        auto removed = txn.table_delete(tree, key);
        if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
        return {};
      });
}

bool is_inverted(const IndexSchema& index) {
  return index.kind.tag == IndexKind::Tag::Gin || index.kind.tag == IndexKind::Tag::Fts;
}

}  // namespace

// Returns no key when the index predicate leaves the row out. holds_null is written only along
// with a key, so a caller that reads it must first check that it got one.
Result<std::optional<KeyBuffer>, SqlError> index_entry_key(const TableSchema& schema, const IndexSchema& index,
                                                           std::span<const Value> row,
                                                           std::span<const Value> keys, bool* holds_null) {
  KeyBuffer entry_key;
  bool null_key = false;
  // A predicate or an expression part may name columns, which takes a scope over the whole row. An
  // index of plain columns skips that and reads the values by position.
  if (index.predicate_expr != nullptr || !index.is_pure_column_index()) {
    const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
    const RowScope scope{schema.column_map(), row};
    if (!ORV_TRY(eval_index_predicate(index, scope, ctx))) return std::optional<KeyBuffer>();
    null_key = ORV_TRY(index_key_from_columns(index, scope, keys, ctx, entry_key));
  } else {
    null_key = ORV_TRY(index_key_from_columns(index, row, keys, entry_key));
  }
  if (holds_null != nullptr) *holds_null = null_key;
  return std::optional<KeyBuffer>(std::move(entry_key));
}

// Builds key and value together in the caller's buffers. When the predicate turns the row down it
// returns false before touching either, so they may still hold an earlier row's bytes and must not
// be used.
Result<bool, SqlError> ordered_index_entry(const TableSchema& schema, const IndexSchema& index,
                                           std::span<const Value> row, std::span<const Value> keys,
                                           KeyBuffer& key, KeyBuffer& value) {
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
  if (index.predicate_expr != nullptr || !index.is_pure_column_index()) {
    const RowScope scope{schema.column_map(), row};
    if (!ORV_TRY(eval_index_predicate(index, scope, ctx))) return false;
    ORV_CHECK(index_key_from_columns(index, scope, keys, ctx, key));
  } else {
    ORV_CHECK(index_key_from_columns(index, row, keys, key));
  }
  ORV_CHECK(index_key_values(index, row, keys, value));
  return true;
}

// For an ordered index the entry is inserted first and uniqueness is judged from the outcome. When
// a twin is found, the new entry is therefore already in the tree as the error goes back.
Result<void, SqlError> add_index_entry(WriteTxn& txn, const TableSchema& schema, const IndexSchema& index,
                                       std::span<const Value> row, std::span<const Value> keys) {
  if (index.kind.tag == IndexKind::Tag::Ann) return {};
  if (is_inverted(index)) return add_inverted_entries(txn, schema, index, row, keys);
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  KeyBuffer& entry_key = entry_key_buffer();
  KeyBuffer& value = entry_value_buffer();
  if (!ORV_TRY(ordered_index_entry(schema, index, row, keys, entry_key, value))) return {};
  const std::string& tree = entry_tree_name(schema, index);
  auto inserted = txn.table_insert(tree, entry_key, value);
  if (!inserted) return std::unexpected(SqlError(std::move(inserted).error()));
  if (!index.unique) return {};
  // A NULL in a plain-column part means the key ends in this row's primary
  // key: it collides with no other row, and an existing key was this row's
  // own entry.
  bool has_plain_part = false;
  bool plain_null = false;
  // In a unique index over (a, b), two rows (1, NULL) are both accepted, since their keys end in
  // different primary keys. The test has to look at the row's values, as the insert result alone
  // does not tell this case apart.
  for (const IndexKey& part : index.columns) {
    if (const IndexKey::Column* c = part.column()) {
      has_plain_part = true;
      plain_null |= row[c->position].is_null();
    }
  }
  if (has_plain_part && plain_null) return {};
  // A key that was already present is a conflict at once, with no twin search. A new key can still
  // conflict, because equal values may have different bytes: 0.0 and -0.0 are one value under two
  // encodings.
  if (*inserted && !ORV_TRY(catalog::find_key_twin(txn, tree, entry_key, index.columns.size()))) return {};
  // The same conflict is reported as DuplicateKey when the index stands for the primary key, and
  // otherwise under the index's own name.
  if (catalog::is_pk_equality_index(schema, index)) return std::unexpected(SqlError::DuplicateKey{});
  return std::unexpected(SqlError::UniqueViolation{index.name});
}

Result<void, SqlError> remove_index_entry(WriteTxn& txn, const TableSchema& schema, const IndexSchema& index,
                                          std::span<const Value> row, std::span<const Value> keys) {
  if (index.kind.tag == IndexKind::Tag::Ann) return {};
  if (is_inverted(index)) return remove_inverted_entries(txn, schema, index, row, keys);
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  // The key is rebuilt from the row passed in, and no key means the predicate had left the row
  // out, so there is nothing to delete.
  const auto entry_key = ORV_TRY(index_entry_key(schema, index, row, keys));
  if (!entry_key) return {};
  auto removed = txn.table_delete(catalog::index_tree_name(schema.name, index.name), *entry_key);
  if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
  return {};
}

// Deletes the entries of many rows in one sorted pass. False means that nothing was deleted and
// the caller must remove the entries another way; true means that the index is done. rows[i] and
// keys[i] belong to the same row, so keys must be at least as long as rows.
Result<bool, SqlError> remove_ascending_index_entries(WriteTxn& txn, const TableSchema& schema,
                                                      const IndexSchema& index,
                                                      std::span<const Row> rows,
                                                      std::span<const Row> keys) {
  if (index.kind.tag == IndexKind::Tag::Ann || is_inverted(index)) return false;
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  std::vector<KeyBuffer> entry_keys;
  entry_keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::optional<KeyBuffer> key = ORV_TRY(index_entry_key(schema, index, rows[i], keys[i]));
    if (!key) continue;
    // Each key must be strictly greater than the last one kept, so equal keys also give up. Keys
    // 03, 07, 05 return false at the third, before any delete has run. Rows without an entry are
    // skipped and do not disturb the order.
    if (!entry_keys.empty() && !page::key_less(entry_keys.back(), *key)) return false;
    entry_keys.push_back(std::move(*key));
  }
  // With each row left out by the predicate there is nothing to remove, which counts as done.
  if (entry_keys.empty()) return true;
  // The spans point into entry_keys, which must stay unchanged until the sorted delete returns.
  const std::vector<std::span<const std::uint8_t>> spans(entry_keys.begin(), entry_keys.end());
  auto removed = txn.table_delete_sorted(catalog::index_tree_name(schema.name, index.name), spans);
  if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
  return true;
}

Result<void, SqlError> add_row_index_entries(WriteTxn& txn, const TableSchema& schema,
                                             std::span<const Value> row,
                                             std::span<const Value> keys) {
  // The first failure ends the loop, and entries already added to earlier indexes are not taken
  // back here.
  for (const IndexSchema& index : schema.indexes) {
    ORV_CHECK(add_index_entry(txn, schema, index, row, keys));
  }
  return {};
}

}  // namespace orvanta::sql::write
