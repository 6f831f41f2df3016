#include "sql/plan/scan.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include "common/internal_error.h"
#include "common/stable_sort.h"
#include "common/storage_error.h"
#include "sql/eval/eval_context.h"
#include "sql/rows/key_encoding.h"
#include "sql/plan/in_list_keys.h"
#include "sql/plan/listed_keys_filter.h"
#include "sql/plan/row_filter.h"
#include "sql/value/value_equals.h"

namespace orvanta::sql::plan {

namespace {

using Op = BinaryOperator;

SqlError interrupted() { return SqlError(StorageError::Interrupted{}); }

bool starts_with(EntryBytes key, const KeyBuffer& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The least key above every key that starts with `prefix`: the prefix with
// its trailing 0xFF bytes dropped and its last byte raised; empty (the
// tree's end) when no such key exists.
KeyBuffer prefix_successor(const KeyBuffer& prefix) {
  KeyBuffer next = prefix;
  while (!next.empty() && next.back() == 0xFF) next.pop_back();
  if (!next.empty()) ++next.back();
  return next;
}

// Rows of the table a key-ordered probe reads per row wanted before it
// leaves the answer to the index (and at least kProbeFloor): the probe's
// waste stays a small multiple of the rows asked for.
constexpr std::uint64_t kProbeRowsPerWanted = 4;
constexpr std::uint64_t kProbeFloor = 256;

// Rows of an index walk fetched by one run of lookups (on the pool when the
// run is long enough): the rows a run holds at once.
constexpr std::size_t kFetchRun = 1024;

std::atomic<bool> g_key_ordered_limits{true};

// The index an IndexScan walks, or null.
const IndexSchema* walked_index(const TableSchema& table, const IndexScan& scan) {
  for (const IndexSchema& index : table.indexes) {
    if (index.name == scan.index_name) return &index;
  }
  return nullptr;
}

}  // namespace

void set_key_ordered_limits_enabled(bool on) noexcept {
  g_key_ordered_limits.store(on, std::memory_order_relaxed);
}
bool key_ordered_limits_enabled() noexcept { return g_key_ordered_limits.load(std::memory_order_relaxed); }

bool index_walk_sorted_by_key(const TableSchema& table, const AccessPath& path,
                              const ScanOptions& options) {
  if (!options.key_order || !options.limit || options.descending || !key_ordered_limits_enabled()) {
    return false;
  }
  const auto* p = std::get_if<IndexScan>(&path);
  if (p == nullptr || p->probed || !p->bounds.empty() || p->equality_columns == 0 ||
      p->columns.size() < p->equality_columns || index_walk_yields_key_order(table, path)) {
    return false;
  }
  if (table.primary_key.size() != 1 || table.columns[table.primary_key[0]].collation != Collation::Binary) {
    return false;
  }
  const IndexSchema* index = walked_index(table, *p);
  if (index == nullptr || index->kind.tag != IndexKind::Tag::BTree || index->predicate_expr ||
      index->predicate_sql) {
    return false;
  }
  for (std::size_t i = 0; i < p->equality_columns; ++i) {
    if (index->columns[i].column() == nullptr || is_normalised(table.columns[p->columns[i]])) return false;
  }
  return true;
}

// Upper bounds first: a violated one ends the walk; then lower bounds skip.
// A NaN sits at one end of the key order by its sign (a negative one before
// every number), so it never ends a walk: it is passed over unless every
// bound holds for it as the comparison operators say.
RangeVerdict test_bounds(const Value& v, const std::vector<KeyBound>& bounds) {
  if (is_real_nan(v)) {
    for (const KeyBound& b : bounds) {
      const int c = Value::cmp_mixed(v, b.value);
      const bool holds = b.op == Op::Lt ? c < 0 : b.op == Op::LtEq ? c <= 0 : b.op == Op::Gt ? c > 0 : c >= 0;
      if (!holds) return RangeVerdict::Skip;
    }
    return RangeVerdict::InRange;
  }
  for (const KeyBound& b : bounds) {
    const int c = Value::cmp_mixed(v, b.value);
    if ((b.op == Op::Lt && c >= 0) || (b.op == Op::LtEq && c > 0)) return RangeVerdict::Stop;
  }
  for (const KeyBound& b : bounds) {
    const int c = Value::cmp_mixed(v, b.value);
    if ((b.op == Op::Gt && c <= 0) || (b.op == Op::GtEq && c < 0)) return RangeVerdict::Skip;
  }
  return RangeVerdict::InRange;
}

namespace {

// The rows of a run of lookups, tested and decoded on the pool beside the
// lookups (the filter decodes the same on any thread): what push_if_match
// would make of each inline entry, taken in key order by the caller. The
// statement's evaluation cells are installed on the thread for each call.
class PreparedRows final : public EntryPreparer {
 public:
  enum class Verdict : std::uint8_t { NotPrepared, Passes, Fails, Failed };

