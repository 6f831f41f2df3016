// Row keys, RowSet and RowCounts.
#include "sql/select/row_set.h"

#include "sql/eval/collation.h"
#include "sql/select/row_set_cancel.h"
#include "sql/value/value_equals.h"
#include "sql/value/value_hash.h"

namespace orvanta::sql::select {

bool collation_folds(Collation c) noexcept { return c == Collation::NoCase || c == Collation::Rtrim; }

Value group_key(Value v, Collation collation) {
  if (v.is(TypeTag::Interval)) return v.normalize_for_collation(std::nullopt);
  if (v.is(TypeTag::Array)) {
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

RowSet::RowSet(std::vector<Collation> collations, std::size_t capacity)
    : collations_(std::move(collations)), keys_(capacity) {
  for (Collation c : collations_) normalizes_ = normalizes_ || collation_folds(c);
}

bool RowSet::plain(std::span<const Value> row) const {
  if (normalizes_) return false;
  for (const Value& v : row) {
    if (eval::value_contains_interval(v)) return false;
  }
  return true;
}

namespace {

// A row holding a value equal to nothing (a NaN) equals no row, itself
// included: it is always new and never stored, so that many such rows, which
// would all hash alike, do not pile up in one bucket.
bool equals_itself(std::span<const Value> row) {
  for (const Value& v : row) {
    if (!value_equals_itself(v)) return false;
  }
  return true;
}

}  // namespace

bool RowSet::insert(std::span<const Value> row) {
  if (!equals_itself(row)) return true;
  if (plain(row)) {
    if (keys_.contains(row)) return false;
    return !keys_.insert(Row(row.begin(), row.end()));
  }
  return !keys_.insert(collate_row_values(row, collations_));
}

bool RowSet::contains(std::span<const Value> row) const {
  if (!equals_itself(row)) return false;
  if (plain(row)) return keys_.contains(row);
  return keys_.contains(collate_row_values(row, collations_));
}

RowCounts::RowCounts(std::vector<Collation> collations, std::size_t capacity)
    : collations_(std::move(collations)) {
  counts_.reserve(capacity);
}

void RowCounts::add(std::span<const Value> row) {
  if (equals_itself(row)) ++counts_[key_of(row)];  // no take could find another
}

bool RowCounts::take(std::span<const Value> row) {
  if (!equals_itself(row)) return false;
  const auto it = counts_.find(key_of(row));
  if (it == counts_.end() || it->second == 0) return false;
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
  ORV_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace orvanta::sql::select
