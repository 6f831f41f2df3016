#include "sql/select/vector/ann_exact_copy.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "common/identifier.h"
#include "common/pool_handoff.h"
#include "common/storage_error.h"
#include "core/extension_registry.h"
#include "sql/catalog/commit_flush.h"
#include "sql/eval/operators.h"
#include "sql/select/vector/ann_index_build.h"
#include "sql/select/vector/ann_topk_scan.h"
#include "sql/select/vector/vector_topk_scan.h"
#include "txn/read_txn.h"

namespace orvanta::sql::select {

namespace {

std::atomic<bool> copy_road_on{true};

// Rows scored per task: a few hundred kilobytes of vectors at 384 elements.
constexpr std::size_t kBlockRows = 512;

SqlError ranking_interrupted() { return SqlError(StorageError::Interrupted{}); }

// Detaches the transaction's read budget for the copy's walk.
class UnchargedWalk {
 public:
  explicit UnchargedWalk(ReadTxn& txn) noexcept : txn_(txn), budget_(std::move(txn.read_budget)) {
    txn_.read_budget = nullptr;
  }
  ~UnchargedWalk() { txn_.read_budget = std::move(budget_); }
  UnchargedWalk(const UnchargedWalk&) = delete;
  UnchargedWalk& operator=(const UnchargedWalk&) = delete;

 private:
  ReadTxn& txn_;
  ReadBudgetRef budget_;
};

// Per filter column of the plan, which codes its constraint admits (none:
// the column is not constrained). False when some constraint admits no code
// the copy knows: no row can match.
bool admitted_codes(const AnnExactCopy& copy, const plan::AnnTopkPlan& plan,
                    std::vector<std::vector<bool>>& admitted) {
  admitted.assign(copy.dictionaries.size(), {});
  for (const plan::AnnFilterSet& set : plan.constraints) {
    const FilterDictionary& dictionary = copy.dictionaries[set.position];
    std::vector<bool> codes(dictionary.size(), false);
    bool any = false;
    for (const std::string& key : set.keys) {
      if (auto it = dictionary.find(key); it != dictionary.end()) {
        codes[it->second] = true;
        any = true;
      }
    }
    if (!any) return false;
    std::vector<bool>& into = admitted[set.position];
    if (into.empty()) {
      into = std::move(codes);
    } else {
      for (std::size_t c = 0; c < into.size(); ++c) into[c] = into[c] && codes[c];
    }
  }
  return true;
}

// The exact distances of a block's admitted rows, in row order, as
// ann_exact_distance gives them bit for bit. With rows as long as the
// query, the dot products of many rows are summed at once (each still in
// element order from 0) and the cosine takes the row's kept sum of squares,
// summed in the same order.
void score_block(const AnnExactCopy& copy, const plan::AnnTopkPlan& plan, double query_squares,
                 std::span<const std::size_t> rows, std::vector<ExactHit>& out) {
  if (copy.stride != plan.query.size() || plan.metric == 0) {
    for (const std::size_t i : rows) {
      const std::span<const float> v(copy.vectors.data() + i * copy.stride, copy.stride);
      if (const auto distance = ann_exact_distance(plan.query, v, plan.metric)) out.push_back({*distance, copy.row_ids[i]});
    }
    return;
  }
  std::vector<const float*> starts(rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) starts[r] = copy.vectors.data() + rows[r] * copy.stride;
  std::vector<double> dots(rows.size());
  eval::vector_dots(starts, plan.query, dots);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t i = rows[r];
    if (plan.metric == 1) {
      out.push_back({-dots[r], copy.row_ids[i]});
    } else if (const auto distance = eval::cosine_distance(dots[r], query_squares, copy.squares[i])) {
      out.push_back({*distance, copy.row_ids[i]});
    }
  }
}

}  // namespace

bool ann_rank_before(double a, std::int64_t a_row, double b, std::int64_t b_row) noexcept {
  const std::uint64_t ka = distance_order_key(a);
  const std::uint64_t kb = distance_order_key(b);
  return ka != kb ? ka < kb : a_row < b_row;
}

std::string ann_exact_copy_key(const std::string& index_key) { return index_key + ":exact"; }

SharedExactCopy cached_ann_exact_copy(ExtensionRegistry& registry, const std::string& index_key,
                                      const TableStamp& stamp, const SqlAnnConfig& config) {
  std::shared_ptr<AnnExactCopy> copy = registry.get<AnnExactCopy>(ann_exact_copy_key(index_key));
  if (copy == nullptr || copy->table_stamp != stamp || !(copy->config == config)) return nullptr;
  return copy;
}

SharedExactCopy appended_ann_exact_copy(ExtensionRegistry& registry, const std::string& index_key,
                                        std::string_view table, const SqlAnnConfig& config,
                                        std::uint64_t snapshot_generation) {
  const std::string t(ascii_lowercase(table).view());
  return registry.with_lock([&](ExtensionRegistry::Locked& r) -> SharedExactCopy {
    std::shared_ptr<AnnExactCopy> copy = r.get<AnnExactCopy>(ann_exact_copy_key(index_key));
    // A copy of no row, or of negative keys alone, covers no key an append
    // could be told apart from.
    if (copy == nullptr || copy->row_ids.empty() || copy->row_ids.back() < 0 ||
        copy->row_ids.back() == std::numeric_limits<std::int64_t>::max() || !(copy->config == config) ||
        copy->generation > snapshot_generation ||
        !catalog::ann_cache_entry_is_fresh(r, t, copy->row_ids.back(), copy->generation))
      return nullptr;
    return copy;
  });
}

