/*
 * Keeps the items of an IN list over a single INTEGER key as literals or parameter numbers, and
 * resolves them to sorted, distinct integers on each run. `of` settles everything that depends on
 * the schema and the clause, so `ids` looks only at the values.
 */
#include "sql/plan/listed_key_template.h"

#include <algorithm>

#include "sql/plan/access_path.h"
#include "sql/plan/plan_support.h"

namespace orvanta::sql::plan {

std::optional<ListedKeyTemplate> ListedKeyTemplate::of(const TableSchema& table, const Expr& where) {
  if (table.primary_key.size() != 1) return std::nullopt;
  const TableColumn& key = table.columns[table.primary_key[0]];
  if (key.data_type.tag() != TypeTag::Integer || is_normalised(key)) return std::nullopt;
  const auto* in = where.as<Expr::InList>();
  if (in == nullptr || in->negated || in->list.empty() || in->list.size() > kMostItems) return std::nullopt;
  const std::optional<std::string_view> name = column_ref_name(*in->expr);
  if (!name) return std::nullopt;
  const std::optional<std::size_t> position = find_column(table, *name);
  if (!position || *position != table.primary_key[0]) return std::nullopt;
  ListedKeyTemplate out;
  out.items_.reserve(in->list.size());
  for (const Expr& item : in->list) {
    if (const auto* literal = item.as<Expr::Literal>()) {
      out.items_.emplace_back(literal->value);
    } else if (const auto* parameter = item.as<Expr::Parameter>()) {
      out.items_.emplace_back(parameter->index);
    } else {
      // One computed item, even a constant one such as `1 + 2`, gives up the whole template.
      return std::nullopt;
    }
  }
  return out;
}

bool ListedKeyTemplate::ids(std::span<const Value> params, std::vector<std::int64_t>& ids) const {
  ids.clear();
  for (const auto& item : items_) {
    const Value* v = nullptr;
    if (const auto* n = std::get_if<std::size_t>(&item)) {
      // Parameter numbers start at 1, so 0 is refused before the subtraction below could wrap.
      if (*n < 1 || *n > params.size()) return false;
      v = &params[*n - 1];
    } else {
      v = &std::get<Value>(item);
    }
    if (v->is_null()) continue;
    if (!v->is(TypeTag::Integer)) return false;
    ids.push_back(v->as_integer());
  }
  // INTEGER keys encode in the order of their values.
  std::sort(ids.begin(), ids.end());
  // `unique` drops only adjacent repeats and so needs the sort: 7, NULL, 3, 7 becomes 3, 7. A list
  // of NULLs alone gives no ids and still returns true.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return true;
}

}  // namespace orvanta::sql::plan
