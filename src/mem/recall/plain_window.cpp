#include "mem/recall/plain_window.h"

#include <fmt/core.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "common/internal_error.h"
#include "common/pool_handoff.h"
#include "common/prefetch.h"
#include "core/database_core.h"
#include "core/extension_registry.h"
#include "core/fault_point.h"
#include "mem/atoms/atom_table_state.h"
#include "mem/atoms/stored_columns.h"
#include "mem/embedding_metric.h"
#include "mem/engine.h"
#include "mem/recall/keyword_leg.h"
#include "mem/recall/kept_words.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_driver.h"
#include "mem/recall/recall_rows.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/sql_limit.h"
#include "mem/transaction_steps.h"
#include "sql/eval/operators.h"
#include "sql/rows/row_encoding.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/select/vector/ann_exact_copy.h"
#include "sql/session/connection.h"
#include "sql/session/read_budget_scope.h"
#include "sql/session/row_receiver.h"
#include "txn/read_txn.h"

namespace orvanta::mem {

namespace {

constexpr std::string_view kEdgeTable = "memory_edges";

// One atom as the window statement reads it, without its distance.
struct KeptAtom {
  RecallCandidate fields;     // distance none, keyword 0
  // The stored embedding: its row in the exact copy the region's ANN column
  // keeps while its index is built (`shared`, held by the window), or `own`.
  std::vector<float> own;
  const float* shared = nullptr;
  std::size_t length = 0;
  double squares = 0;         // its sum of squares, the cosine's share of it
  // What the window statement's result row of the atom charges a bounded
  // query, but for its distance: its values' stored sizes.
  std::uint64_t result_bytes = 0;
  // What decoding that row charges the row budget (kind, text, payload).
  std::uint64_t row_charge = 0;
  // Deleted by an engine write the window was carried over: found no more.
  // Its slot stays, so that the later slots and their words keep their
  // places.
  bool removed = false;

  std::span<const float> vector() const noexcept {
    return shared != nullptr ? std::span<const float>(shared, length) : std::span<const float>(own);
  }
};

// The rows of the SQL exact copy of the region's vectors, found by atom id:
// an atom whose stored vector is bit for bit its row there shares the row.
struct SharedVectors {
  std::shared_ptr<const sql::select::AnnExactCopy> copy;

  const float* find(std::int64_t id, std::span<const float> stored) const {
    if (copy == nullptr || copy->stride != stored.size() || stored.empty()) return nullptr;
    const auto at = std::lower_bound(copy->row_ids.begin(), copy->row_ids.end(), id);
    if (at == copy->row_ids.end() || *at != id) return nullptr;
    const float* row = copy->vectors.data() + static_cast<std::size_t>(at - copy->row_ids.begin()) * copy->stride;
    return std::memcmp(row, stored.data(), stored.size_bytes()) == 0 ? row : nullptr;
  }
};

// vector_dots of every row, in blocks on the thread pool when there are
// many: the rows' memory is read at several places at once. Each dot is
// computed alone, so the blocks give the same bits in any order.
void kept_dots(std::span<const float* const> rows, std::span<const float> query,
               std::span<double> out) {
  constexpr std::size_t kBlock = 512;
  if (rows.size() < 4 * kBlock || tbb::this_task_arena::max_concurrency() < 2) {
    sql::eval::vector_dots(rows, query, out);
    return;
  }
  // Isolated: while it waits for its blocks this thread takes no other work
  // of the pool, such as an index build's long tasks.
  PoolHandoff handoff;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, (rows.size() + kBlock - 1) / kBlock, handoff.hand([&](std::size_t b) {
      const std::size_t from = b * kBlock;
      const std::size_t count = std::min(kBlock, rows.size() - from);
      sql::eval::vector_dots(rows.subspan(from, count), query, out.subspan(from, count));
    }));
  });
  handoff.joined();
}

// The states of the two tables a window depends on.
struct WindowTables {
  AtomTableState atoms;
  AtomTableState edges;
  bool operator==(const WindowTables&) const = default;
};

// A region's kept atoms, or (with `filled` false) only the table states the
// last recall saw: the atoms are read when the next recall sees them again.
class KeptWindowAtoms final : public AnnCacheState {
 public:
  ~KeptWindowAtoms() override {
    for (KeptAtom& atom : atoms) std::fill(atom.own.begin(), atom.own.end(), 0.0f);
  }

  bool holds_any(const std::unordered_set<std::int64_t>& atom_ids) const override {
    for (const std::int64_t id : atom_ids)
      if (find(id) != nullptr) return true;
    return false;
  }

