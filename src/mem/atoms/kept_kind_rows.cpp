/*
 * Answers a kind fetch by walking the table's tree from its root and gathering the matching rows
 * leaf by leaf, taking from the shared store each subtree whose page and transaction ids are
 * already kept there. A read passes several gates first: no budget or open transaction, a schema
 * that did not move under the snapshot, columns of the expected shape, and a row count from an
 * earlier read that makes a walk worthwhile. Failing a gate or meeting trouble midway yields
 * nothing, so partial answers never leave. The count comes from the caller after it runs the
 * statement, and each completed walk refreshes it.
 */
#include "mem/atoms/kept_kind_rows.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

#include "common/page_id.h"
#include "core/database_core.h"
#include "core/extension_registry.h"
#include "mem/atoms/kept_subtrees.h"
#include "mem/atoms/leaf_row_value.h"
#include "mem/recall/read_limits.h"
#include "page/branch_node.h"
#include "page/leaf_node.h"
#include "page/page.h"
#include "sql/plan/row_filter.h"
#include "sql/rows/row_encoding.h"
#include "sql/session/connection.h"
#include "sql/session/read_budget_scope.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::mem {

namespace {

// Rows and bytes kept for the process; past either every kept page goes. A
// read that would gather more runs the statement.
constexpr std::size_t kKeptKindRowsMax = std::size_t{1} << 17;
constexpr std::size_t kKeptKindBytesMax = std::size_t{64} << 20;
// The tree read stands in only for kinds holding at least this share of the
// table's rows (the last read's count decides) and for limits of at least
// that share: a rarer kind, or a short prefix of a common one, is cheaper
// read through the index than by a walk of every leaf.
constexpr std::uint64_t kDenseKindShare = 8;
// Bound on the remembered counts. One new key past it empties the map, and the forgotten kinds go
// back to the statement until a count is noted again.
constexpr std::size_t kKindDensities = 256;
constexpr std::size_t kKeptKindPagesMax = std::size_t{1} << 16;
// The root is depth 0. The bound ends the recursion on a tree whose links loop or run implausibly
// deep, and the read then yields nothing.
constexpr int kMaxKindWalkDepth = 64;

// The fetch's columns, in its order.
constexpr std::string_view kKindRowColumns[] = {"id",         "kind",      "payload",
                                                 "text_content", "score", "confidence",
                                                 "immutable",  "created_at", "expires_at"};

// Kept rows are already filtered, so the subtree's name alone is not enough: the same leaf can be
// kept once for each region, kind and layout read from it.
struct KindPageKey {
  CommittedSubtree subtree;
  std::int64_t region_id = 0;
  std::string kind;
  // Without it, a leaf untouched by a schema change would give back rows decoded under the earlier
  // column positions.
  std::string layout;  // the positions and slots the rows were read by

