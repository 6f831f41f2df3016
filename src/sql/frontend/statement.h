// Statement: the engine's fully lowered form of one SQL statement, with the
// records of its 26 variants.
//
// Layer: sql/frontend. The statement cache, the planner and every executor
// consume it and never see the parser's tree. Names are already strings: the
// qualified-name form (parts joined with ".", case as written) unless a field
// says lower-cased (ASCII A-Z folded). Every stored expression (DEFAULT, CHECK,
// GENERATED, partial-index predicate, trigger WHEN, view body) is kept twice:
// as the tree and as SQL text rendered from the parsed syntax.
//
// A Statement owns its whole payload; the large payloads sit behind Boxed.
// The order of Statement::Node is fixed and StatementKind mirrors it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/value/data_type.h"
#include "sql/frontend/boxed.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/query.h"
#include "sql/rows/table_schema.h"

namespace orvanta::sql::frontend {

struct Statement;
struct CreateMatviewStmt;
struct CreateTriggerStmt;
struct AlterTableStmt;
void boxed_delete(Statement* p) noexcept;
Statement* boxed_clone(const Statement& v);
void boxed_delete(CreateMatviewStmt* p) noexcept;
CreateMatviewStmt* boxed_clone(const CreateMatviewStmt& v);
void boxed_delete(CreateTriggerStmt* p) noexcept;
CreateTriggerStmt* boxed_clone(const CreateTriggerStmt& v);
void boxed_delete(AlterTableStmt* p) noexcept;
AlterTableStmt* boxed_clone(const AlterTableStmt& v);

// Shared with the catalog's schema records: the same values and bytes.
using sql::GeneratedKind;  // Stored 0, Virtual 1
using sql::IndexKind;      // BTree, Gin + opclass, Fts + config id, Ann + metric
using ForeignKeyAction = sql::FkAction;  // NoAction 0 (also when none written) .. SetDefault 4

// One column definition; also the payload of ALTER TABLE ADD COLUMN.
// With `generated_expr` present, `generated_sql` and `generated_kind` are
// present and `default_expr` is absent.
struct ColumnSpec {
  std::string name;  // as written
  DataType data_type;
  bool nullable = true;  // false under NOT NULL or PRIMARY KEY
  bool is_primary_key = false;
  std::optional<Expr> default_expr;
  std::optional<std::string> default_sql;
  std::optional<Expr> check_expr;
  std::optional<std::string> check_sql;
  std::optional<std::string> check_name;  // CONSTRAINT name of a column CHECK
  std::optional<Expr> generated_expr;
  std::optional<std::string> generated_sql;
  std::optional<GeneratedKind> generated_kind;
  Collation collation = Collation::Binary;  // COLLATE given, else Binary; INTERVAL: IntervalLength
};

struct ForeignKeyDef {
  std::optional<std::string> name;
  std::vector<std::string> columns;           // referencing, lower-cased
  std::string foreign_table;                  // lower-cased
  std::vector<std::string> referred_columns;  // lower-cased; empty when none listed
  ForeignKeyAction on_delete = ForeignKeyAction::NoAction;
  ForeignKeyAction on_update = ForeignKeyAction::NoAction;
  bool deferrable = false;
  bool initially_deferred = false;
};

struct UniqueIndexDef {
  std::optional<std::string> name;   // absent for column-level UNIQUE
  std::vector<std::string> columns;  // lower-cased
};

// A table-level CHECK.
struct TableCheckConstraint {
  std::optional<std::string> name;
  Expr expr;
  std::string sql;
};

struct CreateTableStmt {
  std::string name;
  std::vector<ColumnSpec> columns;       // declaration order
  std::vector<std::string> primary_key;  // key order, as written; empty without a key
  bool if_not_exists = false;
  std::vector<TableCheckConstraint> check_constraints;
  std::vector<ForeignKeyDef> foreign_keys;  // column-level first, then table-level
  std::vector<UniqueIndexDef> unique_indices;
  bool strict = false;
  bool temporary = false;
  // Set by the session for the CREATE under a TEMP table's internal name: the
  // stored definition says TEMP, and only such tables are swept at open.
  bool temp_internal = false;
};

struct DropTableStmt {
  std::string name;
  bool if_exists = false;
};

// `columns`, `key_exprs` and `collations` are parallel, one entry per key part.
struct CreateIndexStmt {
  std::string index_name;
  std::string table_name;
  std::vector<std::string> columns;             // column name, or the SQL text of an expression key
  std::vector<std::optional<Expr>> key_exprs;   // absent for a plain column key
  bool unique = false;
  bool if_not_exists = false;
  std::optional<std::string> predicate_sql;     // partial-index WHERE
  std::optional<Expr> predicate_expr;
  std::vector<std::optional<Collation>> collations;  // COLLATE written on the key part
  IndexKind kind;
  std::vector<std::string> ann_filter_cols;     // empty for other kinds
  bool concurrently = false;
};

struct DropIndexStmt {
  std::string index_name;
  bool if_exists = false;
};

struct CreateViewStmt {
  std::string name;
  std::string sql;                          // the view query as SQL text
  std::vector<std::string> column_aliases;  // lower-cased; empty without a column list
  bool or_replace = false;
  bool if_not_exists = false;
};

struct DropViewStmt {
  std::string name;
  bool if_exists = false;
};

struct CreateMatviewStmt {
  std::string name;
  std::string select_sql;
  SelectQuery select_parsed;
  bool with_data = true;  // false after WITH NO DATA
  bool if_not_exists = false;
};

struct RefreshMatviewStmt {
  std::string name;
  bool concurrently = false;
};

struct DropMatviewStmt {
  std::string name;
  bool if_exists = false;
  bool cascade = false;
};

struct ReindexTarget {
  enum class Kind : std::uint8_t {
    All,           // REINDEX, REINDEX DATABASE
    Table,         // REINDEX TABLE name
    Index,         // REINDEX INDEX name
    TableOrIndex,  // REINDEX name: either
  };
  Kind kind = Kind::All;
  std::string name;  // empty for All
};

enum class TriggerTiming : std::uint8_t { Before, After, InsteadOf };
enum class TriggerGranularity : std::uint8_t { ForEachRow, ForEachStatement };

struct TriggerEvent {
  enum class Kind : std::uint8_t { Insert, Update, Delete };
  Kind kind = Kind::Insert;
  std::vector<std::string> columns;  // Update OF columns, lower-cased; empty otherwise
};

struct TransitionTables {
  std::optional<std::string> new_table_alias;  // REFERENCING NEW TABLE AS name
  std::optional<std::string> old_table_alias;  // REFERENCING OLD TABLE AS name
};

struct CreateTriggerStmt {
  std::string name;
  std::string target;  // the table or view
  TriggerTiming timing = TriggerTiming::Before;
  std::vector<TriggerEvent> events;  // never empty
  TriggerGranularity granularity = TriggerGranularity::ForEachRow;
  std::optional<TransitionTables> referencing;
  std::optional<std::string> when_sql;
  std::optional<Expr> when_expr;
  std::string body_sql;            // body statements as SQL text joined with ";"
  std::vector<Statement> body;     // lowered body statements in order
  bool if_not_exists = false;
};

struct DropTriggerStmt {
  std::string name;
  std::optional<std::string> table;
  bool if_exists = false;
};

// One ALTER TABLE action.
struct AlterTableOp {
  struct AddColumn {
    ColumnSpec column;
    std::optional<ForeignKeyDef> foreign_key;
    bool if_not_exists = false;
  };
  struct DropColumn {
    std::string name;
    bool if_exists = false;
  };
  struct RenameColumn {
    std::string old_name;
    std::string new_name;
  };
  struct RenameTable {
    std::string new_name;
  };
  struct DisableTrigger {
    std::string name;  // lower-cased
  };
  struct EnableTrigger {
    std::string name;  // lower-cased
  };
  struct DisableAllTriggers {};
  struct EnableAllTriggers {};
  std::variant<AddColumn, DropColumn, RenameColumn, RenameTable, DisableTrigger, EnableTrigger,
               DisableAllTriggers, EnableAllTriggers>
      op;
};

struct AlterTableStmt {
  std::string table;
  AlterTableOp op;
};

struct InsertSource {
  struct Values {
    std::vector<std::vector<Expr>> rows;  // widths are checked by the executor
  };
  struct Select {
    SelectQuery query;
  };
  std::variant<Values, Select> source;
};

// (column name, value) in SET order.
using Assignment = std::pair<std::string, Expr>;

struct ConflictTarget {
  struct Constraint {
    std::string name;
  };
  struct Columns {
    std::vector<std::string> names;
  };
  std::variant<Constraint, Columns> target;
};

struct ConflictAction {
  struct DoNothing {};
  struct DoUpdate {
    std::vector<Assignment> assignments;
    std::optional<Expr> where_clause;
  };
  std::variant<DoNothing, DoUpdate> action;
};

struct OnConflictClause {
  std::optional<ConflictTarget> target;
  ConflictAction action;
};

struct InsertStmt {
  std::string table;                 // lower-cased
  std::string written_table;         // the target as written; empty when built without text
  std::vector<std::string> columns;  // lower-cased; empty without a column list
  InsertSource source;
  std::optional<OnConflictClause> on_conflict;
  std::optional<std::vector<SelectItem>> returning;