  PreparedRows(const RowFilter& filter, std::size_t keys)
      : filter_(filter),
        cells_{eval::statement_clock(), eval::statement_start(), eval::current_session_zone(),
               eval::statement_params()},
        rows_(keys),
        verdicts_(keys, Verdict::NotPrepared),
        errors_(keys) {}

  void prepare(std::span<const PreparedEntry> entries) override {
    eval::StatementCellsGuard installed;
    auto active = installed.activate(cells_);
    for (const PreparedEntry& e : entries) {
      if (!active) {
        errors_[e.i] = active.error();
        verdicts_[e.i] = Verdict::Failed;
        continue;
      }
      auto passes = filter_.apply_into(e.key, e.value, rows_[e.i]);
      if (!passes) {
        errors_[e.i] = std::move(passes.error());
        verdicts_[e.i] = Verdict::Failed;
      } else {
        verdicts_[e.i] = *passes ? Verdict::Passes : Verdict::Fails;
      }
    }
  }

  Verdict verdict(std::size_t i) const { return verdicts_[i]; }
  Row& row(std::size_t i) { return rows_[i]; }
  SqlError take_error(std::size_t i) { return std::move(*errors_[i]); }

 private:
  const RowFilter& filter_;
  const eval::StatementCells cells_;
  std::vector<Row> rows_;
  std::vector<Verdict> verdicts_;
  std::vector<std::optional<SqlError>> errors_;
};

struct CollectSink final : RowSink {
  std::vector<Row> rows;
  Result<bool, SqlError> row(Row& r) override {
    rows.push_back(std::move(r));
    return true;
  }
};

struct Scan {
  EntrySource& source;
  const TableSchema& table;
  const ScanOptions& options;
  const RowFilter& filter;
  RowSink& sink;
  struct {
    bool where_applied = false;
  } out;
  Row buffer;
  std::uint64_t delivered = 0;
  bool stopped = false;  // the sink asked to stop

  bool reached() const {
    return stopped || (options.limit && delivered >= *options.limit);
  }

  Result<void, SqlError> push_if_match(EntryBytes key, EntryBytes value) { return push_if_match(filter, key, value); }

  Result<void, SqlError> push_if_match(const RowFilter& test, EntryBytes key, EntryBytes value) {
    if (!ORV_TRY(test.apply_into(key, value, buffer))) return {};
    ++delivered;
    if (!ORV_TRY(sink.row(buffer))) stopped = true;
    return {};
  }

  // The ascending or (options.descending) backward walk of `tree` from `from`.
  template <class F>
  Result<void, SqlError> walk_tree(std::string_view tree, EntryBytes from, F&& step) {
    if (options.descending) return source.walk_back_with(tree, from, step);
    return source.walk_with(tree, from, step);
  }

  Result<void, SqlError> full() {
    if (!options.limit || *options.limit > 0) {
      ORV_CHECK(walk_tree(table.name, {}, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        if (options.descending && source.interrupted()) return std::unexpected(interrupted());
        ORV_CHECK(push_if_match(k, v));
        return !reached();
      }));
    }
    out.where_applied = options.filter != nullptr;
    return {};
  }