  const KeptAtom* find(std::int64_t id) const {
    if (!place.empty()) {
      // Unsigned: an id below the first wraps past the table's end.
      const std::uint64_t offset =
          static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(ids.front());
      if (offset >= place.size() || place[offset] == kNoPlace) return nullptr;
      const KeptAtom& atom = atoms[place[offset]];
      return atom.removed ? nullptr : &atom;
    }
    const auto at = std::lower_bound(ids.begin(), ids.end(), id);
    if (at == ids.end() || *at != id) return nullptr;
    const KeptAtom& atom = atoms[static_cast<std::size_t>(at - ids.begin())];
    return atom.removed ? nullptr : &atom;
  }

  // Marks the kept atom of `id` (if any) deleted and wipes what it held, its
  // counted words too; a shared row stays in the copy until its last holder
  // lets it go (a plaintext region's vector, as the table's own pages hold
  // it).
  void remove(std::int64_t id) {
    auto* atom = const_cast<KeptAtom*>(find(id));
    if (atom == nullptr) return;
    words.remove(static_cast<std::uint32_t>(atom - atoms.data()), atom->fields.text);
    atom->removed = true;
    std::fill(atom->own.begin(), atom->own.end(), 0.0f);
    atom->own = {};
    atom->shared = nullptr;
    atom->length = 0;
    atom->fields.wipe();
  }

  // Fills `place` when the ids are dense enough for it: a region's atoms
  // usually take runs of the database's ids.
  void index_places() {
    if (!dense()) return;
    place.assign(span(), kNoPlace);
    for (std::size_t i = 0; i < ids.size(); ++i) place[offset_of(ids[i])] = static_cast<std::uint32_t>(i);
  }

  // Adds atoms of ids above every kept one, in ascending order.
  void append(std::vector<KeptAtom> more) {
    const std::size_t from = ids.size();
    for (KeptAtom& atom : more) {
      words.add(atom.fields.text);
      ids.push_back(atom.fields.id);
      atoms.push_back(std::move(atom));
    }
    if (place.empty()) {
      index_places();  // an empty list, or one too sparse: cheap to tell
      return;
    }
    if (!dense()) {
      place.clear();
      return;
    }
    place.resize(span(), kNoPlace);
    for (std::size_t i = from; i < ids.size(); ++i) place[offset_of(ids[i])] = static_cast<std::uint32_t>(i);
  }

  std::size_t offset_of(std::int64_t id) const noexcept {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(id) -
                                    static_cast<std::uint64_t>(ids.front()));
  }
  std::size_t span() const noexcept { return offset_of(ids.back()) + 1; }
  bool dense() const noexcept {
    return !ids.empty() && ids.size() < kNoPlace && span() != 0 &&
           span() <= 4 * static_cast<std::uint64_t>(ids.size()) + 1024;
  }

  WindowTables tables;
  bool filled = false;
  bool refused = false;  // the atoms of these states could not be read
  static constexpr std::uint32_t kNoPlace = UINT32_MAX;
  std::vector<std::int64_t> ids;  // ascending
  // With dense ids: the place in `ids` of id ids.front() + i, or kNoPlace.
  std::vector<std::uint32_t> place;
  std::vector<KeptAtom> atoms;    // in the order of `ids`
  // Holds the rows the atoms share (a plaintext region's vectors, released
  // and wiped with the copy's last holder).
  std::shared_ptr<const sql::select::AnnExactCopy> shared_vectors;
  KeptWords words;                // slot i: the words of atoms[i]'s text
  // (superseding atom, superseded atom), both of the region.
  std::vector<std::pair<std::int64_t, std::int64_t>> supersedes;
};

sql::eval::VectorMetric sql_metric(EmbeddingMetric metric) noexcept {
  switch (metric) {
    case EmbeddingMetric::L2:
      return sql::eval::VectorMetric::L2;
    case EmbeddingMetric::Inner:
      return sql::eval::VectorMetric::NegInner;
    case EmbeddingMetric::Cosine:
      return sql::eval::VectorMetric::Cosine;
  }
  return sql::eval::VectorMetric::Cosine;
}

