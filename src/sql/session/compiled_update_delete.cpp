#include "sql/session/compiled_update_delete.h"

#include <algorithm>
#include <array>
#include <variant>

#include "common/identifier.h"
#include "page/key_order.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/frontend/statement.h"
#include "sql/plan/access_path.h"
#include "sql/plan/key_prefix_template.h"
#include "sql/rows/key_encoding.h"
#include "sql/session/compiled_delete_keys.h"
#include "sql/session/session.h"
#include "sql/session/statement_road.h"
#include "sql/plan/entry_source.h"
#include "sql/write/index_entries.h"
#include "sql/write/returning.h"
#include "sql/write/table_scans.h"
#include "sql/write/triggers.h"
#include "sql/write/update_fast_path.h"
#include "sql/write/write_bookkeeping.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
// Named so that unity batches keep these helpers apart from their neighbours'.
namespace compiled_dml {

using frontend::SelectItem;
using Returning = std::optional<std::vector<SelectItem>>;

constexpr const char* kReadOnlyRefusal = "cannot execute mutating statement inside a read-only transaction";

SqlError read_only_refusal() { return SqlError::Unsupported{kReadOnlyRefusal}; }

ColumnEvalContext plan_eval_context() { return ColumnEvalContext{eval::EvalExprServices::instance(), nullptr}; }

bool holds_subquery(const std::optional<Expr>& e) {
  bool found = false;
  if (e) e->contains_subquery(found);
  return found;
}

// A primary key of one column whose encoded bytes decide equality.
std::optional<std::size_t> byte_wise_key(const TableSchema& schema) {
  const auto& pk = schema.primary_key_positions();
  if (pk.size() != 1) return std::nullopt;
  const TableColumn& c = schema.columns[pk[0]];
  if (c.data_type.tag() == TypeTag::Text && c.collation != Collation::Binary) return std::nullopt;
  if (c.data_type.tag() == TypeTag::Interval && c.collation == Collation::IntervalLength) return std::nullopt;
  return pk[0];
}

// The key value of `WHERE key = literal` or `WHERE key = $n` (either order).
struct KeySource {
  std::optional<Value> literal;
  std::size_t parameter = 0;  // $n when no literal
};

bool names_column(const Expr& e, const TableSchema& schema, std::size_t position) {
  const auto* c = e.as<Expr::Column>();
  if (c == nullptr) return false;
  for (const TableColumn& column : schema.columns) {
    if (eq_ignore_ascii_case(column.name, c->name)) return column.position == position;
  }
  return false;
}

std::optional<KeySource> key_source_of(const Expr& e) {
  if (const auto* l = e.as<Expr::Literal>()) return KeySource{l->value, 0};
  if (const auto* p = e.as<Expr::Parameter>()) return KeySource{std::nullopt, p->index};
  return std::nullopt;
}

std::optional<KeySource> match_pk_equality(const std::optional<Expr>& where, const TableSchema& schema) {
  const std::optional<std::size_t> key = byte_wise_key(schema);
  if (!where || !key) return std::nullopt;
  const auto* b = where->as<Expr::BinaryOp>();
  if (b == nullptr || b->op != frontend::BinaryOperator::Eq) return std::nullopt;
  if (names_column(*b->left, schema, *key)) return key_source_of(*b->right);
  if (names_column(*b->right, schema, *key)) return key_source_of(*b->left);
  return std::nullopt;
}

// A RETURNING list of `*` and plain column references over a table without
// VIRTUAL columns: its rows come straight from the stored row.
bool returning_plannable(const TableSchema& schema, const Returning& returning) {
  if (!returning) return true;
  for (const TableColumn& c : schema.columns) {
    if (c.generated_kind == GeneratedKind::Virtual) return false;
  }
  return std::all_of(returning->begin(), returning->end(), [&](const SelectItem& item) {
    if (std::holds_alternative<SelectItem::AllColumns>(item.item)) return true;
    const SelectItem::Expression* e = item.expression();
    if (e == nullptr) return false;
    const auto* column = e->expr.as<Expr::Column>();
    return column != nullptr && std::any_of(schema.columns.begin(), schema.columns.end(), [&](const TableColumn& c) {
             return eq_ignore_ascii_case(c.name, column->name);
           });
  });
}

Result<Value, SqlError> fetch_parameter(std::size_t n) {
  const std::span<const Value> params = eval::statement_params();
  if (n < 1 || n > params.size()) return std::unexpected(SqlError::ParameterCountMismatch{n, params.size()});
  return params[n - 1];
}

// The encoded key the source names for this run, written into `key`; false
// when its value cannot bound the key column (the general road then decides).
Result<bool, SqlError> bound_key(const KeySource& source, const TableColumn& column, KeyBuffer& key) {
  key.clear();
  if (!source.literal) {
    // An INTEGER parameter for an INTEGER key bounds it as it is: encoded
    // straight from the statement's parameters.
    const std::span<const Value> params = eval::statement_params();
    const std::size_t n = source.parameter;
    if (n >= 1 && n <= params.size() && column.data_type.tag() == TypeTag::Integer &&
        params[n - 1].is(TypeTag::Integer)) {
      ORV_CHECK(encode_key_value(params[n - 1], key));
      return true;
    }
  }
  const Value value = source.literal ? *source.literal : ORV_TRY(fetch_parameter(source.parameter));
  std::optional<plan::KeyBound> bound = plan::bound_literal(column.data_type, frontend::BinaryOperator::Eq, value);
  if (!bound || bound->op != frontend::BinaryOperator::Eq) return false;
  ORV_CHECK(encode_key_value(bound->value, key));
  return true;
}

// The buffer of a keyed run's encoded key, reused by this thread's runs:
// between encoding the key and writing its row no other statement runs.
KeyBuffer& run_key_buffer() {
  thread_local KeyBuffer buffer;
  return buffer;
}

Result<ExecutionResult, SqlError> returned_rows(const TableSchema& schema, const std::vector<SelectItem>& items,
                                                std::span<const write::ReturningRow> rows, const WriteTxn& txn) {
  write::QueryRows projected = ORV_TRY(write::project_returning(schema, items, rows, txn.cancel_token));
  return ExecutionResult::query(QueryResult{std::move(projected.columns), std::move(projected.rows)});
}

// A fast program's answer, unless the statement was cancelled meanwhile (the
// general road's check after its executor).
Result<ExecutionResult, SqlError> finished(const WriteTxn& txn, ExecutionResult result) {
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  return result;
}

// ---- Time-free runs ----
// A run that reads neither the statement clock nor the session zone needs no
// clock cells: the runner then installs only its parameters. Checked with a
// whitelist: plain scalar types, and expressions of columns, literals,
// parameters and operators.

bool zone_free_type(TypeTag tag) {
  return tag == TypeTag::Null || tag == TypeTag::Integer || tag == TypeTag::Real || tag == TypeTag::Text ||
         tag == TypeTag::Blob || tag == TypeTag::Boolean;
}

// Columns whose writes evaluate nothing stored (no DEFAULT, CHECK or
// generated expression) and whose values never meet the zone.
bool zone_free_table(const TableSchema& schema) {
  if (!schema.check_constraints.empty()) return false;
  return std::ranges::all_of(schema.columns, [](const TableColumn& c) {
    return zone_free_type(c.data_type.tag()) && !c.default_expr && !c.check_expr && !c.generated_expr;
  });
}

// Depth-limited: deeper trees are simply not time-free.
bool zone_free_expr(const Expr& e, int depth = 0) {
  if (depth > 32) return false;
  if (const auto* literal = e.as<Expr::Literal>()) return zone_free_type(literal->value.tag());
  if (e.is<Expr::Column>() || e.is<Expr::QualifiedColumn>() || e.is<Expr::Parameter>()) return true;
  if (const auto* op = e.as<Expr::BinaryOp>()) {
    return zone_free_expr(*op->left, depth + 1) && zone_free_expr(*op->right, depth + 1);
  }
  if (const auto* op = e.as<Expr::UnaryOp>()) return zone_free_expr(*op->expr, depth + 1);
  if (const auto* test = e.as<Expr::IsNull>()) return zone_free_expr(*test->expr, depth + 1);
  if (const auto* test = e.as<Expr::IsNotNull>()) return zone_free_expr(*test->expr, depth + 1);
  return false;
}

bool zone_free_params(std::span<const Value> params) {
  return std::ranges::all_of(params, [](const Value& v) { return zone_free_type(v.tag()); });
}

// The general road for a plan's fallback: when the runner installed no clock
// cells (a time-free run), they are installed here first.
StatementResult general_road(Session& session, const frontend::Statement& stmt, std::span<const Value> params,
                             bool time_free_run) {
  if (time_free_run) return with_statement_clock(session, stmt, params);
  return execute_statement(session, stmt, params);
}

// Whether the compiled delete can take a row out of every index itself: the
// table has no VIRTUAL column (its stored row is the whole row) and no ANN
// index (whose cached segments a general delete drops).
bool indexes_removable(const TableSchema& schema) {
  if (schema.has_virtual()) return false;
  return std::none_of(schema.indexes.begin(), schema.indexes.end(),
                      [](const IndexSchema& index) { return index.kind.tag == IndexKind::Tag::Ann; });
}

// Indexes whose entries are made from stored columns alone: B-tree keys of
// plain columns, no predicate. Removing a row from them evaluates nothing.
bool plain_column_indexes(const TableSchema& schema) {
  return std::all_of(schema.indexes.begin(), schema.indexes.end(), [](const IndexSchema& index) {
    return index.kind.tag == IndexKind::Tag::BTree && !index.predicate_expr &&
           std::all_of(index.columns.begin(), index.columns.end(),
                       [](const IndexKey& key) { return key.column() != nullptr; });
  });
}

// For each index in schema order, the places in the primary key of its key
// columns, when every index entry is made of the row's key items alone: a
// B-tree index, neither unique nor partial, over binary-collated columns of
// an all-INTEGER primary key. Such an entry's key is the items of its
// columns as they stand in the row's key, then the whole row key, so a
// delete writes it from the key without decoding the row. None otherwise.
std::optional<std::vector<std::vector<std::size_t>>> key_only_indexes(const TableSchema& schema) {
  const auto& pk = schema.primary_key_positions();
  if (pk.empty() || schema.indexes.empty()) return std::nullopt;
  for (std::size_t p : pk) {
    if (schema.columns[p].data_type.tag() != TypeTag::Integer) return std::nullopt;
  }
  std::vector<std::vector<std::size_t>> out;
  for (const IndexSchema& index : schema.indexes) {
    if (index.kind.tag != IndexKind::Tag::BTree || index.unique || index.predicate_expr || index.predicate_sql ||
        index.columns.empty()) {
      return std::nullopt;
    }
    std::vector<std::size_t>& places = out.emplace_back();
    for (const IndexKey& key : index.columns) {
      const IndexKey::Column* column = key.column();
      if (column == nullptr || column->collation != Collation::Binary) return std::nullopt;
      const auto at = std::find(pk.begin(), pk.end(), column->position);
      if (at == pk.end()) return std::nullopt;
      places.push_back(static_cast<std::size_t>(at - pk.begin()));
    }
  }
  return out;
}

// The index entry key of a key-only index (above) for the row stored under
// `key`, whose `item_count` items are split off first; false when the key
// does not hold that many items.
bool key_only_entry(std::span<const std::uint8_t> key, std::size_t item_count, std::span<const std::size_t> places,
                    KeyBuffer& out) {
  std::array<std::span<const std::uint8_t>, 32> items;
  if (item_count > items.size()) return false;
  std::size_t at = 0;
  for (std::size_t i = 0; i < item_count; ++i) {
    // An INTEGER item: its code, its marker 0x80 +- n, then n bytes (n of 8,
    // whose range the decoder checks, goes through the decoder).
    std::size_t size = 0;
    if (key.size() - at >= 2 && key[at] == static_cast<std::uint8_t>(StorageTypeCode::Integer)) {
      const std::size_t marker = key[at + 1];
      const std::size_t n = marker >= 0x80 ? marker - 0x80 : 0x80 - marker;
      if (n < 8 && key.size() - at >= 2 + n) size = 2 + n;
    }
    if (size == 0) {
      auto item = decode_key_value(key.subspan(at));
      if (!item) return false;
      size = item->consumed;
    }
    items[i] = key.subspan(at, size);
    at += size;
  }
  out.clear();
  for (std::size_t place : places) out.insert(out.end(), items[place].begin(), items[place].end());
  out.insert(out.end(), key.begin(), key.end());
  return true;
}

// Whether the prefix decides the whole WHERE clause: one equality conjunct
// per leading key column, each value of the column's own exact type.
bool prefix_decides_where(const Expr& where, const plan::PkPrefixScan& prefix) {
  return plan::split_conjuncts(where).size() == prefix.values.size();
}

class CompiledDeletePlan final : public CompiledPlan {
 public:
  // No schema: every run takes the general road (view target, a subquery
  // other than the key IN below, no WHERE, or a table whose row removals
  // have consequences).
  std::optional<TableSchema> schema;
  bool indexed = false;  // each removed row leaves its index entries too
  // Every index is key-only (key_only_indexes): the places of each one's
  // columns in the primary key.
  std::optional<std::vector<std::vector<std::size_t>>> key_only;
  std::optional<Expr> where;
  Returning returning;
  std::optional<KeySource> key;
  // A WHERE of equalities on leading key columns: the prefix the planner
  // finds, from each run's values.
  std::optional<plan::KeyPrefixTemplate> key_prefix;
  // A WHERE of key equalities and one IN (SELECT ...) over a key column.
  std::optional<SubqueryKeyProgram> subquery_keys;
  bool returning_planned = false;
  bool time_free = false;  // a keyed run reads neither clock nor zone

