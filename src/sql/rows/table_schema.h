// TableSchema: one table's definition and the column layout derived from it.
//
// Layer: sql (schema). A row is stored as one B+tree entry: the key holds the
// primary-key columns (key_encoding.h), the value the other columns in their
// physical slots (row_encoding.h). Live non-key columns take the slots that are
// not dropped, in ascending logical order, so dropping a column leaves every
// other slot where it was and an added column takes the next slot at the end.
//
// Expressions (DEFAULT, CHECK, GENERATED, partial-index predicates, index key
// expressions) are kept as their SQL text beside the parsed tree; only the text
// is ever stored. A TableSchema is immutable once built and shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {

// The engine's lowered expression tree (built by the SQL front end).
struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;
class ColumnMap;

enum class GeneratedKind : std::uint8_t { Stored = 0, Virtual = 1 };

// TableColumn::answer_from for a name answering by its part past the last '.'.
inline constexpr std::uint32_t kAnswerPastLastDot = ~std::uint32_t{0};

// The part of `name` that references answer to under `answer_from`.
inline std::string_view name_answer(std::string_view name, std::uint32_t answer_from) {
  if (answer_from != kAnswerPastLastDot) return name.substr(answer_from < name.size() ? answer_from : name.size());
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

struct TableColumn {
  std::string name;                  // as declared
  DataType data_type;                // tag and, for VECTOR, dimension
  std::uint16_t position = 0;        // logical position: index in TableSchema::columns
  bool nullable = true;              // false for NOT NULL
  ExprPtr default_expr;              // parsed DEFAULT
  std::optional<std::string> default_sql;
  ExprPtr check_expr;                // parsed column CHECK
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;
  ExprPtr generated_expr;            // parsed GENERATED ALWAYS AS
  std::optional<std::string> generated_sql;
  std::optional<GeneratedKind> generated_kind;  // absent for ordinary columns
  Collation collation = Collation::Binary;      // byte 3 (kNoCollation): none
  // Where, in `name` past item_prefix, the name that references answer to
  // starts; not stored. kAnswerPastLastDot: past the last '.', for a name that
  // is an expression's text ("b.id" answers to "id"). Otherwise a byte
  // offset: 0 takes the name whole, a '.' in it included (a stored "x.v"
  // answers to x.v only, and so does an alias "x.v"); 2 for "b.x.v", the
  // output of the reference b."x.v". TableSchema::create sets 0; from_columns
  // takes the forms its caller knows (kAnswerPastLastDot for the others); a
  // query's output columns, a materialized view's backing table among them,
  // take their items' forms.
  std::uint32_t answer_from = kAnswerPastLastDot;
  // In a FROM clause's scope, the bytes of `name` that are the item's
  // qualifier and its '.' ("a." of "a.id"); 0 elsewhere.
  std::uint32_t item_prefix = 0;
};

struct IndexKey {
  struct Column {
    std::uint16_t position = 0;
    Collation collation = Collation::Binary;
  };
  struct Expression {
    ExprPtr expr;
    std::string sql;
  };
  std::variant<Column, Expression> part;

  const Column* column() const { return std::get_if<Column>(&part); }
  const Expression* expression() const { return std::get_if<Expression>(&part); }
};

enum class GinOpclass : std::uint8_t { JsonbOps = 0, JsonbPathOps = 1 };
enum class AnnMetric : std::uint8_t { L2 = 0, Inner = 1, Cosine = 2 };

struct IndexKind {
  enum class Tag : std::uint8_t { BTree = 0, Gin = 1, Fts = 2, Ann = 3 };
  Tag tag = Tag::BTree;
  std::uint8_t parameter = 0;  // GinOpclass, FTS config_id or AnnMetric
};

struct IndexSchema {
  ExprPtr predicate_expr;                    // partial-index WHERE
  std::string name;
  std::vector<IndexKey> columns;             // key parts in order
  std::vector<std::uint16_t> ann_filter_cols;
  std::optional<std::string> predicate_sql;
  IndexKind kind;
  bool unique = false;

  bool is_pure_column_index() const;
};

struct TableCheckConstraint {
  std::optional<std::string> name;
  ExprPtr expr;
  std::string sql;
};

enum class FkAction : std::uint8_t { NoAction = 0, Restrict = 1, Cascade = 2, SetNull = 3, SetDefault = 4 };

struct ForeignKeyDef {
  std::optional<std::string> name;
  std::vector<std::uint16_t> columns;            // referencing logical positions
  std::string foreign_table;
  std::vector<std::string> referred_columns;     // in the order of `columns`
  FkAction on_delete = FkAction::NoAction;
  FkAction on_update = FkAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
};

// The name map of a schema: built once, by the first caller, under a one-time
// guard (concurrent first callers wait for that build). A copy starts unbuilt
// and builds its own; a moved-from holder has none and must not be asked.
class LazyColumnMap {
 public:
  LazyColumnMap();
  ~LazyColumnMap();
  LazyColumnMap(const LazyColumnMap&);
  LazyColumnMap& operator=(const LazyColumnMap&);
  LazyColumnMap(LazyColumnMap&&) noexcept;
  LazyColumnMap& operator=(LazyColumnMap&&) noexcept;

  const ColumnMap& get(const std::vector<TableColumn>& columns) const;
  bool built() const noexcept;

 private:
  struct Cell;
  std::unique_ptr<Cell> cell_;
};

inline constexpr std::size_t kMaxLogicalColumns = 65535;
// The all-ones entry of the physical-to-logical map: a dropped slot.
inline constexpr std::size_t kDroppedSlot = static_cast<std::size_t>(-1);

class TableSchema {
 public:
  // Builds the layout; "schema exceeds 65535 logical columns", "schema physical
  // column position exceeds u16" or "invalid dropped physical column positions".
  static Result<TableSchema, SqlError> create(std::string name, std::vector<TableColumn> columns,
                                              std::vector<std::uint16_t> primary_key,
                                              std::vector<IndexSchema> indexes,
                                              std::vector<TableCheckConstraint> checks,
                                              std::vector<ForeignKeyDef> foreign_keys,
                                              std::vector<std::uint16_t> dropped);
  // The schema of a derived row source: NULL-typed nullable columns, the given
  // collations (Binary past the end of the list) and answer forms
  // (kAnswerPastLastDot past the end), no key.
  static Result<TableSchema, SqlError> from_columns(std::string name,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<std::uint8_t>& collations,
                                                    std::span<const std::uint32_t> answers = {});

  std::string name;
  std::vector<TableColumn> columns;
  std::vector<std::uint16_t> primary_key;
  std::vector<IndexSchema> indexes;
  std::vector<TableCheckConstraint> check_constraints;
  std::vector<ForeignKeyDef> foreign_keys;
  bool strict = false;
  bool temporary = false;  // made by CREATE TEMP TABLE: the open sweep may drop it

  const std::vector<std::size_t>& primary_key_positions() const { return pk_positions_; }
  // Logical positions of the non-key columns, ascending.
  const std::vector<std::size_t>& non_key_positions() const { return non_key_positions_; }
  const std::vector<std::uint16_t>& dropped_physical_positions() const { return dropped_; }
  // Per physical slot: the logical position stored there, or kDroppedSlot.
  const std::vector<std::size_t>& physical_to_logical() const { return physical_to_logical_; }
  // For the k-th non-key column, its physical slot.
  const std::vector<std::uint16_t>& non_key_physical_positions() const { return non_key_slots_; }
  std::size_t physical_slot_count() const { return physical_to_logical_.size(); }
  bool has_virtual() const { return has_virtual_; }

  // The index of `position` in the primary key, or none.
  std::optional<std::size_t> key_index_of(std::size_t position) const;
  // The physical slot of a non-key column, or none for key columns.
  std::optional<std::uint16_t> slot_of(std::size_t position) const;

  // The name map over `columns`, built on first use (thread-safe).
  const ColumnMap& column_map() const { return name_map_.get(columns); }
  bool column_map_built() const noexcept { return name_map_.built(); }

 private:
  std::vector<std::size_t> pk_positions_;
  std::vector<std::size_t> non_key_positions_;
  std::vector<std::uint16_t> dropped_;
  std::vector<std::size_t> physical_to_logical_;
  std::vector<std::uint16_t> non_key_slots_;
  bool has_virtual_ = false;
  LazyColumnMap name_map_;
};

// The checks the stored-schema writer and reader run on a layout.
Result<void, SqlError> validate_physical_positions(std::size_t column_count,
                                                   std::size_t non_key_count,
                                                   const std::vector<std::uint16_t>& dropped);
Result<void, SqlError> validate_physical_positions(const TableSchema& schema);

}  // namespace orvanta::sql
