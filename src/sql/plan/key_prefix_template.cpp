/*
 * Turns a WHERE of equalities over leading primary-key columns into a list of parts in key order,
 * each a column type plus a literal or a parameter number. The analysis of names, positions and
 * types happens once in `of`; a run then only fetches each part's value, compares its type tag and
 * appends its encoding. `scan` builds on `encode` and relies on its success before it reads the
 * values again.
 */
#include "sql/plan/key_prefix_template.h"

#include <algorithm>

#include "sql/plan/plan_support.h"

namespace orvanta::sql::plan {

std::optional<KeyPrefixTemplate> KeyPrefixTemplate::of(const TableSchema& table, const Expr& where) {
  const auto& pk = table.primary_key;
  const std::vector<const Expr*> conjuncts = split_conjuncts(where);
  if (pk.size() < 2 || conjuncts.size() >= pk.size()) return std::nullopt;
  // A key that names a column twice is refused, since the lookup below finds only the first place
  // of a column and the second slot could never be filled.
  for (std::size_t i = 0; i < pk.size(); ++i) {
    if (std::find(pk.begin(), pk.begin() + static_cast<std::ptrdiff_t>(i), pk[i]) !=
        pk.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::nullopt;
    }
  }
  // The equality of each leading key column, by its place in the key.
  std::vector<std::optional<Part>> parts(conjuncts.size());
  // There are as many slots as conjuncts, and each conjunct must fill a different one, so all are
  // full when the loop ends. For key (a, b, c), `b = $2 AND a = 1` fills slots 1 and 0; `a = 1 AND
  // c = 2` is refused because c is not among the first two.
  for (const Expr* conjunct : conjuncts) {
    const auto* b = conjunct->as<Expr::BinaryOp>();
    if (b == nullptr || b->op != BinaryOperator::Eq) return std::nullopt;
    const Expr* column = b->left.get();
    const Expr* value = b->right.get();
    // With columns on both sides nothing is swapped, and the right one is refused below as neither
    // literal nor parameter.
    if (!column_ref_name(*column)) std::swap(column, value);
    const auto name = column_ref_name(*column);
    if (!name) return std::nullopt;
    const auto position = find_column(table, *name);
    if (!position) return std::nullopt;
    const auto at = std::find(pk.begin(), pk.begin() + static_cast<std::ptrdiff_t>(parts.size()), *position);
    if (at == pk.begin() + static_cast<std::ptrdiff_t>(parts.size())) return std::nullopt;
    std::optional<Part>& part = parts[static_cast<std::size_t>(at - pk.begin())];
    if (part) return std::nullopt;
    const TableColumn& c = table.columns[*position];
    const TypeTag type = c.data_type.tag();
    const bool keyed_by_own_type = type == TypeTag::Integer || type == TypeTag::Blob || type == TypeTag::Boolean ||
                                   type == TypeTag::Time || type == TypeTag::Date || type == TypeTag::Timestamp ||
                                   (type == TypeTag::Text && c.collation == Collation::Binary);
    if (!keyed_by_own_type) return std::nullopt;
    if (const auto* literal = value->as<Expr::Literal>()) {
      part = Part{type, literal->value};
    } else if (const auto* parameter = value->as<Expr::Parameter>()) {
      part = Part{type, parameter->index};
    } else {
      return std::nullopt;
    }
  }
  KeyPrefixTemplate out;
  for (std::optional<Part>& part : parts) out.parts_.push_back(std::move(*part));
  return out;
}

const Value* KeyPrefixTemplate::value_of(const Part& part, std::span<const Value> params) {
  // The returned pointer refers into `part` or `params`, so it is valid only as long as they are.
  const auto* n = std::get_if<std::size_t>(&part.source);
  if (n == nullptr) return &std::get<Value>(part.source);
  return *n >= 1 && *n <= params.size() ? &params[*n - 1] : nullptr;
}

bool KeyPrefixTemplate::encode(std::span<const Value> params, KeyBuffer& prefix) const {
  prefix.clear();
  for (const Part& part : parts_) {
    const Value* v = value_of(part, params);
    // Literals are checked here too, not in `of`. A mismatch in a later part leaves the earlier
    // encodings in `prefix`.
    if (v == nullptr || v->tag() != part.type) return false;
    // As the planner: a value of a key column's own type always encodes.
    (void)encode_key_value(*v, prefix);
  }
  return true;
}

std::optional<PkPrefixScan> KeyPrefixTemplate::scan(std::span<const Value> params) const {
  PkPrefixScan out;
  if (!encode(params, out.prefix)) return std::nullopt;
  out.values.reserve(parts_.size());
  // The dereference relies on `encode` having found a value for every part with these same
  // `params`.
  for (const Part& part : parts_) out.values.push_back(*value_of(part, params));
  out.decides_where = true;
  return out;
}

}  // namespace orvanta::sql::plan