  Result<ExecutionResult, SqlError> execute(Session& session, const frontend::Statement& stmt,
                                            std::span<const Value> params, AdmittedTxn txn) const override {
    const auto* del = stmt.as<frontend::DeleteStmt>();
    if (del == nullptr) return std::unexpected(SqlError::Unsupported{"CompiledDelete received non-DELETE statement"});
    if (txn.write == nullptr) return std::unexpected(read_only_refusal());
    if (!schema || (returning && !returning_planned)) return general_road(session, stmt, params, is_clock_free_with(params));
    WriteTxn& write = *txn.write;
    if (subquery_keys) {
      std::optional<std::vector<KeyBuffer>> keys = subquery_keys->keys(write);
      if (!keys) return general_road(session, stmt, params, is_clock_free_with(params));
      session.catalog.note_table_delete(schema->name);
      ExecutionResult done = ORV_TRY(delete_keys(write, *keys));
      for (const KeyBuffer& k : *keys) write::note_row_deleted(session.catalog, *schema, k);
      return finished(write, std::move(done));
    }
    if (key) {
      KeyBuffer& encoded = run_key_buffer();
      if (!ORV_TRY(bound_key(*key, schema->columns[schema->primary_key[0]], encoded))) {
        return general_road(session, stmt, params, is_clock_free_with(params));
      }
      session.catalog.note_table_delete(schema->name);
      ExecutionResult done = ORV_TRY(delete_by_key(write, encoded));
      write::note_row_deleted(session.catalog, *schema, encoded);
      return finished(write, std::move(done));
    }
    if (key_prefix && !returning) {
      KeyBuffer& prefix = run_key_buffer();
      if (key_prefix->encode(eval::statement_params(), prefix)) {
        session.catalog.note_table_write(schema->name);
        return finished(write, ORV_TRY(delete_prefix(write, prefix)));
      }
    }
    const plan::AccessPath path = plan::plan_access_path(*schema, &*where, false);
    if (const auto* lookup = std::get_if<plan::PkLookup>(&path); lookup != nullptr && lookup->exact) {
      const KeyBuffer encoded = ORV_TRY(encode_key_values(lookup->values));
      session.catalog.note_table_delete(schema->name);
      ExecutionResult done = ORV_TRY(delete_by_key(write, encoded));
      write::note_row_deleted(session.catalog, *schema, encoded);
      return finished(write, std::move(done));
    }
    if (const auto* prefix = std::get_if<plan::PkPrefixScan>(&path);
        prefix != nullptr && !returning && prefix_decides_where(*where, *prefix)) {
      session.catalog.note_table_write(schema->name);
      return finished(write, ORV_TRY(delete_prefix(write, prefix->prefix)));
    }
    // A range with RETURNING reads its rows on the general road.
    const auto* range = std::get_if<plan::PkRangeScan>(&path);
    if (range == nullptr || !range->exact || returning) return general_road(session, stmt, params, is_clock_free_with(params));
    session.catalog.note_table_write(schema->name);
    return finished(write, ORV_TRY(delete_range(write, *range)));
  }