Result<WindowTables, MemoryError> window_tables(Memory& memory, const RegionAttachment& attachment) {
  WindowTables tables;
  tables.atoms = ORV_TRY(atom_table_state(memory.core(), attachment.atom_table));
  tables.edges = ORV_TRY(atom_table_state(memory.core(), kEdgeTable));
  return tables;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

ReadBudgetRef unlimited_budget() {
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = UINT64_MAX;
  budget->remaining.store(UINT64_MAX, std::memory_order_relaxed);
  return budget;
}

std::uint64_t used_of(const ReadBudget& meter, std::uint64_t from) noexcept {
  return from - meter.remaining.load(std::memory_order_acquire);
}

// The window statement's columns but the distance, and the vector.
std::string kept_atoms_select(const RegionAttachment& attachment) {
  return fmt::format(
      "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, "
      "expires_at, NULL, 0.0, immutable, embedding FROM {}",
      attachment.atom_table);
}

// The kept atom of a row of kept_atoms_select.
Result<KeptAtom, MemoryError> kept_atom_of(const sql::Row& row, const SharedVectors* shared = nullptr) {
  if (row.size() < 12 || !row[11].is(sql::TypeTag::Vector))
    return std::unexpected(invalid("unexpected recall row shape"));
  KeptAtom atom;
  atom.fields = ORV_TRY(decode_recall_row(row));
  const std::vector<float>& stored = row[11].as_vector();
  atom.length = stored.size();
  atom.shared = shared != nullptr ? shared->find(atom.fields.id, stored) : nullptr;
  if (atom.shared == nullptr) atom.own = stored;
  atom.squares = sql::eval::vector_square_sum(atom.vector());
  for (std::size_t column = 0; column < 11; ++column)
    if (column != 8) atom.result_bytes += sql::stored_value_size(row[column]);
  atom.row_charge = add_saturating(atom.fields.kind.size() + atom.fields.text.size(),
                                   json_text_len_capped(atom.fields.payload, UINT64_MAX));
  return atom;
}

void sort_by_id(std::vector<KeptAtom>& atoms) {
  const auto by_id = [](const KeptAtom& a, const KeptAtom& b) { return a.fields.id < b.fields.id; };
  if (!std::is_sorted(atoms.begin(), atoms.end(), by_id)) std::sort(atoms.begin(), atoms.end(), by_id);
}

// The kept atoms of the rows of kept_atoms_select, by ascending id. Consumes
// the rows.
Result<std::vector<KeptAtom>, MemoryError> kept_atoms_of(sql::session::QueryResult& rows,
                                                         const CancelTokenRef& cancel) {
  std::vector<KeptAtom> read;
  read.reserve(rows.rows.size());
  for (sql::Row& row : rows.rows) {
    ORV_CHECK(check_cancel(cancel));
    read.push_back(ORV_TRY(kept_atom_of(row)));
    // Released at once: the next atoms' allocations reuse its memory, where
    // holding every row until the end would double the region's footprint.
    sql::Row().swap(row);
  }
  rows.rows.clear();
  sort_by_id(read);
  return read;
}

// Makes each row of kept_atoms_select a kept atom as the scan reads it: no
// row outlives its turn, so the region is never held twice over.
class KeptAtomReceiver final : public sql::session::RowReceiver {
 public:
  KeptAtomReceiver(const CancelTokenRef& cancel, const SharedVectors& shared)
      : cancel_(cancel), shared_(shared) {}

  bool columns(const std::vector<std::string>&) override { return true; }
  bool row(sql::Row& row) override {
    Result<void, MemoryError> taken = [&]() -> Result<void, MemoryError> {
      ORV_CHECK(check_cancel(cancel_));
      atoms.push_back(ORV_TRY(kept_atom_of(row, &shared_)));
      return {};
    }();
    if (!taken) failure = std::move(taken).error();
    return taken.has_value();
  }

  std::vector<KeptAtom> atoms;
  std::optional<MemoryError> failure;  // what stopped the scan

 private:
  const CancelTokenRef& cancel_;
  const SharedVectors& shared_;
};

// The exact copy the region's ANN column keeps while its index is missing or
// being built (the recall's id statement makes it), of any table state: an
// atom shares a row only where it holds the atom's stored vector exactly.
std::shared_ptr<const sql::select::AnnExactCopy> region_exact_copy(
    sql::session::Connection& connection, const RegionAttachment& attachment) {
  const std::shared_ptr<ExtensionRegistry> registry = connection.database().extensions();
  if (registry == nullptr) return nullptr;
  const std::optional<sql::TableSchema> schema = connection.table_schema(attachment.atom_table);
  if (!schema) return nullptr;
  for (const sql::TableColumn& column : schema->columns) {
    if (column.name != "embedding") continue;
    const auto metric = static_cast<std::uint8_t>(ann_metric_of(attachment.metric));
    return registry->get<sql::select::AnnExactCopy>(
        sql::select::ann_exact_copy_key(sql::select::ann_cache_key(schema->name, column.position, metric)));
  }
  return nullptr;
}

// Every atom of the region as the window statement decodes it, with its
// vector, and the region's supersedes edges. Keeping them is no part of a
// recall's answer, so their reads are charged to budgets of their own: what
// a recall served from them charges is counted when it is served. The
// columns but the distance are the window statement's own expressions, so
// its result row of each atom holds the same values.
Result<std::unique_ptr<KeptWindowAtoms>, MemoryError> read_window_atoms(
    sql::session::Connection& connection, const RegionAttachment& attachment,
    const WindowTables& tables, const CancelTokenRef& cancel) {
  (void)fault_point("plain_window.atoms_read");
  std::optional<sql::session::ReadBudgetScope> sql_scope;
  if (sql::session::innermost_read_budget()) sql_scope.emplace(unlimited_budget());
  std::optional<BudgetScope> rows_scope;
  if (read_limits::current_budget(BudgetStack::Rows))
    rows_scope.emplace(BudgetStack::Rows, unlimited_budget());
  auto kept = std::make_unique<KeptWindowAtoms>();
  kept->tables = tables;
  kept->filled = true;
  // The vectors the exact road keeps are shared, not held a second time.
  const SharedVectors shared{region_exact_copy(connection, attachment)};
  KeptAtomReceiver receiver(cancel, shared);
  // The region id is an integer of the attachment's, written as a literal:
  // the streamed road takes no parameters.
  Result<sql::session::ExecutionResult, sql::SqlError> scanned = connection.execute_streamed(
      fmt::format("{} WHERE region_id = {}", kept_atoms_select(attachment), attachment.region_id),
      receiver);
  if (receiver.failure) return std::unexpected(std::move(*receiver.failure));
  if (!scanned) return std::unexpected(MemoryError(std::move(scanned).error()));
  std::vector<KeptAtom> read = std::move(receiver.atoms);
  sort_by_id(read);
  kept->ids.reserve(read.size());
  for (const KeptAtom& atom : read) kept->ids.push_back(atom.fields.id);
  kept->atoms = std::move(read);
  if (std::any_of(kept->atoms.begin(), kept->atoms.end(), [](const KeptAtom& a) { return a.shared != nullptr; }))
    kept->shared_vectors = shared.copy;
  kept->index_places();
  for (const KeptAtom& atom : kept->atoms) {
    ORV_CHECK(check_cancel(cancel));
    kept->words.add(atom.fields.text);
  }
  // Both ends among the region's atoms just read (ascending ids): a join
  // with the atom table would decode every atom's row, vectors and all,
  // once per end.
  sql::session::QueryResult edges = ORV_TRY(query_rows(
      connection, "SELECT src_id, dst_id FROM memory_edges WHERE kind = 'supersedes'", {}));
  const auto in_region = [&](std::int64_t id) {
    return std::binary_search(kept->ids.begin(), kept->ids.end(), id);
  };
  for (const sql::Row& edge : edges.rows) {
    if (edge.size() < 2) return std::unexpected(invalid("unexpected recall row shape"));
    const std::int64_t src = ORV_TRY(expect_integer(edge[0]));
    const std::int64_t dst = ORV_TRY(expect_integer(edge[1]));
    if (in_region(src) && in_region(dst)) kept->supersedes.emplace_back(src, dst);
  }
  return kept;
}

// The window statement's ids: the same index search, reading only the key.
Result<std::vector<std::int64_t>, MemoryError> window_ids(sql::session::Connection& connection,
                                                          const RegionAttachment& attachment,
                                                          const RecallQuery& query,
                                                          std::span<const float> query_vector) {
  std::vector<sql::Value> params;
  params.push_back(
      sql::Value::vector(std::vector<float>(query_vector.begin(), query_vector.end())));
  params.push_back(sql::Value::integer(attachment.region_id));
  std::string where = "region_id = $2";
  if (!query.kinds.empty()) {
    std::string placeholders;
    for (const std::string& kind : query.kinds) {
      params.push_back(sql::Value::text(kind));
      if (!placeholders.empty()) placeholders += ", ";
      placeholders += fmt::format("${}", params.size());
    }
    where += fmt::format(" AND kind IN ({})", placeholders);
  }
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT id FROM {} WHERE {} ORDER BY embedding {} $1 LIMIT {}",
                  attachment.atom_table, where, distance_operator(attachment.metric),
                  limit_text(candidate_window(query.k))),
      params));
  std::vector<std::int64_t> ids;
  ids.reserve(rows.rows.size());
  for (const sql::Row& row : rows.rows) {
    if (row.empty()) return std::unexpected(invalid("unexpected recall row shape"));
    ids.push_back(ORV_TRY(expect_integer(row[0])));
  }
  return ids;
}