  // The walk of a path narrowed to the listed keys (in_list_keys.h), testing
  // only the conjuncts the keys do not decide (listed_keys_filter.h). The
  // limit stops the visit only while the rows come in key order, as for the
  // walks themselves: the keys of an index walk are visited in key order
  // when the caller wants that order, else in the index's order in full.
  Result<void, SqlError> listed(const ListedKeys& keys) {
    out.where_applied = true;
    if (options.limit && *options.limit == 0) return {};
    const std::optional<Expr> rest =
        options.filter != nullptr ? filter_beyond_decided(*options.filter, keys.decided) : std::nullopt;
    const RowFilter narrowed =
        ORV_TRY(RowFilter::prepare(table, rest ? &*rest : nullptr, options.columns, options.interrupt));
    std::optional<ListedKeys> by_key;
    if (keys.index != nullptr && options.limit && options.key_order) {
      by_key = keys;
      by_key->index = nullptr;
    }
    const ListedKeys& visited = by_key ? *by_key : keys;
    const bool limited = visited.index == nullptr;
    if (visited.index == nullptr && !visited.prefixes) {
      // Whole keys in key order: fetched as an index walk's keys are, an
      // absent key passed over.
      const std::span<const KeyBuffer> all(visited.keys);
      for (std::size_t run = 0; run < all.size(); run += kFetchRun) {
        if (!ORV_TRY(fetch_run(all.subspan(run, std::min(kFetchRun, all.size() - run)), narrowed, true, true))) break;
      }
      return {};
    }
    return visit_keys_with(source, table, visited, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      ORV_CHECK(push_if_match(narrowed, k, v));
      return limited ? !reached() : !stopped;
    });
  }

  Result<void, SqlError> lookup(const PkLookup& p) {
    const KeyBuffer key = ORV_TRY(encode_key_values(p.values));
    const bool found = ORV_TRY(source.get_visit(table.name, key, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      ORV_CHECK(push_if_match(k, v));
      return true;
    }));
    out.where_applied = !found || options.filter != nullptr;
    return {};
  }