  // The target as messages name it: as written, else the stored form.
  const std::string& target_as_written() const noexcept { return written_table.empty() ? table : written_table; }
};

struct UpdateStmt {
  std::string table;
  std::vector<Assignment> assignments;
  std::optional<Expr> where_clause;
  std::optional<std::vector<SelectItem>> returning;
};

struct DeleteStmt {
  std::string table;
  std::optional<Expr> where_clause;
  std::optional<std::vector<SelectItem>> returning;
};

struct TruncateStmt {
  std::vector<std::string> tables;  // statement order, at least one
};

enum class AccessMode : std::uint8_t { Default, ReadWrite, ReadOnly };

struct TimeZoneSetting {
  struct Default {};
  struct Local {};
  struct Named {
    std::string text;  // a zone name or any other text, resolved later
  };
  struct OffsetSeconds {
    std::int32_t seconds = 0;  // within -15:59:59..+15:59:59
  };
  std::variant<Default, Local, Named, OffsetSeconds> setting;
};

// Mirrors the order of Statement::Node.
enum class StatementKind : std::uint8_t {
  CreateTable, DropTable, CreateIndex, DropIndex, CreateView, DropView, CreateMaterializedView,
  RefreshMaterializedView, DropMaterializedView, Reindex, CreateTrigger, DropTrigger, AlterTable,
  Insert, Select, Update, Delete, Truncate, Begin, Commit, Rollback, Savepoint, ReleaseSavepoint,
  RollbackTo, SetTimezone, Explain,
};
inline constexpr int kStatementKindCount = 26;
const char* statement_kind_name(StatementKind kind) noexcept;

struct Statement {
  struct Begin {
    AccessMode access_mode = AccessMode::Default;
  };
  struct Commit {};
  struct Rollback {};
  struct Savepoint {
    std::string name;  // lower-cased
  };
  struct ReleaseSavepoint {
    std::string name;  // lower-cased
  };
  struct RollbackTo {
    std::string name;  // lower-cased
  };
  struct SetTimezone {
    TimeZoneSetting zone;
    bool local = false;
  };
  // `inner` may be any variant, Explain included.
  struct Explain {
    Boxed<Statement> inner;
    bool analyze = false;
  };

