// Row keys, RowSet and RowCounts.
#include "sql/select/row_set.h"

#include <iterator>

#include "sql/eval/collation.h"
#include "sql/select/row_set_cancel.h"
#include "sql/value/value_equals.h"
#include "sql/value/value_hash.h"

namespace orvanta::sql::select {

// The collations that fold text are listed here once. RowSet uses the answer to decide whether a
// row can be stored untouched, and group_key to decide whether TEXT needs rewriting, so both must
// agree.
bool collation_folds(Collation c) noexcept { return c == Collation::NoCase || c == Collation::Rtrim; }

Value group_key(Value v, Collation collation) {
  if (v.is(TypeTag::Interval)) return v.normalize_for_collation(std::nullopt);
  if (v.is(TypeTag::Array)) {
    // Arrays without an interval skip the rebuild. The others are rebuilt through recursion, which
    // also reaches intervals inside nested arrays.
    if (!eval::value_contains_interval(v)) return v;
    std::vector<Value> items;
    items.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) items.push_back(group_key(e, Collation::Binary));
    return Value::array(std::move(items));
  }
  if (v.is(TypeTag::Text) && collation_folds(collation)) return v.normalize_for_collation(collation);
  return v;
}

Row collate_row_values(std::span<const Value> row, std::span<const Collation> collations) {
  Row key;
  key.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    key.push_back(group_key(row[i], i < collations.size() ? collations[i] : Collation::Binary));
  }
  return key;
}

// Has to agree with RowKeyEqual: if two equal keys hashed differently, the lookup would miss the
// stored one and a duplicate would get in.
std::size_t RowKeyHash::operator()(std::span<const Value> key) const noexcept {
  ValueHasher h(key.size());
  for (const Value& v : key) v.hash(h);
  return static_cast<std::size_t>(h.finish());
}

bool RowKeyEqual::operator()(std::span<const Value> a, std::span<const Value> b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!value_equals(a[i], b[i])) return false;
  }
  return true;
}

RowSet::RowSet(std::vector<Collation> collations, std::size_t capacity) : collations_(std::move(collations)) {
  for (Collation c : collations_) normalizes_ = normalizes_ || collation_folds(c);
  // At most half the slots are taken.
  std::size_t slots = 16;
  while (slots / 2 < capacity && slots < (std::size_t{1} << 40)) slots *= 2;
  // The length stays a power of two because find_slot masks the hash instead of dividing. A
  // capacity of 100 doubles 16 up to 256, since 128 / 2 is below 100 and 256 / 2 is not.
  slots_.assign(slots, 0);
  ends_.reserve(capacity);
  hashes_.reserve(capacity);
}

std::span<const Value> RowSet::key(std::size_t k) const noexcept {
  // A key starts where the one before it ended: with ends_ holding 2 and 5, key 1 covers values_ 2
  // to 4.
  const std::size_t start = k == 0 ? 0 : ends_[k - 1];
  return std::span<const Value>(values_).subspan(start, ends_[k] - start);
}

// Linear probing that stops at a match or an empty slot. It ends because insert keeps at least
// half the slots empty. The stored hash is compared first, so values are rarely touched.
std::size_t RowSet::find_slot(std::span<const Value> row, std::size_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::size_t taken = slots_[s];
    if (taken == 0) return s;
    if (hashes_[taken - 1] == hash && RowKeyEqual{}(key(taken - 1), row)) return s;
  }
}

// Rebuilds only the slot table from the stored hashes. The keys are already distinct, so none are
// compared, and slot indexes found earlier no longer hold.
void RowSet::grow() {
  std::vector<std::size_t> slots(slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t k = 0; k < hashes_.size(); ++k) {
    std::size_t s = hashes_[k] & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = k + 1;
  }
  slots_ = std::move(slots);
}

bool RowSet::plain(std::span<const Value> row) const {
  if (normalizes_) return false;
  for (const Value& v : row) {
    if (eval::value_contains_interval(v)) return false;
  }
  return true;
}

bool RowSet::insert(std::span<const Value> row) {
  Row normalized;
  const bool copied = !plain(row);
  if (copied) {
    normalized = collate_row_values(row, collations_);
    // The span now views `normalized`, which must stay alive and unmoved until the key is stored.
    row = normalized;
  }
  const std::size_t hash = RowKeyHash{}(row);
  std::size_t slot = find_slot(row, hash);
  // Tested before growing, so a duplicate never enlarges the table.
  if (slots_[slot] != 0) return false;
  if ((ends_.size() + 1) * 2 > slots_.size()) {
    grow();
    // The mask has changed, so the old slot is stale. With 16 slots this happens on the 9th key,
    // as 9 * 2 exceeds 16.
    slot = find_slot(row, hash);
  }
  if (!copied) {
    values_.insert(values_.end(), row.begin(), row.end());
  } else {
    values_.insert(values_.end(), std::make_move_iterator(normalized.begin()), std::make_move_iterator(normalized.end()));
  }
  ends_.push_back(values_.size());
  hashes_.push_back(hash);
  // Written after the push, so the size is the key number plus one and 0 keeps meaning empty.
  slots_[slot] = ends_.size();
  return true;
}

bool RowSet::contains(std::span<const Value> row) const {
  Row normalized;
  if (!plain(row)) {
    normalized = collate_row_values(row, collations_);
    row = normalized;
  }
  return slots_[find_slot(row, RowKeyHash{}(row))] != 0;
}

RowCounts::RowCounts(std::vector<Collation> collations, std::size_t capacity)
    : collations_(std::move(collations)) {
  counts_.reserve(capacity);
}

void RowCounts::add(std::span<const Value> row) {
  ++counts_[key_of(row)];
}

bool RowCounts::take(std::span<const Value> row) {
  const auto it = counts_.find(key_of(row));
  if (it == counts_.end() || it->second == 0) return false;
  // An exhausted row stays in the map at 0: after two adds, take succeeds twice and then fails.
  --it->second;
  return true;
}

Result<std::vector<Row>, SqlError> clone_rows_cancellable(std::span<const Row> rows, const CancelFlag* cancel) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ORV_CHECK(poll_cancel(cancel, i));
    out.push_back(rows[i]);
  }
  // Catches a flag set after the last poll, and is the sole test when there are no rows.
  ORV_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace orvanta::sql::select
