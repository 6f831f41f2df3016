// Catalog: lookups, changes, change tracking and snapshots.
#include "sql/catalog/catalog.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/identifier.h"
#include "common/stable_sort.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/scope_columns.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/query.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::catalog {

namespace {

// Returns an owned string, for use as a stored map key. Lookups use ascii_lowercase(...).view()
// instead, so that a search needs no std::string.
std::string lowered(std::string_view name) { return ascii_lowercase(name).to_string(); }

// The pointer returned refers into the map itself, so it dangles once that entry is erased or the
// map is replaced. Null stands for "not there".
template <class Map>
auto find_in(const Map& map, std::string_view key) -> const typename Map::mapped_type* {
  if (map.empty()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Takes the key exactly as the map stores it: case folding is the caller's job. The raw pointer
// shares no ownership, so it lasts as long as some map or shared entry still holds the schema.
const TableSchema* find_table(const TableMap& tables, std::string_view key) {
  const auto* entry = find_in(tables, key);
  return entry != nullptr ? entry->get() : nullptr;
}

// Looks for a parameter or for a form that embeds a query. A quantified comparison counts when its
// right side is a subquery; with another kind of right side its operands are still walked, since
// one of them may hold a parameter.
class PlaceholderOrSubquery final : public frontend::ExprVisitor {
 public:
  bool found = false;
  frontend::WalkStep visit(const Expr& e) override {
    if (e.is<Expr::Parameter>() || e.is<Expr::InSubquery>() || e.is<Expr::Exists>() ||
        e.is<Expr::ScalarSubquery>()) {
      found = true;
    } else if (const auto* q = e.as<Expr::Quantified>();
               q != nullptr && std::holds_alternative<Expr::Quantified::Subquery>(q->right)) {
      found = true;
    }
    // One hit settles the question, so the walk ends there instead of visiting the rest of the
    // tree.
    return found ? frontend::WalkStep::Stop : frontend::WalkStep::Continue;
  }
};

// An absent expression counts as having neither, which lets has_parameterized_expression pass
// optional expressions without testing them first.
bool has_placeholder_or_subquery(const ExprPtr& expr) {
  if (!expr) return false;
  PlaceholderOrSubquery scan;
  frontend::walk(*expr, scan);
  return scan.found;
}

// The per-thread stack of substitute-name scopes.
struct ScopeStack {
  std::vector<NameMap> scopes;
  bool searching = false;  // a push or pop during a search is a broken invariant
};
// One stack per thread, so a scope pushed while a trigger runs on one thread does not change how
// names resolve on another.
thread_local ScopeStack t_scopes;

}  // namespace

// ---- scoped names ----

ScopedTableNames::ScopedTableNames(NameMap names) {
  if (t_scopes.searching) unreachable("table-name scope pushed during a lookup");
  t_scopes.scopes.push_back(std::move(names));
}

// Pops whatever scope is last, not necessarily the one this object pushed. Scopes must therefore
// end in the reverse order of their creation, as block-local objects do.
ScopedTableNames::~ScopedTableNames() {
  if (t_scopes.searching) unreachable("table-name scope popped during a lookup");
  t_scopes.scopes.pop_back();
}

bool table_name_scopes_active() noexcept { return !t_scopes.scopes.empty(); }

std::optional<std::string> map_scoped_table_name(std::string_view lowered_name) {
  if (t_scopes.scopes.empty()) return std::nullopt;
  // Set for the whole walk so that a push or pop in the middle of it is caught: either could
  // reallocate or shrink the vector under the iterator.
  t_scopes.searching = true;
  std::optional<std::string> out;
  // Goes from the newest scope to the oldest. With {new: a} pushed first and {new: b} second,
  // "new" gives "b"; once the second scope ends it gives "a" again.
  for (auto it = t_scopes.scopes.rbegin(); it != t_scopes.scopes.rend(); ++it) {
    auto hit = it->find(lowered_name);
    if (hit != it->end()) {
      out = hit->second;
      break;
    }
  }
  t_scopes.searching = false;
  return out;
}

// ---- lookups ----

const TableSchema* Catalog::lookup_table(std::string_view name) const {
  // The lowered temporary lives until the end of the full expression, so the view stays valid
  // throughout the resolve_table call.
  return resolve_table(ascii_lowercase(name).view());
}

const TableSchema* Catalog::resolve_table(std::string_view name) const {
  // A substitute is tried first among the stored tables, then among the registered transition
  // tables. When neither has it, the search goes on below with the original name rather than
  // failing.
  if (auto substitute = map_scoped_table_name(name)) {
    if (const TableSchema* hit = find_table(tables_, *substitute)) return hit;
    auto transient = transient_tables_.read();
    if (const auto* hit = find_in(*transient, *substitute)) return *hit;
  }
  // A name that matches a materialized view is settled here: if its backing table is missing the
  // result is null, and aliases and plain tables are not tried.
  if (const MatviewDef* mv = find_in(materialized_views_, name)) {
    return find_table(tables_, mv->backing_table);
  }
  if (const std::string* internal = find_in(temp_aliases_, name)) return find_table(tables_, *internal);
  return find_table(tables_, name);
}

const ViewDef* Catalog::lookup_view(std::string_view name) const {
  if (const ViewDef* exact = find_in(views_, name)) return exact;
  const LoweredName low = ascii_lowercase(name);
  // If lower-casing made no copy, the name was already in lower case and the exact search above
  // has answered for it. The second search matters for a name such as "MyView" whose view is
  // stored as "myview".
  return low.copied() ? find_in(views_, low.view()) : nullptr;
}

const SystemTableEntry* Catalog::lookup_system_table(std::string_view name) const {
  return find_in(system_tables_, name);
}

std::string Catalog::resolve_temp_name(std::string_view name) const {
  // Without aliases there is nothing to translate, so the name is returned without being
  // lower-cased. A name that matches no alias also keeps its original spelling.
  if (temp_aliases_.empty()) return std::string(name);
  if (const std::string* internal = find_in(temp_aliases_, ascii_lowercase(name).view())) return *internal;
  return std::string(name);
}

// ---- changes ----

void Catalog::name_backing_columns_by_query(const MatviewDef& def) {
  auto it = tables_.find(lowered(def.backing_table));
  // A definition may arrive before its backing table. Nothing is done then, because put_table
  // calls this again for the views over the table it stores.
  if (it == tables_.end()) return;
  const std::vector<std::uint32_t> answers = query_answer_forms(def.select_sql, *this, it->second->columns.size());
  bool same = true;
  // The column list is indexed by answer position, so this relies on query_answer_forms giving no
  // more answers than the column count passed to it.
  for (std::size_t i = 0; i < answers.size(); ++i) same = same && it->second->columns[i].answer_from == answers[i];
  // Keeping the entry when nothing differs avoids a deep copy and leaves pointers to the schema
  // valid.
  if (same) return;
  // Entries are shared with snapshots and other catalogs: replace, never
  // modify. A copy starts with an unbuilt name map.
  auto renamed = std::make_shared<TableSchema>(*it->second);
  for (std::size_t i = 0; i < answers.size(); ++i) renamed->columns[i].answer_from = answers[i];
  it->second = std::move(renamed);
}

void Catalog::put_table(TableSchema schema) {
  // The key must be taken before the schema is moved into its shared entry on the next line.
  std::string key = lowered(schema.name);
  tables_.insert_or_assign(key, std::make_shared<const TableSchema>(std::move(schema)));
  // The new schema replaces one whose columns may already have been named by a view's query, so
  // the naming is repeated for the views backed by this table. It comes before the facts are
  // derived, so they are taken from the final entry.
  for (const auto& [name, def] : materialized_views_) {
    if (lowered(def.backing_table) == key) name_backing_columns_by_query(def);
  }
  refresh_derived_for(key);
  bump_generation();
}

bool Catalog::remove_table(std::string_view name) {
  auto it = tables_.find(ascii_lowercase(name).view());
  if (it == tables_.end()) return false;
  // Copied because erasing destroys the key inside the map, while refresh_derived_for still needs
  // it.
  const std::string key = it->first;
  tables_.erase(it);
  refresh_derived_for(key);
  bump_generation();
  return true;
}

// Stores the view under its name as spelled and leaves the generation alone, unlike put_view. This
// is why lookup_view tries the exact spelling first.
void Catalog::insert_view(ViewDef def) {
  std::string key = def.name;
  views_.insert_or_assign(std::move(key), std::move(def));
}

void Catalog::put_view(ViewDef def) {
  std::string key = lowered(def.name);
  views_.insert_or_assign(std::move(key), std::move(def));
  bump_generation();
}

std::optional<ViewDef> Catalog::remove_view(std::string_view name) {
  auto it = views_.find(ascii_lowercase(name).view());
  if (it == views_.end()) return std::nullopt;
  ViewDef removed = std::move(it->second);
  views_.erase(it);
  bump_generation();
  return removed;
}

// Appends without sorting or raising the generation; a caller that needs the order by name has to
// sort the list, as add_trigger does.
void Catalog::insert_trigger(TriggerDef def) {
  table_triggers_[lowered(def.table_name)].push_back(std::move(def));
}

void Catalog::add_trigger(TriggerDef def) {
  std::vector<TriggerDef>& list = table_triggers_[lowered(def.table_name)];
  list.push_back(std::move(def));
  sort_catalog_entries(list);
  bump_generation();
}

// Triggers are grouped by table, not by name, so this scans all lists until it finds a match. The
// pointer refers into a list's vector and does not survive an addition to or removal from that
// list.
const TriggerDef* Catalog::find_trigger(std::string_view name) const {
  for (const auto& [table, list] : table_triggers_) {
    for (const TriggerDef& t : list) {
      if (eq_ignore_ascii_case(t.name, name)) return &t;
    }
  }
  return nullptr;
}

bool Catalog::remove_trigger(std::string_view name) {
  for (auto& [table, list] : table_triggers_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!eq_ignore_ascii_case(it->name, name)) continue;
      // Erasing invalidates the iterator, so the method returns without continuing the loop. A
      // list that loses its last trigger stays in the map as an empty one.
      list.erase(it);
      bump_generation();
      return true;
    }
  }
  return false;
}

