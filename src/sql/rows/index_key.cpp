/*
 * Turns one row into the key and value bytes of an ordered index entry, and decides whether a
 * partial index holds the row. Keys are written by two routes: an index of plain columns encodes
 * straight from the row, while one with expression keys first gathers its key values and then
 * encodes those. Both routes share encode_part, so a given value gets the same bytes on either.
 * The writers clear the caller's buffer before they append, which lets it be reused from row to
 * row; after an error it may hold part of a key.
 */
#include "sql/rows/index_key.h"

#include "common/internal_error.h"

namespace orvanta::sql {

namespace {

// An expression key has no Column, so the null pointer sends it to the plain encoder. Both
// encoders append to `out`, which lets the callers build a key of several parts by calling this in
// key order.
Result<void, SqlError> encode_part(const IndexKey& key, const Value& v, KeyBuffer& out) {
  const IndexKey::Column* column = key.column();
  if (column != nullptr && column->collation != Collation::Binary) {
    return encode_index_key_value(v, column->collation, out);
  }
  return encode_key_value(v, out);
}

const Value& row_value(std::span<const Value> row, std::size_t position) {
  // Indexing a span does no bounds check of its own. A position past the end means the index
  // definition and the row disagree, which is treated as an internal error and not as an SqlError.
  if (position >= row.size()) unreachable("index key column outside the row");
  return row[position];
}

}  // namespace

Result<bool, SqlError> encode_index_entry_key(const IndexSchema& index, std::span<const Value> key_values,
                                              std::span<const Value> primary_key, KeyBuffer& out) {
  // The loop below uses one counter for both lists, so a longer value list would read past the end
  // of the index's columns.
  if (key_values.size() != index.columns.size()) unreachable("index key value count mismatch");
  out.clear();
  bool null_in_unique = false;
  for (std::size_t i = 0; i < key_values.size(); ++i) {
    ORV_CHECK(encode_part(index.columns[i], key_values[i], out));
    null_in_unique |= index.unique && key_values[i].is_null();
  }
  // Without the primary key, two rows with equal values share one key, which is what lets a unique
  // index notice a duplicate. With pk 7 and pk 5 both holding a = 5, each key is 04 81 05; were
  // both a values NULL, the keys would end in 04 81 07 and 04 81 05 and stay apart.
  if (!index.unique || null_in_unique) {
    for (const Value& p : primary_key) ORV_CHECK(encode_key_value(p, out));
  }
  return null_in_unique;
}

Result<bool, SqlError> index_key_from_columns(const IndexSchema& index, std::span<const Value> row,
                                              std::span<const Value> primary_key, KeyBuffer& out) {
  out.clear();
  bool null_in_unique = false;
  for (const IndexKey& key : index.columns) {
    const IndexKey::Column* column = key.column();
    // An expression cannot be computed from the row values alone, so callers must have established
    // that the index has plain columns only.
    if (column == nullptr) unreachable("expression key in a pure column index");
    const Value& v = row_value(row, column->position);
    ORV_CHECK(encode_part(key, v, out));
    null_in_unique |= index.unique && v.is_null();
  }
  if (!index.unique || null_in_unique) {
    for (const Value& p : primary_key) ORV_CHECK(encode_key_value(p, out));
  }
  return null_in_unique;
}

Result<KeyBuffer, SqlError> index_key_values(const IndexSchema& index, std::span<const Value> row,
                                             std::span<const Value> primary_key) {
  KeyBuffer out;
  ORV_CHECK(index_key_values(index, row, primary_key, out));
  return out;
}

Result<void, SqlError> index_key_values(const IndexSchema& index, std::span<const Value> row,
                                        std::span<const Value> primary_key, KeyBuffer& out) {
  out.clear();
  if (!index.unique) return {};
  for (const IndexKey& key : index.columns) {
    if (const IndexKey::Column* column = key.column()) {
      // Returning here leaves the value empty, because the key already ends in the primary key.
      // Expression keys are not evaluated: for a unique index on (a, expression) with a = 5 and a
      // NULL expression, the primary key stands in both key and value.
      if (row_value(row, column->position).is_null()) return {};
    }
  }
  for (const Value& v : primary_key) ORV_CHECK(encode_key_value(v, out));
  return {};
}

Result<bool, SqlError> index_key_from_columns(const IndexSchema& index, const RowScope& row,
                                              std::span<const Value> primary_key,
                                              const ColumnEvalContext& ctx, KeyBuffer& out) {
  if (index.is_pure_column_index()) {
    return index_key_from_columns(index, row.row, primary_key, out);
  }
  const std::vector<Value> values = ORV_TRY(collect_index_key_values(index, row, ctx));
  return encode_index_entry_key(index, values, primary_key, out);
}

Result<std::vector<Value>, SqlError> collect_index_key_values(const IndexSchema& index,
                                                              const RowScope& row,
                                                              const ColumnEvalContext& ctx) {
  std::vector<Value> values;
  values.reserve(index.columns.size());
  for (const IndexKey& key : index.columns) {
    if (const IndexKey::Column* column = key.column()) {
      values.push_back(row_value(row.row, column->position));
      continue;
    }
    const ExprPtr& expr = key.expression()->expr;
    if (!expr) unreachable("index expression key without an expression");
    values.push_back(ORV_TRY(ctx.exprs.eval(*expr, &row, ctx.cancel)));
  }
  return values;
}

Result<bool, SqlError> eval_index_predicate(const IndexSchema& index, const RowScope& row,
                                            const ColumnEvalContext& ctx) {
  if (!index.predicate_expr) {
    // Predicate text without its parsed tree must not pass for "no predicate", or each row would
    // enter the partial index.
    if (index.predicate_sql) unreachable("partial-index predicate not parsed");
    return true;
  }
  const Value v = ORV_TRY(ctx.exprs.eval(*index.predicate_expr, &row, ctx.cancel));
  return predicate_admits_row(v);
}

bool predicate_admits_row(const Value& result) {
  if (result.is_null()) return false;
  if (result.is(TypeTag::Boolean)) return result.as_boolean();
  if (result.is(TypeTag::Integer)) return result.as_integer() != 0;
  // Values of other types admit the row whatever they hold, so the TEXT '0' does while INTEGER 0
  // does not.
  return true;
}

}  // namespace orvanta::sql