  bool needs_parameter_scope() const override { return true; }
  bool is_clock_free() const override { return false; }
  bool is_clock_free_with(std::span<const Value> params) const override {
    return time_free && zone_free_params(params);
  }
  bool needs_statement_timestamp() const override { return true; }

 private:
  Result<ExecutionResult, SqlError> delete_by_key(WriteTxn& txn, const KeyBuffer& encoded) const {
    if (!returning && !indexed) return ExecutionResult::rows_affected(ORV_TRY(remove(txn, encoded)) ? 1 : 0);
    auto stored = txn.table_get(schema->name, encoded);
    if (!stored) return std::unexpected(SqlError(std::move(stored).error()));
    std::vector<write::ReturningRow> rows;
    bool removed = false;
    if (*stored) {
      Row row = ORV_TRY(catalog::decode_table_row(
          *schema, encoded, std::span<const std::uint8_t>((*stored)->data(), (*stored)->size()), plan_eval_context()));
      if (indexed) ORV_CHECK(remove_index_entries(txn, row));
      removed = ORV_TRY(remove(txn, encoded));
      if (removed && returning) rows.push_back(write::ReturningRow{std::move(row), std::nullopt});
    }
    if (!returning) return ExecutionResult::rows_affected(removed ? 1 : 0);
    return returned_rows(*schema, *returning, rows, txn);
  }

