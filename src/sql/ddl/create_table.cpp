/*
 * Turns a parsed CREATE TABLE statement into a TableSchema, then into trees, a "_schema" row and a
 * catalog entry. Column names are resolved to positions in written order, and the primary key, the
 * foreign keys' own columns and the indexes carry positions from then on. Checks that only read
 * the catalog come first, then tree and row writes, and each step stops at its first error. The
 * UNIQUE and primary-key indexes have to be in the schema before foreign keys are validated, since
 * a key that refers to the new table itself may rely on one of them.
 */
#include "sql/ddl/create_table.h"
#include "sql/ddl/drop_table.h"
#include "sql/ddl/object_names.h"

#include <fmt/core.h>

#include <algorithm>
#include <unordered_set>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/schema_rows.h"
#include "sql/frontend/statement.h"
#include "sql/select/statement_names.h"
#include "txn/write_txn.h"

namespace orvanta::sql::ddl {

namespace {

using catalog::Catalog;

std::string lowered(std::string_view s) { return ascii_lowercase(s).to_string(); }

SqlError storage(StorageError e) { return SqlError(std::move(e)); }

// An absent expression becomes a null pointer, so readers test the pointer before using it, as
// check_generated_column_references does.
ExprPtr share(const std::optional<Expr>& e) {
  return e ? std::make_shared<const Expr>(*e) : ExprPtr();
}

// A table, a materialized view, a TEMP table of the session under its visible
// name, or a name bound in this thread's scoped overlay.
bool name_in_use(const Catalog& catalog, std::string_view name) {
  return catalog.tables().contains(name) || catalog.materialized_views().contains(name) ||
         catalog.temp_aliases().contains(name) || catalog::map_scoped_table_name(name).has_value();
}

// The comparison ignores case, so a UNIQUE column can be looked up as the user spelled it. The
// result is an index into `columns`, or nullopt when nothing matches.
std::optional<std::size_t> column_index(const std::vector<TableColumn>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name.size() == name.size() && eq_ignore_ascii_case(columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// Order counts: with PRIMARY KEY (a, b), UNIQUE (b, a) is a different key and still gets its own
// index.
bool same_key(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) { return a == b; }

// An index over more columns, or over the same columns in another order, does not count. The loop
// dereferences column() without a null test and relies on the is_plain_btree check before it.
bool unique_plain_over(const IndexSchema& ix, const std::vector<std::uint16_t>& positions) {
  if (!ix.unique || !catalog::is_plain_btree(ix) || ix.columns.size() != positions.size()) return false;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (ix.columns[i].column()->position != positions[i]) return false;
  }
  return true;
}

// Walks every index of every table, because generated names are kept distinct over the whole
// catalog and not just within one table. The match is exact, so callers pass a lower-cased name.
bool catalog_has_index(const Catalog& catalog, std::string_view name) {
  for (const auto& [key, t] : catalog.tables()) {
    for (const IndexSchema& ix : t->indexes) {
      if (ix.name == name) return true;
    }
  }
  return false;
}

// The name a user wrote for the table being created: a TEMP table is created
// under its internal name "__temp_<session id>_<name>", while its own foreign
// keys name it as written.
std::string_view written_name(std::string_view internal) {
  constexpr std::string_view prefix = "__temp_";
  if (!internal.starts_with(prefix)) return internal;
  // For "__temp_42_orders" the digits start at 7 and end at 9, where the '_' stands, so the result
  // is "orders". "__temp_x" (no digits), "__temp_42" (nothing after them) and "__temp_42x" (no '_'
  // after them) come back unchanged.
  const std::size_t digits_end = internal.find_first_not_of("0123456789", prefix.size());
  if (digits_end == prefix.size() || digits_end == std::string_view::npos || internal[digits_end] != '_') {
    return internal;
  }
  return internal.substr(digits_end + 1);
}

// The table a foreign key refers to: the new table itself, or a catalog table.
// A TEMP table's own name is not registered until it exists, so a name the
// catalog does not know may still be the new TEMP table's written name.
const TableSchema* referenced_table(const Catalog& catalog, const TableSchema& schema, const ForeignKeyDef& fk) {
  // The new table is tried first because the catalog does not hold it yet. The result may point at
  // `schema` itself, so it must not outlive that object; null means that no table was found.
  const std::string target = lowered(fk.foreign_table);
  if (target == schema.name) return &schema;
  if (const TableSchema* found = catalog.lookup_table(fk.foreign_table)) return found;
  return target == written_name(schema.name) ? &schema : nullptr;
}

std::vector<TableColumn> build_columns(const std::vector<frontend::ColumnSpec>& specs) {
  std::vector<TableColumn> out;
  out.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) out.push_back(build_column(specs[i], static_cast<std::uint16_t>(i)));
  return out;
}

}  // namespace

// written_name takes this form apart again, so the two have to change together.
std::string temp_table_internal_name(std::uint64_t session_id, std::string_view name) {
  return fmt::format("__temp_{}_{}", session_id, ascii_lowercase(name).view());
}

// Each expression is kept both parsed and as SQL text. `nullable` is taken as declared here;
// execute_create_table clears it later for primary-key columns.
TableColumn build_column(const frontend::ColumnSpec& s, std::uint16_t position) {
  TableColumn c;
  c.name = lowered(s.name);
  c.data_type = s.data_type;
  c.position = position;
  c.nullable = s.nullable;
  c.default_expr = share(s.default_expr);
  c.default_sql = s.default_sql;
  c.check_expr = share(s.check_expr);
  c.check_sql = s.check_sql;
  c.check_name = s.check_name;
  c.generated_expr = share(s.generated_expr);
  c.generated_sql = s.generated_sql;
  c.generated_kind = s.generated_kind;
  c.collation = s.collation;
  return c;
}

// Finding the table already there is the usual case and counts as success, so this can run before
// every schema write. Any other storage error is passed on.
Result<void, SqlError> ensure_catalog_table(WriteTxn& txn) {
  auto created = txn.create_table(catalog::kSchemaTree);
  if (!created && !created.error().is<StorageError::TableAlreadyExists>()) {
    return std::unexpected(storage(std::move(created).error()));
  }
  return {};
}

// Names are appended and `names` is not cleared, so a caller that reuses the vector empties it
// first.
void collect_column_references(const Expr& root, std::vector<std::string>& names) {
  // An explicit stack: the expression's depth is the user's choice.
  std::vector<const Expr*> stack{&root};
  // The stack hands back the last entry first, so children are pushed last to first to be visited
  // left to right. For a + b * c the product is pushed before a, and the names come out as a, b,
  // c. Null children are skipped here, so the loop can dereference whatever it pops.
  auto push_reversed = [&](std::initializer_list<const Expr*> children) {
    for (auto it = std::rbegin(children); it != std::rend(children); ++it) {
      if (*it != nullptr) stack.push_back(*it);
    }
  };
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* c = e->as<Expr::Column>()) {
      names.push_back(lowered(c->name));
    } else if (const auto* q = e->as<Expr::QualifiedColumn>()) {
      names.push_back(lowered(q->column));
    } else if (const auto* b = e->as<Expr::BinaryOp>()) {
      push_reversed({b->left.get(), b->right.get()});
    } else if (const auto* u = e->as<Expr::UnaryOp>()) {
      push_reversed({u->expr.get()});
    } else if (const auto* cast = e->as<Expr::Cast>()) {
      push_reversed({cast->expr.get()});
    } else if (const auto* f = e->as<Expr::Function>()) {
      // Pushed before the arguments, so the FILTER condition is visited after them.
      if (f->filter) stack.push_back(f->filter.get());
      for (auto it = f->args.rbegin(); it != f->args.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* k = e->as<Expr::Case>()) {
      // Pushed in reverse again: ELSE first, then each pair with its result before its condition,
      // then the operand. CASE x WHEN a THEN b ELSE c END therefore yields x, a, b, c.
      if (k->else_result) stack.push_back(k->else_result.get());
      for (auto it = k->conditions.rbegin(); it != k->conditions.rend(); ++it) {
        stack.push_back(&it->second);
        stack.push_back(&it->first);
      }
      if (k->operand) stack.push_back(k->operand.get());
    } else if (const auto* co = e->as<Expr::Coalesce>()) {
      for (auto it = co->args.rbegin(); it != co->args.rend(); ++it) stack.push_back(&*it);
    }
  }
}