  bool operator==(const KindPageKey&) const = default;
};

struct KindPageKeyHash {
  std::size_t operator()(const KindPageKey& k) const noexcept {
    std::size_t h = mix_hash(k.subtree.hash(), static_cast<std::uint64_t>(k.region_id));
    h = mix_hash(h, std::hash<std::string>{}(k.kind));
    return mix_hash(h, std::hash<std::string>{}(k.layout));
  }
};

struct KeptKindRow {
  // Lifted out of the row so that a read can test it without knowing the column order. Empty means
  // the row never expires. Rows already expired are kept as well.
  std::optional<std::int64_t> expires_at;  // µs
  sql::Row row;                            // the fetch's columns
};

// A leaf's rows of the region and kind, or a branch's children as committed.
struct KeptKindPage {
  // Tells which of the two vectors is meaningful. A branch leaves rows and bytes at zero, so it
  // counts against the page bound but adds no weight.
  bool leaf = false;
  std::size_t bytes = 0;  // about what the rows hold
  std::vector<KeptKindRow> rows;
  std::vector<std::pair<PageId, std::uint64_t>> children;
};
using KeptKindPageRef = std::shared_ptr<const KeptKindPage>;

// Weighed by rows and by bytes.
using KeptPages = KeptSubtrees<KindPageKey, KeptKindPageRef, KindPageKeyHash, 2>;

// Two locks are at work: `pages` locks itself, and `lock` covers the counts alone. No function
// here holds both at once.
struct KeptKindPages {
  KeptPages pages{kKeptKindPagesMax, {kKeptKindRowsMax, kKeptKindBytesMax}};
  std::mutex lock;  // guards densities
  // Rows of a (database, table, region, kind) the last read found.
  std::unordered_map<std::string, std::uint64_t> densities;
};

// Kept with the database engine, so that they go when it closes.
constexpr std::string_view kKeptKindPagesKey = "orvanta-mem:kept-kind-rows";

std::shared_ptr<KeptKindPages> kept_kind_pages(DatabaseCore& core) {
  return core.extensions()->get_or_insert<KeptKindPages>(
      kKeptKindPagesKey, [] { return std::make_shared<KeptKindPages>(); });
}

// Copies the shared pointer out under the store's lock, so the page stays alive for this walk even
// if another thread empties the store. Null when nothing is kept.
KeptKindPageRef find_kept_page(KeptKindPages& kept, const KindPageKey& key) {
  KeptKindPageRef found;
  kept.pages.find(key, [&](const KeptKindPageRef& page) { found = page; });
  return found;
}

void keep_kind_page(KeptKindPages& kept, const KindPageKey& key, KeptKindPageRef page) {
  // Both weights are read before the call, because arguments are evaluated in no fixed order and
  // `page` may already have been moved from.
  const std::size_t rows = page->rows.size();
  const std::size_t bytes = page->bytes;
  kept.pages.keep(key, std::move(page), {rows, bytes});
}

std::string density_key(std::uint64_t database, std::string_view table, std::int64_t region_id,
                        std::string_view kind) {
  // The separator keeps neighbouring fields apart: without it, table "t1" with region 2 and table
  // "t" with region 12 would both run together as "t12".
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", database, table, region_id, kind);
}

std::optional<std::uint64_t> kind_density(KeptKindPages& kept, const std::string& key) {
  std::lock_guard guard(kept.lock);
  const auto found = kept.densities.find(key);
  if (found == kept.densities.end()) return std::nullopt;
  return found->second;
}

void set_kind_density(KeptKindPages& kept, const std::string& key, std::uint64_t rows) {
  std::lock_guard guard(kept.lock);
  // Only a key not yet present can empty the map; refreshing a known count at the bound leaves the
  // others alone.
  if (kept.densities.size() >= kKindDensities && !kept.densities.contains(key))
    kept.densities.clear();
  kept.densities.insert_or_assign(key, rows);
}

// Where the read finds its columns in the table's rows.
struct KindLayout {
  std::vector<std::size_t> output;  // logical positions, in kKindRowColumns order
  std::vector<std::size_t> decoded;  // every position read, ascending
  std::size_t region = 0;
  std::size_t kind = 0;
  std::size_t expiry = 0;
  std::uint16_t top_slot = 0;  // the highest slot read: every row must hold it
  std::string fingerprint;
};

// A generated column is treated as absent, which makes the layout fail and sends the read to the
// statement.
const sql::TableColumn* stored_column(const sql::TableSchema& schema, std::string_view name) {
  for (const sql::TableColumn& column : schema.columns)
    if (column.name == name) return column.generated_kind ? nullptr : &column;
  return nullptr;
}

// Works out where the columns lie, or gives none when the table's shape would let the walk and the
// statement disagree.
std::optional<KindLayout> kind_layout(const sql::TableSchema& schema) {
  KindLayout layout;
  for (std::string_view name : kKindRowColumns) {
    const sql::TableColumn* column = stored_column(schema, name);
    if (column == nullptr) return std::nullopt;
    layout.output.push_back(column->position);
  }
  const sql::TableColumn* id = stored_column(schema, "id");
  const sql::TableColumn* region = stored_column(schema, "region_id");
  const sql::TableColumn* kind = stored_column(schema, "kind");
  const sql::TableColumn* expiry = stored_column(schema, "expires_at");
  // `id`, `kind` and `expires_at` cannot be null here, since the loop above found them;
  // `region_id` is not among the fetched columns and needs its own test. The sole integer primary
  // key makes tree order ascending id, and binary collation makes the walk's plain text comparison
  // agree with SQL equality.
  if (region == nullptr || id->data_type.tag() != sql::TypeTag::Integer ||
      schema.primary_key.size() != 1 || schema.primary_key[0] != id->position ||
      region->data_type.tag() != sql::TypeTag::Integer ||
      kind->data_type.tag() != sql::TypeTag::Text || kind->collation != sql::Collation::Binary ||
      expiry->data_type.tag() != sql::TypeTag::Timestamp)
    return std::nullopt;
  layout.region = region->position;
  layout.kind = kind->position;
  layout.expiry = expiry->position;
  layout.decoded = layout.output;
  layout.decoded.push_back(layout.region);
  std::sort(layout.decoded.begin(), layout.decoded.end());
  layout.decoded.erase(std::unique(layout.decoded.begin(), layout.decoded.end()),
                       layout.decoded.end());
  // Builds the fingerprint from the positions and slots. With `id` at position 0 and `kind` at
  // position 2 in slot 1, it starts "0:2:1,". `id` adds no slot and does not raise `top_slot`.
  for (std::size_t position : layout.decoded) {
    layout.fingerprint += fmt::format("{}:", position);
    if (position == id->position) continue;
    const std::optional<std::uint16_t> slot = schema.slot_of(position);
    if (!slot) return std::nullopt;
    layout.top_slot = std::max(layout.top_slot, *slot);
    layout.fingerprint += fmt::format("{},", *slot);
  }
  return layout;
}

// Serves a single read: the row and byte totals run across the whole walk, kept and newly built
// leaves alike. It holds references, so the store, transaction, layout and decoder must outlive
// it.
class KindWalk {
 public:
  KindWalk(KeptKindPages& kept, ReadTxn& txn, const KindLayout& layout,
           const sql::plan::RowFilter& decoder, KindPageKey base)
      : kept_(kept), txn_(txn), layout_(layout), decoder_(decoder), base_(std::move(base)) {}