void Catalog::insert_matview(MatviewDef def) {
  std::string key = lowered(def.name);
  // Needs the definition intact, so it runs before the definition is moved into the map. It may
  // replace the backing table's entry, which ends the validity of raw pointers to the old schema
  // unless something else shares it.
  name_backing_columns_by_query(def);
  materialized_views_.insert_or_assign(std::move(key), std::move(def));
}

void Catalog::put_matview(MatviewDef def) {
  insert_matview(std::move(def));
  bump_generation();
}

bool Catalog::remove_matview(std::string_view name) {
  auto it = materialized_views_.find(ascii_lowercase(name).view());
  if (it == materialized_views_.end()) return false;
  materialized_views_.erase(it);
  bump_generation();
  return true;
}

void Catalog::insert_temp_alias(std::string_view alias, std::string internal_name) {
  temp_aliases_.insert_or_assign(lowered(alias), std::move(internal_name));
  bump_generation();
}

bool Catalog::remove_temp_alias(std::string_view lowered) {
  auto it = temp_aliases_.find(lowered);
  if (it == temp_aliases_.end()) return false;
  temp_aliases_.erase(it);
  bump_generation();
  return true;
}

std::vector<TriggerDef> Catalog::remove_table_triggers(std::string_view name) {
  auto it = table_triggers_.find(ascii_lowercase(name).view());
  if (it == table_triggers_.end()) return {};
  std::vector<TriggerDef> removed = std::move(it->second);
  table_triggers_.erase(it);
  // An empty list can remain after remove_trigger took its last entry. Dropping such a list
  // changes no trigger, so the generation stays.
  if (!removed.empty()) bump_generation();
  return removed;
}

