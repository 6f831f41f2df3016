#include "sql/plan/in_list_keys.h"

#include <algorithm>
#include <atomic>

#include "common/storage_error.h"
#include "sql/plan/plan_support.h"

namespace orvanta::sql::plan {

namespace {

std::atomic<bool> g_enabled{true};

// The key types whose `=` is the equality of the stored encodings.
bool listable_key(const TableColumn& c) {
  if (is_normalised(c)) return false;
  const TypeTag tag = c.data_type.tag();
  return tag == TypeTag::Integer || (tag == TypeTag::Text && c.collation == Collation::Binary);
}

bool walks_in_key_order(const TableSchema& table, const AccessPath& path) {
  if (std::holds_alternative<IndexScan>(path)) return index_range_on_primary_key(table, path);
  return std::holds_alternative<FullScan>(path) || std::holds_alternative<PkPrefixScan>(path) ||
         std::holds_alternative<PkRangeScan>(path);
}

// The encoded keys of one `key IN (items)` conjunct; none when an item has no
// exact key.
std::optional<std::vector<KeyBuffer>> list_keys(const Expr::InList& in, const TableColumn& key) {
  std::vector<KeyBuffer> keys;
  keys.reserve(in.list.size());
  for (const Expr& item : in.list) {
    if (!item.is<Expr::Literal>() && !item.is<Expr::Parameter>()) return std::nullopt;
    const std::optional<Value> value = constant_value(item);
    if (!value) return std::nullopt;
    if (value->is_null()) continue;
    const std::optional<KeyBound> bound = bound_literal(key.data_type, BinaryOperator::Eq, *value);
    if (!bound || bound->op != BinaryOperator::Eq) return std::nullopt;
    KeyBuffer encoded;
    if (!encode_key_value(bound->value, encoded)) return std::nullopt;
    keys.push_back(std::move(encoded));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// A conjunct that cannot fail on any row: `column op constant` whose
// constant the column's key type takes (both sides then compare as one type),
// or a column IS [NOT] NULL. Any other conjunct declines the lookups, as the
// walk would meet its error on a row outside the list.
bool cannot_fail(const Expr& conjunct, const TableSchema& table) {
  const Expr* tested = nullptr;
  if (const auto* n = conjunct.as<Expr::IsNull>()) tested = &*n->expr;
  if (const auto* n = conjunct.as<Expr::IsNotNull>()) tested = &*n->expr;
  if (tested != nullptr) return column_ref_name(*tested) && find_column(table, *column_ref_name(*tested));
  const std::optional<ComparisonTerm> term = analyze_comparison(conjunct, table);
  return term && bound_literal(table.columns[term->column].data_type, term->op, term->value).has_value();
}

}  // namespace

std::optional<std::vector<KeyBuffer>> in_list_keys(const TableSchema& table, const Expr* where,
                                                   const AccessPath& path) {
  if (where == nullptr || !in_list_keys_enabled() || table.primary_key.size() != 1) return std::nullopt;
  const TableColumn& key = table.columns[table.primary_key[0]];
  if (!listable_key(key) || !walks_in_key_order(table, path)) return std::nullopt;
  // The first listing conjunct gives the keys; every other must be a listing
  // too or a comparison that cannot fail.
  std::optional<std::vector<KeyBuffer>> keys;
  for (const Expr* conjunct : split_conjuncts(*where)) {
    if (const auto* in = conjunct->as<Expr::InList>(); in != nullptr && !in->negated) {
      const std::optional<std::string_view> name = column_ref_name(*in->expr);
      if (name && find_column(table, *name) == key.position) {
        std::optional<std::vector<KeyBuffer>> listed = list_keys(*in, key);
        if (!listed) return std::nullopt;
        if (!keys) keys = std::move(listed);
        continue;
      }
    }
    if (!cannot_fail(*conjunct, table)) return std::nullopt;
  }
  return keys;
}

Result<void, SqlError> visit_keys(EntrySource& source, std::string_view tree,
                                  std::span<const KeyBuffer> keys, EntryStep& step) {
  struct Answer final : EntryStep {
    EntryStep& inner;
    bool go_on = true;
    explicit Answer(EntryStep& s) : inner(s) {}
    Result<bool, SqlError> entry(EntryBytes k, EntryBytes v) override {
      go_on = ORV_TRY(inner.entry(k, v));
      return go_on;
    }
  } answer(step);
  for (const KeyBuffer& key : keys) {
    if (source.interrupted()) return std::unexpected(SqlError(StorageError::Interrupted{}));
    (void)ORV_TRY(source.get_with(tree, key, answer));
    if (!answer.go_on) break;
  }
  return {};
}

void set_in_list_keys_enabled(bool on) noexcept { g_enabled.store(on, std::memory_order_relaxed); }
bool in_list_keys_enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }

}  // namespace orvanta::sql::plan
