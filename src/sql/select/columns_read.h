// The table columns a one-table SELECT reads, so that a scan decodes only
// those cells (the rows stay full width, NULL elsewhere).
//
// Layer: sql/select. Conservative: every name that does not resolve to one
// column of the table, a wildcard item, a window call or a subquery makes the
// answer "every column", so the pipeline meets the same names, errors and
// values it meets over fully decoded rows.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace orvanta::sql {
struct TableSchema;
}
namespace orvanta::sql::frontend {
struct SelectStmt;
}

namespace orvanta::sql::select {

// The positions read by `select` over `table`, ascending; none when every
// column must be decoded (or the statement reads all of them anyway).
std::optional<std::vector<std::size_t>> columns_read_by(const frontend::SelectStmt& select,
                                                        const TableSchema& table);

}  // namespace orvanta::sql::select