  // Adds the kept leaves of the subtree at `id` to `leaves` in key order;
  // `txn` is the page's transaction id when a kept branch named it. False
  // when a row or page is not as the statement would read it.
  bool add_subtree(PageId id, std::optional<std::uint64_t> txn, int depth,
                   std::vector<KeptKindPageRef>& leaves, std::uint64_t* seen_txn = nullptr) {
    if (depth > kMaxKindWalkDepth) return false;
    KindPageKey key = base_;
    key.subtree.page = id;
    if (txn) {
      key.subtree.txn = *txn;
      // With the transaction id known from a kept parent, the lookup comes before the fetch; a hit
      // here is what spares reading the page.
      if (KeptKindPageRef kept = find_kept_page(kept_, key)) return use(kept, depth, leaves);
    }
    Result<SharedPage, StorageError> fetched = txn_.fetch_for_scan(id);
    if (!fetched) return false;
    const Page& page = **fetched;
    // The page no longer carries the id its parent was kept with, so its bytes are not those the
    // name stands for.
    if (txn && page.txn_id() != *txn) return false;
    key.subtree.txn = page.txn_id();
    // Set before the lookup below, so that a parent being built learns the child's id even when
    // the child turns out to be kept.
    if (seen_txn != nullptr) *seen_txn = key.subtree.txn;
    if (!txn)
      if (KeptKindPageRef kept = find_kept_page(kept_, key)) return use(kept, depth, leaves);
    auto built = std::make_shared<KeptKindPage>();
    if (page.page_type() == PageType::Branch) {
      const std::size_t count = page.cell_count();
      // A branch of n cells has up to n + 1 children: with 3 cells, i runs from 0 to 3, and the
      // last child may be missing.
      for (std::size_t i = 0; i <= count; ++i) {
        const PageId child = branch_node::child_at(page, i);
        if (i == count && child == kInvalidPageId) break;
        std::uint64_t child_txn = 0;
        // A branch page names its children by page id alone, so each is fetched once here to learn
        // its transaction id; later walks get that id from the kept branch.
        if (!add_subtree(child, std::nullopt, depth + 1, leaves, &child_txn)) return false;
        built->children.emplace_back(child, child_txn);
      }
    } else if (page.page_type() == PageType::Leaf) {
      built->leaf = true;
      for (std::size_t i = 0; i < page.cell_count(); ++i)
        if (!add_cell(leaf_node::cell_at(page, i), *built)) return false;
      if (!count_leaf(*built)) return false;
      leaves.push_back(built);
    } else {
      return false;
    }
    // Reached only when the whole subtree succeeded, so a kept branch always lists all its
    // children. If keeping this page empties the store, the leaves gathered so far survive through
    // `leaves`.
    keep_kind_page(kept_, key, std::move(built));
    return true;
  }

