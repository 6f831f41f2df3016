/*
 * Tests whether the row a child refers to exists by encoding the child's values as the parent's
 * tree or unique index would key them and looking that key up. Immediate and deferred checks share
 * one path: check_parent picks the tree and builds the key, then probe_fk_parent does the lookup
 * and, where collations differ, compares the stored parent row too. Deferred records carry names
 * and a primary key rather than positions and values, so the commit run resolves the constraint
 * and rereads the row before taking that path.
 */
#include "sql/catalog/foreign_key_check.h"

#include <unordered_set>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/catalog/index_build.h"
#include "sql/catalog/key_twins.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_expr_services.h"

namespace orvanta::sql::catalog {

namespace {

// Primary keys a probe already found during one run of deferred checks. The
// run writes nothing, so nothing it found can disappear before it ends.
using KnownPresent = std::unordered_set<std::string>;

// The NUL marks where the tree name ends, so tree "a" with key "bc" and tree "ab" with key "c"
// give different strings.
std::string known_key(std::string_view tree, const KeyBuffer& key) {
  std::string out(tree);
  out.push_back('\0');
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  return out;
}

// The row that an index entry points at, for comparing under the referenced
// columns' own collations.
struct Recheck {
  const TableSchema* parent = nullptr;
  const ForeignKeyColumns* columns = nullptr;
  // The child's values encoded under the referenced columns' own collations, not the key used for
  // the index probe. All three pointers are borrowed and need only outlive the probe call.
  const KeyBuffer* key = nullptr;
};

Result<void, SqlError> probe_fk_parent(WriteTxn& txn, std::string_view label, std::string_view tree,
                                       const KeyBuffer& key, const Recheck* recheck, bool primary_key_mode,
                                       KnownPresent* known) {
  // Stays empty unless this is a primary-key probe with a set to use, so the later empty() tests
  // also decide whether a hit is recorded. A built memo has at least its NUL and is never empty.
  std::string memo;
  if (primary_key_mode && known != nullptr) {
    memo = known_key(tree, key);
    if (known->contains(memo)) return {};
  }
  auto found = txn.table_get(tree, key);
  if (!found) return std::unexpected(SqlError(std::move(found).error()));
  if (!*found) {
    // A parent key may hold another of the encodings the dialect calls
    // equal (0.0 for -0.0, another NaN), as a unique key compares them.
    // The collation recheck compares encodings, so it takes no twin.
    if (recheck != nullptr || !ORV_TRY(find_key_twin(txn, tree, key, kAllItems))) {
      return std::unexpected(fk_violation(label));
    }
    if (!memo.empty()) known->insert(std::move(memo));
    return {};
  }
  if (recheck == nullptr) {
    if (!memo.empty()) known->insert(std::move(memo));
    return {};
  }
  // A unique index entry keeps the referenced row's primary key as its value.
  const SecretBuffer& pk = **found;
  // An entry whose row cannot be found under that primary key counts as a violation, the same as a
  // missing entry.
  auto row_value = txn.table_get(recheck->parent->name, pk.span());
  if (!row_value) return std::unexpected(SqlError(std::move(row_value).error()));
  if (!*row_value) return std::unexpected(fk_violation(label));
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
  const std::vector<Value> parent_row =
      ORV_TRY(decode_table_row(*recheck->parent, pk.span(), (*row_value)->span(), ctx));
  // Encoding the parent's values the same way as the child's turns the collation test into a byte
  // comparison. With a NOCASE index over a BINARY column, child 'abc' finds the entry of parent
  // 'ABC', but the two BINARY keys differ and the row is refused.
  KeyBuffer own;
  encode_fk_key(recheck->columns->markers, recheck->columns->positions, parent_row, own);
  if (own != *recheck->key) return std::unexpected(fk_violation(label));
  return {};
}

Result<void, SqlError> check_parent(WriteTxn& txn, const Catalog& catalog, const ForeignKeyDef& fk,
                                    std::span<const Value> row, KeyBuffer& key, KnownPresent* known) {
  // One NULL is enough: (NULL, 5) passes whatever the parent holds. This comes before the parent
  // lookup, so such a row passes even when the referenced table does not exist.
  for (std::uint16_t p : fk.columns) {
    if (p >= row.size()) unreachable("foreign-key column outside the row");
    if (row[p].is_null()) return {};
  }
  const TableSchema* parent = catalog.lookup_table(fk.foreign_table);
  if (parent == nullptr) return std::unexpected(SqlError(SqlError::TableNotFound{fk.foreign_table}));
  const ForeignKeyTarget target = ORV_TRY(validate_foreign_keys(*parent, fk));
  const std::string_view label = fk.name ? std::string_view(*fk.name) : std::string_view(fk.foreign_table);

  // Without a backing index the parent's own tree is probed, and this is the only branch whose
  // hits go into the known set.
  if (target.backing == nullptr) {
    encode_row_key(fk.columns, row, key);
    return probe_fk_parent(txn, label, parent->name, key, nullptr, true, known);
  }
  const IndexSchema& index = *target.backing;
  std::vector<Collation> options;
  key.clear();
  for (std::size_t k = 0; k < fk.columns.size(); ++k) {
    // A key part that is an expression, or is missing from the index, has no column collation to
    // take and is encoded as Binary.
    const IndexKey::Column* part = k < index.columns.size() ? index.columns[k].column() : nullptr;
    options.push_back(part != nullptr ? part->collation : Collation::Binary);
    ORV_CHECK(encode_index_key_value(row[fk.columns[k]], options.back(), key));
  }
  const std::string tree = index_tree_name(parent->name, index.name);
  // With equal collations, finding the index entry already proves the values match, so the parent
  // row need not be read.
  if (options == target.columns.markers) return probe_fk_parent(txn, label, tree, key, nullptr, false, known);
  // A second buffer, because `key` still holds the index probe key. The loop above has already
  // returned any encoding error for these values as a result, whereas encode_fk_key treats one as
  // unreachable, so this has to follow it.
  KeyBuffer recheck_key;
  encode_fk_key(target.columns.markers, fk.columns, row, recheck_key);
  const Recheck recheck{parent, &target.columns, &recheck_key};
  return probe_fk_parent(txn, label, tree, key, &recheck, false, known);
}

// Compares column names rather than positions, so a constraint still matches if its column moved
// from position 2 to 1 after the record was queued. Order counts: a record for (a, b) does not
// match a constraint on (b, a).
bool names_match(const TableSchema& child, const ForeignKeyDef& fk, const DeferredFkCheck& record) {
  if (fk.foreign_table != record.referenced_table || fk.referred_columns != record.referenced_columns) return false;
  if (fk.columns.size() != record.child_columns.size()) return false;
  for (std::size_t i = 0; i < fk.columns.size(); ++i) {
    if (fk.columns[i] >= child.columns.size() || child.columns[fk.columns[i]].name != record.child_columns[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

DeferredFkCheck::DeferredFkCheck(std::string child_table_, KeyBuffer child_key_,
                                 std::vector<std::string> child_columns_, std::string referenced_table_,
                                 std::vector<std::string> referenced_columns_)
    : child_table(std::move(child_table_)),
      child_key(std::move(child_key_)),
      child_columns(std::move(child_columns_)),
      referenced_table(std::move(referenced_table_)),
      referenced_columns(std::move(referenced_columns_)) {}

std::unique_ptr<DeferredFkCheck> make_deferred_fk_check(const TableSchema& child, const ForeignKeyDef& fk,
                                                        KeyBuffer child_key) {
  std::vector<std::string> names;
  // Positions are only meaningful against the present schema, so they are turned into names before
  // the record is queued.
  for (std::uint16_t p : fk.columns) {
    if (p >= child.columns.size()) unreachable("foreign-key column outside its table");
    names.push_back(child.columns[p].name);
  }
  return std::make_unique<DeferredFkCheck>(child.name, std::move(child_key), std::move(names), fk.foreign_table,
                                           fk.referred_columns);
}

SqlError fk_violation(std::string_view label) {
  return SqlError(SqlError::ForeignKeyViolation{std::string(label)});
}

void encode_fk_key(std::span<const Collation> options, std::span<const std::uint16_t> positions,
                   std::span<const Value> row, KeyBuffer& key) {
  key.clear();
  const std::size_t n = std::min(options.size(), positions.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (positions[i] >= row.size()) unreachable("foreign-key position outside the row");
    // Values already stored in a key of this kind always encode.
    if (!encode_index_key_value(row[positions[i]], options[i], key)) unreachable("foreign-key value without a key form");
  }
}

// Passes no known set: the caller may write between two of these checks, and a parent found
// earlier could be gone by the next one.
Result<void, SqlError> check_foreign_key_parent(WriteTxn& txn, const Catalog& catalog, const ForeignKeyDef& fk,
                                                std::span<const Value> row, KeyBuffer& key) {
  return check_parent(txn, catalog, fk, row, key, nullptr);
}

Result<void, SqlError> check_deferred_foreign_keys(WriteTxn& txn, const Catalog& catalog) {
  // The records are taken out before any is checked, so an early return on a violation or storage
  // error also leaves the queue empty, and a second call would not repeat them.
  std::vector<std::unique_ptr<PendingFkCheck>> queue = std::move(txn.pending_fk_checks);
  txn.pending_fk_checks.clear();
  // Shared by all records of the run: a thousand child rows pointing at one parent primary key
  // look it up in the tree once.
  KnownPresent known;
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
  for (const auto& pending : queue) {
    const auto* record = dynamic_cast<const DeferredFkCheck*>(pending.get());
    if (record == nullptr) unreachable("foreign-key queue holds a record of another kind");
    const TableSchema* child = catalog.lookup_table(record->child_table);
    if (child == nullptr) continue;
    // The first match is used. If two constraints have the same columns and target, a violation
    // carries the first one's label.
    const ForeignKeyDef* fk = nullptr;
    for (const ForeignKeyDef& candidate : child->foreign_keys) {
      if (names_match(*child, candidate, *record)) {
        fk = &candidate;
        break;
      }
    }
    if (fk == nullptr) continue;
    // The row is read as it stands now, so a foreign-key value changed after queuing is judged by
    // its latest content, and one since set to NULL passes.
    auto stored = txn.table_get(child->name, record->child_key);
    if (!stored) return std::unexpected(SqlError(std::move(stored).error()));
    if (!*stored) continue;
    const std::vector<Value> row = ORV_TRY(decode_table_row(*child, record->child_key, (*stored)->span(), ctx));
    KeyBuffer key;
    ORV_CHECK(check_parent(txn, catalog, *fk, row, key, &known));
  }
  return {};
}

}  // namespace orvanta::sql::catalog
