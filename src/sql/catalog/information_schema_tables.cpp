// information_schema.tables (one row per table, view and materialized view)
// and information_schema.columns (one row per column of every table).
#include <utility>

#include "sql/catalog/catalog.h"
#include "sql/catalog/system_table_rows.h"

namespace orvanta::sql::catalog::system_rows {
namespace {

// Both views are borrowed: the name points into the catalog's strings and the type at a literal. A
// Relation must therefore not outlive the catalog entry it was made from.
struct Relation {
  std::string_view name;
  std::string_view type;
};

class Tables final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.tables"; }
  Result<SystemTableRows, SqlError> rows(const Catalog& catalog, const CancelTokenRef& cancel) const override {
    if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
    SystemTableRows out = empty_rows(kTables);
    // Rows are gathered first (tables, views, materialized views) and then
    // sorted together; one step per map entry visited.
    std::vector<Relation> gathered;
    StepPoll poll(cancel);
    for (const auto& [key, table] : catalog.tables()) {
      if (!poll.step()) return std::unexpected(cancelled_error());
      // The table holding a materialized view's rows is listed as the view.
      if (catalog.lookup_matview(table->name) != nullptr) continue;
      gathered.push_back({table->name, "BASE TABLE"});
    }
    for (const auto& [key, view] : catalog.views()) {
      if (!poll.step()) return std::unexpected(cancelled_error());
      // A view is listed under its map key, whereas tables and materialized views are listed under
      // the name stored in their entry.
      gathered.push_back({key, "VIEW"});
    }
    for (const auto& [key, mv] : catalog.materialized_views()) {
      if (!poll.step()) return std::unexpected(cancelled_error());
      gathered.push_back({mv.name, "MATERIALIZED VIEW"});
    }
    // The sort moves pointers into `gathered`, which must not grow from here on: a reallocation
    // would leave them dangling.
    std::vector<const Relation*> order;
    order.reserve(gathered.size());
    for (const Relation& r : gathered) order.push_back(&r);
    // Stable: equal names keep the order tables, views, materialized views.
    if (!sort_refs(order, [](const Relation* a, const Relation* b) { return bytes_less(a->name, b->name); }, cancel)) {
      return std::unexpected(cancelled_error());
    }
    out.rows.reserve(order.size());
    for (const Relation* r : order) {
      out.rows.push_back({text(kCatalogName), text(kSchemaName), text(r->name), text(r->type)});
    }
    // The loop that emits the rows takes no steps, so the poll is consulted once more before the
    // result is handed over.
    if (poll.cancelled()) return std::unexpected(cancelled_error());
    return out;
  }
};

class Columns final : public SystemTable {
 public:
  std::string_view name() const override { return "information_schema.columns"; }
  Result<SystemTableRows, SqlError> rows(const Catalog& catalog, const CancelTokenRef& cancel) const override {
    if (cancel_requested(cancel)) return std::unexpected(cancelled_error());
    SystemTableRows out = empty_rows(kColumns);
    // Unlike the listing of tables, nothing is filtered here: the columns of a materialized view
    // appear through the table that holds its rows. Plain views contribute no columns.
    std::vector<const TableSchema*> tables = all_tables(catalog);
    if (!sort_refs(tables, by_table_name, cancel)) return std::unexpected(cancelled_error());
    // Each column gives exactly one row, so the sum is the final row count and the vector is
    // allocated once.
    std::size_t total = 0;
    for (const TableSchema* t : tables) total += t->columns.size();
    out.rows.reserve(total);
    StepPoll poll(cancel);
    for (const TableSchema* t : tables) {
      for (const TableColumn& c : t->columns) {
        if (!poll.step()) return std::unexpected(cancelled_error());
        // Stored positions count from 0 and are shown from 1, so position 0 appears as 1. The
        // value is widened to 64 bits before the addition, which keeps it from wrapping in a
        // narrower type.
        out.rows.push_back({text(kCatalogName), text(kSchemaName), text(t->name), text(c.name),
                            Value::integer(std::int64_t{c.position} + 1), optional_text(c.default_sql),
                            text(c.nullable ? "YES" : "NO"), text(type_tag_name(c.data_type.tag()))});
      }
    }
    if (poll.cancelled()) return std::unexpected(cancelled_error());
    return out;
  }
};

}  // namespace

// The pointers borrow from the catalog's entries and stay valid only as long as those do. They
// come in map order, so callers that need name order sort them with by_table_name.
std::vector<const TableSchema*> all_tables(const Catalog& catalog) {
  std::vector<const TableSchema*> out;
  out.reserve(catalog.tables().size());
  for (const auto& [key, table] : catalog.tables()) out.push_back(table.get());
  return out;
}

bool by_table_name(const TableSchema* a, const TableSchema* b) { return bytes_less(a->name, b->name); }

std::shared_ptr<const SystemTable> make_information_schema_tables() { return std::make_shared<const Tables>(); }
std::shared_ptr<const SystemTable> make_information_schema_columns() { return std::make_shared<const Columns>(); }

}  // namespace orvanta::sql::catalog::system_rows
