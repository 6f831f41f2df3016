/*
 * Rebuilds a WHERE clause from the conjuncts that a scan has not already decided.
 */
#include "sql/plan/listed_keys_filter.h"

#include <algorithm>
#include <vector>

#include "sql/plan/access_path.h"
#include "sql/plan/ann_topk_plan.h"

namespace orvanta::sql::plan {

std::optional<Expr> filter_beyond_decided(const Expr& where, std::span<const Expr* const> decided) {
  std::vector<Expr> rest;
  for (const Expr* conjunct : split_conjuncts(where)) {
    // Conjuncts are matched by address, not content, so an equal copy of a decided conjunct is
    // kept.
    if (std::find(decided.begin(), decided.end(), conjunct) == decided.end()) rest.push_back(*conjunct);
  }
  return conjoin_residuals(std::move(rest));
}

}  // namespace orvanta::sql::plan