void Catalog::replace_table_triggers(std::string_view name, std::vector<TriggerDef> triggers) {
  const std::string key = lowered(name);
  // An empty list is stored as no entry at all. The generation rises in both cases, even if the
  // table had no triggers before.
  if (triggers.empty()) {
    table_triggers_.erase(key);
  } else {
    table_triggers_.insert_or_assign(key, std::move(triggers));
  }
  bump_generation();
}

std::vector<std::string> Catalog::child_tables(std::string_view name) const {
  std::vector<std::string> children;
  for (const ChildForeignKey& entry : child_foreign_keys(name)) children.push_back(entry.child->name);
  // The keys arrive ordered by lower-cased table key, which can differ from the order of stored
  // names: "a" precedes "B" as keys, but "B" precedes "a" in bytes. Sorting also puts the repeats
  // of a child with several keys side by side, as std::unique requires.
  std::sort(children.begin(), children.end());
  children.erase(std::unique(children.begin(), children.end()), children.end());
  return children;
}

std::vector<ChildForeignKey> Catalog::child_foreign_keys(std::string_view name) const {
  // The read handle is confined to the block below so that it is released before the rebuild asks
  // for write access to the same cell.
  bool fresh = false;
  {
    const auto cache = child_keys_.read();
    fresh = cache->generation == generation_;
  }
  if (!fresh) {
    // A foreign key refers to the table its name resolves to (a TEMP alias
    // first), the same resolution CREATE TABLE checked it with.
    ChildKeyCache built;
    built.generation = generation_;
    for (const std::string& key : derived_.with_foreign_keys) {
      const TableSchema* found = find_table(tables_, key);
      if (found == nullptr) unreachable("derived facts name a table the catalog lacks");
      const TableSchema& schema = *found;
      for (std::size_t i = 0; i < schema.foreign_keys.size(); ++i) {
        const auto parent_name = ascii_lowercase(schema.foreign_keys[i].foreign_table);
        const TableSchema* parent = resolve_table(parent_name.view());
        // A parent that does not resolve is filed under its lower-cased written name. A key that
        // refers to a missing "Customers" is thus found under "customers".
        std::string parent_key = parent != nullptr ? lowered(parent->name) : parent_name.to_string();
        built.by_parent[std::move(parent_key)].emplace_back(key, i);
      }
    }
    // Pairs compare by child key, then by position, so two foreign keys of one child stay in
    // declaration order: (orders, 0) before (orders, 1).
    for (auto& [parent, children] : built.by_parent) std::sort(children.begin(), children.end());
    *child_keys_.write() = std::move(built);
  }
  const auto cache = child_keys_.read();
  std::vector<ChildForeignKey> out;
  // The name is lower-cased but not resolved through aliases or views, so the caller has to pass
  // the stored table name.
  const auto* children = find_in(cache->by_parent, ascii_lowercase(name).view());
  if (children == nullptr) return out;
  for (const auto& [child_key, index] : *children) {
    const TableSchema* child = find_table(tables_, child_key);
    // The map was built for this generation, so every child still exists.
    if (child == nullptr || index >= child->foreign_keys.size()) unreachable("stale child-table map");
    out.push_back(ChildForeignKey{child, index});
  }
  return out;
}

