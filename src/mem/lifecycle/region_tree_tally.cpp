#include "mem/lifecycle/region_tree_tally.h"

#include "common/never_destroyed.h"
#include "common/page_id.h"
#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/kept_subtrees.h"
#include "mem/atoms/leaf_row_value.h"
#include "mem/atoms/stored_columns.h"
#include "mem/recall/read_limits.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "sql/rows/key_encoding.h"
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
// Key bindings read from the atom key store under one hold of its lock.
constexpr std::size_t kKeyReadChunk = 4096;

// What a subtree's tally is kept under: its root page as committed, the
// region, the row slots the columns were read from and, for an encrypted
// table, the key state its bindings were found live in.
struct SubtreeKey {
  CommittedSubtree subtree;
  std::int64_t region_id = 0;
  std::uint16_t region_slot = 0;
  std::uint16_t expiry_slot = 0;
  bool keyed = false;
  std::uint16_t key_slot_slot = 0;
  std::uint16_t key_gen_slot = 0;
  std::uint64_t key_lifecycle = 0;
  std::uint64_t key_file_epoch = 0;

  bool operator==(const SubtreeKey&) const = default;
};

struct SubtreeKeyHash {
  std::size_t operator()(const SubtreeKey& k) const noexcept {
    std::size_t h = mix_hash(k.subtree.hash(), static_cast<std::uint64_t>(k.region_id));
    h = mix_hash(h, std::uint64_t{k.region_slot} << 16 | k.expiry_slot);
    if (!k.keyed) return h;
    h = mix_hash(h, std::uint64_t{k.key_slot_slot} << 16 | k.key_gen_slot);
    return mix_hash(mix_hash(h, k.key_lifecycle), k.key_file_epoch);
  }
};

// Weighed by the expiry times each tally holds.
using KeptTallies = KeptSubtrees<SubtreeKey, RegionRowTally, SubtreeKeyHash, 1>;

KeptTallies& kept_tallies() {
  static NeverDestroyed<KeptTallies> kept(kKeptSubtreeTallies, KeptTallies::Weights{kKeptTallyExpiries});
  return *kept;
}

void add_tally(RegionRowTally& into, const RegionRowTally& more) {
  into.rows += more.rows;
  into.expiries.insert(into.expiries.end(), more.expiries.begin(), more.expiries.end());
}

