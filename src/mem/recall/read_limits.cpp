/*
 * Charges memory reads and results against byte budgets kept in two stacks per thread, where the
 * innermost budget of a stack alone decides. A charge looks up that budget, estimates the size of
 * the atom or JSON value no further than the budget could allow, and hands the total to
 * charge_read_budget. The write checks use the same estimate but deduct nothing. Scope objects
 * push and pop the budgets, and a reservation lends part of the Rows budget to a child and deducts
 * what was used when it settles.
 */
#include "mem/recall/read_limits.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sql/json/json_value.h"
#include "sql/json/jsonb.h"

namespace orvanta::mem {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Charged on top of a node's content, so empty strings and empty containers still count towards
// the limit.
constexpr std::uint64_t kNodeCost = 16;

// The enum value is the array index, so a further BudgetStack value needs a larger array. The
// reference belongs to the calling thread.
std::vector<ReadBudgetRef>& stack_of(BudgetStack stack) {
  thread_local std::vector<ReadBudgetRef> stacks[2];
  return stacks[static_cast<std::size_t>(stack)];
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// The division tests for overflow before multiplying, and a == 0 is excluded first because it
// would divide by zero. With a = 2^60 and b = 16 the quotient is 15, so the result saturates.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMaxU64 / a ? kMaxU64 : a * b;
}

std::uint64_t number_content(const std::string& text, NumberTexts numbers) {
  if (numbers == NumberTexts::AsHeld) return text.size();
  // A text JSONB refuses is never stored; the write refuses it elsewhere.
  const std::optional<std::string> stored = sql::jsonb_number_text(text);
  return stored ? stored->size() : text.size();
}

// A container counts its entries and keys but not its values, which json_text_len_capped adds when
// it visits them.
std::uint64_t node_content(const sql::JsonValue& node, NumberTexts numbers) {
  using Kind = sql::JsonValue::Kind;
  switch (node.kind()) {
    case Kind::Null:
      return 4;
    case Kind::Bool:
      return 5;
    case Kind::Number:
      return number_content(node.number_text(), numbers);
    case Kind::String:
      return node.as_string().size();
    case Kind::Array:
      return node.as_array().size();
    case Kind::Object: {
      std::uint64_t total = node.as_object().size();
      for (const auto& member : node.as_object()) total = saturating_add(total, member.key.size());
      return total;
    }
  }
  return 0;
}

// What charge_atom counts for an atom, the payload's estimate capped at `cap`.
std::uint64_t atom_size(std::uint64_t first_len, std::uint64_t second_len,
                        const sql::JsonValue& payload, std::uint64_t cap,
                        NumberTexts numbers = NumberTexts::AsHeld) {
  // The cap bounds the payload walk alone. A payload cut short is already above the cap, so the
  // sum is too.
  return saturating_add(saturating_add(first_len, second_len),
                        json_text_len_capped(payload, cap, numbers));
}

ReadBudgetRef make_budget(std::uint64_t remaining, std::uint64_t per_item) {
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = per_item;
  budget->remaining.store(remaining, std::memory_order_relaxed);
  return budget;
}

}  // namespace

// A null budget pushed here hides the outer ones: current_budget then returns null, which charges
// treat as no limit.
BudgetScope::BudgetScope(BudgetStack stack, ReadBudgetRef budget) : stack_(stack) {
  stack_of(stack).push_back(std::move(budget));
}

BudgetScope::~BudgetScope() {
  // Scopes nest strictly on their thread, so the stack is never empty here.
  std::vector<ReadBudgetRef>& budgets = stack_of(stack_);
  if (!budgets.empty()) budgets.pop_back();
}

namespace read_limits {

ReadBudgetRef current_budget(BudgetStack stack) {
  const std::vector<ReadBudgetRef>& budgets = stack_of(stack);
  return budgets.empty() ? nullptr : budgets.back();
}

Result<void, MemoryError> charge_bytes(BudgetStack stack, std::uint64_t n) {
  ReadBudgetRef budget = current_budget(stack);
  if (!budget) return {};
  Result<void, StorageError> charged = charge_read_budget(budget, n);
  if (!charged) return std::unexpected(MemoryError(std::move(charged).error()));
  return {};
}

Result<void, MemoryError> charge_atom(BudgetStack stack, std::uint64_t first_len,
                                      std::uint64_t second_len, const sql::JsonValue& payload) {
  ReadBudgetRef budget = current_budget(stack);
  if (!budget) return {};
  // A total above the smaller of the two bounds cannot be charged, so the walk may stop there.
  // With 100 bytes remaining and a per-item limit of 40, it ends once the estimate passes 40.
  std::uint64_t cap =
      std::min(budget->remaining.load(std::memory_order_acquire), per_item_limit(*budget));
  std::uint64_t total = atom_size(first_len, second_len, payload, cap);
  Result<void, StorageError> charged = charge_read_budget(budget, total);
  if (!charged) return std::unexpected(MemoryError(std::move(charged).error()));
  return {};
}

namespace {

// Refuses, as a write of `item`, a size that `size_under(limit)` counts above
// the per-item limit of the innermost Rows or Results budget.
template <class SizeUnder>
Result<void, MemoryError> check_fits(MemoryError::LimitedItem item, SizeUnder size_under) {
  for (const BudgetStack stack : {BudgetStack::Rows, BudgetStack::Results}) {
    ReadBudgetRef budget = current_budget(stack);
    if (!budget) continue;
    const std::uint64_t limit = per_item_limit(*budget);
    // The limit doubles as the walk's cap, so the size reported in a refusal may be a partial
    // total, though always above the limit.
    const std::uint64_t total = size_under(limit);
    if (total > limit) {
      return std::unexpected(MemoryError::ReadLimitExceeded{
          total, limit, budget->remaining.load(std::memory_order_acquire), item});
    }
  }
  return {};
}

}  // namespace

Result<void, MemoryError> check_atom_fits(std::uint64_t first_len, std::uint64_t second_len,
                                          const sql::JsonValue& payload,
                                          NumberTexts payload_numbers) {
  return check_fits(MemoryError::LimitedItem::StoredAtom, [&](std::uint64_t limit) {
    return atom_size(first_len, second_len, payload, limit, payload_numbers);
  });
}

Result<void, MemoryError> check_evidence_fits(const sql::JsonValue& evidence) {
  return check_fits(MemoryError::LimitedItem::StoredEvidence, [&](std::uint64_t limit) {
    return json_text_len_capped(evidence, limit, NumberTexts::AsJsonb);
  });
}

Result<void, MemoryError> charge_json(BudgetStack stack, const sql::JsonValue* value) {
  if (value == nullptr) return {};
  ReadBudgetRef budget = current_budget(stack);
  if (!budget) return {};
  std::uint64_t cap =
      std::min(budget->remaining.load(std::memory_order_acquire), per_item_limit(*budget));
  Result<void, StorageError> charged =
      charge_read_budget(budget, json_text_len_capped(*value, cap));
  if (!charged) return std::unexpected(MemoryError(std::move(charged).error()));
  return {};
}

}  // namespace read_limits

