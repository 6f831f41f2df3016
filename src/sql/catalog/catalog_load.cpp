// Catalog refresh: the fast paths, the full load of the four catalog trees in
// a write or a read transaction, and the carry-over from the old catalog.
#include <mutex>

#include "common/identifier.h"
#include "core/extension_registry.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/catalog/schema_rows.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

struct Catalog::Loaded {
  TableMap tables;
  ViewMap views;
  TriggerMap triggers;
  MatviewMap matviews;
};

// The definitions last loaded from a read snapshot by any session of one
// engine, kept in the engine's extension registry. An entry is immutable once
// published: sessions copy it without the lock. It is keyed by the manager and
// the stamps of the four catalog trees it was read at; the trees are
// copy-on-write, so any committed change to one of them (DDL of any
// connection, a sync, the constraint-index repair) gives it another root or
// root stamp, while a rolled-back change never reaches a read snapshot. It
// holds no extension registry, which owns it.
struct Catalog::LoadedCache {
  struct Entry {
    std::uint64_t manager = 0;
    TreeStamps stamps;
    std::uint64_t commit_generation = 0;  // of the snapshot it was read from
    Loaded loaded;
  };
  std::mutex lock;
  std::shared_ptr<const Entry> last;
};

namespace {

constexpr std::string_view kLoadedCacheKey = "orvanta-sql:internal:loaded-catalog";

SqlError wrong_manager() {
  return invalid_value("transaction belongs to a different database manager");
}

// Fills one map from one tree; a tree that does not exist reads as empty. A
// row that fails to decode replaces any earlier error of the same tree and the
// scan goes on, so the load reports the last bad row in key order after every
// good row was read.
template <class Scan, class Visit>
Result<void, SqlError> load_tree(Scan scan, std::string_view tree, Visit visit) {
  std::optional<SqlError> error;
  auto scanned = scan(tree, [&](EntryBytes, EntryBytes value) -> Result<void, SqlError> {
    auto r = visit(value);
    if (!r) error = std::move(r).error();
    return {};
  });
  if (!scanned) {
    const auto* storage = scanned.error().template get_if<SqlError::Storage>();
    if (storage == nullptr || !storage->error.template is<StorageError::TableNotFound>()) {
      return std::unexpected(std::move(scanned).error());
    }
  }
  if (error) return std::unexpected(std::move(*error));
  return {};
}

// A catalog tree that "_schema" names as a table is that table's rows, not
// definitions (a table made under the name before such names were refused):
// it is not read, so the database opens and the table can be renamed.
bool owned_by_table(const TableMap& tables, std::string_view tree) {
  return tables.find(std::string(tree)) != tables.end();
}

template <class Scan>
Result<void, SqlError> load_trees(Scan scan, TableMap& tables, ViewMap& views, TriggerMap& triggers,
                                  MatviewMap& matviews) {
  ORV_CHECK(load_tree(scan, kSchemaTree, [&](EntryBytes v) -> Result<void, SqlError> {
    TableSchema schema = ORV_TRY(decode_table_schema(v));
    std::string key = ascii_lowercase(schema.name).to_string();
    tables.insert_or_assign(std::move(key), std::make_shared<const TableSchema>(std::move(schema)));
    return {};
  }));
  const auto load_catalog_tree = [&](std::string_view tree, auto visit) -> Result<void, SqlError> {
    if (owned_by_table(tables, tree)) return {};
    return load_tree(scan, tree, visit);
  };
  ORV_CHECK(load_catalog_tree(kViewsTree, [&](EntryBytes v) -> Result<void, SqlError> {
    ViewDef def = ORV_TRY(decode_view_def(v));
    std::string key = def.name;
    views.insert_or_assign(std::move(key), std::move(def));
    return {};
  }));
  ORV_CHECK(load_catalog_tree(kTriggersTree, [&](EntryBytes v) -> Result<void, SqlError> {
    TriggerDef def = ORV_TRY(decode_trigger_def(v));
    triggers[ascii_lowercase(def.table_name).to_string()].push_back(std::move(def));
    return {};
  }));
  for (auto& [table, list] : triggers) {
    if (list.size() > 1) sort_catalog_entries(list);
  }
  ORV_CHECK(load_catalog_tree(kMatviewsTree, [&](EntryBytes v) -> Result<void, SqlError> {
    MatviewDef def = ORV_TRY(decode_matview_def(v));
    std::string key = ascii_lowercase(def.name).to_string();
    matviews.insert_or_assign(std::move(key), std::move(def));
    return {};
  }));
  return {};
}

}  // namespace

Result<TreeStamps, SqlError> catalog_tree_infos(WriteTxn& txn) {
  TreeStamps stamps;
  for (std::size_t i = 0; i < kCatalogTrees.size(); ++i) {
    auto info = txn.ensure_table(kCatalogTrees[i]);
    if (!info) return std::unexpected(SqlError(std::move(info).error()));
    if (*info) stamps[i] = TreeStamp{(*info)->first, (*info)->second};
  }
  return stamps;
}

Result<TreeStamps, SqlError> catalog_tree_infos_read(ReadTxn& txn) {
  TreeStamps stamps;
  if (cancel_requested(txn.cancel_token)) return std::unexpected(SqlError(StorageError::Interrupted{}));
  for (std::size_t i = 0; i < kCatalogTrees.size(); ++i) {
    auto info = txn.find_table(kCatalogTrees[i]);
    if (!info) return std::unexpected(SqlError(std::move(info).error()));
    if (*info) stamps[i] = TreeStamp{(*info)->first, (*info)->second};
    if (cancel_requested(txn.cancel_token)) return std::unexpected(SqlError(StorageError::Interrupted{}));
  }
  return stamps;
}

