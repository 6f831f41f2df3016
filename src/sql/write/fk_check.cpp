#include "sql/write/fk_check.h"

#include <optional>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/value_cast.h"
#include "sql/write/index_entries.h"

namespace orvanta::sql::write {

namespace {

SqlError violation(const ForeignKeyDef& fk) {
  return SqlError::ForeignKeyViolation{fk.name ? *fk.name : fk.foreign_table};
}

// The parent columns a key refers to, in key order: the listed names (ASCII
// case-insensitive, first match in schema order), or the parent's primary key.
Result<std::vector<std::size_t>, SqlError> referenced_positions(const TableSchema& parent,
                                                                const ForeignKeyDef& fk) {
  std::vector<std::size_t> out;
  if (fk.referred_columns.empty()) {
    out = parent.primary_key_positions();
  } else {
    for (const std::string& name : fk.referred_columns) {
      std::optional<std::size_t> found;
      for (const TableColumn& c : parent.columns) {
        if (c.name.size() == name.size() && eq_ignore_ascii_case(c.name, name)) {
          found = c.position;
          break;
        }
      }
      if (!found) return std::unexpected(SqlError::ColumnNotFound{name});
      out.push_back(*found);
    }
  }
  if (out.size() != fk.columns.size()) {
    return std::unexpected(invalid_value("foreign key on '" + fk.foreign_table +
                                         "' has a different number of columns than its parent key"));
  }
  return out;
}

bool compares_bytewise(const TableColumn& c) {
  if (c.data_type.tag() == TypeTag::Text) return c.collation == Collation::Binary;
  if (c.data_type.tag() == TypeTag::Interval) return c.collation != Collation::IntervalLength;
  return true;
}

// The child's value converted to the parent column's type, as the parent
// stored its own; none when no conversion exists (then nothing can match).
std::optional<Value> as_parent_value(const Value& v, const TableColumn& parent_column) {
  auto converted = coerce_to_column_type(v, parent_column.data_type, false);
  if (!converted) return std::nullopt;
  return std::move(*converted);
}

// Encodes the child's values of `fk` as parent key items under `collations`
// (Binary: plain key encoding). False when a value has no parent form.
Result<bool, SqlError> encode_probe(const TableSchema& parent, const ForeignKeyDef& fk,
                                    std::span<const std::size_t> parent_positions,
                                    std::span<const Collation> collations,
                                    std::span<const Value> row, KeyBuffer& out) {
  out.clear();
  for (std::size_t i = 0; i < fk.columns.size(); ++i) {
    std::optional<Value> v = as_parent_value(row[fk.columns[i]], parent.columns[parent_positions[i]]);
    if (!v) return false;
    if (collations[i] == Collation::Binary) {
      ORV_CHECK(encode_key_value(*v, out));
    } else {
      ORV_CHECK(encode_index_key_value(*v, collations[i], out));
    }
  }
  return true;
}

Result<bool, SqlError> key_present(WriteTxn& txn, std::string_view tree, const KeyBuffer& key) {
  auto found = txn.table_get(tree, key);
  if (!found) return std::unexpected(SqlError(std::move(found).error()));
  return found->has_value();
}

Result<void, SqlError> probe_parent(WriteTxn& txn, const TableSchema& parent,
                                    const ForeignKeyDef& fk, std::span<const Value> row,
                                    KeyBuffer& probe) {
  const std::vector<std::size_t> positions = ORV_TRY(referenced_positions(parent, fk));
  // The parent's primary key itself, when every key column compares bytewise.
  const auto& pk = parent.primary_key_positions();
  bool is_pk = positions == pk;
  for (std::size_t p : pk) is_pk = is_pk && compares_bytewise(parent.columns[p]);
  if (is_pk) {
    const std::vector<Collation> binary(positions.size(), Collation::Binary);
    if (!ORV_TRY(encode_probe(parent, fk, positions, binary, row, probe))) {
      return std::unexpected(violation(fk));
    }
    if (ORV_TRY(key_present(txn, parent.name, probe))) return {};
    return std::unexpected(violation(fk));
  }
  // Otherwise a unique, unconditional index over exactly the referenced
  // columns; its entry key is the key items alone (no part is NULL here).
  for (const IndexSchema& index : parent.indexes) {
    if (!index.unique || index.kind.tag != IndexKind::Tag::BTree || index.predicate_expr ||
        index.columns.size() != positions.size()) {
      continue;
    }
    std::vector<Collation> collations;
    bool matches = true;
    for (std::size_t i = 0; i < positions.size() && matches; ++i) {
      const IndexKey::Column* part = index.columns[i].column();
      matches = part != nullptr && part->position == positions[i];
      if (matches) collations.push_back(part->collation);
    }
    if (!matches) continue;
    if (!ORV_TRY(encode_probe(parent, fk, positions, collations, row, probe))) {
      return std::unexpected(violation(fk));
    }
    if (ORV_TRY(key_present(txn, index_tree_name(parent.name, index.name), probe))) return {};
    return std::unexpected(violation(fk));
  }
  return std::unexpected(invalid_value("foreign key references columns of '" + parent.name +
                                       "' that no primary key or unique index backs"));
}

}  // namespace

Result<void, SqlError> check_row_foreign_keys(WriteTxn& txn, const catalog::Catalog& catalog,
                                              const TableSchema& schema, const ForeignKeyDef& fk,
                                              std::span<const Value> row, KeyBuffer& probe) {
  for (std::uint16_t c : fk.columns) {
    if (row[c].is_null()) return {};
  }
  if (fk.deferrable && fk.initially_deferred) {
    auto check = std::make_unique<DeferredRowFkCheck>();
    check->child_table = schema.name;
    for (std::size_t p : schema.primary_key_positions()) ORV_CHECK(encode_key_value(row[p], check->child_key));
    for (std::uint16_t c : fk.columns) check->child_columns.push_back(schema.columns[c].name);
    check->parent_table = fk.foreign_table;
    check->referenced_columns = fk.referred_columns;
    txn.pending_fk_checks.push_back(std::move(check));
    return {};
  }
  if (fk.foreign_table == schema.name) {
    // A row that references its own key needs no probe (it may be the first
    // row of the table).
    const std::vector<std::size_t> positions = ORV_TRY(referenced_positions(schema, fk));
    bool self = true;
    for (std::size_t i = 0; i < positions.size() && self; ++i) {
      const TableColumn& ref = schema.columns[positions[i]];
      std::optional<Value> child = as_parent_value(row[fk.columns[i]], ref);
      if (!child) {
        self = false;
        break;
      }
      KeyBuffer a;
      KeyBuffer b;
      const std::optional<Collation> coll =
          compares_bytewise(ref) ? std::nullopt : std::optional<Collation>(ref.collation);
      ORV_CHECK(encode_index_key_value(*child, coll, a));
      ORV_CHECK(encode_index_key_value(row[positions[i]], coll, b));
      self = a == b;
    }
    if (self) return {};
  }
  const TableSchema* parent = catalog.lookup_table(fk.foreign_table);
  if (parent == nullptr) return std::unexpected(SqlError::TableNotFound{fk.foreign_table});
  return probe_parent(txn, *parent, fk, row, probe);
}

}  // namespace orvanta::sql::write
