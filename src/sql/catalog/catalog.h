// Catalog: one SQL session's in-memory picture of the database schema: its
// tables, views, triggers (listed per table) and materialized views, the
// session's TEMP table aliases and the registry of system tables. Every SQL
// layer resolves names through it.
//
// Layer: sql/catalog. The catalog is a cache of the four catalog trees
// "_schema", "_views", "_triggers" and "_matviews". Before a statement runs the
// session refreshes it for the statement's transaction (`load` for the write
// transaction, `begin_sql_txn` for a read transaction); both skip reading the
// trees when nothing can have changed. DDL changes the catalog in memory
// (`put_table`) and writes the matching rows in the same write transaction.
//
// Ownership: a catalog belongs to one session and is used by one thread at a
// time; it takes no locks. Lookups return pointers into the catalog that stay
// valid until it next changes; keep a copy (TableSchema copies are deep) or
// the shared entry to hold a schema across changes. Table entries are shared,
// immutable schemas: a snapshot, a restore and a load copy pointers, and a
// change replaces the one entry it touches (never modifies it in place).
// Table keys are names with ASCII 'A'..'Z' folded to lower case; a dotted
// name is one name.
//
// `generation` rises with every change that prepared work may depend on: +1
// per full load, per `put_table`, per removed table and per TEMP alias added;
// after a restore that changed it, one past the larger of the two values.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "sql/catalog/borrow_cell.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/system_tables.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"

namespace orvanta {
class ExtensionRegistry;
class ReadTxn;
class TxnManager;
class WriteTxn;
}  // namespace orvanta

namespace orvanta::sql::frontend {
struct QueryBody;
}

namespace orvanta::sql::catalog {

// What a transaction reported for one catalog tree: its root page and a state
// word that changes whenever the tree changes.
struct TreeStamp {
  std::uint32_t tree = 0;
  std::uint64_t state = 0;
  bool operator==(const TreeStamp&) const = default;
};
// "_schema", "_views", "_triggers", "_matviews", in this order; empty for a
// tree that does not exist.
using TreeStamps = std::array<std::optional<TreeStamp>, 4>;
inline constexpr std::array<std::string_view, 4> kCatalogTrees = {kSchemaTree, kViewsTree,
                                                                  kTriggersTree, kMatviewsTree};

// What the last refresh saw.
struct CatalogCheck {
  TreeStamps tree_stamps;
  std::optional<std::uint64_t> commit_generation;
  std::uint64_t catalog_generation = 0;
  bool operator==(const CatalogCheck&) const = default;
};

// The engine a catalog is refreshed against: its transaction manager (whose
// identity and commit generation are compared) and its extension registry.
struct CatalogEngine {
  TxnManager& manager;
  std::shared_ptr<ExtensionRegistry> extensions;
};

// Maps keyed by name bytes, searched with a string_view without a copy.
template <class T>
using NamedMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;
using TableMap = NamedMap<std::shared_ptr<const TableSchema>>;
using ViewMap = NamedMap<ViewDef>;
using TriggerMap = NamedMap<std::vector<TriggerDef>>;
using MatviewMap = NamedMap<MatviewDef>;
using NameMap = NamedMap<std::string>;
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;
using InsertCache = NamedMap<std::uint64_t>;
// Transition-table schemas of a running statement trigger, owned by the
// trigger execution that registers them.
using TransientMap = NamedMap<const TableSchema*>;

// One foreign key that refers to a table: the child table and the key's
// position in its foreign-key list. The pointer is valid until the catalog
// next changes.
struct ChildForeignKey {
  const TableSchema* child = nullptr;
  std::size_t fk_index = 0;