bool find_kept_tally(const SubtreeKey& key, RegionRowTally& into) {
  return kept_tallies().find(key, [&](const RegionRowTally& found) { add_tally(into, found); });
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

// Whether `id` is the table's one key column, an INTEGER: the atom id is
// then the row's tree key.
bool id_is_the_key(const sql::TableSchema& schema) {
  for (const sql::TableColumn& column : schema.columns) {
    if (column.name != "id") continue;
    return !column.generated_kind && column.data_type.tag() == sql::TypeTag::Integer &&
           schema.primary_key.size() == 1 && schema.primary_key[0] == column.position;
  }
  return false;
}

// A row of an encrypted table whose key is still to be read, and the
// subtree (its leaf) it counts towards.
struct KeyedRow {
  AtomKeyRef key;
  std::optional<std::int64_t> expiry;  // µs
  std::size_t subtree = 0;
};

// A subtree met without a kept tally: what it holds so far.
struct OpenSubtree {
  SubtreeKey key;
  std::size_t parent = 0;
  RegionRowTally counted;  // kept subtrees below it and its counted rows
};

// Walks a tree and keeps the tally of every subtree it opened. Subtrees are
// listed parents first, so each is finished before its parent; entry 0 stands
// above the root. An encrypted table's rows wait for their keys in chunks,
// each chunk read under one hold of the atom store's lock.
class TreeTally {
 public:
  // `core` reads the keys of an encrypted table's rows; `cancel` stops it.
  TreeTally(ReadTxn& txn, SubtreeKey base, DatabaseCore* core, const CancelTokenRef& cancel)
      : txn_(txn), base_(base), core_(core), cancel_(cancel) {
    open_.push_back({});
    if (base_.keyed) keyed_.reserve(kKeyReadChunk);
  }

  // False when a row or page is not as the statements would read it, or a
  // key cannot be read.
  bool walk(PageId root) { return add_subtree(root, 0, 0) && read_keys(); }

  // The whole tree's tally, keeping each opened subtree's.
  RegionRowTally finish() {
    for (std::size_t i = open_.size() - 1; i > 0; --i) {
      OpenSubtree& subtree = open_[i];
      keep_tally(subtree.key, subtree.counted);
      add_tally(open_[subtree.parent].counted, subtree.counted);
    }
    return std::move(open_[0].counted);
  }

 private:
  bool add_subtree(PageId id, int depth, std::size_t parent) {
    if (depth > kMaxTalliedDepth) return false;
    Result<SharedPage, StorageError> fetched = txn_.fetch_for_scan(id);
    if (!fetched) return false;
    const Page& page = **fetched;
    SubtreeKey key = base_;
    key.subtree.page = id;
    key.subtree.txn = page.txn_id();
    if (find_kept_tally(key, open_[parent].counted)) return true;
    const std::size_t mine = open_.size();
    open_.push_back(OpenSubtree{key, parent, {}});
    if (page.page_type() == PageType::Branch) {
      const std::size_t count = page.cell_count();
      for (std::size_t i = 0; i <= count; ++i) {
        const PageId child = branch_node::child_at(page, i);
        if (i == count && child == kInvalidPageId) break;
        if (!add_subtree(child, depth + 1, mine)) return false;
      }
      return true;
    }
    if (page.page_type() != PageType::Leaf) return false;
    for (std::size_t i = 0; i < page.cell_count(); ++i) {
      if (!add_cell(leaf_node::cell_at(page, i), mine)) return false;
    }
    return keyed_.size() < kKeyReadChunk || read_keys();
  }

  bool add_cell(const leaf_node::LeafCell& cell, std::size_t leaf) {
    return with_leaf_row(txn_, cell, [&](std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> row) {
      return add_row(key, row, leaf);
    });
  }

  bool add_row(std::span<const std::uint8_t> key, std::span<const std::uint8_t> row,
               std::size_t leaf) {
    // A row written before a column was added reads that column's default:
    // not this walk's business.
    const std::size_t slots = sql::row_slot_count(row);
    if (slots <= std::max({base_.region_slot, base_.expiry_slot, base_.key_slot_slot,
                           base_.key_gen_slot}))
      return false;
    Result<sql::Value, sql::SqlError> region = sql::decode_row_slot(row, base_.region_slot);
    if (!region || !region->is(sql::TypeTag::Integer)) return false;
    if (region->as_integer() != base_.region_id) return true;
    Result<sql::Value, sql::SqlError> expiry = sql::decode_row_slot(row, base_.expiry_slot);
    if (!expiry) return false;
    std::optional<std::int64_t> micros;
    if (!expiry->is_null()) {
      Result<std::int64_t, MemoryError> decoded = decode_stored_timestamp(*expiry);
      if (!decoded) return false;
      micros = *decoded;
    }
    if (base_.keyed) return add_keyed_row(key, row, micros, leaf);
    count_row(micros, open_[leaf].counted);
    return true;
  }

  // A row whose binding does not decode is left to the statements, which
  // fail on it only when it has not expired.
  bool add_keyed_row(std::span<const std::uint8_t> key, std::span<const std::uint8_t> row,
                     std::optional<std::int64_t> expiry, std::size_t leaf) {
    Result<sql::DecodedKeyValue, sql::SqlError> id = sql::decode_key_value(key);
    if (!id || id->consumed != key.size() || !id->value.is(sql::TypeTag::Integer)) return false;
    Result<sql::Value, sql::SqlError> slot = sql::decode_row_slot(row, base_.key_slot_slot);
    Result<sql::Value, sql::SqlError> generation = sql::decode_row_slot(row, base_.key_gen_slot);
    if (!slot || !generation) return false;
    Result<AtomKeyRef, MemoryError> ref =
        decode_atom_key_row(id->value.as_integer(), *slot, *generation);
    if (!ref) return false;
    keyed_.push_back(KeyedRow{*ref, expiry, leaf});
    return true;
  }

  static void count_row(std::optional<std::int64_t> expiry, RegionRowTally& into) {
    ++into.rows;
    if (expiry) into.expiries.push_back(*expiry);
  }

  // Counts the waiting rows whose key is live.
  bool read_keys() {
    if (keyed_.empty()) return true;
    if (cancel_requested(cancel_)) return false;
    refs_.clear();
    for (const KeyedRow& row : keyed_) refs_.push_back(row.key);
    Result<std::vector<std::uint8_t>, MemoryError> live = read_atom_key_slots(*core_, refs_);
    if (!live || live->size() != keyed_.size()) return false;
    for (std::size_t i = 0; i < keyed_.size(); ++i)
      if ((*live)[i] != 0) count_row(keyed_[i].expiry, open_[keyed_[i].subtree].counted);
    keyed_.clear();
    return true;
  }

  ReadTxn& txn_;
  const SubtreeKey base_;
  DatabaseCore* const core_;
  const CancelTokenRef cancel_;
  std::vector<OpenSubtree> open_;
  std::vector<KeyedRow> keyed_;  // read once a leaf brings them to kKeyReadChunk
  std::vector<AtomKeyRef> refs_;
};

// The walk's snapshot with the slots of its columns, or none when the walk
// cannot stand in for the statements.
struct TallyStart {
  std::unique_ptr<ReadTxn> txn;
  PageId root = kInvalidPageId;
  SubtreeKey base;
};

std::optional<TallyStart> start_tally(DatabaseCore& core, sql::session::Connection& connection,
                                      std::string_view atom_table, std::int64_t region_id,
                                      bool keyed) {
  if (read_limits::current_budget(BudgetStack::Rows) ||
      read_limits::current_budget(BudgetStack::Results) || sql::session::innermost_read_budget() ||
      connection.in_transaction())
    return std::nullopt;
  TallyStart start;
  start.txn = core.begin_read();
  // The slots are read from the schema of the walked snapshot: the
  // connection's catalog is brought up to date and no commit came between.
  if (!connection.refresh_catalog()) return std::nullopt;
  const std::optional<sql::TableSchema> schema = connection.table_schema(atom_table);
  if (!schema || core.begin_read()->snapshot_txn_id() != start.txn->snapshot_txn_id())
    return std::nullopt;
  const std::optional<std::uint16_t> region_slot =
      tallied_column_slot(*schema, "region_id", sql::TypeTag::Integer);
  const std::optional<std::uint16_t> expiry_slot =
      tallied_column_slot(*schema, "expires_at", sql::TypeTag::Timestamp);
  if (!region_slot || !expiry_slot) return std::nullopt;
  start.base.subtree.database = core.txn_manager().manager_id();
  start.base.region_id = region_id;
  start.base.region_slot = *region_slot;
  start.base.expiry_slot = *expiry_slot;
  if (keyed) {
    const std::optional<std::uint16_t> key_slot =
        tallied_column_slot(*schema, "key_slot", sql::TypeTag::Integer);
    const std::optional<std::uint16_t> key_gen =
        tallied_column_slot(*schema, "key_gen", sql::TypeTag::Integer);
    if (!key_slot || !key_gen || !id_is_the_key(*schema)) return std::nullopt;
    start.base.keyed = true;
    start.base.key_slot_slot = *key_slot;
    start.base.key_gen_slot = *key_gen;
  }
  Result<TableHandle, StorageError> table = start.txn->open_table(atom_table);
  if (!table) return std::nullopt;
  start.root = table->root;
  return start;
}

}  // namespace

