#include "mem/lifecycle/region_tree_tally.h"

#include "common/page_id.h"
#include "core/database_core.h"
#include "mem/atoms/kept_subtrees.h"
#include "mem/atoms/leaf_row_value.h"
#include "mem/atoms/stored_columns.h"
#include "mem/recall/read_limits.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "sql/rows/row_encoding.h"
#include "sql/session/connection.h"
#include "sql/session/read_budget_scope.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::mem {

namespace {

// Subtree tallies and expiry times kept for the process; past either they
// start over.
constexpr std::size_t kKeptSubtreeTallies = std::size_t{1} << 16;
constexpr std::size_t kKeptTallyExpiries = std::size_t{1} << 20;
// A subtree holding more expiry times than this is tallied again each time
// (its parts stay kept), so a kept tally stays small.
constexpr std::size_t kKeptExpiries = 256;
// Deeper than any tree a database can hold: a deeper walk is a damaged tree.
constexpr int kMaxTalliedDepth = 64;

// What a subtree's tally is kept under: its root page as committed, the
// region, and the row slots the two columns were read from.
struct SubtreeKey {
  CommittedSubtree subtree;
  std::int64_t region_id = 0;
  std::uint16_t region_slot = 0;
  std::uint16_t expiry_slot = 0;

  bool operator==(const SubtreeKey&) const = default;
};

struct SubtreeKeyHash {
  std::size_t operator()(const SubtreeKey& k) const noexcept {
    const std::size_t h = mix_hash(k.subtree.hash(), static_cast<std::uint64_t>(k.region_id));
    return mix_hash(h, std::uint64_t{k.region_slot} << 16 | k.expiry_slot);
  }
};

// Weighed by the expiry times each tally holds.
using KeptTallies = KeptSubtrees<SubtreeKey, RegionRowTally, SubtreeKeyHash, 1>;

KeptTallies& kept_tallies() {
  static KeptTallies kept(kKeptSubtreeTallies, {kKeptTallyExpiries});
  return kept;
}

bool find_kept_tally(const SubtreeKey& key, RegionRowTally& into) {
  return kept_tallies().find(key, [&](const RegionRowTally& found) {
    into.rows += found.rows;
    into.expiries.insert(into.expiries.end(), found.expiries.begin(), found.expiries.end());
  });
}

void keep_tally(const SubtreeKey& key, const RegionRowTally& tally) {
  if (tally.expiries.size() > kKeptExpiries) return;
  kept_tallies().keep(key, tally, {tally.expiries.size()});
}

// The physical slot of a plain column `name` of type `tag`, or none.
std::optional<std::uint16_t> tallied_column_slot(const sql::TableSchema& schema,
                                               std::string_view name, sql::TypeTag tag) {
  for (const sql::TableColumn& column : schema.columns) {
    if (column.name != name) continue;
    if (column.data_type.tag() != tag || column.generated_kind) return std::nullopt;
    return schema.slot_of(column.position);
  }
  return std::nullopt;
}

class TreeTally {
 public:
  TreeTally(ReadTxn& txn, SubtreeKey base) : txn_(txn), base_(base) {}

  // Adds the subtree at `id` to `into`; false when a row or page is not as
  // the statements would read it.
  bool add_subtree(PageId id, int depth, RegionRowTally& into) {
    if (depth > kMaxTalliedDepth) return false;
    Result<SharedPage, StorageError> fetched = txn_.fetch_for_scan(id);
    if (!fetched) return false;
    const Page& page = **fetched;
    SubtreeKey key = base_;
    key.subtree.page = id;
    key.subtree.txn = page.txn_id();
    if (find_kept_tally(key, into)) return true;
    RegionRowTally mine;
    if (page.page_type() == PageType::Branch) {
      const std::size_t count = page.cell_count();
      for (std::size_t i = 0; i <= count; ++i) {
        const PageId child = branch_node::child_at(page, i);
        if (i == count && child == kInvalidPageId) break;
        if (!add_subtree(child, depth + 1, mine)) return false;
      }
    } else if (page.page_type() == PageType::Leaf) {
      for (std::size_t i = 0; i < page.cell_count(); ++i) {
        if (!add_cell(leaf_node::cell_at(page, i), mine)) return false;
      }
    } else {
      return false;
    }
    keep_tally(key, mine);
    into.rows += mine.rows;
    into.expiries.insert(into.expiries.end(), mine.expiries.begin(), mine.expiries.end());
    return true;
  }

 private:
  bool add_cell(const leaf_node::LeafCell& cell, RegionRowTally& into) {
    return with_leaf_row(txn_, cell, [&](std::span<const std::uint8_t>,
                                         std::span<const std::uint8_t> row) {
      return add_row(row, into);
    });
  }

  bool add_row(std::span<const std::uint8_t> row, RegionRowTally& into) {
    // A row written before a column was added reads that column's default:
    // not this walk's business.
    const std::size_t slots = sql::row_slot_count(row);
    if (slots <= base_.region_slot || slots <= base_.expiry_slot) return false;
    Result<sql::Value, sql::SqlError> region = sql::decode_row_slot(row, base_.region_slot);
    if (!region || !region->is(sql::TypeTag::Integer)) return false;
    if (region->as_integer() != base_.region_id) return true;
    Result<sql::Value, sql::SqlError> expiry = sql::decode_row_slot(row, base_.expiry_slot);
    if (!expiry) return false;
    ++into.rows;
    if (expiry->is_null()) return true;
    Result<std::int64_t, MemoryError> micros = decode_stored_timestamp(*expiry);
    if (!micros) return false;
    into.expiries.push_back(*micros);
    return true;
  }

  ReadTxn& txn_;
  const SubtreeKey base_;
};

}  // namespace

std::optional<RegionRowTally> tally_region_rows(DatabaseCore& core,
                                                sql::session::Connection& connection,
                                                std::string_view atom_table,
                                                std::int64_t region_id) {
  if (read_limits::current_budget(BudgetStack::Rows) ||
      read_limits::current_budget(BudgetStack::Results) || sql::session::innermost_read_budget() ||
      connection.in_transaction())
    return std::nullopt;
  const std::unique_ptr<ReadTxn> txn = core.begin_read();
  // The slots are read from the schema of the walked snapshot: the
  // connection's catalog is brought up to date and no commit came between.
  if (!connection.refresh_catalog()) return std::nullopt;
  const std::optional<sql::TableSchema> schema = connection.table_schema(atom_table);
  if (!schema || core.begin_read()->snapshot_txn_id() != txn->snapshot_txn_id())
    return std::nullopt;
  const std::optional<std::uint16_t> region_slot =
      tallied_column_slot(*schema, "region_id", sql::TypeTag::Integer);
  const std::optional<std::uint16_t> expiry_slot =
      tallied_column_slot(*schema, "expires_at", sql::TypeTag::Timestamp);
  if (!region_slot || !expiry_slot) return std::nullopt;
  Result<TableHandle, StorageError> table = txn->open_table(atom_table);
  if (!table) return std::nullopt;
  SubtreeKey base;
  base.subtree.database = core.txn_manager().manager_id();
  base.region_id = region_id;
  base.region_slot = *region_slot;
  base.expiry_slot = *expiry_slot;
  RegionRowTally tally;
  if (!TreeTally(*txn, base).add_subtree(table->root, 0, tally)) return std::nullopt;
  return tally;
}

std::size_t kept_subtree_tallies() { return kept_tallies().size(); }

}  // namespace orvanta::mem