  const ForeignKeyDef& fk() const { return child->foreign_keys[fk_index]; }
};

// The foreign keys of every table grouped by the stored name of the table
// they refer to, as (child key, foreign-key position) pairs; built for one
// catalog generation.
struct ChildKeyCache {
  std::optional<std::uint64_t> generation;
  NamedMap<std::vector<std::pair<std::string, std::size_t>>> by_parent;
};

// What the catalog derives from its tables, kept per table so that a change
// re-derives only the table it touches. Ordered by table key, so the table a
// fact names is the same whatever order the tables were added in.
struct DerivedFacts {
  // Table key -> the first stored expression of the table calling a volatile
  // function.
  std::map<std::string, std::string, std::less<>> volatile_expressions;
  // Table key -> stored name, for tables lacking their primary-key equality
  // index.
  std::map<std::string, std::string, std::less<>> missing_equality_index;
  // Keys of the tables that declare foreign keys.
  std::set<std::string, std::less<>> with_foreign_keys;
  // Keys of the tables with a stored expression (DEFAULT, CHECK, GENERATED,
  // index key or predicate) holding a placeholder or a subquery.
  std::set<std::string, std::less<>> with_parameterized_expressions;
};

// The tables a transaction wrote, and the INSERT executor's per-table values.
struct ChangeTracking {
  NameSet changed_tables;
  InsertCache insert_cache;
  // The changed tables written other than by deleting rows; a changed table
  // missing here only lost rows, every row it kept unchanged.
  NameSet rewritten_tables;
  // Of those that only lost rows: the INTEGER keys of the rows deleted.
  NamedMap<std::vector<std::int64_t>> deleted_keys;
};

// A full copy of a catalog's definitions and change tracking, taken before a
// schema change and put back when the change is rolled back.
struct CatalogSnapshot {
  std::optional<std::uint64_t> loaded_from;
  std::optional<CatalogCheck> last_check;
  TableMap tables;
  ViewMap views;
  TriggerMap table_triggers;
  MatviewMap materialized_views;
  NameMap temp_aliases;
  ChangeTracking tracking;
  DerivedFacts derived;
  std::shared_ptr<ExtensionRegistry> extensions;
  std::uint64_t generation = 0;
};

// A process-wide unique stamp; a fresh or moved value is never one seen before.
struct StateEpoch {
  static std::uint64_t next() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  StateEpoch() noexcept = default;
  StateEpoch(StateEpoch&&) noexcept : value(next()) {}
  StateEpoch& operator=(StateEpoch&&) noexcept {
    value = next();
    return *this;
  }
  void bump() noexcept { value = next(); }
  std::uint64_t value = next();
};

class Catalog {
 public:
  Catalog() = default;
  Catalog(Catalog&&) noexcept = default;
  Catalog& operator=(Catalog&&) noexcept = default;
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // ---- refresh ----
  // Brings the catalog up to date for the write transaction. Fails with
  // "transaction belongs to a different database manager" for a transaction
  // of another manager; on any failure the catalog is unchanged. Last it runs
  // the constraint-index pass (constraint_indexes.h); the result is the
  // snapshot taken before that pass created indexes, when it did.
  Result<std::optional<CatalogSnapshot>, SqlError> load(const CatalogEngine& engine, WriteTxn& txn);
  // The same for a read transaction.
  Result<void, SqlError> begin_sql_txn(const CatalogEngine& engine, ReadTxn& txn);
  // A whole catalog built from a read snapshot (at connection open and after
  // a rollback): generation 0, last check from the snapshot. The definitions
  // are copied from those the engine's sessions last read when the catalog
  // trees are unchanged since (same roots and stamps), else read and shared.
  static Result<Catalog, SqlError> load_read(std::shared_ptr<ExtensionRegistry> extensions,
                                             ReadTxn& txn);
  // Replaces everything with `fresh`.
  void install(Catalog&& fresh);
  // Adds to this (new) catalog the aliases of `old` whose tables still exist.
  void carry_temp_aliases(const Catalog& old);
  // After this session's own commit: the next refresh takes the first fast
  // path, provided the catalog is bound to `manager` and unchanged since.
  void note_commit(const TxnManager& manager, std::uint64_t new_commit_generation);
  // Records what the transaction's catalog trees look like now (after the
  // constraint-index pass wrote to them).
  void set_last_check(CatalogCheck check) { last_check_ = std::move(check); }

  // ---- lookups (never fail) ----
  const TableSchema* lookup_table(std::string_view name) const;
  // `lowered` already lower-cased: scoped transition names, then materialized
  // views, then TEMP aliases, then tables.
  const TableSchema* resolve_table(std::string_view lowered) const;
  // The tables whose foreign keys refer to the table stored as `name` (a
  // key's target resolved like any table name), by stored name in byte
  // order; a self-reference included.
  std::vector<std::string> child_tables(std::string_view name) const;
  // Every foreign key that refers to the table stored as `name`: child tables
  // by stored name in byte order, each child's keys in declaration order (a
  // child with two keys to the table is listed twice; a self-reference is
  // included). Served from a map rebuilt once per catalog generation.
  std::vector<ChildForeignKey> child_foreign_keys(std::string_view name) const;
  // Exact name first, then with ASCII upper-case letters lower-cased.
  const ViewDef* lookup_view(std::string_view name) const;
  // The materialized view named `name` after ASCII lower-casing, or null.
  const MatviewDef* lookup_matview(std::string_view name) const;
  const SystemTableEntry* lookup_system_table(std::string_view lowered) const;
  // The internal table name of a TEMP alias, else the name unchanged.
  std::string resolve_temp_name(std::string_view name) const;