  // Every row of the ascending `keys` that exists; rows alone when no index
  // keeps entries of them.
  Result<ExecutionResult, SqlError> delete_keys(WriteTxn& txn, const std::vector<KeyBuffer>& keys) const {
    if (indexed) {
      write::StoredEntries entries;
      for (const KeyBuffer& k : keys) {
        auto stored = txn.table_get(schema->name, k);
        if (!stored) return std::unexpected(SqlError(std::move(stored).error()));
        if (!*stored) continue;
        write::StoredEntry& entry = entries.emplace_back();
        entry.key = k;
        entry.value.assign((*stored)->data(), (*stored)->data() + (*stored)->size());
      }
      return delete_entries(txn, entries);
    }
    if (keys.empty()) return ExecutionResult::rows_affected(0);
    std::vector<std::span<const std::uint8_t>> spans(keys.begin(), keys.end());
    auto removed = txn.table_delete_sorted(schema->name, spans);
    if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
    return ExecutionResult::rows_affected(*removed);
  }

  // The keys are collected first, in key order, and removed after the walk
  // leaf by leaf, so the tree does not change under the cursor.
  Result<ExecutionResult, SqlError> delete_range(WriteTxn& txn, const plan::PkRangeScan& range) const {
    write::RangeScan scan = write::pk_range_scan(*schema, range);
    scan.keys_only = !indexed;
    ORV_CHECK(write::scan_table_range_write(txn, schema->name, range.start, scan));
    if (scan.error) return std::unexpected(std::move(*scan.error));
    return delete_entries(txn, scan.out);
  }

