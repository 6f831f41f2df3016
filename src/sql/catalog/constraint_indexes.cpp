/*
 * Decides which primary and foreign keys need an index under the columns' declared equality, and
 * creates the missing ones in one pass over the catalog. The pass works on copies of the table
 * schemas: it adds index entries to a copy, builds their trees in the transaction, and hands
 * changed copies back to the catalog once all tables are done. Foreign keys are checked in full
 * only after that, because their backing may be an index the pass has just made. The entry point
 * brackets this with a catalog snapshot and a savepoint, so a failed pass leaves neither half
 * changed.
 */
#include "sql/catalog/constraint_indexes.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/schema_rows.h"
#include "txn/savepoint.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

SqlError fk_error(std::string text) { return SqlError(SqlError::ForeignKeyViolation{std::move(text)}); }

// Order counts: positions (1, 2) do not match (2, 1). The sizes are compared first because
// std::equal reads as many elements of `b` as `a` has.
bool same_positions(const std::vector<std::uint16_t>& a, const std::vector<std::size_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Key part i of a plain index is exactly column positions[i], and its
// collation fits marker i (Binary markers impose nothing).
bool plain_key_fits(const IndexSchema& ix, const std::vector<std::uint16_t>& positions,
                    const std::vector<Collation>& markers) {
  // The plain test must come first: it guarantees that column() is non-null for the key parts
  // dereferenced below.
  if (!is_plain_btree(ix) || ix.columns.size() != positions.size()) return false;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const IndexKey::Column* key = ix.columns[i].column();
    if (key->position != positions[i]) return false;
    // A marker list shorter than the key is padded with Binary. With markers {NOCASE} over two
    // columns, the first key part must be NOCASE and the second may have any collation.
    const Collation marker = i < markers.size() ? markers[i] : Collation::Binary;
    if (marker != Collation::Binary && key->collation != marker) return false;
  }
  return true;
}

// Index names are searched across all tables, not per table. The comparison is exact, so the
// caller has to pass a name that is already lower-cased.
bool any_index_named(const Catalog& catalog, std::string_view lowered) {
  for (const auto& [key, t] : catalog.tables()) {
    for (const IndexSchema& ix : t->indexes) {
      if (ix.name == lowered) return true;
    }
  }
  return false;
}

// The first free name from `base`: base, base_1, base_2, ...
std::string free_index_name(const Catalog& catalog, const std::string& base,
                            const std::vector<std::string>& chosen) {
  // Names picked earlier in the pass sit only in schema copies, which the catalog does not show
  // yet, so `chosen` is searched as well. Without it two tables could be given the same name.
  auto taken = [&](const std::string& candidate) {
    const std::string lowered = ascii_lowercase(candidate).to_string();
    if (any_index_named(catalog, lowered)) return true;
    return std::any_of(chosen.begin(), chosen.end(), [&](const std::string& c) {
      return c.size() == candidate.size() && eq_ignore_ascii_case(c, candidate);
    });
  };
  if (!taken(base)) return base;
  // Ends because only finitely many names are taken. With "__pk_t" and "__pk_t_1" in use, the
  // result is "__pk_t_2".
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = fmt::format("{}_{}", base, n);
    if (!taken(candidate)) return candidate;
  }
}

// Walks the key in the same order as key_positions, so entry i of both lists describes the same
// column when they are paired into index key parts.
std::vector<Collation> key_collations(const TableSchema& t) {
  std::vector<Collation> out;
  for (std::size_t p : t.primary_key_positions()) out.push_back(t.columns[p].collation);
  return out;
}

std::vector<std::uint16_t> key_positions(const TableSchema& t) {
  const auto& pk = t.primary_key_positions();
  return std::vector<std::uint16_t>(pk.begin(), pk.end());
}

// One such column is enough to require the index for the whole key. A table without a primary key
// gives false.
bool pk_needs_equality(const TableSchema& t) {
  const auto& pk = t.primary_key_positions();
  return std::any_of(pk.begin(), pk.end(),
                     [&](std::size_t p) { return p < t.columns.size() && needs_equality(t.columns[p]); });
}