Catalog Catalog::assemble(Loaded loaded, std::uint64_t manager,
                          std::shared_ptr<ExtensionRegistry> extensions) {
  Catalog c;
  c.loaded_from_ = manager;
  c.tables_ = std::move(loaded.tables);
  c.views_ = std::move(loaded.views);
  c.table_triggers_ = std::move(loaded.triggers);
  c.materialized_views_ = std::move(loaded.matviews);
  for (const auto& [name, def] : c.materialized_views_) c.name_backing_columns_by_query(def);
  c.extensions_ = std::move(extensions);
  c.refresh_derived();
  register_system_tables(c.system_tables_);
  return c;
}

void Catalog::carry_from(const Catalog& old) {
  if (old.loaded_from_ == loaded_from_) {
    carry_temp_aliases(old);
    restore_change_tracking(old.save_change_tracking());
  }
  if (old.loaded_from_ == loaded_from_ || !old.loaded_from_) {
    for (const auto& [name, entry] : old.system_tables_) system_tables_.insert_or_assign(name, entry);
  }
}

Result<std::optional<CatalogSnapshot>, SqlError> Catalog::load(const CatalogEngine& engine,
                                                               WriteTxn& txn) {
  const std::uint64_t manager = engine.manager.manager_id();
  if (txn.manager().manager_id() != manager) return std::unexpected(wrong_manager());
  const std::uint64_t commit_generation = engine.manager.generation();
  const bool bound = loaded_from_ == manager && last_check_.has_value();
  if (bound && last_check_->commit_generation == commit_generation &&
      last_check_->catalog_generation == generation_) {
    return ensure_constraint_indexes(*this, txn);
  }
  const TreeStamps stamps = ORV_TRY(catalog_tree_infos(txn));
  const bool unchanged = bound && last_check_->tree_stamps == stamps &&
                         last_check_->catalog_generation == generation_;
  if (!unchanged) {
    Loaded loaded;
    auto scan = [&txn](std::string_view tree, auto&& visit) {
      return scan_named_tree(txn, tree, visit);
    };
    ORV_CHECK(load_trees(scan, loaded.tables, loaded.views, loaded.triggers, loaded.matviews));
    Catalog fresh = assemble(std::move(loaded), manager, engine.extensions);
    fresh.generation_ = generation_ + 1;
    fresh.carry_from(*this);
    install(std::move(fresh));
  }
  last_check_ = CatalogCheck{stamps, commit_generation, generation_};
  return ensure_constraint_indexes(*this, txn);
}

Result<void, SqlError> Catalog::begin_sql_txn(const CatalogEngine& engine, ReadTxn& txn) {
  const std::uint64_t manager = engine.manager.manager_id();
  if (txn.manager().manager_id() != manager) return std::unexpected(wrong_manager());
  const std::uint64_t commit_generation = txn.generation();
  const bool bound = loaded_from_ == manager && last_check_.has_value();
  if (bound && last_check_->commit_generation == commit_generation &&
      last_check_->catalog_generation == generation_) {
    return {};
  }
  const TreeStamps stamps = ORV_TRY(catalog_tree_infos_read(txn));
  const bool unchanged = bound && last_check_->tree_stamps == stamps &&
                         last_check_->catalog_generation == generation_;
  if (!unchanged) {
    Catalog fresh = ORV_TRY(load_read(engine.extensions, txn));
    fresh.generation_ = generation_ + 1;
    fresh.carry_from(*this);
    install(std::move(fresh));
  }
  last_check_ = CatalogCheck{stamps, commit_generation, generation_};
  return {};
}

Result<Catalog, SqlError> Catalog::load_read(std::shared_ptr<ExtensionRegistry> extensions,
                                             ReadTxn& txn) {
  const TreeStamps stamps = ORV_TRY(catalog_tree_infos_read(txn));
  const std::uint64_t manager = txn.manager().manager_id();
  std::shared_ptr<LoadedCache> cache;
  if (extensions) {
    cache = extensions->get_or_insert<LoadedCache>(kLoadedCacheKey,
                                                   [] { return std::make_shared<LoadedCache>(); });
  }
  std::shared_ptr<const LoadedCache::Entry> shared;
  if (cache) {
    std::lock_guard hold(cache->lock);
    shared = cache->last;
  }
  Loaded loaded;
  if (shared && shared->manager == manager && shared->stamps == stamps) {
    loaded = shared->loaded;
  } else {
    auto scan = [&txn](std::string_view tree, auto&& visit) {
      return scan_named_tree_read(txn, tree, visit);
    };
    ORV_CHECK(load_trees(scan, loaded.tables, loaded.views, loaded.triggers, loaded.matviews));
    if (cache) {
      auto entry = std::make_shared<const LoadedCache::Entry>(
          LoadedCache::Entry{manager, stamps, txn.generation(), loaded});
      std::lock_guard hold(cache->lock);
      // A load from an older snapshot does not displace a newer one.
      const auto& last = cache->last;
      if (!last || last->manager != manager || last->commit_generation <= txn.generation()) {
        cache->last = std::move(entry);
      }
    }
  }
  Catalog c = assemble(std::move(loaded), manager, std::move(extensions));
  c.last_check_ = CatalogCheck{stamps, txn.generation(), 0};
  return c;
}

}  // namespace orvanta::sql::catalog