  // Every row whose key starts with `prefix`, as delete_range.
  Result<ExecutionResult, SqlError> delete_prefix(WriteTxn& txn, const KeyBuffer& prefix) const {
    write::StoredEntries entries;
    plan::WriteSource source(txn);
    ORV_CHECK(source.walk_with(schema->name, prefix, [&](plan::EntryBytes k, plan::EntryBytes v) -> Result<bool, SqlError> {
      if (k.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), k.begin())) return false;
      if (source.interrupted()) return std::unexpected(cancelled_error());
      write::StoredEntry& entry = entries.emplace_back();
      entry.key.assign(k.begin(), k.end());
      if (indexed) entry.value.assign(v.begin(), v.end());
      return true;
    }));
    return delete_entries(txn, entries);
  }

  // The entries' index entries in key order, then their rows leaf by leaf.
  Result<ExecutionResult, SqlError> delete_entries(WriteTxn& txn, const write::StoredEntries& entries) const {
    if (entries.empty()) return ExecutionResult::rows_affected(0);
    if (indexed) {
      const bool removed = key_only && ORV_TRY(remove_key_only_entries(txn, entries));
      if (!removed) ORV_CHECK(remove_decoded_entries(txn, entries));
    }
    std::vector<std::span<const std::uint8_t>> keys;
    keys.reserve(entries.size());
    for (const write::StoredEntry& entry : entries) keys.emplace_back(entry.key);
    auto removed = txn.table_delete_sorted(schema->name, keys);
    if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
    return ExecutionResult::rows_affected(*removed);
  }

  // The entries' index entries from their decoded rows. With one index, rows
  // whose entries ascend as the rows do leave it in one pass; otherwise row
  // after row, every index in schema order.
  Result<void, SqlError> remove_decoded_entries(WriteTxn& txn, const write::StoredEntries& entries) const {
    std::vector<Row> rows;
    rows.reserve(entries.size());
    for (const write::StoredEntry& entry : entries) {
      rows.push_back(ORV_TRY(catalog::decode_table_row(*schema, entry.key, entry.value, plan_eval_context())));
    }
    bool removed = false;
    if (rows.size() > 1 && schema->indexes.size() == 1) {
      std::vector<Row> keys;
      keys.reserve(rows.size());
      for (const Row& row : rows) keys.push_back(primary_key_values(row));
      removed = ORV_TRY(write::remove_ascending_index_entries(txn, *schema, schema->indexes[0], rows, keys));
    }
    if (!removed) {
      for (const Row& row : rows) ORV_CHECK(remove_index_entries(txn, row));
    }
    return {};
  }

  // The same for key-only indexes, each entry written from its row's key
  // alone, in the same order of removals; false, with nothing removed, when
  // a key does not split into its items (the decoded road then answers).
  Result<bool, SqlError> remove_key_only_entries(WriteTxn& txn, const write::StoredEntries& entries) const {
    const std::size_t items = schema->primary_key_positions().size();
    const std::size_t count = schema->indexes.size();
    std::vector<std::vector<KeyBuffer>> entry_keys(count, std::vector<KeyBuffer>(entries.size()));
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t r = 0; r < entries.size(); ++r) {
        if (!key_only_entry(entries[r].key, items, (*key_only)[i], entry_keys[i][r])) return false;
      }
    }
    if (entries.size() > 1 && count == 1) {
      if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
      const std::vector<KeyBuffer>& sorted = entry_keys[0];
      bool ascending = true;
      for (std::size_t r = 1; r < sorted.size() && ascending; ++r) ascending = page::key_less(sorted[r - 1], sorted[r]);
      if (ascending) {
        const std::vector<std::span<const std::uint8_t>> spans(sorted.begin(), sorted.end());
        auto removed = txn.table_delete_sorted(catalog::index_tree_name(schema->name, schema->indexes[0].name), spans);
        if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
        return true;
      }
    }
    std::vector<std::string> trees;
    trees.reserve(count);
    for (const IndexSchema& index : schema->indexes) trees.push_back(catalog::index_tree_name(schema->name, index.name));
    for (std::size_t r = 0; r < entries.size(); ++r) {
      for (std::size_t i = 0; i < count; ++i) {
        if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
        auto removed = txn.table_delete(trees[i], entry_keys[i][r]);
        if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
      }
    }
    return true;
  }

  // The row's entry in every index, in the schema's index order.
  Row primary_key_values(const Row& row) const {
    Row keys;
    keys.reserve(schema->primary_key_positions().size());
    for (std::size_t p : schema->primary_key_positions()) keys.push_back(row[p]);
    return keys;
  }

  Result<void, SqlError> remove_index_entries(WriteTxn& txn, const Row& row) const {
    const Row keys = primary_key_values(row);
    for (const IndexSchema& index : schema->indexes) {
      ORV_CHECK(write::remove_index_entry(txn, *schema, index, row, keys));
    }
    return {};
  }

  Result<bool, SqlError> remove(WriteTxn& txn, std::span<const std::uint8_t> encoded) const {
    auto removed = txn.table_delete(schema->name, encoded);
    if (!removed) return std::unexpected(SqlError(std::move(removed).error()));
    return *removed;
  }
};

