// plan_column_decode and DecodePlan::without_columns.
#include "sql/rows/decode_plan.h"

#include <algorithm>
#include <unordered_set>

#include "common/internal_error.h"
#include "common/stable_sort.h"
#include "sql/rows/column_map.h"

namespace orvanta::sql {

namespace {

void sort_unique(std::vector<std::size_t>& positions) {
  stable_sort(positions, [](std::size_t a, std::size_t b) { return a < b; });
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
}

// Adds the columns that requested VIRTUAL columns reference, then sorts.
void close_over_virtuals(const TableSchema& schema, std::vector<std::size_t>& positions,
                         const ExprServices& exprs) {
  // One flag per table column keeps the list free of new duplicates and ends the walk even when
  // expressions refer to each other. Indexing is unchecked, so plan_column_decode tests the range
  // of the positions first.
  std::vector<bool> marked(schema.columns.size(), false);
  for (std::size_t p : positions) marked[p] = true;
  // An index is used because push_back may reallocate the list. If column 2 is VIRTUAL over column
  // 1, and 1 is VIRTUAL over 0, a request for {2} grows to {2, 1, 0}; the caller sorts it
  // afterwards.
  for (std::size_t i = 0; i < positions.size(); ++i) {  // the list grows while walked
    const TableColumn& column = schema.columns[positions[i]];
    if (column.generated_kind != GeneratedKind::Virtual || !column.generated_expr) continue;
    for (std::size_t ref : collect_sorted_positions(*column.generated_expr, schema.columns, exprs)) {
      if (marked[ref]) continue;
      marked[ref] = true;
      positions.push_back(ref);
    }
  }
}

// Copies the name and the expression pointer into the plan, so filling a default at decode time
// needs no lookup in the schema.
DefaultFill default_fill(const TableColumn& column, std::uint16_t slot, std::size_t position) {
  return DefaultFill{slot, position, column.default_expr, column.name, column.data_type,
                     column.nullable};
}

struct SlotTarget {
  std::uint16_t slot;
  std::size_t target;
};

// Splits the requested positions into key parts and value slots. With position 0 in the key,
// position 2 in slot 5 and position 3 in slot 1, a request for {0, 2, 3} gives one key part,
// wanted_slots {1, 5} and wanted_targets {3, 2}.
void plan_requested(const TableSchema& schema, DecodePlan& plan) {
  std::vector<SlotTarget> pairs;
  for (std::size_t p : plan.requested_positions) {
    if (const auto k = schema.key_index_of(p)) {
      plan.requested_key_parts.push_back({*k, p});
    } else {
      // The slot is dereferenced without a test, so a position that is not in the key must have
      // one.
      pairs.push_back({*schema.slot_of(p), p});
    }
  }
  // Positions arrive in logical order, which may differ from slot order. Slot and target are
  // sorted as pairs so that the two lists stay aligned.
  stable_sort(pairs, [](const SlotTarget& a, const SlotTarget& b) { return a.slot < b.slot; });
  for (const SlotTarget& st : pairs) {
    plan.wanted_slots.push_back(st.slot);
    plan.wanted_targets.push_back(st.target);
  }
}

// Collects the complement of plan_requested: the key parts and slots that were not asked for,
// including by the closure over VIRTUAL columns. It must therefore run after requested_positions
// is final.
void plan_others(const TableSchema& schema, DecodePlan& plan) {
  const std::unordered_set<std::size_t> requested(plan.requested_positions.begin(),
                                                  plan.requested_positions.end());
  const auto& pk = schema.primary_key_positions();
  for (std::size_t i = 0; i < pk.size(); ++i) {
    if (!requested.contains(pk[i])) plan.other_key_parts.push_back({i, pk[i]});
  }
  const auto& non_key = schema.non_key_positions();
  const auto& slots = schema.non_key_physical_positions();
  // non_key and slots are parallel, entry k of both describing one column. The order is the
  // schema's own; nothing is sorted here.
  for (std::size_t k = 0; k < non_key.size(); ++k) {
    if (requested.contains(non_key[k])) continue;
    plan.other_slots.push_back(slots[k]);
    plan.other_targets.push_back(non_key[k]);
  }
}

// Reads the slot lists that plan_requested and plan_others filled, so it runs after both. A column
// without a DEFAULT gets no entry, and fill_defaults then leaves its position alone.
void plan_defaults(const TableSchema& schema, DecodePlan& plan) {
  for (std::size_t i = 0; i < plan.wanted_slots.size(); ++i) {
    const TableColumn& column = schema.columns[plan.wanted_targets[i]];
    if (column.default_expr) {
      plan.requested_defaults.push_back(
          default_fill(column, plan.wanted_slots[i], plan.wanted_targets[i]));
    }
  }
  for (std::size_t i = 0; i < plan.other_slots.size(); ++i) {
    const TableColumn& column = schema.columns[plan.other_targets[i]];
    if (column.default_expr) {
      plan.other_defaults.push_back(
          default_fill(column, plan.other_slots[i], plan.other_targets[i]));
    }
  }
}

// Walks the sorted positions, so virtual_columns comes out ascending, and compute_virtuals
// evaluates in that order. The shape is worked out once per plan here, instead of for each row.
void plan_virtuals(const TableSchema& schema, DecodePlan& plan, const ExprServices& exprs) {
  for (std::size_t p : plan.requested_positions) {
    const TableColumn& column = schema.columns[p];
    if (column.generated_kind != GeneratedKind::Virtual) continue;
    FastShape shape;
    if (column.generated_expr) {
      shape = classify_fast_shape(*column.generated_expr, schema.columns, exprs);
    }
    plan.virtual_columns.push_back(
        {column.generated_expr, p, column.data_type, column.nullable, shape});
  }
}

// `drop` must be sorted, as binary_search requires; without_columns sees to that. The surviving
// items keep their order, so ascending lists stay ascending.
template <class T, class Position>
void erase_positions(std::vector<T>& items, const std::vector<std::size_t>& drop, Position pos) {
  std::erase_if(items, [&](const T& item) {
    return std::binary_search(drop.begin(), drop.end(), pos(item));
  });
}

}  // namespace

DecodePlan plan_column_decode(const TableSchema& schema, std::span<const std::size_t> positions,
                              const ExprServices& exprs) {
  DecodePlan plan;
  plan.requested_positions.assign(positions.begin(), positions.end());
  // Checked before anything else, since the steps below index schema.columns by these positions
  // without a test.
  for (std::size_t p : plan.requested_positions) {
    if (p >= schema.columns.size()) unreachable("decode plan position outside the table");
  }
  if (schema.has_virtual()) close_over_virtuals(schema, plan.requested_positions, exprs);
  sort_unique(plan.requested_positions);

  plan_requested(schema, plan);
  plan_others(schema, plan);
  plan_defaults(schema, plan);
  plan_virtuals(schema, plan, exprs);
  // The map covers the whole table, not just the requested columns, so the positions it returns
  // index the full-width row directly. Copies of the plan share it.
  plan.name_map = std::make_shared<const ColumnMap>(schema.columns);
  plan.column_count = schema.columns.size();
  plan.key_column_count = schema.primary_key_positions().size();
  plan.strict = schema.strict;
  return plan;
}

// Only the requested side shrinks: the other_* lists, the name map and column_count stay, and a
// dropped column does not move to the other_* lists. A VIRTUAL column that is kept may still read
// a dropped one, so the caller must have that value in the row before decoding.
DecodePlan DecodePlan::without_columns(std::span<const std::size_t> positions) const {
  std::vector<std::size_t> drop(positions.begin(), positions.end());
  sort_unique(drop);
  DecodePlan out = *this;
  erase_positions(out.requested_key_parts, drop, [](const KeyPart& k) { return k.position; });
  out.wanted_slots.clear();
  out.wanted_targets.clear();
  // A slot does not carry its logical position, so erase_positions cannot filter wanted_slots.
  // Both lists are rebuilt together from this plan's own, which keeps them aligned and in slot
  // order.
  for (std::size_t i = 0; i < wanted_slots.size(); ++i) {
    if (std::binary_search(drop.begin(), drop.end(), wanted_targets[i])) continue;
    out.wanted_slots.push_back(wanted_slots[i]);
    out.wanted_targets.push_back(wanted_targets[i]);
  }
  erase_positions(out.requested_defaults, drop, [](const DefaultFill& d) { return d.position; });
  erase_positions(out.virtual_columns, drop,
                  [](const VirtualColumnPlan& v) { return v.position; });
  erase_positions(out.requested_positions, drop, [](std::size_t p) { return p; });
  return out;
}

}  // namespace orvanta::sql