bool has_pk_equality_index(const TableSchema& t) {
  return std::any_of(t.indexes.begin(), t.indexes.end(),
                     [&](const IndexSchema& ix) { return is_pk_equality_index(t, ix); });
}

// A TEMP table of another session: its foreign keys name tables by that
// session's visible names, which mean nothing here, so this session neither
// checks nor indexes them (their own session did when it created them).
bool foreign_temp_table(const Catalog& catalog, const TableSchema& t) {
  if (!t.temporary) return false;
  // A temporary table is this session's own when one of the session's aliases maps to its internal
  // name.
  for (const auto& [alias, internal] : catalog.temp_aliases()) {
    if (internal == t.name) return false;
  }
  return true;
}

// The table a foreign key of `t` refers to, or null when none has its name.
const TableSchema* referenced_by(const Catalog& catalog, const TableSchema& t, const ForeignKeyDef& fk) {
  // A self-reference must resolve to the `t` passed in: during the pass that is the working copy,
  // which may already hold indexes the catalog entry lacks.
  return fk.foreign_table == t.name ? &t : catalog.lookup_table(fk.foreign_table);
}

// Why a foreign key needs the pass: it does not validate, nothing backs it,
// or its table has no child-side index for it. A key whose table is gone (a
// file written before references to TEMP tables were refused) has nothing to
// build: it is left to integrity reports and to dropping its column, so that
// it never keeps the database from opening.
bool foreign_key_pending(const Catalog& catalog, const TableSchema& t, const ForeignKeyDef& fk) {
  const TableSchema* referenced =
      fk.foreign_table == t.name ? &t : catalog.resolve_table(ascii_lowercase(fk.foreign_table).view());
  if (referenced == nullptr) return false;
  auto columns = validate_foreign_key(*referenced, fk);
  // A key that does not validate counts as pending instead of being skipped; run_pass validates it
  // again and returns the error.
  if (!columns) return true;
  // The pass can supply this only when the missing index is the primary-key equality index. It
  // never creates a unique index over other columns, so that case ends as an error in its final
  // validation.
  if (!find_backing_index(*referenced, *columns)) return true;
  return !has_child_side_index(t, fk, columns->markers);
}

// Builds and fills the trees of the indexes of `t` from position `first_new`
// on (the ones this pass added), then stores its row.
Result<void, SqlError> build_new_indexes(WriteTxn& txn, const TableSchema& t, std::size_t first_new) {
  // Indexes before `first_new` are left alone. Trees already created when a later one fails are
  // not removed here; the caller's savepoint takes them back.
  for (std::size_t i = first_new; i < t.indexes.size(); ++i) {
    const IndexSchema& ix = t.indexes[i];
    const IndexBuildPlan plan = ORV_TRY(build_index(t, ix, nullptr));
    const std::string tree = index_tree_name(t.name, ix.name);
    if (auto created = txn.create_table(tree); !created) {
      return std::unexpected(SqlError(std::move(created).error()));
    }
    auto built = build_btree_index(plan, txn, tree);
    if (!built) {
      SqlError e = std::move(built).error();
      // Rows whose keys differ as bytes can collide here: 'a' and 'A' are two keys in the table
      // but one under NOCASE. The message then names the primary key, not the automatically named
      // index.
      if (e.is<SqlError::UniqueViolation>() && is_pk_equality_index(t, ix)) {
        return std::unexpected(SqlError(
            SqlError::UniqueViolation{fmt::format("primary key of '{}' under its declared collation", t.name)}));
      }
      return std::unexpected(std::move(e));
    }
  }
  // Written once, after the loop, so the stored row lists the new indexes only when their trees
  // are filled.
  return write_schema_row(txn, t);
}

