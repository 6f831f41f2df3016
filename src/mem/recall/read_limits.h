// Read budgets of the memory engine: two per-thread stacks of shared byte
// budgets, charged for every atom decoded from storage (Rows) and every atom
// or hit handed to a caller (Results), beside the SQL layer's own stack
// (sql/session/read_budget_scope.h) that bounds SQL reads.
//
// Layer: mem. The budget record is the storage layer's ReadBudget: its
// `max_value` is the per-item limit, its `remaining` changes only by
// compare-and-swap, so one budget pushed on several stacks (or threads) is
// never overdrawn. An empty stack means no limit.
#pragma once

#include <cstdint>
#include <optional>

#include "common/read_budget.h"
#include "common/result.h"
#include "mem/memory_error.h"
#include "sql/session/read_budget_scope.h"

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::mem {

// The budget's per-item limit: the largest charge one item may make (the
// storage layer names the field after the values it materialises).
inline std::uint64_t per_item_limit(const ReadBudget& budget) noexcept { return budget.max_value; }

enum class BudgetStack : std::uint8_t {
  Rows = 0,     // atom rows read and decoded from storage
  Results = 1,  // atoms and hits handed to the caller
};

// Pushes a budget on one of the calling thread's stacks for the scope's
// lifetime. Scopes nest and end in reverse order on the thread that made them.
class BudgetScope {
 public:
  BudgetScope(BudgetStack stack, ReadBudgetRef budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  BudgetStack stack_;
};

// The number texts a size estimate counts: those the tree holds (what a
// read decoded), or those a JSONB document will give back for them
// (sql::jsonb_number_text: '1e15' counts as '1000000000000000.0').
enum class NumberTexts : std::uint8_t { AsHeld, AsJsonb };

namespace read_limits {

// A new reference to the stack's innermost budget, or null.
ReadBudgetRef current_budget(BudgetStack stack);

// Charges `n` bytes to the innermost budget: nothing without one; refused
// (ReadLimitExceeded, nothing deducted) when n is above the per-item limit
// or above what remains.
Result<void, MemoryError> charge_bytes(BudgetStack stack, std::uint64_t n);
// Charges one atom: the two byte lengths (kind and text) plus the payload's
// size estimate, sums saturating at 2^64 - 1.
Result<void, MemoryError> charge_atom(BudgetStack stack, std::uint64_t first_len,
                                      std::uint64_t second_len, const sql::JsonValue& payload);
// Charges a JSON value's size estimate; nothing for no value.
Result<void, MemoryError> charge_json(BudgetStack stack, const sql::JsonValue* value);
// Refuses, charging nothing, an atom that charge_atom would count above the
// per-item limit of the innermost Rows or Results budget: an atom stored
// under such a budget must be readable under it. The payload is measured as
// its reads will decode it: `payload_numbers` is AsJsonb for a payload bound
// for a JSONB column (a plaintext region's), AsHeld for one stored as its
// own JSON text (an encrypted region's). The refusal names the write
// (LimitedItem::StoredAtom). Nothing without a budget.
Result<void, MemoryError> check_atom_fits(std::uint64_t first_len, std::uint64_t second_len,
                                          const sql::JsonValue& payload,
                                          NumberTexts payload_numbers);
// The same for an edge's evidence, which every region keeps in a JSONB
// column and edge reads charge as charge_json does
// (LimitedItem::StoredEvidence).
Result<void, MemoryError> check_evidence_fits(const sql::JsonValue& evidence);

}  // namespace read_limits

// The size estimate of a JSON tree: 16 bytes per node plus its content (null
// 4, boolean 5, a number its decimal text's length, a string its bytes, an
// array its element count, an object its entry count plus its keys' bytes).
// Walks with an explicit stack and stops once the running total passes
// `cap`, returning that partial total. Numbers count as `numbers` says.
std::uint64_t json_text_len_capped(const sql::JsonValue& value, std::uint64_t cap,
                                   NumberTexts numbers = NumberTexts::AsHeld);

// A child budget carved out of the Rows stack's innermost budget for one
// bounded SQL phase; settling charges what the child used to the parent.
// The caller pushes child() on the SQL stack for the phase.
class ReadBudgetReservation {
 public:
  // Child: remaining min(parent remaining, total_cap), per-item limit
  // min(parent per-item, parent remaining, per_item_cap); without a parent
  // the caps themselves.
  ReadBudgetReservation(std::uint64_t total_cap, std::uint64_t per_item_cap);
  ReadBudgetReservation(const ReadBudgetReservation&) = delete;
  ReadBudgetReservation& operator=(const ReadBudgetReservation&) = delete;
  // Settles when not settled yet; an error is dropped.
  ~ReadBudgetReservation();

  const ReadBudgetRef& child() const noexcept { return child_; }
  // Takes what the child used from the parent (never below 0); fails with
  // ReadLimitExceeded {used, parent per-item limit, parent remaining} when
  // the child used more than the parent had left, leaving the parent at 0.
  // A second call does nothing.
  Result<void, MemoryError> settle();
  // Gives the reservation up unsettled: the parent is charged nothing for
  // what the child read, for a read the caller drops whole and reads again
  // (its bytes freed) on the parent itself.
  void abandon() noexcept { settled_ = true; }

 private:
  ReadBudgetRef parent_;
  ReadBudgetRef child_;
  std::uint64_t reserved_ = 0;
  bool settled_ = false;
};

// The budgets of one bounded request whose response frame holds at most
// `frame_limit` bytes, h = max(frame_limit / 2, 1): the row budget (16 x
// frame_limit bytes, saturating, and never below h; per item h) and the result budget (h bytes,
// per item h).
struct RequestBudgets {
  ReadBudgetRef rows;
  ReadBudgetRef results;
};
RequestBudgets request_budgets(std::uint64_t frame_limit);

// Lifts, for the scope, the innermost budgets of the Rows and SQL stacks (when
// there are any) for reads that fill a cache or rank a whole region instead
// of answering: an answer served from what they read is charged when it is
// served, as it is charged when served from a cache filled earlier, so
// whether a request succeeds does not depend on which of the two happened.
class UnchargedReadsScope {
 public:
  UnchargedReadsScope();
  UnchargedReadsScope(const UnchargedReadsScope&) = delete;
  UnchargedReadsScope& operator=(const UnchargedReadsScope&) = delete;

 private:
  std::optional<BudgetScope> rows_;
  std::optional<sql::session::ReadBudgetScope> sql_;
};

// Installs a request's budgets for the scope: the row budget on the Rows
// stack and on the SQL stack (bounded SQL reads and row decoding draw on one
// pool), the result budget on the Results stack.
class RequestBudgetScope {
 public:
  explicit RequestBudgetScope(const RequestBudgets& budgets);

 private:
  BudgetScope rows_;
  BudgetScope results_;
  sql::session::ReadBudgetScope sql_;
};

}  // namespace orvanta::mem