  // ---- changes ----
  void put_table(TableSchema schema);
  // Drops a table by name; false when there was none.
  bool remove_table(std::string_view name);
  void insert_view(ViewDef def);
  // CREATE VIEW: inserts or replaces under the lower-cased name and raises
  // the generation.
  void put_view(ViewDef def);
  // Removes the view of the lower-cased name and returns it (raising the
  // generation), or none.
  std::optional<ViewDef> remove_view(std::string_view name);
  void insert_trigger(TriggerDef def);
  // CREATE TRIGGER: appends to the table's list (kept in firing order) and
  // raises the generation.
  void add_trigger(TriggerDef def);
  // The trigger named `name` (ASCII case ignored) on any table, or null.
  const TriggerDef* find_trigger(std::string_view name) const;
  // Removes the trigger named `name` (ASCII case ignored); false when none.
  bool remove_trigger(std::string_view name);
  void insert_matview(MatviewDef def);
  // The same for a materialized view written by DDL or REFRESH: raises the
  // generation.
  void put_matview(MatviewDef def);
  // Removes the materialized view of the lower-cased name; false when none.
  bool remove_matview(std::string_view name);
  void insert_temp_alias(std::string_view alias, std::string internal_name);
  // Removes the TEMP alias of a lower-cased name; false when there was none.
  bool remove_temp_alias(std::string_view lowered);
  // Removes a table's trigger list (lower-cased key) and returns it, empty
  // when there was none.
  std::vector<TriggerDef> remove_table_triggers(std::string_view name);
  // Sets a table's trigger list (lower-cased key; empty removes it) and
  // raises the generation.
  void replace_table_triggers(std::string_view name, std::vector<TriggerDef> triggers);
  // Recomputes the values derived from every table (a full load).
  void refresh_derived();
  // A materialized view's columns are named by its query's output texts: its
  // backing table's names answer as that query's output columns do (b.id to
  // id, b."x.v" and an alias "x.v" to x.v), past their last '.' where the
  // query cannot be described.
  void name_backing_columns_by_query(const MatviewDef& def);

  // ---- change tracking ----
  // The insert cache doubles as the map of tables the transaction only
  // appended to: the value is the lowest row key appended (an INTEGER key,
  // stored as its two's-complement bits); a later note_table_write drops it.
  void note_table_write(std::string_view table);
  // A write that only deletes rows, each of which the writer then notes by
  // note_deleted_key. A table the transaction appended to first is noted as
  // written (its appends are no longer told apart).
  void note_table_delete(std::string_view table);
  // The INTEGER key of a row deleted from a table noted by
  // note_table_delete (nothing once the table is noted as written).
  void note_deleted_key(std::string_view table, std::int64_t key);
  void store_insert_cache(std::string_view table, std::uint64_t value);
  bool table_changed(std::string_view table) const;
  // Changed other than by deleting rows.
  bool table_rewritten(std::string_view table) const;
  std::optional<std::uint64_t> insert_cache_value(std::string_view table) const;
  ChangeTracking save_change_tracking() const;
  // Moves the change tracking out, leaving it empty (the commit flush).
  ChangeTracking take_change_tracking();
  // Whether the transaction wrote or appended to any table.
  bool has_change_tracking() const;
  void restore_change_tracking(ChangeTracking saved);

  // ---- snapshots ----
  CatalogSnapshot snapshot() const;
  void restore(CatalogSnapshot snapshot);

  // ---- transition tables of statement triggers ----
  void register_transient_table(std::string name, const TableSchema* schema);
  void unregister_transient_table(std::string_view name);

  // ---- state ----
  const TableMap& tables() const noexcept { return tables_; }
  const ViewMap& views() const noexcept { return views_; }
  const TriggerMap& table_triggers() const noexcept { return table_triggers_; }
  const MatviewMap& materialized_views() const noexcept { return materialized_views_; }
  const NameMap& temp_aliases() const noexcept { return temp_aliases_; }
  const SystemTableMap& system_tables() const noexcept { return system_tables_; }
  SystemTableMap& system_tables() noexcept { return system_tables_; }
  const std::shared_ptr<ExtensionRegistry>& extensions() const noexcept { return extensions_; }
  std::uint64_t generation() const noexcept { return generation_; }
  // Changes whenever anything a memo of a table resolution or of the change
  // tracking may depend on changes: every generation step, every restore
  // (a rollback rebuilds the maps, so schema addresses move even when the
  // generation stays), every change-tracking step, and every move of the
  // catalog. Values are unique across all catalogs of the process, so an
  // equal epoch means the very same state of this catalog.
  std::uint64_t state_epoch() const noexcept { return epoch_.value; }
  std::optional<std::uint64_t> loaded_from() const noexcept { return loaded_from_; }
  const std::optional<CatalogCheck>& last_check() const noexcept { return last_check_; }
  const std::optional<std::string>& legacy_reason() const noexcept { return legacy_reason_; }
  const std::optional<std::string>& pk_equality_pending() const noexcept { return pk_equality_pending_; }
  const std::optional<std::string>& fk_equality_pending() const noexcept { return fk_equality_pending_; }
  // Keys of the tables that declare foreign keys.
  const std::set<std::string, std::less<>>& tables_with_foreign_keys() const noexcept {
    return derived_.with_foreign_keys;
  }
  // Whether any table has a stored expression holding a placeholder or a
  // subquery.
  bool has_parameterized_expressions() const noexcept {
    return !derived_.with_parameterized_expressions.empty();
  }