// Steps 3 to 8 of the pass; the caller undoes everything on failure.
Result<void, SqlError> run_pass(Catalog& catalog, WriteTxn& txn) {
  std::vector<TableSchema> copies;
  copies.reserve(catalog.tables().size());
  for (const auto& [key, t] : catalog.tables()) copies.push_back(*t);
  // Fixes the order of work whatever order the catalog iterates in, so the same catalog gives the
  // same "_1", "_2" suffixes when names clash.
  std::sort(copies.begin(), copies.end(),
            [](const TableSchema& a, const TableSchema& b) { return a.name < b.name; });

  std::vector<std::string> chosen_names;  // every index chosen in this pass
  std::vector<std::size_t> changed;
  for (std::size_t c = 0; c < copies.size(); ++c) {
    TableSchema& t = copies[c];
    const std::size_t first_new = t.indexes.size();
    if (pk_needs_equality(t) && !has_pk_equality_index(t)) {
      std::string name = free_index_name(catalog, "__pk_" + t.name, chosen_names);
      chosen_names.push_back(name);
      t.indexes.push_back(build_index_column_entries(std::move(name), key_positions(t), key_collations(t), true));
    }
    std::vector<IndexSchema> fk_indexes;
    // Only the foreign keys of such a table are skipped; its primary-key index was still handled
    // above.
    const std::size_t own_keys = foreign_temp_table(catalog, t) ? 0 : t.foreign_keys.size();
    for (std::size_t k = 0; k < own_keys; ++k) {
      const ForeignKeyDef& fk = t.foreign_keys[k];
      const TableSchema* referenced = referenced_by(catalog, t, fk);
      if (referenced == nullptr) continue;
      const ForeignKeyColumns columns = ORV_TRY(validate_foreign_key(*referenced, fk));
      // This search includes the primary-key equality index added just above, which can serve the
      // foreign key too when it covers the same columns.
      if (has_child_side_index(t, fk, columns.markers)) continue;
      // Keys over the same columns can share a new index, depending on their order. An index made
      // for a NOCASE marker also fits a later Binary one, but an index made for Binary does not
      // fit a later NOCASE one, which then gets its own.
      if (std::any_of(fk_indexes.begin(), fk_indexes.end(),
                      [&](const IndexSchema& ix) { return is_child_side_index(ix, fk, columns.markers); })) {
        continue;
      }
      // Lower-cased as find_index looks names up; the constraint keeps its
      // name as written for its messages.
      const std::string base =
          ascii_lowercase(fmt::format("__fk_{}_{}", t.name, fk.name ? *fk.name : std::to_string(k))).to_string();
      std::string name = free_index_name(catalog, base, chosen_names);
      chosen_names.push_back(name);
      // The collations come from the referenced columns, not from this table's own, so child
      // values are matched under the equality of the key they point to. The index is not unique
      // because many rows may refer to one parent.
      fk_indexes.push_back(build_index_column_entries(std::move(name), fk.columns, columns.markers, false));
    }
    for (IndexSchema& ix : fk_indexes) t.indexes.push_back(std::move(ix));
    // A table that gained nothing is neither rewritten in the transaction nor put back into the
    // catalog.
    if (t.indexes.size() == first_new) continue;
    ORV_CHECK(build_new_indexes(txn, t, first_new));
    changed.push_back(c);
  }
  // Deferred until the loop is over, so the loop reads an unchanged catalog and the table pointers
  // it takes from there stay valid.
  for (std::size_t c : changed) catalog.put_table(std::move(copies[c]));

  for (const auto& [key, entry] : catalog.tables()) {
    const TableSchema& t = *entry;
    if (foreign_temp_table(catalog, t)) continue;
    for (const ForeignKeyDef& fk : t.foreign_keys) {
      const TableSchema* referenced = referenced_by(catalog, t, fk);
      if (referenced == nullptr) continue;
      // Needs the schemas just put back: a key that refers to a NOCASE primary key fails
      // find_backing_index until the parent's "__pk_" index is visible. Unlike the check in the
      // loop above, this one includes the backing.
      ORV_CHECK(validate_foreign_keys(*referenced, fk));
    }
  }
  // The pass counts as done only when the catalog reports nothing pending. Anything left becomes
  // an error, and the caller then undoes the indexes built so far.
  if (const auto& still = catalog.pk_equality_pending() ? catalog.pk_equality_pending()
                                                         : catalog.fk_equality_pending()) {
    return std::unexpected(invalid_value(fmt::format(
        "constraints on '{}' require equality indexes; use mutable SQL admission to build them before insertion",
        *still)));
  }
  // Read after the last write of the pass, so the recorded check covers the new trees and schema
  // rows.
  const TreeStamps stamps = ORV_TRY(catalog_tree_infos(txn));
  catalog.set_last_check(CatalogCheck{stamps, std::nullopt, catalog.generation()});
  return {};
}

}  // namespace