namespace {

// Adds one table's facts to `facts`.
void derive_table(DerivedFacts& facts, const std::string& key, const TableSchema& table) {
  // The insertions here keep an entry that is already present, so old facts under this key must be
  // gone first. refresh_derived starts from an empty set and refresh_derived_for erases the key.
  if (auto reason = find_volatile_persisted_expression(table)) facts.volatile_expressions.emplace(key, *reason);
  if (lacks_equality_index(table)) facts.missing_equality_index.emplace(key, table.name);
  if (!table.foreign_keys.empty()) facts.with_foreign_keys.insert(key);
  if (has_parameterized_expression(table)) facts.with_parameterized_expressions.insert(key);
}

}  // namespace

void Catalog::refresh_derived() {
  derived_ = DerivedFacts{};
  // All tables are derived before the summaries are computed once, since the summaries look across
  // tables.
  for (const auto& [key, table] : tables_) derive_table(derived_, key, *table);
  refresh_summaries();
}

void Catalog::refresh_derived_for(std::string_view key) {
  // An owned copy serves both the erasures by key and the insertions, which need a std::string
  // rather than a view.
  const std::string owned(key);
  derived_.volatile_expressions.erase(owned);
  derived_.missing_equality_index.erase(owned);
  derived_.with_foreign_keys.erase(owned);
  derived_.with_parameterized_expressions.erase(owned);
  // For a removed table the lookup gives null, and the erasures above are all that is needed.
  if (const TableSchema* table = find_table(tables_, key)) derive_table(derived_, owned, *table);
  refresh_summaries();
}

void Catalog::refresh_summaries() {
  const auto& volatile_expressions = derived_.volatile_expressions;
  // The map is ordered by table key, so the reason reported is that of the smallest key. If "b"
  // and "a" both have one, it is the reason of "a", whichever was added first.
  legacy_reason_ = volatile_expressions.empty() ? std::nullopt
                                                : std::optional<std::string>(volatile_expressions.begin()->second);
  const auto& missing = derived_.missing_equality_index;
  pk_equality_pending_ = missing.empty() ? std::nullopt : std::optional<std::string>(missing.begin()->second);
  // A foreign key's state depends on the table it refers to as well, so the
  // tables with foreign keys are all looked at again (only those).
  fk_equality_pending_ = pending_fk_index_table(*this);
}