bool live_at(const RecallCandidate& atom, std::int64_t now) noexcept {
  return !atom.expires_at || *atom.expires_at > now;
}

// The atoms a live atom of the region supersedes at `now`.
std::unordered_set<std::int64_t> superseded_at(const KeptWindowAtoms& kept, std::int64_t now) {
  std::unordered_set<std::int64_t> out;
  for (const auto& [src, dst] : kept.supersedes) {
    const KeptAtom* from = kept.find(src);
    const KeptAtom* to = kept.find(dst);
    if (from == nullptr || to == nullptr) continue;
    if (live_at(from->fields, now) && live_at(to->fields, now)) out.insert(dst);
  }
  return out;
}

// The candidates of `ids` from the kept atoms; none when one of them is not
// kept or the window statement would have left it out. Each names its kept
// slot; `lean` ones leave their kind, text and payload behind.
Result<std::optional<std::vector<RecallCandidate>>, MemoryError> window_from(
    const KeptWindowAtoms& kept, std::span<const std::int64_t> ids, const RecallQuery& query,
    std::span<const float> query_vector, sql::eval::VectorMetric metric, std::int64_t now,
    bool lean, const CancelTokenRef& cancel) {
  const std::unordered_set<std::int64_t> superseded =
      query.include_superseded ? std::unordered_set<std::int64_t>{} : superseded_at(kept, now);
  // The atoms are found first and read a few places later, their memory
  // fetched in between: a window's atoms lie anywhere in the region's.
  constexpr std::size_t kAhead = 8;
  std::vector<const KeptAtom*> atoms;
  atoms.reserve(ids.size());
  for (const std::int64_t id : ids) {
    const KeptAtom* found = kept.find(id);
    if (found == nullptr) return std::nullopt;
    atoms.push_back(found);
  }
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    if (i + kAhead < atoms.size()) prefetch_line(&atoms[i + kAhead]->fields.expires_at);
    if (!live_at(atoms[i]->fields, now) || superseded.contains(atoms[i]->fields.id))
      return std::nullopt;
  }
  // The cosine's dots, several atoms at a time; its sums of squares are kept.
  const bool cosine = metric == sql::eval::VectorMetric::Cosine;
  const double query_squares = cosine ? sql::eval::vector_square_sum(query_vector) : 0;
  std::vector<double> dots;
  if (cosine) {
    std::vector<const float*> rows;
    rows.reserve(atoms.size());
    for (const KeptAtom* atom : atoms) {
      if (atom->length != query_vector.size()) return std::nullopt;
      rows.push_back(atom->vector().data());
    }
    dots.resize(atoms.size());
    kept_dots(rows, query_vector, dots);
  }
  std::vector<RecallCandidate> candidates;
  candidates.reserve(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    if (i + kAhead < atoms.size()) {
      const RecallCandidate& ahead = atoms[i + kAhead]->fields;
      prefetch_range(&ahead, sizeof ahead);
      if (!lean) prefetch_line(ahead.text.data());
    }
    const KeptAtom& found = *atoms[i];
    const RecallCandidate& atom = found.fields;
    RecallCandidate candidate;
    candidate.id = atom.id;
    candidate.kept_slot = static_cast<std::uint32_t>(atoms[i] - kept.atoms.data());
    if (!lean) {
      candidate.kind = atom.kind;
      candidate.text = atom.text;
      candidate.payload = atom.payload;
    }
    candidate.importance = atom.importance;
    candidate.confidence = atom.confidence;
    candidate.created_at = atom.created_at;
    candidate.expires_at = atom.expires_at;
    candidate.immutable = atom.immutable;
    const std::optional<double> distance =
        cosine ? sql::eval::cosine_distance(dots[i], found.squares, query_squares)
               : sql::eval::vector_distance(found.vector(), query_vector, metric);
    candidate.distance =
        ORV_TRY(decode_nullable_f32(distance ? sql::Value::real(*distance) : sql::Value()));
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

// What the cell says of the tables' current states: the kept atoms match,
// the last recall saw them (read the atoms now), the cell holds nothing, or
// none of these. A refused state is left alone until the tables change.
enum class CellVerdict : std::uint8_t { Kept, Seen, Refused, Empty, Other };

CellVerdict verdict(AnnCacheCell& cell, const WindowTables& tables) {
  std::shared_lock<std::shared_mutex> hold(cell.lock);
  if (cell.state == nullptr) return CellVerdict::Empty;
  const auto* kept = dynamic_cast<const KeptWindowAtoms*>(cell.state.get());
  if (kept == nullptr || !(kept->tables == tables)) return CellVerdict::Other;
  if (kept->refused) return CellVerdict::Refused;
  return kept->filled ? CellVerdict::Kept : CellVerdict::Seen;
}

// Puts `next` in the cell unless the cell holds something newer than what
// `expected` describes; the state it replaces is released after the lock.
bool install(AnnCacheCell& cell, std::unique_ptr<KeptWindowAtoms> next, CellVerdict expected) {
  std::unique_ptr<AnnCacheState> dropped;
  std::unique_lock<std::shared_mutex> hold(cell.lock);
  const auto* current = dynamic_cast<const KeptWindowAtoms*>(cell.state.get());
  if (expected == CellVerdict::Seen &&
      (current == nullptr || current->filled || current->refused ||
       !(current->tables == next->tables)))
    return false;
  if (expected == CellVerdict::Empty && cell.state != nullptr) return false;
  if (expected == CellVerdict::Other && cell.state != nullptr && current == nullptr) return false;
  dropped = std::move(cell.state);
  cell.state = std::move(next);
  return true;
}

// The read budgets a recall runs under, and what revalidating the region
// charged a meter standing in for the SQL budget until the window is served.
struct WindowCharge {
  ReadBudgetRef sql;   // the SQL stack's innermost budget, or null
  ReadBudgetRef rows;  // the row stack's innermost budget, or null
  std::uint64_t revalidation = 0;
};

// Takes `n` bytes from `budget` unless fewer remain (false, nothing taken).
bool take(ReadBudget& budget, std::uint64_t n) {
  std::uint64_t r = budget.remaining.load(std::memory_order_acquire);
  do {
    if (r < n) return false;
  } while (!budget.remaining.compare_exchange_weak(r, r - n, std::memory_order_acq_rel));
  return true;
}

// Charges serving `window` from the kept atoms what the window statement's
// road is charged: a bounded query charges the SQL budget the stored sizes
// of the values it returns (its revalidation's and each window row's), and
// decoding a row charges the row budget its atom. False, with nothing
// charged, when a budget cannot take it or an atom is above the row budget's
// per-item limit: the statement then answers, and is refused where it is.
bool charge_kept_window(const KeptWindowAtoms& kept, std::span<const RecallCandidate> window,
                        const WindowCharge& charge) {
  if (!charge.sql && !charge.rows) return true;
  std::uint64_t sql_bytes = charge.revalidation;
  std::uint64_t row_bytes = 0;
  for (const RecallCandidate& candidate : window) {
    const KeptAtom& atom = kept.atoms[candidate.kept_slot];
    if (charge.rows && atom.row_charge > per_item_limit(*charge.rows)) return false;
    const sql::Value distance =
        candidate.distance ? sql::Value::real(*candidate.distance) : sql::Value();
    sql_bytes = add_saturating(sql_bytes, atom.result_bytes + sql::stored_value_size(distance));
    row_bytes = add_saturating(row_bytes, atom.row_charge);
  }
  if (charge.sql == charge.rows) return take(*charge.sql, add_saturating(sql_bytes, row_bytes));
  if (charge.sql && !take(*charge.sql, sql_bytes)) return false;
  if (charge.rows && !take(*charge.rows, row_bytes)) {
    if (charge.sql) charge.sql->remaining.fetch_add(sql_bytes, std::memory_order_acq_rel);
    return false;
  }
  return true;
}

// Hands `use` the region's kept atoms, under the cell's read lock, the
// window's ids and the budgets to charge; does nothing when the kept road
// does not serve this recall.
template <class Use>
Result<void, MemoryError> with_kept_window(Memory& memory, const std::string& region,
                                           const RegionAttachment& attachment,
                                           const RecallQuery& query,
                                           std::span<const float> query_vector,
                                           const CancelTokenRef& cancel, Use&& use) {
  using Window = Result<void, MemoryError>;
  if (attachment.encrypted() || attachment.ann_cell == nullptr || query.payload_filter ||
      !fault_point("plain_window.kept_road"))
    return Window();
  AnnCacheCell& cell = *attachment.ann_cell;
  Result<WindowTables, MemoryError> before = window_tables(memory, attachment);
  if (!before) return Window();
  CellVerdict seen = verdict(cell, *before);
  if (seen == CellVerdict::Refused) return Window();
  if (seen == CellVerdict::Other || seen == CellVerdict::Empty) {
    auto marker = std::make_unique<KeptWindowAtoms>();
    marker->tables = *before;
    // A cell that holds nothing (the region's first recall since it was
    // attached, or since forget, eviction or an update emptied the cell)
    // has its atoms read at once, so that the recalls after it are served
    // from them; the engine's own writes carry them on. Any other state
    // gives way to one seen by two recalls in a row: a region written
    // behind the engine's back before each recall is not scanned for them.
    if (!install(cell, std::move(marker), seen) || seen == CellVerdict::Other) return Window();
    seen = CellVerdict::Seen;
  }

  std::unique_ptr<KeptWindowAtoms> read;
  std::vector<std::int64_t> ids;
  WindowCharge charge{sql::session::innermost_read_budget(),
                      read_limits::current_budget(BudgetStack::Rows), 0};
  // The region's revalidation and the id statement are charged to a meter
  // holding what the SQL budget holds. Once the window is served the budget
  // is charged what the revalidation used (the statement's road revalidates
  // as well), never the id statement, which that road does not run.
  ReadBudgetRef meter;
  std::uint64_t held = 0;
  if (charge.sql) {
    meter = std::make_shared<ReadBudget>();
    meter->max_value = charge.sql->max_value;
    held = charge.sql->remaining.load(std::memory_order_acquire);
    meter->remaining.store(held, std::memory_order_relaxed);
  }
  Result<void, MemoryError> read_ids = [&]() -> Result<void, MemoryError> {
    std::optional<sql::session::ReadBudgetScope> metered;
    if (meter) metered.emplace(meter);
    return with_revalidated_region(
        memory, region, attachment,
        [&](sql::session::Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
          if (meter) charge.revalidation = used_of(*meter, held);
          // The ids first: on the exact road their statement keeps the copy
          // of the region's vectors that the atoms read next then share.
          Result<std::vector<std::int64_t>, MemoryError> found =
              window_ids(connection, attachment, query, query_vector);
          if (seen == CellVerdict::Seen) {
            // A stored value the window statement could not decode fails
            // only the recalls whose window holds it: the statement answers
            // those.
            Result<std::unique_ptr<KeptWindowAtoms>, MemoryError> atoms =
                read_window_atoms(connection, attachment, *before, cancel);
            ORV_CHECK(check_cancel(cancel));
            if (!atoms) {
              read = std::make_unique<KeptWindowAtoms>();
              read->tables = *before;
              read->refused = true;
              return {};
            }
            read = std::move(*atoms);
          }
          ids = ORV_TRY(std::move(found));
          return {};
        });
  }();
  // A budget refusing these reads refuses the statement's as well: the
  // statement answers, charged as it is charged.
  const bool refused_ids =
      !read_ids && meter && read_ids.error().is<MemoryError::ReadLimitExceeded>();
  if (!read_ids && !refused_ids) return std::unexpected(std::move(read_ids).error());
  Result<WindowTables, MemoryError> after = window_tables(memory, attachment);
  if (!after || !(*after == *before)) return Window();
  const bool refused = read != nullptr && read->refused;
  if (read != nullptr) install(cell, std::move(read), CellVerdict::Seen);
  if (refused || refused_ids) return Window();

  std::shared_lock<std::shared_mutex> hold(cell.lock);
  const auto* kept = dynamic_cast<const KeptWindowAtoms*>(cell.state.get());
  if (kept == nullptr || !kept->filled || !(kept->tables == *before)) return Window();
  return use(*kept, std::span<const std::int64_t>(ids), charge);
}

// Both tables' states in one snapshot, and the snapshot's generation.
struct WindowSnapshot {
  WindowTables tables;
  std::uint64_t generation = 0;
};

Result<WindowSnapshot, MemoryError> window_snapshot(DatabaseCore& core,
                                                    const RegionAttachment& attachment) {
  const std::unique_ptr<ReadTxn> txn = core.begin_read();
  WindowSnapshot out{{}, txn->generation()};
  for (auto [table, state] : {std::pair{std::string_view(attachment.atom_table), &out.tables.atoms},
                              std::pair{kEdgeTable, &out.tables.edges}}) {
    const auto root = ORV_TRY(txn->find_table(table));
    if (!root) return std::unexpected(invalid(fmt::format("table '{}' is missing", table)));
    *state = AtomTableState{root->first, root->second};
  }
  return out;
}

// Whether the cell keeps the atoms of `tables`, to which atoms of ids from
// `first` on may be appended.
bool keeps_window_of(const KeptWindowAtoms* kept, const WindowTables& tables, std::int64_t first) {
  return kept != nullptr && kept->filled && !kept->refused && kept->tables == tables &&
         (kept->ids.empty() || kept->ids.back() < first);
}

struct AppendedAtoms final : KeptWindowAppend {
  WindowSnapshot before;
  std::vector<KeptAtom> atoms;         // ascending ids
  std::vector<std::int64_t> removed;  // deleted atoms of the region
};

}  // namespace