  Result<void, SqlError> prefix(const PkPrefixScan& p) {
    out.where_applied = true;
    if (options.limit && *options.limit == 0) return {};
    const KeyBuffer from = options.descending ? prefix_successor(p.prefix) : p.prefix;
    // A prefix that decides the WHERE leaves nothing to test on its rows.
    std::optional<RowFilter> unfiltered;
    const RowFilter* test = &filter;
    if (p.decides_where && options.filter != nullptr) {
      test = options.prepared_unfiltered;
      if (test == nullptr) {
        unfiltered.emplace(ORV_TRY(RowFilter::prepare(table, nullptr, options.columns, options.interrupt)));
        test = &*unfiltered;
      }
    }
    return walk_tree(table.name, from, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      if (!starts_with(k, p.prefix)) return false;
      if (source.interrupted()) return std::unexpected(interrupted());
      ORV_CHECK(push_if_match(*test, k, v));
      return !reached();
    });
  }

  Result<void, SqlError> range(const PkRangeScan& p) {
    out.where_applied = true;
    if (options.limit && *options.limit == 0) return {};
    // Backward, from the tree's end: keys above the range are passed over
    // and the first key below it ends the walk.
    const EntryBytes from = options.descending ? EntryBytes{} : EntryBytes(p.start);
    return walk_tree(table.name, from, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      if (source.interrupted()) return std::unexpected(interrupted());
      const DecodedKeyValue first = ORV_TRY(decode_key_value(k));
      switch (test_bounds(first.value, p.bounds)) {
        case RangeVerdict::Stop: return options.descending;
        case RangeVerdict::Skip: return !options.descending;
        case RangeVerdict::InRange: break;
      }
      ORV_CHECK(push_if_match(k, v));
      return !reached();
    });
  }

  // Collects the primary keys of one batch of index entries (all when
  // `batch` is none); `resume` is the entry key the next batch starts after.
  Result<std::vector<KeyBuffer>, SqlError> collect_keys(const IndexScan& p, std::size_t index_columns,
                                                        std::optional<std::size_t> batch,
                                                        std::optional<KeyBuffer>& resume) {
    if (p.probed) return collect_probed_keys(p, index_columns);
    std::vector<KeyBuffer> keys;
    KeyBuffer start;
    std::optional<KeyBuffer> skip_equal;
    if (options.descending) {
      // Backward over the equality prefix (no bounds): each batch ends
      // strictly below the entry the previous one stopped at.
      start = resume ? std::move(*resume) : prefix_successor(p.prefix);
      resume.reset();
    } else if (resume) {
      start = *resume;
      skip_equal = std::move(resume);
      resume.reset();
    } else if (auto seek = seek_key_for_bounds(p.prefix, p.bounds)) {
      start = std::move(*seek);
    } else {
      start = p.prefix;
    }
    const std::size_t pk_columns = table.primary_key.size();
    ORV_CHECK(walk_tree(p.index_table, start, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      if (!starts_with(k, p.prefix)) return false;
      if (source.interrupted()) return std::unexpected(interrupted());
      if (skip_equal && std::equal(k.begin(), k.end(), skip_equal->begin(), skip_equal->end())) {
        return true;
      }
      if (!p.bounds.empty() && index_columns > p.equality_columns) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < p.equality_columns; ++i) {
          offset += ORV_TRY(decode_key_value(k.subspan(offset))).consumed;
        }
        const DecodedKeyValue v0 = ORV_TRY(decode_key_value(k.subspan(offset)));
        switch (test_bounds(v0.value, p.bounds)) {
          case RangeVerdict::Stop: return false;
          case RangeVerdict::Skip: return true;
          case RangeVerdict::InRange: break;
        }
      }
      keys.push_back(ORV_TRY(index_entry_primary_key(k, v, p.unique, index_columns, pk_columns)));
      if (batch && keys.size() >= *batch) {
        resume = KeyBuffer(k.begin(), k.end());
        return false;
      }
      return true;
    }));
    return keys;
  }

  // The primary keys under each probe of `p`, in the index's order: the
  // probes ascend and no entry lies under two of them (each is a whole key
  // part), so every row comes once.
  Result<std::vector<KeyBuffer>, SqlError> collect_probed_keys(const IndexScan& p, std::size_t index_columns) {
    std::vector<KeyBuffer> keys;
    const std::size_t pk_columns = table.primary_key.size();
    for (const KeyBuffer& prefix : index_walk_prefixes(p)) {
      if (source.interrupted()) return std::unexpected(interrupted());
      ORV_CHECK(source.walk_with(p.index_table, prefix, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        if (!starts_with(k, prefix)) return false;
        if (source.interrupted()) return std::unexpected(interrupted());
        keys.push_back(ORV_TRY(index_entry_primary_key(k, v, p.unique, index_columns, pk_columns)));
        return true;
      }));
    }
    return keys;
  }

  // Fetches the table rows of `keys` in order; false once the limit is met.
  // A long run is looked up ahead on the pool, its rows tested and decoded
  // there when the filter allows; the rows reach the sink in key order on
  // this thread either way, and an error surfaces when its key is reached.
  Result<bool, SqlError> fetch(const std::vector<KeyBuffer>& keys, bool limited) { return fetch(keys, filter, limited); }

  Result<bool, SqlError> fetch(const std::vector<KeyBuffer>& keys, const RowFilter& test, bool limited) {
    const std::span<const KeyBuffer> all(keys);
    for (std::size_t run = 0; run < all.size(); run += kFetchRun) {
      if (!ORV_TRY(fetch_run(all.subspan(run, std::min(kFetchRun, all.size() - run)), test, limited, false)))
        return false;
    }
    return true;
  }

  // The rows of `keys` that pass `test`, fetched in order; an absent key is
  // passed over when `absent_ok`, else the index walk's row is missing (a
  // corrupt database). False once the limit is met or the sink stopped.
  Result<bool, SqlError> fetch_run(std::span<const KeyBuffer> keys, const RowFilter& test, bool limited,
                                   bool absent_ok) {
    std::optional<PreparedRows> prepared;
    if (test.decodes_anywhere()) prepared.emplace(test, keys.size());
    const std::unique_ptr<LookedUpEntries> ahead =
        source.look_up(table.name, keys, prepared ? &*prepared : nullptr);
    // Handed each entry once its lookup is done (and its row prepared, when
    // the pool prepared it): only then is the row's verdict read.
    struct Step final : EntryStep {
      Scan& scan;
      const RowFilter& test;
      PreparedRows* prepared;
      const KeyBuffer* key = nullptr;
      std::size_t i = 0;
      Step(Scan& s, const RowFilter& t, PreparedRows* p) : scan(s), test(t), prepared(p) {}
      Result<bool, SqlError> entry(EntryBytes, EntryBytes value) override {
        if (prepared != nullptr && prepared->verdict(i) != PreparedRows::Verdict::NotPrepared) {
          ORV_CHECK(scan.take_prepared(*prepared, i));
        } else {
          ORV_CHECK(scan.push_if_match(test, *key, value));
        }
        return true;
      }
    } step(*this, test, ahead && prepared ? &*prepared : nullptr);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (source.interrupted()) return std::unexpected(interrupted());
      step.key = &keys[i];
      step.i = i;
      // Without lookups ahead, the row is tested and decoded where the
      // source keeps it: no copy.
      const bool found = ORV_TRY(ahead ? ahead->get_with(i, step) : source.get_with(table.name, keys[i], step));
      if (!found && !absent_ok) return std::unexpected(SqlError(StorageError::DatabaseCorrupted{}));
      if (stopped || (limited && reached())) return false;
    }
    return true;
  }

  // push_if_match's outcome for an entry prepared on the pool.
  Result<void, SqlError> take_prepared(PreparedRows& prepared, std::size_t i) {
    switch (prepared.verdict(i)) {
      case PreparedRows::Verdict::Failed: return std::unexpected(prepared.take_error(i));
      case PreparedRows::Verdict::Fails:
      case PreparedRows::Verdict::NotPrepared: return {};
      case PreparedRows::Verdict::Passes: break;
    }
    ++delivered;
    if (!ORV_TRY(sink.row(prepared.row(i)))) stopped = true;
    return {};
  }

  // The rows whose primary key appears in the posting list of every term,
  // in primary-key order (encoded keys compare as the keys do).
  Result<void, SqlError> inverted(const InvertedScan& p) {
    out.where_applied = true;
    if (p.terms.empty()) unreachable("an inverted scan without terms");
    if (source.interrupted()) return std::unexpected(interrupted());
    std::vector<std::vector<KeyBuffer>> lists;
    lists.reserve(p.terms.size());
    for (const KeyBuffer& term : p.terms) {
      KeyBuffer prefix = term;
      prefix.push_back(0x1F);
      std::vector<KeyBuffer>& list = lists.emplace_back();
      ORV_CHECK(source.walk_with(p.index_table, prefix, [&](EntryBytes k, EntryBytes) -> Result<bool, SqlError> {
        if (!starts_with(k, prefix)) return false;
        if (source.interrupted()) return std::unexpected(interrupted());
        list.emplace_back(k.begin() + static_cast<std::ptrdiff_t>(prefix.size()), k.end());
        return true;
      }));
      if (list.empty()) return {};
    }
    const CancelFlag* flag = options.interrupt;
    auto by_length = [](const std::vector<KeyBuffer>& a, const std::vector<KeyBuffer>& b) {
      return a.size() < b.size();
    };
    if (!stable_sort_cancellable(lists, by_length, [&] { return is_cancelled(flag) || source.interrupted(); })) {
      return std::unexpected(interrupted());
    }
    std::vector<KeyBuffer> candidates = std::move(lists[0]);
    std::uint64_t steps = 0;
    for (std::size_t l = 1; l < lists.size() && !candidates.empty(); ++l) {
      std::vector<KeyBuffer> merged;
      merged.reserve(std::min(candidates.size(), lists[l].size()));
      std::size_t i = 0, j = 0;
      while (i < candidates.size() && j < lists[l].size()) {
        if (steps++ % 256 == 0 && (is_cancelled(flag) || source.interrupted())) {
          return std::unexpected(interrupted());
        }
        if (candidates[i] < lists[l][j]) {
          ++i;
        } else if (lists[l][j] < candidates[i]) {
          ++j;
        } else {
          merged.push_back(std::move(candidates[i]));
          ++i;
          ++j;
        }
      }
      candidates = std::move(merged);
    }
    for (const KeyBuffer& key : candidates) {
      if (source.interrupted()) return std::unexpected(interrupted());
      auto value = ORV_TRY(source.get(table.name, key));
      if (!value) continue;  // an entry whose row is gone
      const EntryBytes bytes(value->data(), value->size());
      if (p.recheck) {
        ORV_CHECK(push_if_match(key, bytes));
      } else {
        buffer = ORV_TRY(filter.decode(key, bytes));
        ++delivered;
        if (!ORV_TRY(sink.row(buffer))) stopped = true;
      }
      if (stopped) return {};
    }
    return {};
  }

  // Hands collected rows to the sink in order, until it asks to stop.
  Result<void, SqlError> deliver(std::vector<Row>& rows) {
    for (Row& row : rows) {
      ++delivered;
      if (!ORV_TRY(sink.row(row))) {
        stopped = true;
        break;
      }
    }
    return {};
  }

  // The first `limit` rows by key among those the index walk `p` reaches, by
  // a walk of the table in key order that tests only the rows whose
  // equality columns encode as the walk's prefix (so WHERE is evaluated on
  // no row the index walk would pass over). False, nothing delivered, when
  // the rows read reach the probe's budget first.
  Result<bool, SqlError> probe_in_key_order(const IndexScan& p) {
    const std::uint64_t wanted = *options.limit;
    const std::uint64_t budget =
        wanted > UINT64_MAX / kProbeRowsPerWanted ? UINT64_MAX : std::max(kProbeFloor, wanted * kProbeRowsPerWanted);
    std::vector<std::size_t> equality(p.columns.begin(),
                                      p.columns.begin() + static_cast<std::ptrdiff_t>(p.equality_columns));
    const RowFilter members = ORV_TRY(RowFilter::prepare(table, nullptr, std::span<const std::size_t>(equality),
                                                         options.interrupt));
    Row cells;
    KeyBuffer encoded;
    std::vector<Row> rows;
    std::uint64_t read = 0;
    bool complete = true;
    ORV_CHECK(source.walk_with(table.name, {}, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      if (read++ == budget) {
        complete = false;
        return false;
      }
      if (source.interrupted()) return std::unexpected(interrupted());
      (void)ORV_TRY(members.apply_into(k, v, cells));
      encoded.clear();
      for (const std::size_t column : equality) {
        if (cells[column].is_null() || !encode_key_value(cells[column], encoded)) return true;
      }
      if (encoded != p.prefix || !ORV_TRY(filter.apply_into(k, v, buffer))) return true;
      rows.push_back(std::move(buffer));
      return rows.size() < wanted;
    }));
    if (!complete) return false;
    ORV_CHECK(deliver(rows));
    return true;
  }

  // The index walk's rows by key: the probe above, else every primary key
  // the walk reaches, sorted (encoded keys compare as the keys do), fetched
  // in that order until the limit is met.
  Result<void, SqlError> index_by_key(const IndexScan& p, std::size_t index_columns) {
    if (*options.limit == 0 || ORV_TRY(probe_in_key_order(p))) return {};
    std::optional<KeyBuffer> resume;
    std::vector<KeyBuffer> keys = ORV_TRY(collect_keys(p, index_columns, std::nullopt, resume));
    const CancelFlag* flag = options.interrupt;
    if (!stable_sort_cancellable(keys, std::less<KeyBuffer>(),
                                 [&] { return is_cancelled(flag) || source.interrupted(); })) {
      return std::unexpected(interrupted());
    }
    ORV_CHECK(fetch(keys, true));
    return {};
  }

  Result<void, SqlError> index(const AccessPath& path) {
    const auto& p = std::get<IndexScan>(path);
    out.where_applied = options.filter != nullptr;
    const IndexSchema* walked = walked_index(table, p);
    const std::size_t index_columns = walked != nullptr ? walked->columns.size() : p.columns.size();
    if (index_walk_sorted_by_key(table, path, options)) return index_by_key(p, index_columns);
    const bool limited = options.limit.has_value() &&
                         (options.descending || index_range_on_primary_key(table, path) ||
                          (key_ordered_limits_enabled() && index_walk_yields_key_order(table, path)));
    if (!limited) {
      std::optional<KeyBuffer> resume;
      const auto keys = ORV_TRY(collect_keys(p, index_columns, std::nullopt, resume));
      // The rows under the probes make their listing true: only the rest is tested.
      if (p.decided != nullptr && options.filter != nullptr) {
        const std::optional<Expr> rest = filter_beyond_decided(*options.filter, std::span(&p.decided, 1));
        const RowFilter narrowed =
            ORV_TRY(RowFilter::prepare(table, rest ? &*rest : nullptr, options.columns, options.interrupt));
        ORV_CHECK(fetch(keys, narrowed, false));
        return {};
      }
      ORV_CHECK(fetch(keys, false));
      return {};
    }
    if (*options.limit == 0) return {};
    std::optional<KeyBuffer> resume;
    for (;;) {
      const std::uint64_t d = *options.limit - delivered;
      const std::size_t batch = d <= 32 ? 32 : d < kFetchRun ? static_cast<std::size_t>(d) : kFetchRun;
      const auto keys = ORV_TRY(collect_keys(p, index_columns, batch, resume));
      const bool more = ORV_TRY(fetch(keys, true));
      if (!more || !resume) return {};
    }
  }
};

}  // namespace

