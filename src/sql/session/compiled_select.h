// CompiledSelectPlan: a cached SELECT with its scan form (key lookup or
// planned scan of one table), its compound form or its join form, and its
// result cache.
//
// Layer: sql/session. Inside a write transaction the plan runs the general
// road; on a read snapshot it answers from its result cache when the query is
// cacheable and the snapshot and parameters match, else from its form, else
// from the general road. Several threads may run one plan: the result cache
// sits behind a reader-writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <vector>

#include "sql/plan/single_table_select.h"
#include "sql/session/compiled_compound.h"
#include "sql/session/compiled_join.h"
#include "sql/session/compiled_plan.h"

namespace orvanta::sql::frontend {
struct SelectQuery;
}

namespace orvanta::sql::session {

// At most one remembered result: the snapshot generation it was read at, the
// parameters it was computed with, and its rows.
class ResultCache {
 public:
  static constexpr std::size_t kMaxRows = 2340;
  static constexpr std::size_t kMaxBytes = 131072;

  // A copy of the remembered result when it was made at `generation` with
  // parameters identical to `params` (same types, same values, REAL bits).
  std::optional<QueryResult> lookup(std::uint64_t generation, std::span<const Value> params) const;
  // Keeps `result` unless it is too large; a too-large result is not measured
  // again at the same generation. With `when_repeated` (a result about as
  // cheap to compute as to copy, like one row by key) it is kept only when
  // the previous store offered the same parameters: lookups by ever-changing
  // keys then copy nothing, while a key asked again is answered from its
  // third run on.
  void store(std::uint64_t generation, std::span<const Value> params, const QueryResult& result,
             bool when_repeated = false);

 private:
  struct Entry {
    std::uint64_t generation = 0;
    std::vector<Value> params;
    QueryResult result;
  };
  static constexpr std::uint64_t kNoGeneration = ~std::uint64_t{0};
  // Parameter fingerprints (compiled_select.cpp): equal for identical lists
  // of NULLs and INTEGERs; kOpaque for any other list, kNoEntry for none.
  static constexpr std::uint64_t kOpaque = ~std::uint64_t{0};
  static constexpr std::uint64_t kNoEntry = kOpaque - 1;
  static std::uint64_t fingerprint(std::span<const Value> params);
  // A plain mutex: each holder only compares or copies one small result.
  mutable std::mutex mutex_;
  // Kept across stores, so that a new result reuses the old one's storage.
  std::optional<Entry> entry_;
  std::atomic<std::uint64_t> refused_generation_{kNoGeneration};
  // The fingerprint of the entry's parameters, kOpaque while a store is
  // under way: a lookup whose fingerprint differs misses without the lock.
  std::atomic<std::uint64_t> entry_fingerprint_{kNoEntry};
  // The fingerprint the last `when_repeated` store was offered.
  std::atomic<std::uint64_t> offered_fingerprint_{kNoEntry};
};

class CompiledSelectPlan final : public CompiledPlan {
 public:
  CompiledSelectPlan(bool cacheable, std::optional<plan::SingleTableSelect> scan,
                     std::shared_ptr<const CompoundForm> compound, std::shared_ptr<const JoinForm> join);

  Result<ExecutionResult, SqlError> execute(Session& session, const frontend::Statement& stmt,
                                            std::span<const Value> params, AdmittedTxn txn) const override;
  Result<StreamOutcome, SqlError> stream_rows(std::unique_ptr<ReadTxn> txn, Session& session,
                                              const frontend::Statement& stmt,
                                              std::span<const Value> params) const override;
  std::optional<Result<ExecutionResult, SqlError>> execute_in_read_snapshot(
      ReadTxn& txn, Session& session, const frontend::Statement& stmt,
      std::span<const Value> params) const override;
  bool needs_parameter_scope() const override { return true; }
  bool is_clock_free() const override { return cacheable_; }
  bool needs_statement_timestamp() const override { return !cacheable_; }

  bool cacheable() const noexcept { return cacheable_; }
  bool has_scan_form() const noexcept { return scan_.has_value(); }
  bool has_compound_form() const noexcept { return compound_ != nullptr; }
  bool has_join_form() const noexcept { return join_ != nullptr; }

 private:
  Result<QueryResult, SqlError> compute(ReadTxn& txn, Session& session,
                                        const frontend::SelectQuery& query) const;
  // The scan form's rows, or with `sink` only its column names.
  Result<QueryResult, SqlError> scan(ReadTxn& txn, plan::RowSink* sink,
                                     plan::RowRecycler* recycler = nullptr) const;
  Result<std::optional<ExecutionResult>, SqlError> stream_to_receiver(ReadTxn& txn, Session& session,
                                                                      const frontend::Statement& stmt) const;
  Result<ExecutionResult, SqlError> scan_in_write(Session& session, const frontend::Statement& stmt,
                                                  WriteTxn& txn) const;

  bool cacheable_;
  std::optional<plan::SingleTableSelect> scan_;
  std::shared_ptr<const CompoundForm> compound_;
  std::shared_ptr<const JoinForm> join_;
  mutable ResultCache results_;
};

// The SELECT plan of a query without data-modifying parts against the
// session's catalog.
SharedPlan compile_select_plan(Session& session, const frontend::SelectQuery& query);

}  // namespace orvanta::sql::session
