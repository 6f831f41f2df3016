#include "sql/plan/in_list_keys.h"

#include <algorithm>
#include <atomic>

#include "common/storage_error.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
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

// The elements of a constant array operand of `= ANY`: a bound parameter, a
// literal, or ARRAY[...] (or a cast or call) over constants, evaluated as
// the filter evaluates it; none when it is not one or its value fails.
std::optional<Value> constant_array(const Expr& array) {
  if (array.is<Expr::ArrayLiteral>()) {
    if (!expr_is_constant(array)) return std::nullopt;
    eval::EvalScope scope;
    auto value = eval::eval_expr_in_context(array, eval::EvalEnv{scope});
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  return constant_value(array);
}

// The key encoding of `value` as the `=` key lookup of `key` converts it;
// none when the conversion is not exact.
std::optional<KeyBuffer> exact_key(const TableColumn& key, const Value& value) {
  const std::optional<KeyBound> bound = bound_literal(key.data_type, BinaryOperator::Eq, value);
  if (!bound || bound->op != BinaryOperator::Eq) return std::nullopt;
  KeyBuffer encoded;
  if (!encode_key_value(bound->value, encoded)) return std::nullopt;
  return encoded;
}

// The encoded keys of one listing, ascending and distinct; none when an item
// has no exact key.
std::optional<std::vector<KeyBuffer>> list_keys(const ColumnListing& listing, const TableColumn& key) {
  if (!listing.constant) return std::nullopt;
  std::vector<KeyBuffer> keys;
  keys.reserve(listing.values.size());
  for (const Value& value : listing.values) {
    std::optional<KeyBuffer> encoded = exact_key(key, value);
    if (!encoded) return std::nullopt;
    keys.push_back(std::move(*encoded));
  }
  // Lists written in key order (the memory engine's id lists) skip the sort.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The position in the primary key of table column `column`, if it is a key
// column.
std::optional<std::size_t> key_part(const TableSchema& table, std::size_t column) {
  const auto found = std::find(table.primary_key.begin(), table.primary_key.end(), column);
  if (found == table.primary_key.end()) return std::nullopt;
  return static_cast<std::size_t>(found - table.primary_key.begin());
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

std::optional<ColumnListing> column_listing(const Expr& conjunct, const TableSchema& table) {
  ColumnListing listing;
  const Expr* column = nullptr;
  if (const auto* in = conjunct.as<Expr::InList>(); in != nullptr && !in->negated) {
    column = &*in->expr;
    for (const Expr& item : in->list) {
      std::optional<Value> value;
      if (item.is<Expr::Literal>() || item.is<Expr::Parameter>()) value = constant_value(item);
      if (!value) {
        listing.constant = false;
        break;
      }
      if (!value->is_null()) listing.values.push_back(std::move(*value));
    }
  } else if (const auto* q = conjunct.as<Expr::Quantified>();
             q != nullptr && q->op == BinaryOperator::Eq && q->quantifier == frontend::Quantifier::Any) {
    const auto* array = std::get_if<Expr::Quantified::Array>(&q->right);
    if (array == nullptr) return std::nullopt;
    column = &*q->left;
    const std::optional<Value> value = constant_array(*array->expr);
    if (!value || (!value->is_null() && !value->is(TypeTag::Array))) {
      listing.constant = false;
    } else if (!value->is_null()) {
      for (const Value& element : value->as_array()) {
        if (!element.is_null()) listing.values.push_back(element);
      }
    }
  } else {
    return std::nullopt;
  }
  const std::optional<std::string_view> name = column_ref_name(*column);
  const std::optional<std::size_t> position = name ? find_column(table, *name) : std::nullopt;
  if (!position) return std::nullopt;
  listing.column = *position;
  return listing;
}

bool clause_cannot_fail(const Expr& conjunct, const TableSchema& table) {
  return and_or_cannot_fail(conjunct, [&](const Expr& term) { return term_cannot_fail(term, table); });
}

std::optional<ListedKeys> in_list_keys(const TableSchema& table, const Expr* where, const AccessPath& path) {
  if (where == nullptr || !in_list_keys_enabled() || table.primary_key.empty()) return std::nullopt;
  const IndexSchema* order = nullptr;
  if (!replaceable_walk(table, path, order)) return std::nullopt;
  const std::size_t parts = table.primary_key.size();
  // Per key column: the keys its first listing conjunct gives, and the
  // exact value its first `column = constant` fixes. Every other listing of
  // a key column must list exact keys too, and every other conjunct must
  // be a comparison that cannot fail (the walk would meet its error on a
  // row outside the list).
  std::vector<std::optional<std::vector<KeyBuffer>>> listed(parts);
  std::vector<const Expr*> listed_by(parts, nullptr);
  bool any_listed = false;
  std::vector<const Expr*> others;
  for (const Expr* conjunct : split_conjuncts(*where)) {
    if (const std::optional<ColumnListing> listing = column_listing(*conjunct, table)) {
      if (const std::optional<std::size_t> part = key_part(table, listing->column)) {
        const TableColumn& key = table.columns[listing->column];
        if (!listable_key(key)) return std::nullopt;
        std::optional<std::vector<KeyBuffer>> keys = list_keys(*listing, key);
        if (!keys) return std::nullopt;
        if (!listed[*part]) {
          listed[*part] = std::move(keys);
          listed_by[*part] = conjunct;
        }
        any_listed = true;
        continue;
      }
    }
    if (!clause_cannot_fail(*conjunct, table)) return std::nullopt;
    others.push_back(conjunct);
  }
  if (!any_listed) return std::nullopt;
  std::vector<std::optional<KeyBuffer>> fixed(parts);
  for (const Expr* conjunct : others) {
    const std::optional<ComparisonTerm> term = analyze_comparison(*conjunct, table);
    if (!term || term->op != BinaryOperator::Eq) continue;
    const std::optional<std::size_t> part = key_part(table, term->column);
    if (!part || fixed[*part] || !listable_key(table.columns[term->column])) continue;
    fixed[*part] = exact_key(table.columns[term->column], term->value);
  }
  // The listed column: the first key column listed whose earlier key columns
  // are all fixed.
  std::size_t part = 0;
  KeyBuffer head;
  while (part < parts && !listed[part]) {
    if (!fixed[part]) return std::nullopt;
    head.insert(head.end(), fixed[part]->begin(), fixed[part]->end());
    ++part;
  }
  if (part == parts || !listable_key(table.columns[table.primary_key[part]])) return std::nullopt;
  // Fixed key columns right after it narrow each listed key further.
  KeyBuffer tail;
  std::size_t covered = part + 1;
  while (covered < parts && fixed[covered]) {
    tail.insert(tail.end(), fixed[covered]->begin(), fixed[covered]->end());
    ++covered;
  }
  ListedKeys out{std::move(*listed[part]), order, covered < parts, {listed_by[part]}};
  if (!head.empty() || !tail.empty()) {
    // The same head and tail around each listed value keep the values' order.
    for (KeyBuffer& key : out.keys) {
      key.insert(key.begin(), head.begin(), head.end());
      key.insert(key.end(), tail.begin(), tail.end());
    }
  }
  return out;
}

namespace {

// Whole keys looked up ahead at once: the copies of their entries are held
// until the run is delivered.
constexpr std::size_t kLookedUpRun = 1024;

bool has_prefix(EntryBytes key, const KeyBuffer& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Hands `f` each live entry under the listed keys in key order (a whole key
// by one lookup, a leading part by the walk of its range), as the walk of
// the table would meet them; false from `f` ends the visit.
template <class F>
Result<void, SqlError> each_listed_entry(EntrySource& source, const TableSchema& table, const ListedKeys& listed,
                                         F&& f) {
  bool go_on = true;
  const auto step = [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    go_on = ORV_TRY(f(k, v));
    return go_on;
  };
  if (listed.prefixes) {
    for (const KeyBuffer& key : listed.keys) {
      if (source.interrupted()) return std::unexpected(interrupted());
      ORV_CHECK(source.walk_with(table.name, key, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        if (!has_prefix(k, key)) return false;
        if (source.interrupted()) return std::unexpected(interrupted());
        return step(k, v);
      }));
      if (!go_on) break;
    }
    return {};
  }
  // Whole keys: a run at a time, looked up ahead when the source can.
  struct Step final : EntryStep {
    const decltype(step)& fn;
    explicit Step(const decltype(step)& f) : fn(f) {}
    Result<bool, SqlError> entry(EntryBytes k, EntryBytes v) override { return fn(k, v); }
  } adapter(step);
  const std::span<const KeyBuffer> keys(listed.keys);
  for (std::size_t run = 0; run < keys.size() && go_on; run += kLookedUpRun) {
    const std::span<const KeyBuffer> run_keys = keys.subspan(run, std::min(kLookedUpRun, keys.size() - run));
    const std::unique_ptr<LookedUpEntries> ahead = source.look_up(table.name, run_keys);
    for (std::size_t i = 0; i < run_keys.size() && go_on; ++i) {
      if (source.interrupted()) return std::unexpected(interrupted());
      if (ahead) {
        (void)ORV_TRY(ahead->get_with(i, adapter));
      } else {
        (void)ORV_TRY(source.get_with(table.name, run_keys[i], adapter));
      }
    }
  }
  return {};
}

}  // namespace

Result<void, SqlError> visit_keys(EntrySource& source, const TableSchema& table, const ListedKeys& listed,
                                  EntryStep& step) {
  if (listed.index == nullptr) {
    return each_listed_entry(source, table, listed,
                             [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> { return step.entry(k, v); });
  }
  // The index's entry key of each found row puts the rows in the walk's order.
  const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
  const auto& pk = table.primary_key_positions();
  std::vector<Found> found;
  std::vector<Value> pk_values(pk.size());
  // Read as a walk reads them (lookups and walks charge the read budget).
  ORV_CHECK(each_listed_entry(source, table, listed, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    Found f{{}, KeyBuffer(k.begin(), k.end()), std::vector<std::uint8_t>(v.begin(), v.end())};
    const Row row = ORV_TRY(catalog::decode_table_row(table, f.key, f.value, ctx));
    for (std::size_t i = 0; i < pk.size(); ++i) pk_values[i] = row[pk[i]];
    (void)ORV_TRY(index_key_from_columns(*listed.index, row, pk_values, f.order));
    found.push_back(std::move(f));
    return true;
  }));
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