  using Node = std::variant<CreateTableStmt, DropTableStmt, CreateIndexStmt, DropIndexStmt, CreateViewStmt,
                            DropViewStmt, Boxed<CreateMatviewStmt>, RefreshMatviewStmt, DropMatviewStmt,
                            ReindexTarget, Boxed<CreateTriggerStmt>, DropTriggerStmt, Boxed<AlterTableStmt>,
                            InsertStmt, Boxed<SelectQuery>, UpdateStmt, DeleteStmt, TruncateStmt, Begin,
                            Commit, Rollback, Savepoint, ReleaseSavepoint, RollbackTo, SetTimezone, Explain>;
  Node node;

  Statement() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Statement> && std::is_constructible_v<Node, T &&>)
  Statement(T&& payload) : node(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  // Defined once in tree.cpp, like Expr's.
  Statement(const Statement& other);
  Statement(Statement&& other) noexcept;
  Statement& operator=(const Statement& other);
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  StatementKind kind() const noexcept { return static_cast<StatementKind>(node.index()); }

  // The payload of type T, looking through the box of a boxed payload; null
  // when the statement holds another variant.
  template <class T>
  const T* as() const noexcept {
    if constexpr (is_boxed_payload<T>) {
      const auto* b = std::get_if<Boxed<T>>(&node);
      return b ? b->get() : nullptr;
    } else {
      return std::get_if<T>(&node);
    }
  }
  template <class T>
  T* as() noexcept {
    return const_cast<T*>(std::as_const(*this).as<T>());
  }

 private:
  template <class T>
  static constexpr bool is_boxed_payload =
      std::is_same_v<T, CreateMatviewStmt> || std::is_same_v<T, CreateTriggerStmt> ||
      std::is_same_v<T, AlterTableStmt> || std::is_same_v<T, SelectQuery>;
};

static_assert(std::variant_size_v<Statement::Node> == kStatementKindCount);

// A statement holding `payload`, boxing it where the variant holds a box.
template <class T>
Statement make_statement(T payload) {
  if constexpr (std::is_same_v<T, CreateMatviewStmt> || std::is_same_v<T, CreateTriggerStmt> ||
                std::is_same_v<T, AlterTableStmt> || std::is_same_v<T, SelectQuery>) {
    return Statement{boxed(std::move(payload))};
  } else {
    return Statement{std::move(payload)};
  }
}

}  // namespace orvanta::sql::frontend
