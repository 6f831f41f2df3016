// JoinKeyTable: the hash index over a join's build rows that answers which of
// them may equal a probe row on every key column under SQL equality.
//
// Layer: sql/select. A probe answers candidates, never matches: hash
// collisions and the cross-type rules make them a superset, and every caller
// confirms each candidate itself (eval_equals per pair, or the whole join
// condition). The rules followed: NULL never matches; TEXT is hashed under the
// pair's collation (NoCase, Rtrim); INTEGER and REAL of one value and 0.0 and
// -0.0 hash alike; INTERVALs hash by total length; INTEGER or TEXT may equal a
// DATE, TIME, TIMESTAMP or INTERVAL it converts to, and a DATE a TIMESTAMP.
// The common case (one type family per key on both sides) is one index built
// up front; a probe whose value can equal a differently typed build value
// goes to cross-type indexes built on first need and kept.
//
// The table borrows the build rows: the caller keeps them alive and unchanged
// while the table lives and passes the same rows to every cross-type probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/step_poll.h"
#include "sql/value/value.h"

namespace orvanta::sql::select {

struct JoinKeyPair {
  std::size_t probe_column = 0;  // position in a probe row
  std::size_t build_column = 0;  // position in a build row
  bool written_first = false;    // the probe-side column stood left of "="
};

struct JoinKeySpec {
  std::vector<JoinKeyPair> pairs;
  std::vector<Collation> collations;  // one per pair
  bool keys_only = false;             // the pairs express the whole join condition
};

// Positions under 64-bit hashes, each hash's positions in indexing order.
// Built once from all entries, then read only.
class KeyIndex {
 public:
  struct Entry {
    std::uint64_t hash = 0;
    std::size_t position = 0;
  };
  void build(std::span<const Entry> entries);
  std::span<const std::size_t> find(std::uint64_t hash) const;

 private:
  std::vector<std::uint64_t> hashes_;  // per slot
  std::vector<std::uint32_t> starts_;  // per slot, into positions_
  std::vector<std::uint32_t> counts_;  // per slot; 0: empty slot
  std::vector<std::size_t> positions_;
  std::size_t mask_ = 0;
};

// Candidate positions of one probe: borrowed from the table, or owned.
struct JoinCandidates {
  std::span<const std::size_t> positions;
  std::vector<std::size_t> owned;  // backs `positions` when the list was merged
  bool cross_type = false;         // the plain probe cannot answer: probe_cross_type
};

class JoinKeyTable {
 public:
  JoinKeyTable();
  JoinKeyTable(JoinKeyTable&&) noexcept;
  JoinKeyTable& operator=(JoinKeyTable&&) noexcept;
  ~JoinKeyTable();

  // Indexes `rows` (the positions in `subset`, else all) under `spec`; rows
  // with NULL in a key column are left out. Fails only on cancellation.
  static Result<JoinKeyTable, SqlError> build(std::span<const Row> rows,
                                              std::optional<std::span<const std::size_t>> subset,
                                              const JoinKeySpec& spec, StepPoll& poll);

  // The candidates of `probe`, or `cross_type` set when one of its key values
  // can equal a build value of another type family. Never fails.
  JoinCandidates probe(std::span<const Value> probe, const JoinKeySpec& spec) const;

  // The candidates when probe() answered cross_type; builds the cross-type
  // indexes on first need. Fails only on cancellation.
  Result<JoinCandidates, SqlError> probe_cross_type(std::span<const Value> probe, const JoinKeySpec& spec,
                                                    std::span<const Row> rows,
                                                    std::optional<std::span<const std::size_t>> subset,
                                                    StepPoll& poll);

  // probe(), then probe_cross_type() when it asks for it.
  Result<JoinCandidates, SqlError> candidates(std::span<const Value> probe, const JoinKeySpec& spec,
                                              std::span<const Row> rows,
                                              std::optional<std::span<const std::size_t>> subset,
                                              StepPoll& poll);

 private:
  struct Uniform;
  struct ByColumn;

  std::vector<std::uint8_t> type_masks_;  // per pair: type bits of the indexed build values
  KeyIndex index_;
  bool uniform_built_ = false;
  std::unique_ptr<Uniform> uniform_;  // null when not built, or built and absent
  std::unique_ptr<ByColumn> by_column_;
};

// The plain hash of one key value folded into `state`.
std::uint64_t fold_key_value(std::uint64_t state, const Value& value, Collation collation);

// The collation eval_equals takes for a key pair: NoCase or Rtrim, else none.
std::optional<Collation> equality_collation(Collation c);

}  // namespace orvanta::sql::select