Result<std::shared_ptr<KeptWindowAppend>, MemoryError> read_kept_window_append(
    Memory& memory, sql::session::Connection& connection, const RegionAttachment& attachment,
    std::int64_t first, std::int64_t last, std::span<const std::int64_t> removed) {
  const bool inserts = last >= first;
  if (attachment.encrypted() || attachment.ann_cell == nullptr || (!inserts && removed.empty()))
    return nullptr;
  if (!inserts) first = std::numeric_limits<std::int64_t>::max();
  // A trigger fired by the write may have changed other rows in its commit,
  // which the one-commit rule of the carry cannot tell from the write's own.
  if (connection.has_triggers()) return nullptr;
  auto append = std::make_shared<AppendedAtoms>();
  append->removed.assign(removed.begin(), removed.end());
  append->before = ORV_TRY(window_snapshot(memory.core(), attachment));
  {
    std::shared_lock<std::shared_mutex> hold(attachment.ann_cell->lock);
    if (!keeps_window_of(dynamic_cast<const KeptWindowAtoms*>(attachment.ann_cell->state.get()),
                         append->before.tables, first))
      return nullptr;
  }
  if (!inserts) return append;
  // Charged to nothing, like the kept atoms' first read.
  std::optional<sql::session::ReadBudgetScope> sql_scope;
  if (sql::session::innermost_read_budget()) sql_scope.emplace(unlimited_budget());
  std::optional<BudgetScope> rows_scope;
  if (read_limits::current_budget(BudgetStack::Rows))
    rows_scope.emplace(BudgetStack::Rows, unlimited_budget());
  const sql::Value params[] = {sql::Value::integer(attachment.region_id),
                               sql::Value::integer(first), sql::Value::integer(last)};
  sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("{} WHERE region_id = $1 AND id >= $2 AND id <= $3",
                  kept_atoms_select(attachment)),
      params));
  append->atoms = ORV_TRY(kept_atoms_of(rows, nullptr));
  return append;
}