void Catalog::carry_temp_aliases(const Catalog& old) {
  for (const auto& [alias, internal] : old.temp_aliases_) {
    // Tests against this catalog's own tables, so they must be in place before the call. The
    // generation is not raised here.
    if (tables_.contains(ascii_lowercase(internal).view())) temp_aliases_.insert_or_assign(alias, internal);
  }
}

// The generation is taken over from `fresh` as it stands, while moving a StateEpoch draws a new
// value. Memos that compare epochs therefore miss even if the two generations happen to be equal.
void Catalog::install(Catalog&& fresh) { *this = std::move(fresh); }

void Catalog::note_commit(const TxnManager& manager, std::uint64_t new_commit_generation) {
  if (loaded_from_ != manager.manager_id() || !last_check_) return;
  // The recorded check must describe the present definitions. If it was made at generation 5 and a
  // change has moved the catalog to 6, it keeps its old commit generation.
  if (last_check_->catalog_generation != generation_) return;
  last_check_->commit_generation = new_commit_generation;
}

// ---- change tracking ----

void Catalog::note_table_write(std::string_view table) {
  // Runs once per written statement: a table already noted costs lookups
  // only, and leaves the epoch (nothing a memo read has changed).
  const LoweredName key = ascii_lowercase(table);
  // Collects whether some step below changed state, so that one call bumps the epoch at most once.
  // Each step holds its write handle in a block of its own.
  bool moved = false;
  {
    auto changed = changed_tables_.write();
    if (!changed->contains(key.view())) {
      changed->insert(key.to_string());
      moved = true;
    }
  }
  {
    auto rewritten = rewritten_tables_.write();
    if (!rewritten->contains(key.view())) {
      rewritten->insert(key.to_string());
      moved = true;
    }
  }
  {
    auto deleted = deleted_keys_.write();
    // Single deleted keys no longer describe a table that was also written in other ways. There is
    // no need to set `moved`: note_deleted_key records keys for tables not yet rewritten, so the
    // step above has set it.
    if (const auto at = deleted->find(key.view()); at != deleted->end()) deleted->erase(at);
  }
  {
    auto cache = insert_cache_.write();
    if (const auto at = cache->find(key.view()); at != cache->end()) {
      cache->erase(at);
      moved = true;
    }
  }
  if (moved) epoch_.bump();
}

void Catalog::note_table_delete(std::string_view table) {
  const LoweredName key = ascii_lowercase(table);
  // The read handle is a temporary that ends with the condition, so it is released before
  // note_table_write asks for write access.
  if (insert_cache_.read()->contains(key.view())) {
    note_table_write(table);
    return;
  }
  auto changed = changed_tables_.write();
  // Nothing more to note for a table already changed. If it was rewritten it stays so, because a
  // later delete cannot turn it back into one that just lost rows.
  if (changed->contains(key.view())) return;
  changed->insert(key.to_string());
  epoch_.bump();
}

void Catalog::store_insert_cache(std::string_view table, std::uint64_t value) {
  // The table is not added to changed_tables_ here, so after appends alone table_changed still
  // gives false for it.
  insert_cache_.write()->insert_or_assign(lowered(table), value);
  epoch_.bump();
}

bool Catalog::table_changed(std::string_view table) const {
  return changed_tables_.read()->contains(ascii_lowercase(table).view());
}

void Catalog::note_deleted_key(std::string_view table, std::int64_t key) {
  // The table is noted as changed whatever road got here: a recorded key of
  // a table the commit would not look at would never reach the record.
  note_table_delete(table);
  const LoweredName name = ascii_lowercase(table);
  // Deleting keys 7 and 9 from an untouched table records [7, 9]. If the transaction appended to
  // the table first, the call above marks it rewritten and the keys are dropped here.
  if (rewritten_tables_.read()->contains(name.view())) return;
  auto deleted = deleted_keys_.write();
  auto at = deleted->find(name.view());
  if (at == deleted->end()) at = deleted->emplace(name.to_string(), std::vector<std::int64_t>{}).first;
  at->second.push_back(key);
}