bool needs_equality(const TableColumn& c) {
  if (c.data_type.tag() == TypeTag::Text) return c.collation != Collation::Binary;
  if (c.data_type.tag() == TypeTag::Interval) return c.collation == Collation::IntervalLength;
  return false;
}

// The result differs from Binary exactly when needs_equality is true; the two functions have to
// change together.
Collation equality_marker(const TableColumn& c) {
  if (c.data_type.tag() == TypeTag::Text) return c.collation;
  if (c.data_type.tag() == TypeTag::Interval && c.collation == Collation::IntervalLength) {
    return Collation::IntervalLength;
  }
  return Collation::Binary;
}

bool is_plain_btree(const IndexSchema& ix) {
  // An index with a predicate may leave out rows, so it cannot stand for a constraint over the
  // whole table.
  if (ix.kind.tag != IndexKind::Tag::BTree || ix.predicate_expr || ix.predicate_sql) return false;
  return std::all_of(ix.columns.begin(), ix.columns.end(), [](const IndexKey& k) { return k.column() != nullptr; });
}

bool is_pk_equality_index(const TableSchema& t, const IndexSchema& ix) {
  if (!pk_needs_equality(t)) return false;
  const auto& pk = t.primary_key_positions();
  if (!ix.unique || !is_plain_btree(ix) || ix.columns.size() != pk.size()) return false;
  for (std::size_t i = 0; i < pk.size(); ++i) {
    const IndexKey::Column* key = ix.columns[i].column();
    if (key->position != pk[i]) return false;
  }
  for (std::size_t i = 0; i < pk.size(); ++i) {
    const IndexKey::Column* key = ix.columns[i].column();
    const TableColumn& c = t.columns[pk[i]];
    // Stricter than plain_key_fits, since a Binary column must be Binary here too. For a key (a
    // NOCASE, b Binary), a unique index with b under NOCASE would reject ('x', 'y') beside ('x',
    // 'Y'), although those are different keys.
    if (c.data_type.tag() == TypeTag::Text && key->collation != c.collation) return false;
    if (c.data_type.tag() == TypeTag::Interval &&
        (key->collation == Collation::IntervalLength) != (c.collation == Collation::IntervalLength)) {
      return false;
    }
  }
  return true;
}

const IndexSchema* find_index(const TableSchema& table, std::string_view name) {
  const LoweredName lowered = ascii_lowercase(name);
  for (const IndexSchema& ix : table.indexes) {
    // The pointer refers into `table.indexes` and is invalid once that vector grows or the table
    // is moved.
    if (ix.name == lowered.view()) return &ix;
  }
  return nullptr;
}

IndexSchema build_index_column_entries(std::string name, const std::vector<std::uint16_t>& positions,
                                       const std::vector<Collation>& collations, bool unique) {
  IndexSchema ix;
  ix.name = std::move(name);
  ix.unique = unique;
  // A non-empty collation list also limits the key: three positions with two collations give two
  // key parts, while three positions with none give three Binary parts.
  const std::size_t n = collations.empty() ? positions.size() : std::min(positions.size(), collations.size());
  for (std::size_t i = 0; i < n; ++i) {
    ix.columns.push_back(IndexKey{IndexKey::Column{positions[i], collations.empty() ? Collation::Binary : collations[i]}});
  }
  return ix;
}

Result<ForeignKeyColumns, SqlError> validate_foreign_key(const TableSchema& referenced, const ForeignKeyDef& fk) {
  ForeignKeyColumns out;
  for (const std::string& name : fk.referred_columns) {
    auto it = std::find_if(referenced.columns.begin(), referenced.columns.end(), [&](const TableColumn& c) {
      return c.name.size() == name.size() && eq_ignore_ascii_case(c.name, name);
    });
    if (it == referenced.columns.end()) return std::unexpected(SqlError(SqlError::ColumnNotFound{name}));
    out.positions.push_back(it->position);
    out.markers.push_back(equality_marker(*it));
  }
  // Checked after the names are resolved, so an unknown column is reported ahead of a wrong count.
  if (out.positions.size() != fk.columns.size()) {
    return std::unexpected(fk_error("foreign key column count mismatch"));
  }
  return out;
}

