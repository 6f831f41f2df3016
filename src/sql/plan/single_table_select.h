// A one-table SELECT prepared once and run many times: how each output row is
// made from a stored entry (ProjectionPlan), the output names, and, when the
// WHERE clause pins the whole primary key to literals or parameters, a key
// template for a point lookup. Also the whole-table projection scan that
// answers SELECT items FROM t with no other clause.
//
// Layer: sql/plan. Plans refer to column positions of the schema they were
// built from; a schema change needs a new preparation. Running reads the
// statement's bound parameters from the calling thread's statement cells.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/frontend/expr.h"
#include "sql/plan/access_path.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/key_prefix_template.h"
#include "sql/plan/listed_key_template.h"
#include "sql/plan/query_result.h"
#include "sql/plan/stored_cells.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql {
struct DecodePlan;
}
namespace orvanta::sql::frontend {
struct SelectItem;
struct SelectStmt;
}  // namespace orvanta::sql::frontend
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::plan {

struct ProjectionPlan {
  enum class Kind : std::uint8_t {
    AllColumns,   // every column once, in table order (e.g. *)
    ColumnList,   // columns by position, repeats allowed
    StoredCells,  // distinct columns read in place: the one key column and
                  // stored cells without DEFAULT or generation
    Expressions,  // row-computable item expressions over decoded columns
  };
  Kind kind = Kind::AllColumns;
  std::vector<std::size_t> positions;  // ColumnList, StoredCells: in select order
  std::vector<Expr> exprs;             // Expressions: in select order
  std::shared_ptr<const DecodePlan> decode;  // the columns decoded per entry (not StoredCells)
  // StoredCells: the stored slots to read (ascending) and the output index of
  // each, and the output indexes of the key column.
  std::vector<std::uint16_t> slots;
  std::vector<std::size_t> slot_targets;
  std::vector<std::size_t> key_targets;
  // StoredCells: the wanted cells at fixed offsets, for rows that qualify
  // (stored_cells.h); none: every row walks its cells.
  std::optional<FixedCells> fixed_cells;
  // StoredCells: the key is one INTEGER column; a key of another type is
  // "not an integer key".
  bool key_is_integer = false;
  // The logical positions the plan reads, ascending.
  std::vector<std::size_t> needed;
};

// The plan for `items`, or none when an item is neither a column, a wildcard
// nor a row-computable expression.
std::optional<ProjectionPlan> plan_projection(const std::vector<frontend::SelectItem>& items,
                                              const TableSchema& table);

// Output names: a wildcard gives every column name, an item its alias or its
// SQL text.
std::vector<std::string> select_output_names(const std::vector<frontend::SelectItem>& items,
                                             const TableSchema& table);

// Literals, columns, and operators, IN lists, BETWEEN, CASE and COALESCE over
// them; function calls, casts, LIKE, parameters and subqueries are not.
bool expr_is_row_computable(const Expr& expr);

// True when a @> or @@ operator is reachable through operators, IS [NOT] NULL
// and BETWEEN.
bool expr_has_match_operator(const Expr& expr);

// The output row of one stored entry.
Result<Row, SqlError> project_stored_entry(const ProjectionPlan& plan, const TableSchema& table,
                                           EntryBytes key, EntryBytes value,
                                           const CancelFlag* interrupt);
// The same row written into `out`, whose cells (and block) are reused: a
// scan that hands each row on and then takes the next.
Result<void, SqlError> project_stored_entry_into(const ProjectionPlan& plan, const TableSchema& table,
                                                 EntryBytes key, EntryBytes value,
                                                 const CancelFlag* interrupt, Row& out);

// The output row of a decoded full-width table row.
Result<Row, SqlError> project_row(const ProjectionPlan& plan, const TableSchema& table, Row row,
                                  const CancelFlag* interrupt);

// Whether the index walked by `path` holds every needed column in its key:
// the map from table position to key-part position of its Binary plain
// columns (a column appearing twice keeps its last position), when every
// needed column is a primary-key column or in the map; none otherwise, and
// for any path other than a full (non-partial) B-tree index walk.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> index_covers_columns(
    const TableSchema& table, const AccessPath& path, std::span<const std::size_t> needed);

// One primary-key column of a key template: a literal or a parameter number.
struct KeySlot {
  std::variant<Value, std::size_t> source;
};

// The key template of a WHERE clause that is an AND of `key column =
// literal-or-parameter`, one per key column; none otherwise.
std::optional<std::vector<KeySlot>> pk_lookup_template(const frontend::SelectStmt& select,
                                                       const TableSchema& table);

// Whether a key value of this type encodes equal exactly when the values are
// equal under `=` (so a row found by key is every row `=` would keep).
bool key_equality_is_exact(const Value& v);

class RowFilter;
class RowRecycler;

struct SingleTableSelect {
  enum class Kind : std::uint8_t { KeyLookup, FilteredScan };
  Kind kind = Kind::FilteredScan;
  ProjectionPlan projection;  // built over `*table`
  std::vector<std::string> output_names;
  std::shared_ptr<const TableSchema> table;  // a copy, shared by the plans
  std::shared_ptr<const Expr> where;
  std::shared_ptr<const RowFilter> filter;  // `where` over the needed columns
  std::shared_ptr<const RowFilter> unfiltered;  // the needed columns alone
  std::vector<KeySlot> key_template;  // KeyLookup
  std::vector<std::size_t> needed;    // FilteredScan: projection and WHERE columns, ascending
  // FilteredScan: the key prefix a WHERE of leading key equalities gives
  // each run, without planning the WHERE again.
  std::optional<KeyPrefixTemplate> key_prefix;
  // FilteredScan: the keys a WHERE of one short key list gives each run.
  std::optional<ListedKeyTemplate> listed_keys;
  // KeyLookup: the LIMIT, at least 1. A lookup by an exact key finds one row
  // or none; a key that is not exact (a REAL zero, a converted value) is
  // scanned for and may match more, which the limit then cuts.
  std::optional<std::uint64_t> limit;
};

// None unless `select` is a one-table SELECT with a WHERE clause and nothing
// else to do after the scan (no joins, grouping, ordering, OFFSET, DISTINCT,
// table functions or subqueries in FROM; a LIMIT only as an INTEGER literal
// of at least 1 on a key lookup), over a base table without VIRTUAL columns,
// with a projection plan, and no full-text or containment operator.
std::optional<SingleTableSelect> prepare_single_table_select(const catalog::Catalog& catalog,
                                                             const frontend::SelectStmt& select);

class RowSink;

// Runs a prepared SELECT with the statement's current parameters. With
// `sink`, each output row goes to it as it is made, in the same order, and
// the result holds only the column names. Without one, a key range fills
// rows taken from `recycler` (none: new rows) where it can.
Result<QueryResult, SqlError> run_single_table_select(const SingleTableSelect& prepared,
                                                      EntrySource& source,
                                                      const CancelFlag* interrupt,
                                                      RowRecycler* recycler = nullptr,
                                                      RowSink* sink = nullptr);

// The projection of SELECT items FROM t with no other clause; none for any
// other shape.
std::optional<ProjectionPlan> plain_projection_plan(const frontend::SelectStmt& select,
                                                    const TableSchema& table);

// SELECT items FROM t with no other clause: every live entry projected in
// primary-key order; none (not applicable, nothing read) for any other shape.
// With `sink`, as run_single_table_select.
Result<std::optional<QueryResult>, SqlError> plain_projection_scan(
    const frontend::SelectStmt& select, const TableSchema& table, EntrySource& source,
    const CancelFlag* interrupt, RowSink* sink = nullptr);

}  // namespace orvanta::sql::plan
