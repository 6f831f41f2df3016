/*
 * Derives a table's physical layout from its columns, primary key and dropped slots, and answers
 * lookups between logical positions and slots. TableSchema::create checks the layout first and
 * then fills the maps, and the lookups depend on the order it gives them. from_columns goes
 * through create too and sets the answer forms afterwards. The name map lives apart, in a cell
 * built on first use.
 */
#include "sql/rows/table_schema.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "common/internal_error.h"
#include "sql/rows/column_map.h"
#include "sql/rows/row_encoding.h"

namespace orvanta::sql {

namespace {

Result<void, SqlError> check_layout(std::size_t column_count, std::size_t non_key_count,
                                    const std::vector<std::uint16_t>& dropped) {
  if (column_count > kMaxLogicalColumns) {
    return std::unexpected(invalid_value("schema exceeds 65535 logical columns"));
  }
  const std::size_t slots = non_key_count + dropped.size();
  // Slot numbers are 16 bits wide, so 65536 slots is the most, the last being 65535.
  if (slots > 65536) {
    return std::unexpected(invalid_value("schema physical column position exceeds u16"));
  }
  // Strictly ascending order rules out duplicates and makes the last entry the largest, so one
  // comparison with slots bounds the whole list. The merge in create needs both.
  for (std::size_t i = 1; i < dropped.size(); ++i) {
    if (dropped[i - 1] >= dropped[i]) {
      return std::unexpected(invalid_value("invalid dropped physical column positions"));
    }
  }
  if (!dropped.empty() && dropped.back() >= slots) {
    return std::unexpected(invalid_value("invalid dropped physical column positions"));
  }
  return {};
}

}  // namespace

// Kept on the heap because a once_flag and an atomic can be neither copied nor moved; moving the
// holder just passes the pointer on.
struct LazyColumnMap::Cell {
  std::once_flag once;
  std::optional<ColumnMap> map;
  std::atomic<bool> built{false};
};

LazyColumnMap::LazyColumnMap() : cell_(std::make_unique<Cell>()) {}
LazyColumnMap::~LazyColumnMap() = default;
LazyColumnMap::LazyColumnMap(const LazyColumnMap&) : cell_(std::make_unique<Cell>()) {}
LazyColumnMap& LazyColumnMap::operator=(const LazyColumnMap& other) {
  // The old map described columns that are being replaced, so it is dropped, and references
  // obtained from get end with it. Self-assignment keeps the map.
  if (this != &other) cell_ = std::make_unique<Cell>();
  return *this;
}
LazyColumnMap::LazyColumnMap(LazyColumnMap&&) noexcept = default;
LazyColumnMap& LazyColumnMap::operator=(LazyColumnMap&&) noexcept = default;

const ColumnMap& LazyColumnMap::get(const std::vector<TableColumn>& columns) const {
  if (!cell_) unreachable("name map of a moved-from schema");
  Cell& cell = *cell_;
  // Only the first successful call looks at columns; later calls return that map even if the
  // columns have changed since. If the build throws, the flag stays unset and the next caller
  // tries again.
  std::call_once(cell.once, [&] {
    cell.map.emplace(columns);
    // Pairs with the acquire load in built(), so a thread that sees true also sees the finished
    // map.
    cell.built.store(true, std::memory_order_release);
  });
  return *cell.map;
}

bool LazyColumnMap::built() const noexcept {
  return cell_ && cell_->built.load(std::memory_order_acquire);
}

bool IndexSchema::is_pure_column_index() const {
  return std::all_of(columns.begin(), columns.end(), [](const IndexKey& k) { return k.column(); });
}

Result<void, SqlError> validate_physical_positions(std::size_t column_count,
                                                   std::size_t non_key_count,
                                                   const std::vector<std::uint16_t>& dropped) {
  ORV_CHECK(check_layout(column_count, non_key_count, dropped));
  if (non_key_count + dropped.size() > kMaxRowSlots) {
    return std::unexpected(
        invalid_value(fmt::format("encoded row exceeds {} physical columns", kMaxRowSlots)));
  }
  return {};
}

Result<void, SqlError> validate_physical_positions(const TableSchema& schema) {
  return validate_physical_positions(schema.columns.size(), schema.non_key_positions().size(),
                                     schema.dropped_physical_positions());
}

Result<TableSchema, SqlError> TableSchema::create(std::string name, std::vector<TableColumn> columns,
                                                  std::vector<std::uint16_t> primary_key,
                                                  std::vector<IndexSchema> indexes,
                                                  std::vector<TableCheckConstraint> checks,
                                                  std::vector<ForeignKeyDef> foreign_keys,
                                                  std::vector<std::uint16_t> dropped) {
  if (columns.size() > kMaxLogicalColumns) {
    return std::unexpected(invalid_value("schema exceeds 65535 logical columns"));
  }
  TableSchema s;
  s.pk_positions_.assign(primary_key.begin(), primary_key.end());
  // Walking the positions upwards leaves non_key_positions_ sorted, which the binary search in
  // slot_of relies on.
  for (std::size_t p = 0; p < columns.size(); ++p) {
    if (std::find(primary_key.begin(), primary_key.end(), p) == primary_key.end()) {
      s.non_key_positions_.push_back(p);
    }
  }
  ORV_CHECK(check_layout(columns.size(), s.non_key_positions_.size(), dropped));

  const std::size_t slots = s.non_key_positions_.size() + dropped.size();
  s.physical_to_logical_.assign(slots, kDroppedSlot);
  std::size_t next_dropped = 0, next_column = 0;
  // Merges the dropped slots with the non-key columns. With five columns, key {0} and dropped {1,
  // 3} there are six slots, holding 1, dropped, 2, dropped, 3, 4, and non_key_slots_ becomes {0,
  // 2, 4, 5}. The earlier check ensures every dropped entry is met once, so next_column stays in
  // range.
  for (std::size_t slot = 0; slot < slots; ++slot) {
    if (next_dropped < dropped.size() && dropped[next_dropped] == slot) {
      ++next_dropped;
      continue;
    }
    s.physical_to_logical_[slot] = s.non_key_positions_[next_column++];
    s.non_key_slots_.push_back(static_cast<std::uint16_t>(slot));
  }
  s.has_virtual_ = std::any_of(columns.begin(), columns.end(), [](const TableColumn& c) {
    return c.generated_kind == GeneratedKind::Virtual;
  });
  s.dropped_ = std::move(dropped);
  s.name = std::move(name);
  for (TableColumn& c : columns) c.answer_from = 0;
  s.columns = std::move(columns);
  s.primary_key = std::move(primary_key);
  s.indexes = std::move(indexes);
  s.check_constraints = std::move(checks);
  s.foreign_keys = std::move(foreign_keys);
  return s;
}

Result<TableSchema, SqlError> TableSchema::from_columns(std::string name,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<std::uint8_t>& collations,
                                                        std::span<const std::uint32_t> answers) {
  if (names.size() > kMaxLogicalColumns) {
    return std::unexpected(invalid_value("schema exceeds 65535 logical columns"));
  }
  std::vector<TableColumn> columns(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    columns[i].name = names[i];
    columns[i].position = static_cast<std::uint16_t>(i);
    const std::uint8_t byte = i < collations.size() ? collations[i] : 0;
    // A byte that names no collation falls back to Binary here, while the stored-schema reader
    // rejects it.
    columns[i].collation = collation_from_byte(byte).value_or(Collation::Binary);
  }
  auto schema = create(std::move(name), std::move(columns), {}, {}, {}, {}, {});
  // Cannot fail: the column count was checked above, and with no key and nothing dropped there are
  // at most 65535 slots.
  if (!schema) unreachable("unrepresentable schema column layout");
  // Must follow create, which resets every answer_from to 0.
  for (std::size_t i = 0; i < schema->columns.size(); ++i) {
    schema->columns[i].answer_from = i < answers.size() ? answers[i] : kAnswerPastLastDot;
  }
  return schema;
}

std::optional<std::size_t> TableSchema::key_index_of(std::size_t position) const {
  for (std::size_t i = 0; i < pk_positions_.size(); ++i) {
    if (pk_positions_[i] == position) return i;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> TableSchema::slot_of(std::size_t position) const {
  const auto it = std::lower_bound(non_key_positions_.begin(), non_key_positions_.end(), position);
  // lower_bound gives the next larger position when there is no match, so a key column needs the
  // equality test. In the layout traced in create, position 3 is at index 2 and so in slot 4.
  if (it == non_key_positions_.end() || *it != position) return std::nullopt;
  return non_key_slots_[static_cast<std::size_t>(it - non_key_positions_.begin())];
}

}  // namespace orvanta::sql