Result<KeyBuffer, SqlError> index_entry_primary_key(EntryBytes key, EntryBytes value, bool unique,
                                                    std::size_t index_columns,
                                                    std::size_t pk_columns) {
  if (unique && !value.empty()) return KeyBuffer(value.begin(), value.end());
  std::size_t offset = 0;
  for (std::size_t i = 0; i < index_columns; ++i) {
    offset += ORV_TRY(decode_key_value(key.subspan(offset))).consumed;
  }
  std::size_t end = offset;
  for (std::size_t i = 0; i < pk_columns; ++i) {
    end += ORV_TRY(decode_key_value(key.subspan(end))).consumed;
  }
  // The items are copied as stored: re-encoding a decoded item gives the
  // same bytes.
  return KeyBuffer(key.begin() + static_cast<std::ptrdiff_t>(offset),
                   key.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<KeyBuffer> seek_key_for_bounds(const KeyBuffer& prefix,
                                             const std::vector<KeyBound>& bounds) {
  std::optional<KeyBuffer> best;
  for (const KeyBound& b : bounds) {
    if (!b.is_lower()) continue;
    KeyBuffer candidate = prefix;
    if (!encode_key_value(b.value, candidate)) continue;
    if (!best || !std::lexicographical_compare(candidate.begin(), candidate.end(), best->begin(),
                                               best->end())) {
      best = std::move(candidate);
    }
  }
  return best;
}

bool path_walks_back(EntrySource& source, const TableSchema& table, const AccessPath& path,
                     const Expr* filter) {
  if (!source.walks_back() || table.primary_key.size() != 1) return false;
  if (table.columns[table.primary_key[0]].collation != Collation::Binary) return false;
  if (in_list_keys(table, filter, path)) return false;
  if (std::holds_alternative<InvertedScan>(path)) return false;
  const auto* p = std::get_if<IndexScan>(&path);
  if (p == nullptr) return true;
  if (!p->bounds.empty()) return false;
  return index_walk_yields_key_order(table, path);
}

Result<ScanRows, SqlError> scan_index(EntrySource& source, const TableSchema& table,
                                      const AccessPath& path, const ScanOptions& options) {
  CollectSink sink;
  if (std::holds_alternative<FullScan>(path) && options.filter == nullptr) {
    // Room for every row of an unfiltered walk, sized from the descriptor.
    if (auto n = source.entry_count(table.name); n && *n < (std::uint64_t{1} << 24)) {
      sink.rows.reserve(options.limit ? std::min(*n, *options.limit) : *n);
    }
  }
  const bool applied = ORV_TRY(scan_each(source, table, path, options, sink));
  return ScanRows{std::move(sink.rows), applied,
                  path_yields_key_order(table, path) || index_walk_sorted_by_key(table, path, options)};
}

Result<bool, SqlError> scan_each(EntrySource& source, const TableSchema& table,
                                 const AccessPath& path, const ScanOptions& options, RowSink& sink) {
  std::optional<RowFilter> own;
  if (options.prepared == nullptr) {
    own.emplace(ORV_TRY(RowFilter::prepare(table, options.filter, options.columns, options.interrupt)));
  } else if (is_cancelled(options.interrupt)) {
    return std::unexpected(interrupted());
  }
  Scan scan{source, table, options, options.prepared ? *options.prepared : *own, sink, {}, {}, 0, false};
  if (const auto keys = options.lists_no_keys ? std::optional<ListedKeys>() : in_list_keys(table, options.filter, path)) {
    ORV_CHECK(scan.listed(*keys));
    return scan.out.where_applied;
  }
  switch (path.index()) {
    case 0: ORV_CHECK(scan.full()); break;
    case 1: ORV_CHECK(scan.lookup(std::get<PkLookup>(path))); break;
    case 2: ORV_CHECK(scan.prefix(std::get<PkPrefixScan>(path))); break;
    case 3: ORV_CHECK(scan.range(std::get<PkRangeScan>(path))); break;
    case 4: ORV_CHECK(scan.index(path)); break;
    default: ORV_CHECK(scan.inverted(std::get<InvertedScan>(path))); break;
  }
  return scan.out.where_applied;
}

}  // namespace orvanta::sql::plan