class CompiledUpdatePlan final : public CompiledPlan {
 public:
  // No program: every run takes the general road.
  std::optional<TableSchema> schema;
  frontend::UpdateStmt update;  // the copy the program's expressions point into
  std::optional<write::UpdateProgram> program;
  std::optional<KeySource> key;
  bool returning_planned = false;
  bool time_free = false;  // a keyed run reads neither clock nor zone

  Result<ExecutionResult, SqlError> execute(Session& session, const frontend::Statement& stmt,
                                            std::span<const Value> params, AdmittedTxn txn) const override {
    if (stmt.as<frontend::UpdateStmt>() == nullptr) {
      return std::unexpected(SqlError::Unsupported{"CompiledUpdate received non-UPDATE statement"});
    }
    if (txn.write == nullptr) return std::unexpected(read_only_refusal());
    if (!program || (update.returning && !returning_planned)) return general_road(session, stmt, params, is_clock_free_with(params));
    WriteTxn& write = *txn.write;
    if (key) {
      KeyBuffer& encoded = run_key_buffer();
      if (ORV_TRY(bound_key(*key, schema->columns[schema->primary_key[0]], encoded))) {
        session.catalog.note_table_write(schema->name);
        return finished(write, ORV_TRY(update_by_key(write, encoded)));
      }
    }
    if (update.returning) return general_road(session, stmt, params, is_clock_free_with(params));
    const Expr* where = update.where_clause ? &*update.where_clause : nullptr;
    session.catalog.note_table_write(schema->name);
    std::optional<write::WriteResult> done = ORV_TRY(write::run_update_program(write, *schema, *program, where));
    if (!done) return general_road(session, stmt, params, is_clock_free_with(params));
    return finished(write, ExecutionResult::rows_affected(done->affected));
  }

