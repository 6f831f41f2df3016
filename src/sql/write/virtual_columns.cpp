/*
 * Splits the VIRTUAL columns an INSERT must compute into those needed before the row is written
 * and those needed after. virtual_column_needs keeps two bitmaps indexed by column position, lets
 * each possible reader of the row set bits in one of them, then turns them into position lists,
 * the before bit winning. Expressions reach the bitmaps through mark_referenced_columns, which
 * walks them with a ColumnMarker. collect_generated_columns takes the before_write list and joins
 * those columns with the STORED ones.
 */
#include "sql/write/virtual_columns.h"

#include <algorithm>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr_walk.h"
#include "sql/frontend/statement.h"

namespace orvanta::sql::write {

namespace {

using catalog::TriggerGranularity;
using catalog::TriggerTiming;

bool names_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && eq_ignore_ascii_case(a, b);
}

// Holds the schema and the bitmap by reference, so both must outlive the walk. Bits are set and
// never cleared, which lets several expressions add to one bitmap.
class ColumnMarker final : public frontend::ExprVisitor {
 public:
  ColumnMarker(const TableSchema& schema, std::vector<bool>& marks, bool skip_old)
      : schema_(schema), marks_(marks), skip_old_(skip_old) {}

  frontend::WalkStep visit(const Expr& e) override {
    if (const auto* c = e.as<Expr::Column>()) {
      mark(c->name);
    } else if (const auto* q = e.as<Expr::QualifiedColumn>()) {
      // The qualifier is compared with "old" alone, so t.v, new.v and excluded.v all mark v. A
      // reference that belongs to another table can mark a column too many, which costs a
      // computation but misses no reader.
      if (!(skip_old_ && names_equal(q->table, "old"))) mark(q->column);
    }
    return frontend::WalkStep::Continue;
  }

 private:
  void mark(std::string_view name) {
    for (const TableColumn& c : schema_.columns) {
      if (names_equal(c.name, name)) {
        marks_[c.position] = true;
        return;
      }
    }
  }

  const TableSchema& schema_;
  std::vector<bool>& marks_;
  bool skip_old_;
};

bool trigger_fires_on_insert(const catalog::TriggerDef& t) {
  return std::any_of(t.events.begin(), t.events.end(), [](const catalog::TriggerEvent& e) {
    return e.kind == catalog::TriggerEvent::Kind::Insert;
  });
}

}  // namespace

void mark_referenced_columns(const Expr& expr, const TableSchema& schema, std::vector<bool>& marks,
                             bool skip_old) {
  ColumnMarker marker(schema, marks, skip_old);
  frontend::walk(expr, marker);
}

VirtualColumnNeeds virtual_column_needs(const catalog::Catalog& catalog, const TableSchema& schema,
                                        const frontend::InsertStmt& stmt) {
  VirtualColumnNeeds needs;
  if (!schema.has_virtual()) return needs;
  const std::size_t n = schema.columns.size();
  std::vector<bool> before(n, false);
  std::vector<bool> after(n, false);

  const auto& triggers = catalog.table_triggers();
  if (auto it = triggers.find(ascii_lowercase(schema.name).view()); it != triggers.end()) {
    for (const catalog::TriggerDef& t : it->second) {
      if (!t.enabled || !trigger_fires_on_insert(t)) continue;
      // Trigger bodies are not inspected, so every column counts as read. A BEFORE trigger that is
      // not per row marks nothing, while an AFTER trigger counts at either granularity.
      if (t.timing == TriggerTiming::Before && t.granularity == TriggerGranularity::Row) {
        std::fill(before.begin(), before.end(), true);
      } else if (t.timing == TriggerTiming::After) {
        std::fill(after.begin(), after.end(), true);
      }
    }
  }
  for (const TableColumn& c : schema.columns) {
    // Columns of every kind are marked from here on; the last loop keeps the VIRTUAL ones.
    if (!c.nullable) before[c.position] = true;
    if (c.check_expr) mark_referenced_columns(*c.check_expr, schema, before, false);
  }
  for (const TableCheckConstraint& check : schema.check_constraints) {
    if (check.expr) mark_referenced_columns(*check.expr, schema, before, false);
  }
  for (const ForeignKeyDef& fk : schema.foreign_keys) {
    for (std::uint16_t p : fk.columns) before[p] = true;
  }
  for (const IndexSchema& index : schema.indexes) {
    for (const IndexKey& part : index.columns) {
      if (const IndexKey::Column* c = part.column()) {
        before[c->position] = true;
      } else if (const IndexKey::Expression* x = part.expression(); x && x->expr) {
        mark_referenced_columns(*x->expr, schema, before, false);
      }
    }
    if (index.predicate_expr) mark_referenced_columns(*index.predicate_expr, schema, before, false);
  }
  // DO UPDATE reads the proposed row as excluded, before it is written.
  if (stmt.on_conflict) {
    if (const auto* up = std::get_if<frontend::ConflictAction::DoUpdate>(&stmt.on_conflict->action.action)) {
      for (const auto& [name, value] : up->assignments) mark_referenced_columns(value, schema, before, false);
      if (up->where_clause) mark_referenced_columns(*up->where_clause, schema, before, false);
    }
  }
  if (stmt.returning) {
    for (const frontend::SelectItem& item : *stmt.returning) {
      if (const auto* e = item.expression()) {
        // old.v does not read the row being inserted, so it is no reason to compute v.
        mark_referenced_columns(e->expr, schema, after, true);
      } else if (std::holds_alternative<frontend::SelectItem::AllColumns>(item.item) ||
                 std::holds_alternative<frontend::SelectItem::AllFromNew>(item.item)) {
        std::fill(after.begin(), after.end(), true);
      }
    }
  }
  for (const TableColumn& c : schema.columns) {
    // generated_kind is optional, and an empty one compares unequal to Virtual, so ordinary
    // columns are skipped along with STORED ones.
    if (c.generated_kind != GeneratedKind::Virtual) continue;
    // A column goes on one list at most. If v at position 2 is both indexed and named in
    // RETURNING, before[2] and after[2] are set and v lands in before_write alone, its value being
    // ready by the time RETURNING needs it.
    if (before[c.position]) {
      needs.before_write.push_back(c.position);
    } else if (after[c.position]) {
      needs.after_write.push_back(c.position);
    }
  }
  return needs;
}

std::vector<GeneratedEntry> collect_generated_columns(const TableSchema& schema,
                                                      const std::vector<std::size_t>& before_write) {
  std::vector<GeneratedEntry> out;
  for (const TableColumn& c : schema.columns) {
    if (!c.generated_kind || !c.generated_expr) continue;
    // The binary search needs before_write in ascending order, as virtual_column_needs delivers
    // it; an unsorted list could silently drop a column.
    if (*c.generated_kind == GeneratedKind::Virtual &&
        !std::binary_search(before_write.begin(), before_write.end(), std::size_t{c.position})) {
      continue;
    }
    // The entry borrows the expression from the schema, which must outlive the returned list.
    out.push_back({c.generated_expr.get(), c.position});
  }
  return out;
}

}  // namespace orvanta::sql::write
