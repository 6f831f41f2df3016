// information_schema.table_constraints (primary keys, foreign keys, CHECKs and
// unique indexes) and information_schema.key_column_usage (the columns of
// primary and foreign keys). Unnamed constraints get generated names; several
// unnamed ones of one table share theirs.
#include "sql/catalog/catalog.h"
#include "sql/catalog/system_table_rows.h"

namespace orvanta::sql::catalog::system_rows {
namespace {

// Both system tables take key names from these two helpers, so the rows of one constraint carry
// the same name in each and can be joined on it. A change to the naming must stay in here.
std::string pkey_name(const TableSchema& t) { return t.name + "_pkey"; }
std::string fkey_name(const TableSchema& t, const ForeignKeyDef& fk) {
  return fk.name ? *fk.name : t.name + "_fkey";
}

class TableConstraints final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.table_constraints"; }
  // Builds the whole result in memory. Tables come in name order, and within a table the order is
  // primary key, foreign keys, table CHECKs, column CHECKs, unique indexes. On cancellation the
  // rows gathered so far are dropped and only the error is returned.
  Result<SystemTableRows, SqlError> rows(const Catalog& catalog, const CancelTokenRef& cancel) const override {
    if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
    SystemTableRows out = empty_rows(kTableConstraints);
    std::vector<const TableSchema*> tables = all_tables(catalog);
    if (!sort_refs(tables, by_table_name, cancel)) return std::unexpected(cancelled_error());
    // One step per table, foreign key, table CHECK, column and index visited.
    StepPoll poll(cancel);
    for (const TableSchema* t : tables) {
      // Values are positional and must keep the column order of kTableConstraints. Catalog and
      // schema appear twice, first for the constraint and then for its table.
      auto add = [&](std::string constraint, std::string_view type) {
        out.rows.push_back({text(kCatalogName), text(kSchemaName), Value::text(constraint), text(kCatalogName),
                            text(kSchemaName), text(t->name), text(type)});
      };
      if (!poll.step()) return std::unexpected(cancelled_error());
      if (!t->primary_key.empty()) add(pkey_name(*t), "PRIMARY KEY");
      for (const ForeignKeyDef& fk : t->foreign_keys) {
        if (!poll.step()) return std::unexpected(cancelled_error());
        add(fkey_name(*t, fk), "FOREIGN KEY");
      }
      for (const TableCheckConstraint& check : t->check_constraints) {
        if (!poll.step()) return std::unexpected(cancelled_error());
        add(check.name ? *check.name : t->name + "_check", "CHECK");
      }
      for (const TableColumn& c : t->columns) {
        if (!poll.step()) return std::unexpected(cancelled_error());
        // Either form of a column CHECK, the expression or its SQL text, is enough for a row; a
        // column is skipped only when both are absent.
        if (c.check_expr == nullptr && !c.check_sql) continue;
        // An unnamed CHECK on column "qty" of table "items" becomes "items_qty_check", while an
        // unnamed table CHECK above becomes "items_check".
        add(c.check_name ? *c.check_name : t->name + "_" + c.name + "_check", "CHECK");
      }
      for (const IndexSchema& index : t->indexes) {
        // The step is counted before the unique test, so a table with many plain indexes still
        // notices a cancellation although it emits nothing for them.
        if (!poll.step()) return std::unexpected(cancelled_error());
        if (index.unique) add(index.name, "UNIQUE");
      }
    }
    if (poll.cancelled()) return std::unexpected(cancelled_error());
    return out;
  }
};

class KeyColumnUsage final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.key_column_usage"; }
  // Lists key columns in key order, the primary key before the foreign keys of each table. Unique
  // indexes have a row in table_constraints but none here.
  Result<SystemTableRows, SqlError> rows(const Catalog& catalog, const CancelTokenRef& cancel) const override {
    if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
    SystemTableRows out = empty_rows(kKeyColumnUsage);
    std::vector<const TableSchema*> tables = all_tables(catalog);
    if (!sort_refs(tables, by_table_name, cancel)) return std::unexpected(cancelled_error());
    // One step per emitted row.
    StepPoll poll(cancel);
    for (const TableSchema* t : tables) {
      auto column_name = [t](std::uint16_t position) -> Value {
        // Positions come from a loaded schema and always name a column; an
        // out-of-range one shows NULL rather than failing the read.
        return position < t->columns.size() ? text(t->columns[position].name) : Value();
      };
      // The ordinal arrives already counted from 1. The last two values describe the referred side
      // and are NULL for a primary key.
      auto add = [&](const std::string& constraint, Value column, std::size_t ordinal, Value ref_table,
                     Value ref_column) {
        out.rows.push_back({text(kCatalogName), text(kSchemaName), text(constraint), text(kCatalogName),
                            text(kSchemaName), text(t->name), std::move(column),
                            Value::integer(static_cast<std::int64_t>(ordinal)), std::move(ref_table),
                            std::move(ref_column)});
      };
      const std::string pkey = pkey_name(*t);
      // The loop follows the key, not the table: with primary_key {2, 0} the table's third column
      // gets ordinal 1 and its first column ordinal 2.
      for (std::size_t k = 0; k < t->primary_key.size(); ++k) {
        if (!poll.step()) return std::unexpected(cancelled_error());
        add(pkey, column_name(t->primary_key[k]), k + 1, Value(), Value());
      }
      for (const ForeignKeyDef& fk : t->foreign_keys) {
        const std::string constraint = fkey_name(*t, fk);
        // Referring and referred columns are paired by index, so the k-th entry of
        // referred_columns belongs to the k-th column of the key.
        for (std::size_t k = 0; k < fk.columns.size(); ++k) {
          if (!poll.step()) return std::unexpected(cancelled_error());
          // A key that refers to the other table's primary key names no
          // columns: '' (not NULL) in every row.
          Value referred = text(k < fk.referred_columns.size() ? std::string_view(fk.referred_columns[k]) : "");
          add(constraint, column_name(fk.columns[k]), k + 1, text(fk.foreign_table), std::move(referred));
        }
      }
    }
    if (poll.cancelled()) return std::unexpected(cancelled_error());
    return out;
  }
};

}  // namespace

// The classes are local to this file, so other code obtains them through these factories. They
// have no fields: everything a read needs comes in through the catalog argument.
std::shared_ptr<const SystemTable> make_table_constraints() { return std::make_shared<const TableConstraints>(); }
std::shared_ptr<const SystemTable> make_key_column_usage() { return std::make_shared<const KeyColumnUsage>(); }

}  // namespace orvanta::sql::catalog::system_rows