// For {"a":1} the object gives 16 + 1 entry + 1 key byte = 18 and the number 16 + 1 = 17, 35 in
// all.
std::uint64_t json_text_len_capped(const sql::JsonValue& value, std::uint64_t cap,
                                   NumberTexts numbers) {
  using Kind = sql::JsonValue::Kind;
  // Pending nodes are held on the heap, so deep nesting does not deepen the call stack. The
  // pointers refer into `value`, which must not change during the walk.
  std::vector<const sql::JsonValue*> pending{&value};
  std::uint64_t total = 0;
  while (!pending.empty()) {
    const sql::JsonValue* node = pending.back();
    pending.pop_back();
    total = saturating_add(total, saturating_add(kNodeCost, node_content(*node, numbers)));
    // Tested before the children are pushed, so an oversized array is never expanded: 100 elements
    // under a cap of 40 count 116 and return at once. A total equal to the cap goes on.
    if (total > cap) return total;
    if (node->kind() == Kind::Array) {
      for (const sql::JsonValue& element : node->as_array()) pending.push_back(&element);
    } else if (node->kind() == Kind::Object) {
      for (const auto& member : node->as_object()) pending.push_back(&member.value);
    }
  }
  return total;
}

ReadBudgetReservation::ReadBudgetReservation(std::uint64_t total_cap, std::uint64_t per_item_cap)
    : parent_(read_limits::current_budget(BudgetStack::Rows)) {
  if (parent_) {
    std::uint64_t parent_remaining = parent_->remaining.load(std::memory_order_acquire);
    // Nothing is deducted from the parent yet, so other readers can still spend the same bytes
    // before settle().
    child_ = make_budget(std::min(parent_remaining, total_cap),
                         std::min({per_item_limit(*parent_), parent_remaining, per_item_cap}));
  } else {
    child_ = make_budget(total_cap, per_item_cap);
  }
  // Kept because the child's remaining falls as it is charged; settle() takes the difference as
  // the amount used.
  reserved_ = child_->remaining.load(std::memory_order_relaxed);
}

ReadBudgetReservation::~ReadBudgetReservation() {
  if (!settled_) (void)settle();
}

Result<void, MemoryError> ReadBudgetReservation::settle() {
  if (settled_) return {};
  settled_ = true;
  ReadBudgetRef parent = std::move(parent_);
  if (!parent) return {};
  std::uint64_t left = child_->remaining.load(std::memory_order_acquire);
  std::uint64_t used = reserved_ > left ? reserved_ - left : 0;
  std::uint64_t r = parent->remaining.load(std::memory_order_acquire);
  // A failed exchange reloads r, so the deduction is recomputed from the current value. After the
  // loop r holds what the parent had just before it: with used = 300 and r = 200, the parent drops
  // to 0 and the error reports 200 remaining.
  while (!parent->remaining.compare_exchange_weak(r, used > r ? 0 : r - used,
                                                  std::memory_order_acq_rel)) {
  }
  if (used > r)
    return std::unexpected(MemoryError::ReadLimitExceeded{used, per_item_limit(*parent), r});
  return {};
}

// A frame limit of 1000 gives 16000 bytes for rows and 500 for results, each with a per-item limit
// of 500. A limit of 0 gives budgets of 1 byte.
RequestBudgets request_budgets(std::uint64_t frame_limit) {
  std::uint64_t half = std::max<std::uint64_t>(frame_limit / 2, 1);
  return {make_budget(std::max(saturating_mul(frame_limit, 16), half), half), make_budget(half, half)};
}

UnchargedReadsScope::UnchargedReadsScope() {
  // The outer budget stays on the stack beneath and applies again when the scope ends. The Results
  // stack is left alone.
  if (read_limits::current_budget(BudgetStack::Rows))
    rows_.emplace(BudgetStack::Rows, make_budget(kMaxU64, kMaxU64));
  if (sql::session::innermost_read_budget()) sql_.emplace(make_budget(kMaxU64, kMaxU64));
}

// The scopes share the budget objects instead of copying their amounts, so a second scope on the
// same budgets continues from what is left.
RequestBudgetScope::RequestBudgetScope(const RequestBudgets& budgets)
    : rows_(BudgetStack::Rows, budgets.rows),
      results_(BudgetStack::Results, budgets.results),
      sql_(budgets.rows) {}

}  // namespace orvanta::mem