 private:
  // Uses the store's own bounds, inclusive, for a single read. Expired rows count too, since they
  // are kept.
  bool count_leaf(const KeptKindPage& leaf) {
    rows_ += leaf.rows.size();
    bytes_ += leaf.bytes;
    return rows_ <= kKeptKindRowsMax && bytes_ <= kKeptKindBytesMax;
  }

  bool use(const KeptKindPageRef& kept, int depth, std::vector<KeptKindPageRef>& leaves) {
    if (kept->leaf) {
      if (!count_leaf(*kept)) return false;
      leaves.push_back(kept);
      return true;
    }
    // Children go back through the lookup by full name, and are fetched only if they have since
    // been dropped from the store.
    for (const auto& [child, child_txn] : kept->children)
      if (!add_subtree(child, child_txn, depth + 1, leaves)) return false;
    return true;
  }

  bool add_cell(const leaf_node::LeafCell& cell, KeptKindPage& into) {
    return with_leaf_row(txn_, cell, [&](std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> value) {
      return add_row(key, value, into);
    });
  }

  bool add_row(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
               KeptKindPage& into) {
    // Rows written before a column was added read its default: not this
    // read's business.
    if (sql::row_slot_count(value) <= layout_.top_slot) return false;
    Result<sql::Row, sql::SqlError> row = decoder_.decode(key, value);
    if (!row) return false;
    const sql::Value& region = (*row)[layout_.region];
    const sql::Value& kind = (*row)[layout_.kind];
    const sql::Value& expiry = (*row)[layout_.expiry];
    if (!region.is(sql::TypeTag::Integer) || !kind.is(sql::TypeTag::Text)) return false;
    // Another region's or kind's row is passed over, which is success; false is for rows that
    // cannot be judged and ends the whole walk.
    if (region.as_integer() != base_.region_id || kind.as_text() != base_.kind) return true;
    KeptKindRow kept;
    if (expiry.is(sql::TypeTag::Timestamp))
      kept.expires_at = expiry.as_timestamp();
    else if (!expiry.is_null())
      return false;
    kept.row.reserve(layout_.output.size());
    for (std::size_t position : layout_.output) {
      // The size is taken before the value is moved out on the next line. `region`, `kind` and
      // `expiry` refer into the same row, so they must not be used once this loop starts.
      into.bytes += sql::stored_value_size((*row)[position]) + sizeof(sql::Value);
      kept.row.push_back(std::move((*row)[position]));
    }
    into.rows.push_back(std::move(kept));
    return true;
  }