Result<void, SqlError> check_generated_column_references(const std::vector<TableColumn>& columns) {
  // All generated names are gathered before any expression is looked at, so a reference to a
  // generated column defined further down is found too.
  std::unordered_set<std::string> generated;
  for (const TableColumn& c : columns) {
    if (c.generated_kind) generated.insert(lowered(c.name));
  }
  if (generated.empty()) return {};
  std::vector<std::string> refs;
  for (const TableColumn& c : columns) {
    if (!c.generated_expr) continue;
    const std::string own = lowered(c.name);
    refs.clear();
    collect_column_references(*c.generated_expr, refs);
    for (const std::string& r : refs) {
      // With a generated from b + 1 and b generated from c * 2, the reference to b fails and the
      // error names a. The reference to c passes as long as c is a plain column.
      if (r != own && generated.contains(r)) {
        return std::unexpected(SqlError(SqlError::GeneratedColumnReference{own}));
      }
    }
  }
  return {};
}

// Only adds entries to schema.indexes; their trees are made later by create_index_trees. An error
// can leave entries of earlier constraints behind, so the schema is not to be used after a
// failure.
Result<void, SqlError> add_unique_constraint_indexes(const Catalog& catalog, TableSchema& schema,
                                                     const std::vector<frontend::UniqueIndexDef>& uniques) {
  for (std::size_t k = 0; k < uniques.size(); ++k) {
    const frontend::UniqueIndexDef& u = uniques[k];
    std::vector<std::uint16_t> positions;
    for (const std::string& name : u.columns) {
      auto at = column_index(schema.columns, name);
      if (!at) return std::unexpected(SqlError(SqlError::ColumnNotFound{name}));
      positions.push_back(static_cast<std::uint16_t>(*at));
    }
    // The primary key already keeps these columns unique. If it has a column that needs an
    // equality index, the second half of this function adds that index.
    if (same_key(positions, schema.primary_key)) continue;
    // Looks at indexes added in earlier rounds too, so writing UNIQUE (a) twice gives one index.
    if (std::any_of(schema.indexes.begin(), schema.indexes.end(),
                    [&](const IndexSchema& ix) { return unique_plain_over(ix, positions); })) {
      continue;
    }
    std::string name;
    // A name chosen by the user is never altered to avoid a clash within the table: the statement
    // fails and shows the name as written.
    if (u.name) {
      name = lowered(*u.name);
      if (catalog::find_index(schema, name) != nullptr) {
        return std::unexpected(SqlError(SqlError::IndexAlreadyExists{*u.name}));
      }
    } else {
      // k counts skipped constraints as well. On table t with PRIMARY KEY (id), UNIQUE (id)
      // followed by UNIQUE (email) gives the single index "__uq_t_1".
      name = fmt::format("__uq_{}_{}", schema.name, k);
    }
    std::vector<Collation> collations;
    // The index takes over each column's collation, so that its idea of equal values is the
    // column's own.
    for (std::uint16_t p : positions) collations.push_back(schema.columns[p].collation);
    schema.indexes.push_back(catalog::build_index_column_entries(std::move(name), positions, collations, true));
  }

  const auto& pk = schema.primary_key_positions();
  // Under NOCASE 'A' and 'a' are equal although their bytes differ. A unique index built with the
  // key's collations makes such keys collide.
  const bool sensitive = std::any_of(pk.begin(), pk.end(),
                                     [&](std::size_t p) { return catalog::needs_equality(schema.columns[p]); });
  if (!sensitive) return {};
  if (std::any_of(schema.indexes.begin(), schema.indexes.end(),
                  [&](const IndexSchema& ix) { return catalog::is_pk_equality_index(schema, ix); })) {
    return {};
  }
  const std::string base = "__pk_" + schema.name;
  // The new table is not in the catalog yet, so its own indexes have to be searched separately.
  auto taken = [&](const std::string& candidate) {
    return catalog::find_index(schema, candidate) != nullptr || catalog_has_index(catalog, candidate);
  };
  std::string name = base;
  // If "__pk_t" is taken, "__pk_t_1" is tried next, then "__pk_t_2", until a name is free.
  for (std::uint64_t n = 1; taken(name); ++n) name = fmt::format("{}_{}", base, n);
  std::vector<Collation> collations;
  for (std::size_t p : pk) collations.push_back(schema.columns[p].collation);
  schema.indexes.push_back(catalog::build_index_column_entries(std::move(name), schema.primary_key, collations, true));
  return {};
}