bool carry_kept_window(Memory& memory, const RegionAttachment& attachment,
                       KeptWindowAppend& appended) {
  auto& append = static_cast<AppendedAtoms&>(appended);
  Result<WindowSnapshot, MemoryError> after = window_snapshot(memory.core(), attachment);
  if (!after || after->generation != append.before.generation + 1) return false;
  const std::int64_t first =
      append.atoms.empty() ? std::numeric_limits<std::int64_t>::max() : append.atoms.front().fields.id;
  std::unique_lock<std::shared_mutex> hold(attachment.ann_cell->lock);
  auto* kept = dynamic_cast<KeptWindowAtoms*>(attachment.ann_cell->state.get());
  if (!keeps_window_of(kept, append.before.tables, first)) return false;
  for (const std::int64_t id : append.removed) kept->remove(id);
  kept->append(std::move(append.atoms));
  kept->tables = after->tables;
  return true;
}

Result<std::optional<std::vector<RecallCandidate>>, MemoryError> kept_plaintext_window(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, std::int64_t now,
    const KeywordTerms& terms, const CancelTokenRef& cancel) {
  std::optional<std::vector<RecallCandidate>> out;
  ORV_CHECK(with_kept_window(
      memory, region, attachment, query, query_vector, cancel,
      [&](const KeptWindowAtoms& kept, std::span<const std::int64_t> ids,
          const WindowCharge& charge) -> Result<void, MemoryError> {
        std::optional<std::vector<RecallCandidate>> window = ORV_TRY(window_from(
            kept, ids, query, query_vector, sql_metric(attachment.metric), now, false, cancel));
        if (!window || !charge_kept_window(kept, *window, charge)) return {};
        ORV_CHECK(bm25_scores(*window, terms, cancel, &kept.words));
        out = std::move(window);
        return {};
      }));
  return out;
}