  KeptKindPages& kept_;
  ReadTxn& txn_;
  const KindLayout& layout_;
  const sql::plan::RowFilter& decoder_;
  const KindPageKey base_;
  std::size_t rows_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

std::optional<std::vector<sql::Row>> kept_kind_rows(sql::session::Connection& connection,
                                                    std::string_view atom_table,
                                                    std::int64_t region_id, std::string_view kind,
                                                    std::int64_t now, std::uint64_t limit) {
  if (read_limits::current_budget(BudgetStack::Rows) ||
      read_limits::current_budget(BudgetStack::Results) || sql::session::innermost_read_budget() ||
      connection.in_transaction())
    return std::nullopt;
  DatabaseCore& core = connection.database();
  // Opened before the catalog refresh; the second snapshot taken below must match it, which
  // brackets the refresh and ties the schema to this tree.
  const std::unique_ptr<ReadTxn> txn = core.begin_read();
  // The layout is read from the schema of the walked snapshot: the
  // connection's catalog is brought up to date and no commit came between.
  if (!connection.refresh_catalog()) return std::nullopt;
  const std::optional<sql::TableSchema> schema = connection.table_schema(atom_table);
  if (!schema || core.begin_read()->snapshot_txn_id() != txn->snapshot_txn_id())
    return std::nullopt;
  const std::optional<KindLayout> layout = kind_layout(*schema);
  if (!layout) return std::nullopt;
  Result<sql::plan::RowFilter, sql::SqlError> decoder = sql::plan::RowFilter::prepare(
      *schema, nullptr, std::span<const std::size_t>(layout->decoded), nullptr);
  if (!decoder) return std::nullopt;
  Result<TableHandle, StorageError> table = txn->open_table(atom_table);
  if (!table) return std::nullopt;
  const std::string density =
      density_key(core.txn_manager().manager_id(), atom_table, region_id, kind);
  const std::shared_ptr<KeptKindPages> kept = kept_kind_pages(core);
  const std::optional<std::uint64_t> last_rows = kind_density(*kept, density);
  // For a table of 80,000 rows, the last count and the limit must both be at least 10,000: 9,999 *
  // 8 = 79,992 falls short. A kind with no count yet always goes to the statement.
  if (!last_rows || *last_rows * kDenseKindShare < table->entry_count ||
      limit < table->entry_count / kDenseKindShare)
    return std::nullopt;
  // The subtree's page and transaction id stay unset here; the walk fills them in on its own copy
  // for each page.
  KindPageKey base;
  base.subtree.database = core.txn_manager().manager_id();
  base.region_id = region_id;
  base.kind = std::string(kind);
  base.layout = layout->fingerprint;
  std::vector<KeptKindPageRef> leaves;
  // The root is passed without a transaction id, so it is fetched on every read; its id then tells
  // whether anything below has changed.
  if (!KindWalk(*kept, *txn, *layout, *decoder, std::move(base))
           .add_subtree(table->root, std::nullopt, 0, leaves))
    return std::nullopt;
  std::uint64_t found = 0;
  for (const KeptKindPageRef& leaf : leaves) found += leaf->rows.size();
  // Counts all matching rows, expired ones included and before the limit applies. If the kind has
  // thinned out below the share, the next read goes to the statement.
  set_kind_density(*kept, density, found);
  std::vector<sql::Row> rows;
  for (const KeptKindPageRef& leaf : leaves) {
    for (const KeptKindRow& kept : leaf->rows) {
      // Tested before adding, so a limit of 0 gives an empty result rather than none, and expired
      // rows use up none of the limit.
      if (rows.size() >= limit) return rows;
      // A row whose expiry equals `now` is already expired.
      if (kept.expires_at && *kept.expires_at <= now) continue;
      // Copied, not moved: the kept page is shared with other reads.
      rows.push_back(kept.row);
    }
  }
  return rows;
}

// The way in for a kind with no count: until this is called, `kept_kind_rows` declines it. The key
// must be built from the same table name, region and kind as the read uses, and a new count
// replaces the old one.
void note_kind_rows(sql::session::Connection& connection, std::string_view atom_table,
                    std::int64_t region_id, std::string_view kind, std::uint64_t rows) {
  DatabaseCore& core = connection.database();
  set_kind_density(*kept_kind_pages(core),
                   density_key(core.txn_manager().manager_id(), atom_table, region_id, kind),
                   rows);
}

}  // namespace orvanta::mem
