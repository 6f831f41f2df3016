// The parent side of foreign keys: finding the child rows that reference a
// parent key, and the NO ACTION checks held for the end of a statement.
//
// Layer: sql/write. Every foreign key has a backing index on the child side
// (the catalog creates one when the table is loaded): a plain index over
// exactly the key's child columns in order. The search is one range walk of
// that index from the parent key, encoded the way the index encodes its key
// parts. When the index folds a column under a collation the key itself does
// not (a NOCASE index behind a bytewise key), each candidate row is read and
// compared under the key's own rules before it counts.
#pragma once

#include <vector>

#include "common/result.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/rows/key_encoding.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"
#include "sql/write/dml_targets.h"

namespace orvanta {
class WriteTxn;
}
namespace orvanta::sql::catalog {
class Catalog;
}

namespace orvanta::sql::write {

// One index entry found by the search, and the child row's primary key.
struct ReferencingEntry {
  KeyBuffer entry_key;
  KeyBuffer child_key;
};

// The child's backing index of `fk`, given the referenced columns' equality
// markers; ForeignKeyViolation "no index backs the foreign key on '<child>'"
// when the child has none.
Result<const IndexSchema*, SqlError> child_backing_index(const TableSchema& child, const ForeignKeyDef& fk,
                                                         const std::vector<Collation>& markers);

// The parent values at `positions` of `parent_row`, encoded in the form of
// the backing index's key parts: the prefix every referencing entry starts
// with.
Result<KeyBuffer, SqlError> referencing_prefix(const IndexSchema& backing, std::span<const std::uint16_t> positions,
                                               std::span<const Value> parent_row);

// The entries of `backing` that begin with `prefix`, in index order. With
// `confirm` (the index's collations differ from `markers`), only entries whose
// child row holds `expected` (the parent values under the key's own markers)
// in the key's columns count.
Result<std::vector<ReferencingEntry>, SqlError> find_referencing_rows(
    WriteTxn& txn, const TableSchema& child, const ForeignKeyDef& fk, const IndexSchema& backing,
    const std::vector<Collation>& markers, const KeyBuffer& prefix, const KeyBuffer* expected);

// The child rows of the entries, in order; an entry whose row is gone (deleted
// earlier in the statement) loads nothing.
Result<UpdateTargets, SqlError> load_child_rows(WriteTxn& txn, const TableSchema& child,
                                                const std::vector<ReferencingEntry>& entries);

// A NO ACTION check held for the end of the statement: the child rows still
// referencing `prefix` must find a parent then. The schema pointer stays
// valid for the statement (the catalog does not change during it).
struct DeferredFkCheck {
  const TableSchema* child = nullptr;
  std::size_t fk_index = 0;
  std::vector<Collation> markers;
  KeyBuffer prefix;
  std::optional<KeyBuffer> expected;  // set when the search must confirm candidates
};

// Runs every held check in order: each referencing row left is checked
// against its parent again (check_row_foreign_keys); the first failure ends
// the run.
Result<void, SqlError> check_fk_backing_index(WriteTxn& txn, const catalog::Catalog& catalog,
                                              std::vector<DeferredFkCheck>& checks);

}  // namespace orvanta::sql::write