Result<std::optional<std::vector<UnsealedAtom>>, MemoryError> kept_plaintext_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, std::int64_t now,
    const KeywordTerms& terms, const HitRanker& rank, const CancelTokenRef& cancel) {
  std::optional<std::vector<UnsealedAtom>> out;
  ORV_CHECK(with_kept_window(
      memory, region, attachment, query, query_vector, cancel,
      [&](const KeptWindowAtoms& kept, std::span<const std::int64_t> ids,
          const WindowCharge& charge) -> Result<void, MemoryError> {
        std::optional<std::vector<RecallCandidate>> window = ORV_TRY(window_from(
            kept, ids, query, query_vector, sql_metric(attachment.metric), now, true, cancel));
        if (!window || !charge_kept_window(kept, *window, charge)) return {};
        ORV_CHECK(bm25_scores(*window, terms, cancel, &kept.words));
        std::vector<UnsealedAtom> hits = rank(std::move(*window));
        (void)fault_point("recall.ranked_without_texts");
        for (UnsealedAtom& hit : hits) {
          const KeptAtom* atom = kept.find(hit.id);
          if (atom == nullptr) unreachable("a ranked hit of the kept window is not kept");
          hit.kind = atom->fields.kind;
          hit.text = atom->fields.text;
          hit.payload = atom->fields.payload;
        }
        out = std::move(hits);
        return {};
      }));
  return out;
}

}  // namespace orvanta::mem