std::optional<RegionRowTally> tally_region_rows(DatabaseCore& core,
                                                sql::session::Connection& connection,
                                                std::string_view atom_table,
                                                std::int64_t region_id) {
  std::optional<TallyStart> start = start_tally(core, connection, atom_table, region_id, false);
  if (!start) return std::nullopt;
  TreeTally tally(*start->txn, start->base, nullptr, {});
  if (!tally.walk(start->root)) return std::nullopt;
  return tally.finish();
}

std::optional<RegionRowTally> tally_keyed_region_rows(DatabaseCore& core,
                                                      sql::session::Connection& connection,
                                                      std::string_view atom_table,
                                                      std::int64_t region_id,
                                                      const CancelTokenRef& cancel) {
  std::optional<TallyStart> start = start_tally(core, connection, atom_table, region_id, true);
  if (!start) return std::nullopt;
  // An odd counter is an erasure between its two steps.
  const std::uint64_t lifecycle = core.key_lifecycle();
  if (lifecycle % 2 != 0) return std::nullopt;
  start->base.key_lifecycle = lifecycle;
  start->base.key_file_epoch = core.atom_store().file_epoch();
  TreeTally tally(*start->txn, start->base, &core, cancel);
  // A key erased while the keys were read may have been read either way.
  if (!tally.walk(start->root) || core.key_lifecycle() != lifecycle) return std::nullopt;
  return tally.finish();
}

std::size_t kept_subtree_tallies() { return kept_tallies().size(); }

}  // namespace orvanta::mem