 private:
  // The four definition maps of a full load, built aside before install.
  struct Loaded;
  // The engine's shared copy of the last definitions read by load_read.
  struct LoadedCache;
  static Catalog assemble(Loaded loaded, std::uint64_t manager,
                          std::shared_ptr<ExtensionRegistry> extensions);
  // Carries TEMP aliases, change tracking and system tables from `old`
  // (steps of the full load).
  void carry_from(const Catalog& old);
  // Re-derives the facts of the table under `key` (absent: forgets them),
  // then the summaries over all tables.
  void refresh_derived_for(std::string_view key);
  // The summaries (legacy reason, pending equality indexes) from `derived_`.
  void refresh_summaries();
  void bump_generation() noexcept {
    ++generation_;
    epoch_.bump();
  }

  std::optional<std::uint64_t> loaded_from_;  // manager_id of the manager last loaded from
  std::optional<CatalogCheck> last_check_;
  std::optional<std::string> legacy_reason_;
  std::optional<std::string> pk_equality_pending_;
  std::optional<std::string> fk_equality_pending_;
  DerivedFacts derived_;
  TableMap tables_;
  ViewMap views_;
  SystemTableMap system_tables_;
  TriggerMap table_triggers_;
  MatviewMap materialized_views_;
  NameMap temp_aliases_;
  std::shared_ptr<ExtensionRegistry> extensions_;
  BorrowCell<TransientMap> transient_tables_;
  std::uint64_t generation_ = 0;
  StateEpoch epoch_;
  BorrowCell<NameSet> changed_tables_;
  BorrowCell<InsertCache> insert_cache_;
  BorrowCell<NameSet> rewritten_tables_;
  BorrowCell<NamedMap<std::vector<std::int64_t>>> deleted_keys_;
  mutable BorrowCell<ChildKeyCache> child_keys_;
};

// The stamps of the four catalog trees as the write transaction (which opens
// them) or the read snapshot sees them; a missing tree has none.
Result<TreeStamps, SqlError> catalog_tree_infos(WriteTxn& txn);
Result<TreeStamps, SqlError> catalog_tree_infos_read(ReadTxn& txn);

// A scope of substitute table names on the calling thread (trigger execution
// pushes one while a statement trigger's body runs). Scopes nest; the
// innermost that maps a name wins.
class ScopedTableNames {
 public:
  explicit ScopedTableNames(NameMap names);
  ~ScopedTableNames();
  ScopedTableNames(const ScopedTableNames&) = delete;
  ScopedTableNames& operator=(const ScopedTableNames&) = delete;
};
// The substitute for a lower-cased name from the innermost scope that maps it.
std::optional<std::string> map_scoped_table_name(std::string_view lowered);
// Whether the calling thread has any such scope pushed.
bool table_name_scopes_active() noexcept;

// Whether the table's primary key needs an equality index that it lacks: a
// TEXT key column with a collation other than Binary, or an INTERVAL key
// column compared by length, needs a unique, plain, unconditional index over
// exactly the key columns with fitting collations.
bool lacks_equality_index(const TableSchema& table);

// Describes the table's first stored expression that calls a volatile
// function: the GENERATED expressions in column order, then per index its
// expression keys and its partial-index predicate. DEFAULTs are not examined.
std::optional<std::string> find_volatile_persisted_expression(const TableSchema& table);

// Whether a stored expression of the table (DEFAULT, CHECK, GENERATED, an
// index's expression key or predicate) holds a placeholder or a subquery.
bool has_parameterized_expression(const TableSchema& table);

// Sorts one table's triggers by name (bytes; a prefix first), stably.
void sort_catalog_entries(std::vector<TriggerDef>& triggers);

// Whether a statement body changes data: INSERT, UPDATE, DELETE, or a set
// operation with such a side.
bool is_data_modifying(const frontend::QueryBody& body);

}  // namespace orvanta::sql::catalog
