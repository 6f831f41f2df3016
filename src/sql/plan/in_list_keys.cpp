#include "sql/plan/in_list_keys.h"

#include <algorithm>
#include <atomic>

#include "common/storage_error.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/plan/plan_support.h"
#include "sql/rows/index_key.h"

namespace orvanta::sql::plan {

namespace {

std::atomic<bool> g_enabled{true};

// The key types whose `=` is the equality of the stored encodings.
bool listable_key(const TableColumn& c) {
  if (is_normalised(c)) return false;
  const TypeTag tag = c.data_type.tag();
  return tag == TypeTag::Integer || (tag == TypeTag::Text && c.collation == Collation::Binary);
}

// Whether the lookups may replace the walk of `path`; `order` is set to the
// index whose entry order the walk gives, unless that is key order.
bool replaceable_walk(const TableSchema& table, const AccessPath& path, const IndexSchema*& order) {
  order = nullptr;
  if (const auto* scan = std::get_if<IndexScan>(&path)) {
    if (index_range_on_primary_key(table, path)) return true;
    for (const IndexSchema& index : table.indexes) {
      if (index.name != scan->index_name) continue;
      if (!index.is_pure_column_index()) return false;
      order = &index;
      return true;
    }
    return false;
  }
  return std::holds_alternative<FullScan>(path) || std::holds_alternative<PkPrefixScan>(path) ||
         std::holds_alternative<PkRangeScan>(path);
}

SqlError interrupted() { return SqlError(StorageError::Interrupted{}); }

// One found row and its entry key in the index that orders the visit.
struct Found {
  KeyBuffer order;
  KeyBuffer key;
  std::vector<std::uint8_t> value;
};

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

// A term that cannot fail on any row: `column op constant` whose constant
// the column's key type takes (both sides then compare as one type), or a
// column IS [NOT] NULL.
bool term_cannot_fail(const Expr& term, const TableSchema& table) {
  const Expr* tested = nullptr;
  if (const auto* n = term.as<Expr::IsNull>()) tested = &*n->expr;
  if (const auto* n = term.as<Expr::IsNotNull>()) tested = &*n->expr;
  if (tested != nullptr) return column_ref_name(*tested) && find_column(table, *column_ref_name(*tested));
  const std::optional<ComparisonTerm> comparison = analyze_comparison(term, table);
  return comparison &&
         bound_literal(table.columns[comparison->column].data_type, comparison->op, comparison->value).has_value();
}

}  // namespace

bool clause_cannot_fail(const Expr& conjunct, const TableSchema& table) {
  return and_or_cannot_fail(conjunct, [&](const Expr& term) { return term_cannot_fail(term, table); });
}

std::optional<ListedKeys> in_list_keys(const TableSchema& table, const Expr* where, const AccessPath& path) {
  if (where == nullptr || !in_list_keys_enabled() || table.primary_key.size() != 1) return std::nullopt;
  const TableColumn& key = table.columns[table.primary_key[0]];
  const IndexSchema* order = nullptr;
  if (!listable_key(key) || !replaceable_walk(table, path, order)) return std::nullopt;
  // The first listing conjunct gives the keys; every other must be a listing
  // too or a comparison that cannot fail (the walk would meet its error on a
  // row outside the list).
  std::optional<std::vector<KeyBuffer>> keys;
  const Expr* decided = nullptr;
  for (const Expr* conjunct : split_conjuncts(*where)) {
    if (const auto* in = conjunct->as<Expr::InList>(); in != nullptr && !in->negated) {
      const std::optional<std::string_view> name = column_ref_name(*in->expr);
      if (name && find_column(table, *name) == key.position) {
        std::optional<std::vector<KeyBuffer>> listed = list_keys(*in, key);
        if (!listed) return std::nullopt;
        if (!keys) {
          keys = std::move(listed);
          decided = conjunct;
        }
        continue;
      }
    }
    if (!clause_cannot_fail(*conjunct, table)) return std::nullopt;
  }
  if (!keys) return std::nullopt;
  return ListedKeys{std::move(*keys), order, {decided}};
}

Result<void, SqlError> visit_keys(EntrySource& source, const TableSchema& table, const ListedKeys& listed,
                                  EntryStep& step) {
  if (listed.index == nullptr) {
    struct Answer final : EntryStep {
      EntryStep& inner;
      bool go_on = true;
      explicit Answer(EntryStep& s) : inner(s) {}
      Result<bool, SqlError> entry(EntryBytes k, EntryBytes v) override {
        go_on = ORV_TRY(inner.entry(k, v));
        return go_on;
      }
    } answer(step);
    for (const KeyBuffer& key : listed.keys) {
      if (source.interrupted()) return std::unexpected(interrupted());
      (void)ORV_TRY(source.get_with(table.name, key, answer));
      if (!answer.go_on) break;
    }
    return {};
  }
  // The index's entry key of each found row puts the rows in the walk's order.
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
  const auto& pk = table.primary_key_positions();
  std::vector<Found> found;
  std::vector<Value> pk_values(pk.size());
  for (const KeyBuffer& key : listed.keys) {
    if (source.interrupted()) return std::unexpected(interrupted());
    Found f{{}, key, {}};
    // Read as a walk reads it (get_with charges the read budget).
    const bool present = ORV_TRY(source.get_visit(table.name, key, [&](EntryBytes, EntryBytes v) -> Result<bool, SqlError> {
      f.value.assign(v.begin(), v.end());
      return true;
    }));
    if (!present) continue;
    const Row row = ORV_TRY(catalog::decode_table_row(table, key, f.value, ctx));
    for (std::size_t i = 0; i < pk.size(); ++i) pk_values[i] = row[pk[i]];
    (void)ORV_TRY(index_key_from_columns(*listed.index, row, pk_values, f.order));
    found.push_back(std::move(f));
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.order < b.order; });
  for (const Found& f : found) {
    if (source.interrupted()) return std::unexpected(interrupted());
    if (!ORV_TRY(step.entry(f.key, f.value))) break;
  }
  return {};
}

void set_in_list_keys_enabled(bool on) noexcept { g_enabled.store(on, std::memory_order_relaxed); }
bool in_list_keys_enabled() noexcept { return g_enabled.load(std::memory_order_relaxed); }

}  // namespace orvanta::sql::plan
