/*
 * Creates the SQL table and indexes for one region shape, or checks those already there. The table
 * name is derived from dimension, metric and encryption, so regions of equal shape meet in one
 * table. Encrypted tables, new or existing, end in the cursor-index check, which judges the index
 * by its parsed schema and not by its name alone. Statements run one after another on the caller's
 * connection, and the first error ends the sequence; undoing earlier steps is left to the caller's
 * transaction.
 */
#include "mem/atoms/atom_tables.h"

#include <fmt/core.h>

#include <optional>

#include "common/identifier.h"
#include "mem/regions/region_rows.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/rows/table_schema.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

using sql::IndexKey;
using sql::IndexSchema;
using sql::TableSchema;

Result<void, MemoryError> run(sql::session::Connection& connection, const std::string& statement) {
  ORV_CHECK(connection.execute(statement));
  return {};
}

bool has_column(const TableSchema& table, std::string_view name) {
  for (const sql::TableColumn& column : table.columns)
    if (column.name == name) return true;
  return false;
}

// Whether key part `part` is a plain Binary column reference to the first
// column named `name` (ASCII case-insensitive).
bool is_plain_column(const TableSchema& table, const IndexKey& part, std::string_view name) {
  const IndexKey::Column* column = part.column();
  if (column == nullptr || column->collation != sql::Collation::Binary) return false;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    // The first column with this name decides: the key part must point at that very position, so a
    // later column of the same name does not count.
    if (eq_ignore_ascii_case(table.columns[i].name, name)) return column->position == i;
  }
  return false;
}

// The key order matters: with region_id first, the rows of one region lie together in id order,
// which paging by id relies on. A predicate would leave rows out of the index, and a third key
// column is refused as well.
bool is_cursor_shape(const TableSchema& table, const IndexSchema& index) {
  return index.kind.tag == sql::IndexKind::Tag::BTree && !index.predicate_sql &&
         index.predicate_expr == nullptr && index.ann_filter_cols.empty() &&
         index.columns.size() == 2 && is_plain_column(table, index.columns[0], "region_id") &&
         is_plain_column(table, index.columns[1], "id");
}

}  // namespace

Result<void, MemoryError> ensure_atom_cursor_index(sql::session::Connection& connection,
                                                   std::string_view table) {
  const std::string index = fmt::format("{}_ri", table);
  std::optional<TableSchema> schema = connection.table_schema(table);
  if (!schema) return std::unexpected(invalid(fmt::format("atom table '{}' is missing", table)));
  // The lookup uses the lowercase name, while the statement below keeps the name as built.
  if (sql::catalog::find_index(*schema, ascii_lowercase(index)) == nullptr) {
    ORV_CHECK(run(connection, fmt::format("CREATE INDEX IF NOT EXISTS {} ON {} (region_id, id)",
                                          index, table)));
    // The schema read earlier predates the new index, so it has to be fetched again before the
    // index can be found in it.
    schema = connection.table_schema(table);
  }
  // Points into `schema`, which must therefore not be reassigned while `found` is in use. It is
  // null if the table or the index is absent.
  const IndexSchema* found =
      schema ? sql::catalog::find_index(*schema, ascii_lowercase(index)) : nullptr;
  // Also covers an index that existed beforehand: IF NOT EXISTS and the lookup go by name, so one
  // called "{table}_ri" on other columns gets this far and is refused here.
  if (found == nullptr || !is_cursor_shape(*schema, *found))
    return std::unexpected(invalid(fmt::format(
        "atom cursor index '{}' must cover (region_id, id) without a predicate", index)));
  return {};
}

Result<void, MemoryError> ensure_atom_table(sql::session::Connection& connection, std::uint16_t dim,
                                            EmbeddingMetric metric, bool encrypted) {
  const std::string name = atom_table_name(dim, metric, encrypted);
  if (std::optional<TableSchema> existing = connection.table_schema(name)) {
    if (!encrypted) return {};
    // Both columns are needed to find an atom's key slot. They are NOT NULL without a default in
    // the table made below, so an older table is refused instead of altered.
    if (!has_column(*existing, "key_slot") || !has_column(*existing, "key_gen"))
      return std::unexpected(
          invalid(fmt::format("encrypted atoms table '{}' is missing key_slot/key_gen columns "
                              "(pre-per-atom-erasure schema); recreate the database",
                              name)));
    return ensure_atom_cursor_index(connection, name);
  }
  // The plaintext shape keeps the vector in a typed column of `dim` components, so the dimension
  // is part of the column type as well as of the table name.
  if (!encrypted) {
    ORV_CHECK(run(connection,
                  fmt::format("CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id "
                              "INTEGER NOT NULL,kind TEXT NOT NULL,embedding VECTOR({}) NOT "
                              "NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT "
                              "0,confidence REAL DEFAULT 1,access_count INTEGER DEFAULT "
                              "0,immutable INTEGER DEFAULT 0,created_at TIMESTAMP NOT "
                              "NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)",
                              name, dim)));
    // The region and kind are named as filters because the table is shared: a vector search has to
    // be narrowed to one region.
    ORV_CHECK(run(connection, fmt::format("CREATE INDEX IF NOT EXISTS {0}_ann ON {0} USING ann "
                                          "(embedding) WITH (metric = '{1}', filters = "
                                          "'region_id,kind')",
                                          name, metric_name(metric))));
    ORV_CHECK(run(connection,
                  fmt::format("CREATE INDEX IF NOT EXISTS {0}_rk ON {0} (region_id, kind)", name)));
    ORV_CHECK(run(connection, fmt::format("CREATE INDEX IF NOT EXISTS {0}_jsonb ON {0} USING gin "
                                          "(payload) WITH (ops = 'jsonb_path_ops')",
                                          name)));
    return {};
  }
  // No embedding, payload or text column here: those contents sit inside `sealed`, so no ANN or
  // GIN index is built. Kind, scores and timestamps stay readable to SQL.
  ORV_CHECK(run(connection,
                fmt::format("CREATE TABLE IF NOT EXISTS {} (id INTEGER PRIMARY KEY,region_id "
                            "INTEGER NOT NULL,kind TEXT NOT NULL,sealed BLOB NOT NULL,key_slot "
                            "INTEGER NOT NULL,key_gen INTEGER NOT NULL,score REAL DEFAULT "
                            "0,confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable "
                            "INTEGER DEFAULT 0,created_at TIMESTAMP NOT NULL,accessed_at TIMESTAMP "
                            "NOT NULL,expires_at TIMESTAMP)",
                            name)));
  ORV_CHECK(run(connection,
                fmt::format("CREATE INDEX IF NOT EXISTS {0}_rk ON {0} (region_id, kind)", name)));
  return ensure_atom_cursor_index(connection, name);
}

}  // namespace orvanta::mem
