/*
 * Builds the bytes of an index entry and turns a predicate's result into a yes or no. A unique
 * index keys a row by its column values alone, so equal rows meet on one key, and the primary key
 * is kept beside it. In a non-unique index, or when a unique one holds a null, the primary key
 * ends the key itself. The two key builders must give the same bytes for the same row.
 */
#include "sql/index_key.h"

#include "common/internal_error.h"

namespace orvanta::sql {

namespace {

void encode_part(const IndexKey& key, const Value& v, KeyBuffer& out) {
  const IndexKey::Column* column = key.column();
  // Expression keys carry no column, hence no collation, and take the plain encoding like binary
  // columns.
  if (column != nullptr && column->collation != Collation::Binary) {
    encode_index_key_value(v, column->collation, out);
  } else {
    encode_key_value(v, out);
  }
}

const Value& row_value(std::span<const Value> row, std::size_t position) {
  if (position >= row.size()) unreachable("index key column outside the row");
  return row[position];
}

}  // namespace

bool encode_index_entry_key(const IndexSchema& index, std::span<const Value> key_values,
                            std::span<const Value> primary_key, KeyBuffer& out) {
  if (key_values.size() != index.columns.size()) unreachable("index key value count mismatch");
  out.clear();
  bool null_in_unique = false;
  for (std::size_t i = 0; i < key_values.size(); ++i) {
    encode_part(index.columns[i], key_values[i], out);
    null_in_unique |= index.unique && key_values[i].is_null();
  }
  // For unique values (7, null) and primary key 3 the key is 7, null, 3, so rows with nulls stay
  // apart when their primary keys differ.
  if (!index.unique || null_in_unique) {
    for (const Value& p : primary_key) encode_key_value(p, out);
  }
  return null_in_unique;
}

bool index_key_from_columns(const IndexSchema& index, std::span<const Value> row,
                            std::span<const Value> primary_key, KeyBuffer& out) {
  out.clear();
  bool null_in_unique = false;
  for (const IndexKey& key : index.columns) {
    const IndexKey::Column* column = key.column();
    // Only plain columns can be read from the row; expression results must come through
    // encode_index_entry_key.
    if (column == nullptr) unreachable("expression key in a pure column index");
    const Value& v = row_value(row, column->position);
    encode_part(key, v, out);
    null_in_unique |= index.unique && v.is_null();
  }
  if (!index.unique || null_in_unique) {
    for (const Value& p : primary_key) encode_key_value(p, out);
  }
  return null_in_unique;
}

KeyBuffer index_key_values(const IndexSchema& index, std::span<const Value> row,
                           std::span<const Value> primary_key) {
  if (!index.unique) return {};
  for (const IndexKey& key : index.columns) {
    if (const IndexKey::Column* column = key.column()) {
      if (row_value(row, column->position).is_null()) return {};
    }
  }
  return encode_key_values(primary_key);
}

// Null does not admit the row, and a non-null value other than a Boolean or an Integer admits it
// whatever it holds.
bool predicate_admits_row(const Value& result) {
  if (result.is_null()) return false;
  if (result.is(TypeTag::Boolean)) return result.as_boolean();
  if (result.is(TypeTag::Integer)) return result.as_integer() != 0;
  return true;
}

}  // namespace orvanta::sql