Result<SharedExactCopy, SqlError> make_ann_exact_copy(ExtensionRegistry& registry, const std::string& index_key,
                                                      plan::EntrySource& source, ReadTxn& txn,
                                                      const TableSchema& table, const SqlAnnIndexSpec& spec,
                                                      const SqlAnnConfig& config, const TableStamp& stamp,
                                                      const CancelFlag* cancel) {
  const std::string key = ann_exact_copy_key(index_key);
  SqlAnnBuildInput input;
  {
    UnchargedWalk uncharged(txn);
    input = ORV_TRY(collect_sql_ann_input(source, table, spec, cancel));
  }
  if (input.uneven) return SharedExactCopy();
  // The copy takes the walk's buffers over: the rows are laid out once.
  auto copy = std::make_shared<AnnExactCopy>();
  copy->table_stamp = stamp;
  copy->generation = txn.generation();
  copy->config = config;
  copy->dictionaries = std::move(input.dictionaries);
  copy->stride = input.stride;
  copy->vectors = std::move(input.vectors);
  copy->codes = std::move(input.codes);
  const std::size_t rows = input.size();
  copy->row_ids.resize(rows);
  copy->squares.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    copy->row_ids[i] = std::bit_cast<std::int64_t>(input.row_ids[i]);
    copy->squares[i] = eval::vector_square_sum({copy->vectors.data() + i * copy->stride, copy->stride});
  }
  input.row_ids = {};
  // An index published meanwhile (its build may end during the walk) serves
  // the next queries: the copy then serves this one alone.
  registry.with_lock([&](ExtensionRegistry::Locked& r) {
    if (r.address(index_key) == nullptr) r.put(key, copy);
  });
  return SharedExactCopy(std::move(copy));
}

Result<ExactRanking, SqlError> ExactRanking::rank(const AnnExactCopy& copy, const plan::AnnTopkPlan& plan,
                                                  const CancelFlag* cancel) {
  ExactRanking ranking;
  std::vector<std::vector<bool>> admitted;
  if (!admitted_codes(copy, plan, admitted)) return ranking;
  const std::size_t rows = copy.row_ids.size();
  const std::size_t filters = copy.dictionaries.size();
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  std::vector<std::vector<ExactHit>> scored(blocks);
  const double query_squares = eval::vector_square_sum(plan.query);
  std::atomic<bool> stopped{false};
  // Each distance is computed alone, so the blocks give the same bits on
  // any thread in any order.
  // Isolated: while it waits for its blocks this thread takes no other
  // work of the pool, such as an index build's long tasks.
  PoolHandoff handoff;
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks), handoff.hand([&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t b = range.begin(); b != range.end(); ++b) {
        if (stopped.load(std::memory_order_relaxed) || is_cancelled(cancel)) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        const std::size_t end = std::min(rows, (b + 1) * kBlockRows);
        std::vector<std::size_t> in_block;
        in_block.reserve(end - b * kBlockRows);
        for (std::size_t i = b * kBlockRows; i < end; ++i) {
          bool in = true;
          for (std::size_t f = 0; f < filters && in; ++f) {
            const std::vector<bool>& codes = admitted[f];
            in = codes.empty() || codes[copy.codes[f][i]];
          }
          if (in) in_block.push_back(i);
        }
        scored[b].reserve(in_block.size());
        score_block(copy, plan, query_squares, in_block, scored[b]);
      }
    }));
  });
  handoff.joined();
  if (stopped.load() || is_cancelled(cancel)) return std::unexpected(ranking_interrupted());
  std::size_t total = 0;
  for (const std::vector<ExactHit>& block : scored) total += block.size();
  ranking.hits_.reserve(total);
  for (std::vector<ExactHit>& block : scored) {
    ranking.hits_.insert(ranking.hits_.end(), block.begin(), block.end());
    block = {};
  }
  return ranking;
}

std::span<const ExactHit> ExactRanking::next(std::size_t count) {
  const std::size_t from = handed_;
  const std::size_t to = from + std::min(count, hits_.size() - from);
  const auto before = [](const ExactHit& a, const ExactHit& b) {
    return ann_rank_before(a.distance, a.row_id, b.distance, b.row_id);
  };
  const auto first = hits_.begin() + static_cast<std::ptrdiff_t>(from);
  const auto last = hits_.begin() + static_cast<std::ptrdiff_t>(to);
  if (last != hits_.end()) std::nth_element(first, last, hits_.end(), before);
  std::sort(first, last, before);
  handed_ = to;
  return {hits_.data() + from, to - from};
}

void set_ann_exact_copy_enabled(bool on) noexcept { copy_road_on.store(on, std::memory_order_relaxed); }
bool ann_exact_copy_enabled() noexcept { return copy_road_on.load(std::memory_order_relaxed); }

}  // namespace orvanta::sql::select