bool Catalog::table_rewritten(std::string_view table) const {
  return rewritten_tables_.read()->contains(ascii_lowercase(table).view());
}

std::optional<std::uint64_t> Catalog::insert_cache_value(std::string_view table) const {
  auto cache = insert_cache_.read();
  auto it = cache->find(ascii_lowercase(table).view());
  if (it == cache->end()) return std::nullopt;
  return it->second;
}

ChangeTracking Catalog::save_change_tracking() const {
  auto changed = changed_tables_.read();
  auto cache = insert_cache_.read();
  auto rewritten = rewritten_tables_.read();
  auto deleted = deleted_keys_.read();
  // The values must follow the field order of ChangeTracking. The changed and rewritten sets have
  // the same type, so the compiler would accept them swapped.
  return ChangeTracking{*changed, *cache, *rewritten, *deleted};
}

bool Catalog::has_change_tracking() const {
  // The insert cache is tested too because store_insert_cache does not mark a table as changed.
  // The other two need no test: the methods that fill them also note the table in changed_tables_.
  return !changed_tables_.read()->empty() || !insert_cache_.read()->empty();
}

ChangeTracking Catalog::take_change_tracking() {
  ChangeTracking out;
  out.changed_tables = std::move(*changed_tables_.write());
  // A moved-from container is valid but its contents are unspecified, so it is cleared explicitly
  // to be certain that tracking restarts empty.
  changed_tables_.write()->clear();
  out.insert_cache = std::move(*insert_cache_.write());
  insert_cache_.write()->clear();
  out.rewritten_tables = std::move(*rewritten_tables_.write());
  rewritten_tables_.write()->clear();
  out.deleted_keys = std::move(*deleted_keys_.write());
  deleted_keys_.write()->clear();
  epoch_.bump();
  return out;
}

void Catalog::restore_change_tracking(ChangeTracking saved) {
  *changed_tables_.write() = std::move(saved.changed_tables);
  *insert_cache_.write() = std::move(saved.insert_cache);
  *rewritten_tables_.write() = std::move(saved.rewritten_tables);
  *deleted_keys_.write() = std::move(saved.deleted_keys);
  epoch_.bump();
}

// ---- snapshots ----

CatalogSnapshot Catalog::snapshot() const {
  CatalogSnapshot s;
  // Copies the map but shares the schemas, so the cost is per table, not per column. The shared
  // entries also keep alive schemas that the catalog later replaces or drops.
  s.tables = tables_;
  s.views = views_;
  s.table_triggers = table_triggers_;
  s.materialized_views = materialized_views_;
  s.temp_aliases = temp_aliases_;
  s.tracking = save_change_tracking();
  s.derived = derived_;
  s.extensions = extensions_;
  s.generation = generation_;
  s.last_check = last_check_;
  s.loaded_from = loaded_from_;
  return s;
}

// With a snapshot taken at generation 5 and a catalog now at 7, the result is 8. Going back to 5
// would let later changes reuse 6 and 7, and a child-key map built for the discarded generation 7
// could then pass for current.
void Catalog::restore(CatalogSnapshot s) {
  // Moving the generation away from the restored check's value makes the next
  // refresh re-read the trees whenever the catalog changed since the snapshot.
  if (s.generation != generation_) generation_ = std::max(s.generation, generation_) + 1;
  epoch_.bump();
  extensions_ = std::move(s.extensions);
  loaded_from_ = s.loaded_from;
  last_check_ = std::move(s.last_check);
  tables_ = std::move(s.tables);
  derived_ = std::move(s.derived);
  // The summaries are not part of the snapshot; they are worked out again from the facts and
  // tables just put back.
  refresh_summaries();
  views_ = std::move(s.views);
  table_triggers_ = std::move(s.table_triggers);
  materialized_views_ = std::move(s.materialized_views);
  temp_aliases_ = std::move(s.temp_aliases);
  restore_change_tracking(std::move(s.tracking));
}

// ---- transition tables ----

void Catalog::register_transient_table(std::string name, const TableSchema* schema) {
  // Keeps a bare pointer, so the schema must outlive its registration. The name is stored as given
  // and has to equal the substitute that a scope maps to, since resolve_table searches for exactly
  // that string.
  transient_tables_.write()->insert_or_assign(std::move(name), schema);
}

