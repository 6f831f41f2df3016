// Statement nodes of the SQL syntax tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/parser/ast_box.h"
#include "sql/parser/ast_common.h"
#include "sql/parser/ast_expr.h"
#include "sql/parser/ast_query.h"

namespace orvanta::sql::parser {

struct Statement;

struct QueryStatement {
  Box<Query> query;
  bool operator==(const QueryStatement&) const = default;
};

// SET target = value. A tuple target is SET (a, b) = ...
struct Assignment {
  bool tuple = false;
  std::vector<ObjectName> targets;  // exactly one unless tuple
  Expr value;
  bool operator==(const Assignment&) const = default;
};

// SQLite's INSERT OR <policy> / UPDATE OR <policy>.
enum class ConflictPolicy : uint8_t { Replace, Rollback, Abort, Fail, Ignore };
enum class InsertPriority : uint8_t { LowPriority, Delayed, HighPriority };

struct ConflictTarget {
  bool on_constraint = false;
  ObjectName constraint;
  std::vector<Ident> columns;
  bool operator==(const ConflictTarget&) const = default;
};

struct OnConflictAction {
  bool do_update = false;
  std::vector<Assignment> assignments;
  Box<Expr> selection;  // DO UPDATE ... WHERE
  bool operator==(const OnConflictAction&) const = default;
};

struct OnInsert {
  bool duplicate_key_update = false;            // ON DUPLICATE KEY UPDATE
  std::vector<Assignment> duplicate_assignments;
  std::optional<ConflictTarget> target;         // ON CONFLICT [target]
  OnConflictAction action;
  bool operator==(const OnInsert&) const = default;
};

// VALUES (...) AS name [(columns)]: a name for the proposed row.
struct InsertRowAlias {
  Ident name;
  std::vector<Ident> columns;
  bool operator==(const InsertRowAlias&) const = default;
};

// FORMAT name: the rows follow in that format.
struct InsertFormat {
  Ident name;
  bool operator==(const InsertFormat&) const = default;
};

struct Insert {
  std::vector<std::string> hints;  // /*+ ... */ after INSERT or REPLACE
  std::optional<ConflictPolicy> or_policy;
  bool replace_into = false;
  bool ignore = false;
  bool overwrite = false;
  std::optional<InsertPriority> priority;
  ObjectName table;
  // INSERT INTO [TABLE] FUNCTION f(args): a table function as the target.
  std::optional<std::vector<FunctionArg>> table_function;
  bool table_function_keyword = false;  // TABLE FUNCTION rather than FUNCTION
  std::optional<Ident> alias;
  std::vector<Ident> columns;
  std::optional<std::vector<Expr>> partition;  // PARTITION (p = 1, ...)
  std::vector<Ident> after_columns;            // column list after PARTITION
  std::optional<std::vector<Setting>> settings;
  std::optional<InsertFormat> format;
  std::vector<Assignment> set_assignments;     // INSERT ... SET a = 1
  Box<Query> source;          // empty for DEFAULT VALUES, SET and FORMAT
  std::optional<InsertRowAlias> row_alias;
  bool default_values = false;
  std::optional<OnInsert> on;
  std::optional<std::vector<SelectItem>> returning;
  bool operator==(const Insert&) const = default;
};

struct Update {
  std::vector<std::string> hints;
  std::optional<ConflictPolicy> or_policy;
  TableWithJoins table;
  std::vector<Assignment> assignments;
  std::optional<std::vector<TableWithJoins>> from;
  Box<Expr> selection;
  std::optional<std::vector<SelectItem>> returning;
  Box<Expr> limit;
  bool operator==(const Update&) const = default;
};

struct Delete {
  std::vector<std::string> hints;
  std::vector<ObjectName> tables;  // DELETE t1, t2 FROM ...
  bool from_keyword = true;
  std::vector<TableWithJoins> from;
  std::optional<std::vector<TableWithJoins>> using_tables;
  Box<Expr> selection;
  std::optional<std::vector<SelectItem>> returning;
  std::vector<OrderByExpr> order_by;
  Box<Expr> limit;
  bool operator==(const Delete&) const = default;
};

enum class ReferentialAction : uint8_t { Restrict, Cascade, SetNull, NoAction, SetDefault };

struct ConstraintCharacteristics {
  std::optional<bool> deferrable;          // DEFERRABLE true, NOT DEFERRABLE false
  std::optional<bool> initially_deferred;  // INITIALLY DEFERRED true, INITIALLY IMMEDIATE false
  bool empty() const { return !deferrable && !initially_deferred; }
  bool operator==(const ConstraintCharacteristics&) const = default;
};

struct ColumnOption {
  enum class Kind : uint8_t {
    Null, NotNull, Default, PrimaryKey, Unique, References, Check, Collate, Generated,
  } kind = Kind::Null;
  Box<Expr> expr;               // Default, Check, Generated (absent for identity)
  bool nulls_not_distinct = false;  // Unique
  ObjectName name;              // References: table; Collate: collation
  std::vector<Ident> referred_columns;
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
  ConstraintCharacteristics characteristics;
  enum class Generated : uint8_t { AlwaysExpr, AlwaysIdentity, ByDefaultIdentity } generated = Generated::AlwaysExpr;
  std::optional<bool> stored;   // Generated: STORED true, VIRTUAL false
  bool operator==(const ColumnOption&) const = default;
};

struct ColumnOptionDef {
  std::optional<Ident> constraint_name;
  ColumnOption option;
  bool operator==(const ColumnOptionDef&) const = default;
};

struct ColumnDef {
  Ident name;
  DataType type;
  std::vector<ColumnOptionDef> options;
  bool operator==(const ColumnDef&) const = default;
};

struct TableConstraint {
  enum class Kind : uint8_t { PrimaryKey, Unique, ForeignKey, Check, Index } kind = Kind::PrimaryKey;
  std::optional<Ident> name;       // CONSTRAINT name
  std::vector<Ident> columns;
  bool nulls_not_distinct = false;
  ObjectName foreign_table;
  std::vector<Ident> referred_columns;
  std::optional<ReferentialAction> on_delete;
  std::optional<ReferentialAction> on_update;
  ConstraintCharacteristics characteristics;
  Box<Expr> check;
  bool key_keyword = false;              // Index: KEY rather than INDEX
  std::optional<Ident> index_name;       // Index
  bool operator==(const TableConstraint&) const = default;
};

struct CreateTable {
  bool or_replace = false;
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<ColumnDef> columns;
  std::vector<TableConstraint> constraints;
  bool without_rowid = false;
  bool strict = false;
  std::optional<ObjectName> like;
  Box<Query> as_query;
  bool operator==(const CreateTable&) const = default;
};

struct IndexMethod {
  enum class Kind : uint8_t { BTree, Hash, Gin, Gist, SpGist, Brin, Bloom, Custom } kind = Kind::BTree;
  Ident custom;
  bool operator==(const IndexMethod&) const = default;
};

struct IndexColumn {
  OrderByExpr column;
  std::optional<ObjectName> operator_class;
  bool operator==(const IndexColumn&) const = default;
};

struct CreateIndex {
  bool unique = false;
  bool concurrently = false;
  bool if_not_exists = false;
  std::optional<ObjectName> name;
  bool only = false;
  ObjectName table;
  std::optional<IndexMethod> method;
  std::vector<IndexColumn> columns;
  std::vector<Ident> include;
  std::optional<bool> nulls_distinct;  // NULLS DISTINCT true, NULLS NOT DISTINCT false
  std::vector<Expr> with;
  Box<Expr> predicate;
  bool operator==(const CreateIndex&) const = default;
};

struct CreateView {
  bool or_replace = false;
  bool materialized = false;
  bool temporary = false;
  bool if_not_exists = false;
  ObjectName name;
  std::vector<Ident> columns;
  std::vector<Expr> with_options;  // WITH (security_barrier, check_option = local)
  Box<Query> query;
  bool operator==(const CreateView&) const = default;
};

enum class TriggerPeriod : uint8_t { For, Before, After, InsteadOf };

struct TriggerEvent {
  enum class Kind : uint8_t { Insert, Update, Delete, Truncate } kind = Kind::Insert;
  std::vector<Ident> columns;  // UPDATE OF a, b
  bool operator==(const TriggerEvent&) const = default;
};

struct TriggerReferencing {
  bool new_table = false;  // NEW TABLE, else OLD TABLE
  bool as_keyword = false;
  ObjectName name;
  bool operator==(const TriggerReferencing&) const = default;
};

struct TriggerExec {
  bool procedure = false;  // EXECUTE PROCEDURE, else EXECUTE FUNCTION
  ObjectName function;
  std::vector<Expr> args;
  bool operator==(const TriggerExec&) const = default;
};

struct CreateTrigger {
  bool or_replace = false;
  bool temporary = false;
  bool is_constraint = false;
  bool if_not_exists = false;
  ObjectName name;
  std::optional<TriggerPeriod> period;
  std::vector<TriggerEvent> events;
  ObjectName table;
  std::optional<ObjectName> referenced_table;  // FROM t
  ConstraintCharacteristics characteristics;
  std::vector<TriggerReferencing> referencing;
  enum class ForEach : uint8_t { Unspecified, Row, Statement } for_each = ForEach::Unspecified;
  bool each_keyword = false;
  Box<Expr> condition;  // WHEN (...)
  std::optional<TriggerExec> exec;
  bool begin_end = false;  // body written as BEGIN ... END
  std::vector<Statement> body;
  bool operator==(const CreateTrigger&) const = default;
};

struct AlterTableOperation {
  enum class Kind : uint8_t {
    AddColumn, DropColumn, RenameColumn, RenameTable, DisableTrigger, EnableTrigger,
    EnableAlwaysTrigger, EnableReplicaTrigger, AddConstraint, DropConstraint,
    AlterColumnSetNotNull, AlterColumnDropNotNull, AlterColumnSetDefault,
    AlterColumnDropDefault, AlterColumnType,
  } kind = Kind::AddColumn;
  bool column_keyword = false;
  bool if_exists = false;
  bool if_not_exists = false;
  ColumnDef column;             // AddColumn
  std::vector<Ident> names;     // DropColumn; RenameColumn old, new; triggers; constraint; ALTER COLUMN name
  ObjectName new_table_name;    // RenameTable
  TableConstraint constraint;   // AddConstraint
  std::optional<bool> cascade;  // CASCADE true, RESTRICT false
  Box<Expr> expr;               // SET DEFAULT, TYPE ... USING
  DataType type;                // AlterColumnType
  bool operator==(const AlterTableOperation&) const = default;
};

struct AlterTable {
  bool if_exists = false;
  bool only = false;
  ObjectName name;
  std::vector<AlterTableOperation> operations;
  bool operator==(const AlterTable&) const = default;
};

enum class ObjectType : uint8_t {
  Table, View, MaterializedView, Index, Trigger, Schema, Sequence, Type, Database, Function,
};

struct Drop {
  ObjectType object_type = ObjectType::Table;
  bool if_exists = false;
  bool concurrently = false;
  std::vector<ObjectName> names;
  std::optional<ObjectName> on_table;  // DROP TRIGGER t ON tbl
  std::optional<bool> cascade;         // CASCADE true, RESTRICT false
  bool purge = false;
  bool temporary = false;
  bool operator==(const Drop&) const = default;
};

struct TruncateTarget {
  ObjectName name;
  bool only = false;
  bool operator==(const TruncateTarget&) const = default;
};

struct Truncate {
  bool table_keyword = false;
  bool if_exists = false;
  std::vector<TruncateTarget> tables;
  std::optional<bool> restart_identity;  // RESTART true, CONTINUE false
  std::optional<bool> cascade;           // CASCADE true, RESTRICT false
  std::optional<std::vector<Expr>> partitions;  // PARTITION (p = 1, ...)
  std::optional<Ident> on_cluster;       // ON CLUSTER name
  bool operator==(const Truncate&) const = default;
};

struct TransactionMode {
  enum class Kind : uint8_t { ReadOnly, ReadWrite, Isolation } kind = Kind::ReadOnly;
  enum class Isolation : uint8_t { ReadUncommitted, ReadCommitted, RepeatableRead, Serializable } isolation = Isolation::Serializable;
  bool operator==(const TransactionMode&) const = default;
};

enum class TransactionKeyword : uint8_t { None, Transaction, Work };
enum class TransactionModifier : uint8_t { None, Deferred, Immediate, Exclusive };

struct StartTransaction {
  bool begin = true;  // BEGIN, else START TRANSACTION
  TransactionKeyword keyword = TransactionKeyword::None;
  TransactionModifier modifier = TransactionModifier::None;
  std::vector<TransactionMode> modes;
  bool operator==(const StartTransaction&) const = default;
};

struct Commit {
  bool end = false;  // END spelling
  TransactionKeyword keyword = TransactionKeyword::None;
  bool chain = false;
  bool operator==(const Commit&) const = default;
};

struct Rollback {
  TransactionKeyword keyword = TransactionKeyword::None;
  bool chain = false;
  std::optional<Ident> savepoint;
  bool operator==(const Rollback&) const = default;
};

struct Savepoint {
  Ident name;
  bool operator==(const Savepoint&) const = default;
};

struct ReleaseSavepoint {
  Ident name;
  bool operator==(const ReleaseSavepoint&) const = default;
};

struct SetTimeZone {
  bool local = false;
  Expr value;
  bool operator==(const SetTimeZone&) const = default;
};

enum class SetScope : uint8_t { None, Local, Session, Global };

struct SetVariable {
  SetScope scope = SetScope::None;
  ObjectName name;
  std::vector<Expr> values;
  bool operator==(const SetVariable&) const = default;
};

struct SetNames {
  Expr charset;
  std::optional<Literal> collation;
  bool operator==(const SetNames&) const = default;
};

struct SetRole {
  SetScope scope = SetScope::None;
  std::optional<Ident> role;  // absent: NONE
  bool operator==(const SetRole&) const = default;
};

struct SetTransaction {
  bool session = false;  // SET SESSION CHARACTERISTICS AS TRANSACTION
  std::vector<TransactionMode> modes;
  bool operator==(const SetTransaction&) const = default;
};

struct ShowVariable {
  std::vector<Ident> name;
  bool operator==(const ShowVariable&) const = default;
};

struct UtilityOption {
  Ident name;
  Box<Expr> arg;
  bool operator==(const UtilityOption&) const = default;
};

struct Explain {
  bool describe = false;  // DESCRIBE / DESC spelling
  bool analyze = false;
  bool verbose = false;
  bool query_plan = false;
  bool estimate = false;
  std::optional<Ident> format;  // FORMAT name
  std::optional<std::vector<UtilityOption>> options;  // ( ... )
  Box<Statement> statement;
  bool operator==(const Explain&) const = default;
};

struct CreateSchema {
  bool if_not_exists = false;
  ObjectName name;
  bool operator==(const CreateSchema&) const = default;
};

// GRANT privileges ON objects TO grantees, and REVOKE.
struct Privilege {
  std::string action;         // upper case: SELECT, INSERT, USAGE, ...
  std::vector<Ident> columns;
  bool operator==(const Privilege&) const = default;
};

struct Grant {
  bool revoke = false;
  bool grant_option_for = false;  // REVOKE GRANT OPTION FOR
  bool all = false;               // ALL [PRIVILEGES]
  bool privileges_keyword = false;
  std::vector<Privilege> privileges;
  // Object kind as written before the names, upper case: TABLE, SCHEMA,
  // SEQUENCE, DATABASE, FUNCTION, "ALL TABLES IN SCHEMA", ... or empty.
  std::string object_kind;
  std::vector<ObjectName> objects;
  std::vector<Ident> grantees;    // PUBLIC is a plain word
  bool with_grant_option = false;
  std::optional<bool> cascade;    // REVOKE: CASCADE true, RESTRICT false
  bool operator==(const Grant&) const = default;
};

// COPY table [(columns)] | (query) FROM | TO target [WITH] [(options)] [legacy options]
struct CopyLegacyOption {
  Ident name;
  std::optional<Literal> value;
  bool operator==(const CopyLegacyOption&) const = default;
};

struct Copy {
  std::optional<ObjectName> table;
  std::vector<Ident> columns;
  Box<Query> query;  // COPY (query) TO ...
  bool to = false;   // TO rather than FROM
  enum class Target : uint8_t { File, Program, Stdin, Stdout } target = Target::File;
  std::string path;  // File, Program
  bool with_keyword = false;
  std::optional<std::vector<UtilityOption>> options;
  std::vector<CopyLegacyOption> legacy_options;
  bool operator==(const Copy&) const = default;
};

struct MergeClause {
  enum class Match : uint8_t { Matched, NotMatched, NotMatchedByTarget, NotMatchedBySource } match = Match::Matched;
  Box<Expr> predicate;  // WHEN ... AND predicate
  enum class Action : uint8_t { Update, Delete, Insert, DoNothing } action = Action::Update;
  std::vector<Assignment> assignments;  // Update
  std::vector<Ident> columns;           // Insert
  bool default_values = false;          // Insert DEFAULT VALUES
  std::vector<Expr> values;             // Insert VALUES (...)
  bool operator==(const MergeClause&) const = default;
};

struct Merge {
  bool into = true;
  TableFactor target;
  TableFactor source;
  Expr on;
  std::vector<MergeClause> clauses;
  std::optional<std::vector<SelectItem>> returning;
  bool operator==(const Merge&) const = default;
};

// Kinds larger than a few words are held out of line (in a Box), so that a
// Statement, and a script's vector of them, stays small whatever its kind.
// `as<T>()` and `visit` see through the Box: callers name the kind itself.
using StatementNode = std::variant<
    QueryStatement, Box<Insert>, Box<Update>, Box<Delete>, Box<CreateTable>, Box<CreateIndex>, Box<CreateView>,
    Box<CreateTrigger>, AlterTable, Drop, Box<Truncate>, StartTransaction, Commit, Rollback,
    Savepoint, ReleaseSavepoint, Box<SetTimeZone>, SetVariable, Box<SetNames>, SetRole,
    SetTransaction, ShowVariable, Box<Explain>, CreateSchema, Box<Grant>, Box<Copy>, Box<Merge>>;

template <class T>
inline constexpr bool kIsBox = false;
template <class T>
inline constexpr bool kIsBox<Box<T>> = true;

template <class T, class Variant>
inline constexpr bool kIsAlternative = false;
template <class T, class... Ts>
inline constexpr bool kIsAlternative<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

struct Statement {
  StatementNode node;

  Statement() = default;
  Statement(StatementNode n);  // NOLINT: implicit by design
  // Out of line (ast_box.cpp), as for Expr.
  Statement(const Statement&);
  Statement(Statement&&) noexcept;
  Statement& operator=(const Statement&);
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // The statement as kind T, or null when it is another kind.
  template <class T>
  const T* as() const noexcept {
    if constexpr (kIsAlternative<Box<T>, StatementNode>) {
      const Box<T>* boxed = std::get_if<Box<T>>(&node);
      return boxed ? boxed->get() : nullptr;
    } else {
      return std::get_if<T>(&node);
    }
  }
  template <class T>
  T* as() noexcept {
    return const_cast<T*>(std::as_const(*this).template as<T>());
  }

  // Calls `f` with the statement's kind (const T&), whether held in place or
  // out of line.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(
        [&f](const auto& n) -> decltype(auto) {
          if constexpr (kIsBox<std::decay_t<decltype(n)>>) return f(*n);
          else return f(n);
        },
        node);
  }

  bool operator==(const Statement&) const = default;
};

// Out-of-line kinds keep every Statement this small.
static_assert(sizeof(StatementNode) <= 80, "hold the new statement kind in a Box");

}  // namespace orvanta::sql::parser
