/*
 * Decides whether the source of an INSERT ... SELECT can be read directly from its table, and if
 * so walks that table in chunks. The gate, streamed_insert_source, turns the select list into
 * column positions and a decode plan, or returns nothing so that the caller runs the query
 * instead. stream_source_rows then alternates between copying a chunk of stored entries and
 * handing their decoded rows to the callback, which may write to the same transaction because the
 * scan has ended by then.
 */
#include "sql/write/insert_source_stream.h"

#include <algorithm>
#include <atomic>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/rows/column_map.h"
#include "sql/frontend/statement.h"
#include "sql/write/insert_copy.h"
#include "sql/write/row_writer.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

namespace {

using frontend::InsertSource;
using frontend::SelectItem;
using frontend::SelectStmt;

// Relaxed access is enough, as the number guards no other data.
std::atomic<std::size_t> chunk_rows{1024};

// The source position of each output column, or none when an item is not a
// column of the FROM table that the query would resolve the same way.
std::optional<std::vector<std::size_t>> selected_columns(const SelectStmt& s, const TableSchema& table) {
  std::vector<std::size_t> out;
  // Only a lone star is expanded. For a table (id, a, b), * gives 0, 1, 2, while b, id gives 2, 0.
  if (s.columns.size() == 1 && std::holds_alternative<SelectItem::AllColumns>(s.columns[0].item)) {
    for (std::size_t p = 0; p < table.columns.size(); ++p) out.push_back(p);
    return out;
  }
  // An alias replaces the table name: with FROM t AS x, x.a matches and t.a does not. The
  // comparison is exact, so a qualifier in another case merely sends the statement to the ordinary
  // query.
  const std::string& qualifier = s.from_alias ? *s.from_alias : *s.from;
  for (const SelectItem& item : s.columns) {
    const SelectItem::Expression* e = item.expression();
    if (e == nullptr) return std::nullopt;
    std::string_view name;
    if (const auto* bare = e->expr.as<Expr::Column>()) {
      name = bare->name;
    } else if (const auto* qualified = e->expr.as<Expr::QualifiedColumn>(); qualified != nullptr &&
                                                                           qualified->table == qualifier) {
      name = qualified->column;
    } else {
      return std::nullopt;
    }
    const auto position = table.column_map().resolve(name);
    if (!position) return std::nullopt;
    out.push_back(*position);
  }
  return out;
}

}  // namespace

std::size_t insert_source_chunk_rows() noexcept { return chunk_rows.load(std::memory_order_relaxed); }

std::size_t set_insert_source_chunk_rows(std::size_t rows) noexcept {
  return chunk_rows.exchange(rows, std::memory_order_relaxed);
}

std::optional<StreamedSource> streamed_insert_source(const catalog::Catalog& catalog,
                                                     const frontend::InsertStmt& stmt, const TableSchema& target) {
  if (insert_source_chunk_rows() == 0) return std::nullopt;
  // DO NOTHING still passes, since it leaves existing rows alone.
  if (stmt.on_conflict && std::holds_alternative<frontend::ConflictAction::DoUpdate>(stmt.on_conflict->action.action)) {
    return std::nullopt;
  }
  const auto* source = std::get_if<InsertSource::Select>(&stmt.source.source);
  if (source == nullptr || !source->query.ctes.empty() || source->query.recursive) return std::nullopt;
  const SelectStmt* select = source->query.body.as_select();
  if (select == nullptr || !is_plain_table_select(*select)) return std::nullopt;
  const LoweredName name = ascii_lowercase(*select->from);
  const TableSchema* table = plain_table(catalog, name.view());
  if (table == nullptr || table == &target || table->name == target.name ||
      has_enabled_triggers(catalog, target.name)) {
    return std::nullopt;
  }
  std::optional<std::vector<std::size_t>> columns = selected_columns(*select, *table);
  if (!columns) return std::nullopt;
  // The decode plan gets each position once, in ascending order, while columns keeps the select
  // order with repeats: 2, 0, 2 becomes 0, 2.
  std::vector<std::size_t> positions = *columns;
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  DecodePlan decode = plan_column_decode(*table, positions, eval::EvalExprServices::instance());
  if (!decode.virtual_columns.empty()) return std::nullopt;
  std::vector<bool> last_use(columns->size());
  for (std::size_t i = 0; i < columns->size(); ++i) {
    // Searches the rest of the list for the same position: columns 2, 0, 2 give false, true, true,
    // so the first 2 must be copied and the later one may be moved.
    last_use[i] = std::find(columns->begin() + static_cast<std::ptrdiff_t>(i) + 1, columns->end(), (*columns)[i]) ==
                  columns->end();
  }
  return StreamedSource{table, std::move(*columns), std::move(last_use), std::move(decode)};
}

Result<void, SqlError> stream_source_rows(WriteTxn& txn, const StreamedSource& source, void* env, SourceRowFn row) {
  // The setting can change to 0 after the gate has accepted the source; at least one row per chunk
  // keeps the walk going.
  const std::size_t most = std::max<std::size_t>(insert_source_chunk_rows(), 1);
  const ColumnEvalContext eval{eval::EvalExprServices::instance(), nullptr};
  std::vector<Value> values(source.table->columns.size());
  CopyBatch chunk;
  // Empty at first, so the scan begins at the table's first key.
  KeyBuffer resume;
  for (;;) {
    ORV_CHECK(check_writable(txn));
    chunk.clear();
    bool full = false;
    ORV_CHECK(catalog::scan_named_table_write(
        txn, source.table->name, resume,
        [&](catalog::EntryBytes key, catalog::EntryBytes value) -> Result<bool, SqlError> {
          // The entry is stored before the limits are tested, so even one larger than the byte
          // limit gets through and each full chunk makes progress.
          chunk.push(key, value);
          if (chunk.entries.size() < most && chunk.bytes.size() < CopyBatch::kMaxBytes) return true;
          full = true;
          resume.assign(key.begin(), key.end());
          // Keys compare bytewise, so appending a zero byte gives the direct successor: after key
          // {5} the walk resumes at {5, 0}, neither repeating an entry nor missing one.
          resume.push_back(0);  // the least key after `key`
          return false;
        }));
    const std::span<const std::uint8_t> bytes(chunk.bytes);
    std::size_t begin = 0;
    // Keys and values lie back to back and the offsets count from the start of the chunk. Entries
    // with 2+5 and 3+4 bytes are recorded as (2, 7) and (10, 14), the second key starting at 7.
    for (const auto& [key_end, value_end] : chunk.entries) {
      ORV_CHECK(decode_row_with_virtuals(source.decode, bytes.subspan(begin, key_end - begin),
                                         bytes.subspan(key_end, value_end - key_end), values, eval));
      ORV_CHECK(row(env, values));
      begin = value_end;
    }
    // A chunk that did not fill means the scan reached the end. If the last entry happens to fill
    // one, the next scan finds nothing and the loop ends here.
    if (!full) return {};
  }
}

}  // namespace orvanta::sql::write