// Only reads, so it can run before the first write. Foreign keys are checked in declaration order
// and the first failure is returned.
Result<void, SqlError> validate_foreign_key_targets(const Catalog& catalog, const TableSchema& schema) {
  for (const ForeignKeyDef& fk : schema.foreign_keys) {
    const TableSchema* referenced = referenced_table(catalog, schema, fk);
    if (referenced == nullptr) {
      return std::unexpected(SqlError(SqlError::Unsupported{
          fmt::format("FOREIGN KEY references non-existent table '{}'", lowered(fk.foreign_table))}));
    }
    // A materialized view's rows are its query's: none is held for a key.
    if (catalog.lookup_matview(fk.foreign_table) != nullptr) {
      return std::unexpected(SqlError(
          SqlError::Unsupported{fmt::format("referenced relation '{}' is not a table", lowered(fk.foreign_table))}));
    }
    // A TEMP table ends with its session: a permanent key to it would dangle.
    if (referenced->temporary && !schema.temporary) {
      return std::unexpected(
          SqlError(SqlError::Unsupported{"constraints on permanent tables may reference only permanent tables"}));
    }
    auto checked = catalog::validate_foreign_keys(*referenced, fk);
    if (!checked) {
      // No row has broken a key at this point; it is the definition that is refused. The
      // violation's text is therefore kept but reported as Unsupported, while other errors pass
      // through unchanged.
      if (const auto* v = checked.error().get_if<SqlError::ForeignKeyViolation>()) {
        return std::unexpected(SqlError(SqlError::Unsupported{v->text}));
      }
      return std::unexpected(std::move(checked).error());
    }
  }
  return {};
}