  bool needs_parameter_scope() const override { return true; }
  bool is_clock_free() const override { return false; }
  bool is_clock_free_with(std::span<const Value> params) const override {
    return time_free && zone_free_params(params);
  }
  bool needs_statement_timestamp() const override { return true; }

 private:
  Result<ExecutionResult, SqlError> update_by_key(WriteTxn& txn, const KeyBuffer& encoded) const {
    write::KeyedUpdate done =
        ORV_TRY(write::update_row_by_key(txn, *schema, *program, encoded, update.returning.has_value()));
    if (!update.returning) return ExecutionResult::rows_affected(done.found ? 1 : 0);
    std::vector<write::ReturningRow> rows;
    if (done.found) rows.push_back(write::ReturningRow{std::nullopt, std::move(done.new_row)});
    return returned_rows(*schema, *update.returning, rows, txn);
  }
};

// A view or materialized view of that name: the general road reports what
// it reports for one.
bool names_view(const catalog::Catalog& catalog, const std::string& name) {
  const LoweredName lowered = ascii_lowercase(name);
  return catalog.lookup_view(lowered.view()) != nullptr || catalog.lookup_matview(lowered.view()) != nullptr;
}

SharedPlan compile_delete(Session& session, const frontend::DeleteStmt& stmt) {
  const catalog::Catalog& catalog = session.catalog;
  auto plan = std::make_shared<CompiledDeletePlan>();
  if (names_view(catalog, stmt.table)) return plan;
  const TableSchema* table = catalog.lookup_table(stmt.table);
  if (table == nullptr) return nullptr;
  if (!stmt.where_clause || !indexes_removable(*table) || !catalog.child_foreign_keys(table->name).empty() ||
      write::has_event_triggers(catalog, table->name, catalog::TriggerEvent::Kind::Delete)) {
    return plan;
  }
  if (holds_subquery(stmt.where_clause)) {
    if (stmt.returning) return plan;
    plan->subquery_keys = SubqueryKeyProgram::plan(catalog, *table, *stmt.where_clause);
    if (!plan->subquery_keys) return plan;
  }
  plan->schema = *table;
  plan->indexed = !table->indexes.empty();
  plan->key_only = key_only_indexes(*table);
  plan->where = stmt.where_clause;
  plan->returning = stmt.returning;
  plan->returning_planned = returning_plannable(*table, stmt.returning);
  plan->key = match_pk_equality(stmt.where_clause, *table);
  if (!plan->subquery_keys) plan->key_prefix = plan::KeyPrefixTemplate::of(*table, *stmt.where_clause);
  plan->time_free = plan->key && !stmt.returning && zone_free_table(*table) && zone_free_expr(*stmt.where_clause) &&
                    plain_column_indexes(*table);
  return plan;
}