void Catalog::unregister_transient_table(std::string_view name) {
  auto transient = transient_tables_.write();
  // Unregistering a name that is not registered does nothing.
  if (auto it = transient->find(name); it != transient->end()) transient->erase(it);
}

// ---- helpers ----

bool lacks_equality_index(const TableSchema& t) {
  const auto& pk = t.primary_key_positions();
  // Key positions beyond the column list are skipped rather than used as an index. One key column
  // that needs an equality index is enough to require it for the whole key.
  const bool needs = std::any_of(pk.begin(), pk.end(),
                                 [&](std::size_t p) { return p < t.columns.size() && needs_equality(t.columns[p]); });
  if (!needs) return false;
  return std::none_of(t.indexes.begin(), t.indexes.end(),
                      [&](const IndexSchema& ix) { return is_pk_equality_index(t, ix); });
}

bool has_parameterized_expression(const TableSchema& table) {
  for (const TableColumn& column : table.columns) {
    if (has_placeholder_or_subquery(column.default_expr) || has_placeholder_or_subquery(column.check_expr) ||
        has_placeholder_or_subquery(column.generated_expr)) {
      return true;
    }
  }
  for (const auto& check : table.check_constraints) {
    if (has_placeholder_or_subquery(check.expr)) return true;
  }
  for (const IndexSchema& index : table.indexes) {
    if (has_placeholder_or_subquery(index.predicate_expr)) return true;
    for (const IndexKey& key_part : index.columns) {
      // A key part that is a plain column has no expression, and the pointer is then null.
      if (const auto* e = key_part.expression(); e && has_placeholder_or_subquery(e->expr)) return true;
    }
  }
  return false;
}

std::optional<std::string> find_volatile_persisted_expression(const TableSchema& t) {
  // Shared by all the checks below. Each one is followed by a return as soon as a name is filled
  // in, so it is still empty when the next check starts.
  std::optional<std::string> fn;
  for (const TableColumn& c : t.columns) {
    if (c.generated_expr) frontend::contains_volatile_function(*c.generated_expr, fn);
    // For column c of table t calling random() this gives: generated column "t.c" calls volatile
    // function random().
    if (fn) return fmt::format("generated column \"{}.{}\" calls volatile function {}()", t.name, c.name, *fn);
  }
  for (const IndexSchema& ix : t.indexes) {
    for (const IndexKey& part : ix.columns) {
      const IndexKey::Expression* e = part.expression();
      if (e != nullptr && e->expr) frontend::contains_volatile_function(*e->expr, fn);
      if (fn) {
        return fmt::format("expression key of index \"{}\" on table \"{}\" calls volatile function {}()",
                           ix.name, t.name, *fn);
      }
    }
    if (ix.predicate_expr) frontend::contains_volatile_function(*ix.predicate_expr, fn);
    if (fn) {
      return fmt::format("predicate of partial index \"{}\" on table \"{}\" calls volatile function {}()",
                         ix.name, t.name, *fn);
    }
  }
  return std::nullopt;
}

// Case counts in the comparison, so "B" sorts before "a". Triggers with equal names keep the order
// they had in the list.
void sort_catalog_entries(std::vector<TriggerDef>& triggers) {
  // std::string's operator< is byte order with a proper prefix first.
  stable_sort(triggers, [](const TriggerDef& a, const TriggerDef& b) { return a.name < b.name; });
}

bool is_data_modifying(const frontend::QueryBody& body) {
  const frontend::QueryBody* at = &body;
  for (;;) {
    switch (at->kind()) {
      case frontend::QueryBodyKind::Insert:
      case frontend::QueryBodyKind::Update:
      case frontend::QueryBodyKind::Delete: return true;
      case frontend::QueryBodyKind::Select: return false;
      case frontend::QueryBodyKind::Compound: {
        const frontend::CompoundSelect& c = *at->as_compound();
        // The left side is handled by recursion and the right side by the loop, so a chain nested
        // to the right uses no extra stack. An absent side counts as changing nothing.
        if (c.left && is_data_modifying(*c.left)) return true;
        if (!c.right) return false;
        at = c.right.get();
        break;
      }
    }
  }
}

}  // namespace orvanta::sql::catalog