// Works in two passes: the first decides which indexes are needed and names them without changing
// the schema, the second places, creates and fills them one by one.
Result<void, SqlError> add_foreign_key_indexes(WriteTxn& txn, const Catalog& catalog, TableSchema& schema) {
  std::vector<IndexSchema> added;
  for (std::size_t i = 0; i < schema.foreign_keys.size(); ++i) {
    const ForeignKeyDef& fk = schema.foreign_keys[i];
    const TableSchema* referenced = referenced_table(catalog, schema, fk);
    if (referenced == nullptr) {
      return std::unexpected(SqlError(SqlError::TableNotFound{lowered(fk.foreign_table)}));
    }
    const catalog::ForeignKeyColumns columns = ORV_TRY(catalog::validate_foreign_key(*referenced, fk));
    // `added` is searched as well because its entries are not in the schema yet. Two foreign keys
    // over the same columns with the same markers thus share one index.
    if (catalog::has_child_side_index(schema, fk, columns.markers) ||
        std::any_of(added.begin(), added.end(),
                    [&](const IndexSchema& ix) { return catalog::is_child_side_index(ix, fk, columns.markers); })) {
      continue;
    }
    // Index names are kept lower-cased, as find_index looks them up; the
    // constraint keeps its name as written for its messages.
    const std::string base =
        lowered(fmt::format("__fk_{}_{}", schema.name, fk.name ? *fk.name : std::to_string(i)));
    // A candidate must be free among the schema's indexes, those waiting in `added` and those of
    // the whole catalog. A key named Owner on table t gets "__fk_t_owner", or "__fk_t_owner_1" if
    // that is taken.
    auto taken = [&](const std::string& candidate) {
      const std::string low = lowered(candidate);
      if (std::any_of(schema.indexes.begin(), schema.indexes.end(),
                      [&](const IndexSchema& ix) { return ix.name == low; })) {
        return true;
      }
      if (std::any_of(added.begin(), added.end(), [&](const IndexSchema& ix) {
            return ix.name.size() == candidate.size() && eq_ignore_ascii_case(ix.name, candidate);
          })) {
        return true;
      }
      return catalog_has_index(catalog, low);
    };
    std::string name = base;
    for (std::uint64_t n = 1; taken(name); ++n) name = fmt::format("{}_{}", base, n);
    added.push_back(catalog::build_index_column_entries(std::move(name), fk.columns, columns.markers, false));
  }
  for (IndexSchema& ix : added) {
    schema.indexes.push_back(std::move(ix));
    // This reference holds only until the next push_back, which may move the vector's elements, so
    // it is taken anew in each round.
    const IndexSchema& placed = schema.indexes.back();
    const IndexBuildPlan plan = ORV_TRY(catalog::build_index(schema, placed, nullptr));
    const std::string tree = catalog::index_tree_name(schema.name, placed.name);
    // Checked before each index, so a cancelled statement stops before the next build starts.
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    // The tree has to exist before the build writes into it.
    ORV_CHECK(catalog::create_index_tree(txn, catalog, schema.name, placed.name));
    ORV_CHECK(catalog::build_btree_index(plan, txn, tree));
  }
  return {};
}