SharedPlan compile_update(Session& session, const frontend::UpdateStmt& stmt) {
  const catalog::Catalog& catalog = session.catalog;
  auto plan = std::make_shared<CompiledUpdatePlan>();
  if (names_view(catalog, stmt.table)) return plan;
  const TableSchema* table = catalog.lookup_table(stmt.table);
  if (table == nullptr) return nullptr;
  bool subquery = holds_subquery(stmt.where_clause);
  for (const auto& [name, value] : stmt.assignments) subquery = subquery || holds_subquery(value);
  if (subquery || write::has_event_triggers(catalog, table->name, catalog::TriggerEvent::Kind::Update)) return plan;
  plan->schema = *table;
  plan->update = stmt;
  auto program = write::plan_update_program(catalog, plan->update, *plan->schema);
  // An unknown or generated SET column: the general road reports it.
  if (!program) return nullptr;
  plan->program = std::move(*program);
  if (!plan->program) return plan;
  plan->returning_planned = returning_plannable(*table, stmt.returning);
  plan->key = match_pk_equality(stmt.where_clause, *table);
  bool time_free = plan->key && !stmt.returning && zone_free_table(*table) && zone_free_expr(*stmt.where_clause);
  // Cascades to child rows may evaluate their stored DEFAULTs.
  time_free = time_free && catalog.child_foreign_keys(table->name).empty();
  for (const auto& [name, value] : stmt.assignments) time_free = time_free && zone_free_expr(value);
  plan->time_free = time_free;
  return plan;
}

}  // namespace compiled_dml

SharedPlan compile_update_delete_plan(Session& session, const frontend::Statement& stmt) {
  if (const auto* update = stmt.as<frontend::UpdateStmt>()) return compiled_dml::compile_update(session, *update);
  if (const auto* del = stmt.as<frontend::DeleteStmt>()) return compiled_dml::compile_delete(session, *del);
  return nullptr;
}

}  // namespace orvanta::sql::session
