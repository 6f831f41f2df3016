/*
 * Finds the materialized views that read a table or view, and checks that given readers still fit
 * the catalog. Both parse the stored query text anew and bind it against the catalog passed in, so
 * the answer depends on when they are called. Readers have to be collected while their queries
 * still bind; the check then belongs after the catalog shows the change.
 */
#include "sql/ddl/matview_readers.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "sql/catalog/catalog.h"
#include "sql/catalog/definition_rows.h"
#include "sql/ddl/ddl_support.h"
#include "sql/frontend/parse_sql.h"
#include "sql/frontend/statement.h"
#include "sql/select/statement_names.h"

namespace orvanta::sql::ddl {
namespace {

// Nothing is cached: each call parses the text again. A parse failure, a statement that is no
// SELECT and a binding failure all come back as errors, which the callers treat differently.
Result<select::RelationsRead, SqlError> relations_of(const catalog::Catalog& catalog,
                                                     const catalog::MatviewDef& matview) {
  const frontend::Statement parsed = ORV_TRY(frontend::parse_statement(matview.select_sql, true));
  const auto* query = parsed.as<frontend::SelectQuery>();
  if (query == nullptr) return std::unexpected(SqlError::Parse{"matview body must be a SELECT statement"});
  return select::bound_relations(catalog, *query);
}

// The materialized views other than `name` one of whose relations of the
// kind `kind` picks out is `name`.
std::vector<std::string> matviews_reading_relation(const catalog::Catalog& catalog, std::string_view name,
                                                   std::vector<std::string> select::RelationsRead::*kind) {
  // Catalog names are compared in lower case, so the wanted name is lowered first.
  const std::string wanted = lowered_name(name);
  std::vector<std::string> out;
  for (const auto& [matview_name, matview] : catalog.materialized_views()) {
    // One whose rows never arrived (no backing table) reads nothing yet.
    if (matview_name == wanted || catalog.lookup_table(matview.backing_table) == nullptr) continue;
    auto reads = relations_of(catalog, matview);
    if (!reads) continue;
    // The member pointer selects the table list or the view list, which lets one loop serve both
    // public searches.
    const std::vector<std::string>& names = (*reads).*kind;
    if (std::find(names.begin(), names.end(), wanted) != names.end()) out.push_back(matview_name);
  }
  // Sorting keeps the result, and so the reader a refusal names first, independent of the
  // catalog's iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

SqlError matview_reader_refusal(std::string_view change, std::string_view reader) {
  return ddl_refusal(fmt::format("{}: materialized view '{}' depends on it", change, reader));
}

std::vector<std::string> matviews_reading(const catalog::Catalog& catalog, std::string_view table) {
  return matviews_reading_relation(catalog, table, &select::RelationsRead::tables);
}

std::vector<std::string> matviews_reading_view(const catalog::Catalog& catalog, std::string_view view) {
  return matviews_reading_relation(catalog, view, &select::RelationsRead::views);
}

std::vector<std::string> views_read_by(const catalog::Catalog& catalog, const catalog::MatviewDef& matview) {
  auto reads = relations_of(catalog, matview);
  return reads ? std::move(reads->views) : std::vector<std::string>{};
}

Result<void, SqlError> check_matview_readers(const catalog::Catalog& catalog, const std::vector<std::string>& readers,
                                             std::string_view change) {
  for (const std::string& name : readers) {
    const catalog::MatviewDef* matview = catalog.lookup_matview(name);
    const TableSchema* rows = matview != nullptr ? catalog.lookup_table(matview->backing_table) : nullptr;
    // A reader that has since gone, or has no backing table, cannot be broken by the change.
    if (matview == nullptr || rows == nullptr) continue;
    auto reads = relations_of(catalog, *matview);
    // Failing to bind is a refusal here, whereas the search above merely skips such a view. An
    // unknown output count passes. A view stored with three columns whose query now gives four is
    // refused.
    if (!reads || !reads->missing.empty() || (reads->output_count && *reads->output_count != rows->columns.size())) {
      return std::unexpected(matview_reader_refusal(change, name));
    }
  }
  return {};
}

}  // namespace orvanta::sql::ddl