// In CREATE TABLE this runs before add_foreign_key_indexes, which creates the trees of the indexes
// it adds. In the other order those trees would be requested twice.
Result<void, SqlError> create_index_trees(WriteTxn& txn, const Catalog& catalog, const TableSchema& schema) {
  for (const IndexSchema& ix : schema.indexes) {
    ORV_CHECK(catalog::create_index_tree(txn, catalog, schema.name, ix.name));
  }
  return {};
}

// `txn` is not used before ensure_catalog_table, so a statement refused by an earlier check has
// written nothing.
Result<CreateTableOutcome, SqlError> execute_create_table(WriteTxn& txn, Catalog& catalog,
                                                          const frontend::CreateTableStmt& stmt) {
  // A TEMP table arrives under its internal name; its written name was judged.
  if (!stmt.temp_internal) ORV_CHECK(check_new_object_name("table", stmt.name));
  const std::string name = lowered(stmt.name);
  // Comes before the IF NOT EXISTS test, so that clause does not excuse a name held by a view.
  if (catalog.lookup_view(name) != nullptr) {
    return std::unexpected(SqlError(SqlError::ViewAlreadyExists{stmt.name}));
  }
  if (name_in_use(catalog, name) && !is_matview_without_table(catalog, name)) {
    // Only the name is compared. The existing object may have other columns, and the rest of this
    // statement is not checked.
    if (stmt.if_not_exists) return CreateTableOutcome::AlreadyExists;
    return std::unexpected(SqlError(SqlError::TableAlreadyExists{stmt.name}));
  }
  if (stmt.primary_key.empty()) return std::unexpected(SqlError(SqlError::PrimaryKeyRequired{}));
  {
    std::unordered_set<std::string> seen;
    for (const frontend::ColumnSpec& c : stmt.columns) {
      // Names are compared lower-cased, so Id and id collide; the error shows the later spelling.
      if (!seen.insert(lowered(c.name)).second) {
        return std::unexpected(SqlError(SqlError::DuplicateColumn{c.name}));
      }
    }
  }
  // Has to precede build_columns, which narrows each index to 16 bits: with at most 65535 columns
  // the highest position is 65534.
  if (stmt.columns.size() > kMaxLogicalColumns) {
    return std::unexpected(invalid_value("schema exceeds 65535 logical columns"));
  }
  std::vector<TableColumn> columns = build_columns(stmt.columns);
  ORV_CHECK(check_generated_column_references(columns));

  std::vector<std::uint16_t> key;
  // The key keeps the order of the PRIMARY KEY clause: columns (a, b) with PRIMARY KEY (b, a) give
  // {1, 0}.
  for (const std::string& k : stmt.primary_key) {
    const std::string low = lowered(k);
    auto it = std::find_if(columns.begin(), columns.end(), [&](const TableColumn& c) { return c.name == low; });
    if (it == columns.end()) return std::unexpected(SqlError(SqlError::ColumnNotFound{k}));
    if (std::find(key.begin(), key.end(), it->position) != key.end()) {
      return std::unexpected(SqlError(SqlError::DuplicateColumn{k}));
    }
    key.push_back(it->position);
    // A key value is never NULL, however the key was declared.
    it->nullable = false;
  }
  constexpr std::size_t kMaxRowSlots = 32767;
  // Key columns do not count towards the limit: 32770 columns pass with a three-column key (32767
  // left) and fail with a two-column key (32768 left). The subtraction cannot wrap, since the key
  // holds distinct positions of existing columns.
  if (columns.size() - key.size() > kMaxRowSlots) {
    return std::unexpected(invalid_value(fmt::format("encoded row exceeds {} physical columns", kMaxRowSlots)));
  }

  std::vector<TableCheckConstraint> checks;
  for (const frontend::TableCheckConstraint& c : stmt.check_constraints) {
    checks.push_back(TableCheckConstraint{c.name, std::make_shared<const Expr>(c.expr), c.sql});
  }
  std::vector<ForeignKeyDef> foreign_keys;
  for (const frontend::ForeignKeyDef& f : stmt.foreign_keys) {
    ForeignKeyDef fk;
    fk.name = f.name;
    for (const std::string& c : f.columns) {
      const std::string low = lowered(c);
      auto it = std::find_if(columns.begin(), columns.end(), [&](const TableColumn& col) { return col.name == low; });
      if (it == columns.end()) return std::unexpected(SqlError(SqlError::ColumnNotFound{c}));
      fk.columns.push_back(it->position);
    }
    fk.foreign_table = lowered(f.foreign_table);
    // Referenced columns stay names, because the referenced table is only looked up later, in
    // validate_foreign_key_targets. The key's own columns are positions already.
    for (const std::string& r : f.referred_columns) fk.referred_columns.push_back(lowered(r));
    fk.on_delete = f.on_delete;
    fk.on_update = f.on_update;
    fk.deferrable = f.deferrable;
    fk.initially_deferred = f.initially_deferred;
    foreign_keys.push_back(std::move(fk));
  }

  auto built = TableSchema::create(name, std::move(columns), std::move(key), {}, std::move(checks),
                                   std::move(foreign_keys), {});
  // The column limits and the name lookups above are meant to rule out a layout that cannot be
  // represented, so a failure here is an internal error and not the user's.
  if (!built) unreachable("unrepresentable schema column layout");
  TableSchema schema = std::move(*built);
  schema.strict = stmt.strict;
  // Must be set before validate_foreign_key_targets, which reads it to decide whether a key may
  // refer to a TEMP table.
  schema.temporary = stmt.temp_internal;
  {
    // Borrowed pointers into the schema's own expressions, used only for the call below. Columns
    // without a default, check or generated expression contribute null entries.
    std::vector<const Expr*> stored;
    for (const TableColumn& c : schema.columns) {
      stored.insert(stored.end(), {c.default_expr.get(), c.check_expr.get(), c.generated_expr.get()});
    }
    for (const TableCheckConstraint& c : schema.check_constraints) stored.push_back(c.expr.get());
    ORV_CHECK(select::bind_expression_types(catalog, schema, stored));
  }

  ORV_CHECK(add_unique_constraint_indexes(catalog, schema, stmt.unique_indices));
  ORV_CHECK(validate_foreign_key_targets(catalog, schema));
  ORV_CHECK(ensure_catalog_table(txn));
  // Rows left under this name without a definition (or a materialized view
  // without its table) are no table's: the new table starts without them.
  ORV_CHECK(drop_rows_without_definition(txn, catalog, schema.name));
  // Leftovers under this name were removed just above, so here an existing tree is a real error,
  // unlike in ensure_catalog_table.
  if (auto created = txn.create_table(schema.name); !created) return std::unexpected(storage(std::move(created).error()));
  ORV_CHECK(create_index_trees(txn, catalog, schema));
  ORV_CHECK(add_foreign_key_indexes(txn, catalog, schema));
  // Written after add_foreign_key_indexes, so that the stored row lists those indexes too. The
  // schema is moved into the catalog right after and cannot be read from then on.
  ORV_CHECK(catalog::write_schema_row(txn, schema));
  catalog.put_table(std::move(schema));
  return CreateTableOutcome::Created;
}

}  // namespace orvanta::sql::ddl