Result<const IndexSchema*, SqlError> find_backing_index(const TableSchema& referenced,
                                                        const ForeignKeyColumns& columns) {
  // The primary key matches only in its own order. With primary key (a, b), a reference to (b, a)
  // needs a separate unique index over (b, a).
  if (!same_positions(columns.positions, referenced.primary_key_positions())) {
    for (const IndexSchema& ix : referenced.indexes) {
      if (ix.unique && plain_key_fits(ix, columns.positions, columns.markers)) return &ix;
    }
    return std::unexpected(
        fk_error(fmt::format("no compatible unique index backs the referenced columns in '{}'", referenced.name)));
  }
  // Null is a success value here: comparing key bytes already gives the declared equality, so the
  // primary key needs no index to back it.
  if (!pk_needs_equality(referenced)) return nullptr;
  for (const IndexSchema& ix : referenced.indexes) {
    if (is_pk_equality_index(referenced, ix)) return &ix;
  }
  return std::unexpected(fk_error(fmt::format("no equality index backs the primary key in '{}'", referenced.name)));
}

Result<ForeignKeyTarget, SqlError> validate_foreign_keys(const TableSchema& referenced, const ForeignKeyDef& fk) {
  ForeignKeyTarget out;
  out.columns = ORV_TRY(validate_foreign_key(referenced, fk));
  out.backing = ORV_TRY(find_backing_index(referenced, out.columns));
  return out;
}

bool is_child_side_index(const IndexSchema& ix, const ForeignKeyDef& fk, const std::vector<Collation>& markers) {
  return plain_key_fits(ix, fk.columns, markers);
}

bool has_child_side_index(const TableSchema& t, const ForeignKeyDef& fk, const std::vector<Collation>& markers) {
  return std::any_of(t.indexes.begin(), t.indexes.end(),
                     [&](const IndexSchema& ix) { return is_child_side_index(ix, fk, markers); });
}

std::optional<std::string> pending_fk_index_table(const Catalog& catalog) {
  for (const std::string& key : catalog.tables_with_foreign_keys()) {
    const auto found = catalog.tables().find(std::string_view(key));
    if (found == catalog.tables().end()) unreachable("derived facts name a table the catalog lacks");
    const TableSchema& t = *found->second;
    if (t.foreign_keys.empty() || foreign_temp_table(catalog, t)) continue;
    for (const ForeignKeyDef& fk : t.foreign_keys) {
      // Stops at the first table with a pending key, so the result names one table even when
      // several have work to do.
      if (foreign_key_pending(catalog, t, fk)) return t.name;
    }
  }
  return std::nullopt;
}

Result<std::optional<CatalogSnapshot>, SqlError> ensure_constraint_indexes(Catalog& catalog, WriteTxn& txn) {
  if (!catalog.pk_equality_pending() && !catalog.fk_equality_pending()) return std::optional<CatalogSnapshot>();
  CatalogSnapshot snapshot = catalog.snapshot();
  // Taken before anything is modified, so a failure to get the savepoint can return without
  // restoring the catalog.
  auto savepoint = txn.savepoint();
  if (!savepoint) return std::unexpected(SqlError(std::move(savepoint).error()));
  auto done = run_pass(catalog, txn);
  if (done) return std::optional<CatalogSnapshot>(std::move(snapshot));
  auto rolled_back = txn.rollback_to_savepoint(std::move(*savepoint));
  // The catalog is restored even if the rollback failed. In that case the rollback error is
  // returned in place of the one that stopped the pass.
  catalog.restore(std::move(snapshot));
  if (!rolled_back) return std::unexpected(SqlError(std::move(rolled_back).error()));
  return std::unexpected(std::move(done).error());
}

}  // namespace orvanta::sql::catalog
