/*
 * Compares what the database rows say with what the key stores and atom tables hold, and settles
 * the differences. Key checks read memory_regions for slot and generation bindings and set them
 * against the region store's slots: one erases unbound live slots, another only lists regions
 * whose slot was already erased. Idempotency repair is split in two, a scan that builds per-region
 * lists of records without an atom and a separate transaction that deletes them. The scan looks in
 * each table an atom may occupy, including the target of a re-embed under way, so it depends on
 * the mark held in the region's metadata.
 */
#include "mem/regions/open_repairs.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/atom_store_access.h"
#include "core/database_core.h"
#include "core/region_store.h"
#include "core/region_store_access.h"
#include "mem/atoms/stored_columns.h"
#include "mem/edges/similarity_check.h"
#include "mem/lifecycle/forget.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/key_store_records.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/region_rows.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// The error_code overload reports a failed lookup instead of throwing, and a path that cannot be
// examined counts as absent, the same as a missing file.
bool side_file_present(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

}  // namespace

// The switch is tested first, so the path is looked at only when region keys are on.
bool region_key_store_present(DatabaseCore& core) {
  return core.region_store_keys() && side_file_present(core.region_store().path());
}

// Turns on the same region_store_keys() switch as the region check above; only the path differs.
bool atom_key_store_present(DatabaseCore& core) {
  return core.region_store_keys() && side_file_present(core.atom_store().path());
}

namespace {

// The largest value a std::uint32_t holds. A slot is compared with it before the narrowing cast,
// since 4294967296 would otherwise wrap to slot 0 and pass for a binding of that slot.
constexpr std::int64_t kLargestSlot = 0xFFFFFFFF;

// (slot, region id) -> the generation the last such row binds.
using ExpectedBindings = std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t>;

// A generation that fails to decode fails the whole read, while a row with an absent generation, a
// negative id or a slot out of range merely adds no binding. The caller erases live slots that
// have no binding, so whatever is skipped here protects no key.
Result<ExpectedBindings, MemoryError> read_expected_bindings(Connection& connection) {
  sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      "SELECT id, rsk_slot, rsk_gen FROM memory_regions WHERE encrypted = 1 AND rsk_slot IS NOT "
      "NULL"));
  ExpectedBindings expected;
  for (const sql::Row& row : rows.rows) {
    if (row.size() < 3) return std::unexpected(invalid("unexpected fetched row shape"));
    // The generation is checked on every row, also on one skipped below.
    const std::optional<std::uint64_t> generation = ORV_TRY(decode_rsk_gen(row[2]));
    if (!generation) continue;
    const Value& id = row[0];
    const Value& slot = row[1];
    if (!id.is(sql::TypeTag::Integer) || id.as_integer() < 0) continue;
    if (!slot.is(sql::TypeTag::Integer) || slot.as_integer() < 0 ||
        slot.as_integer() > kLargestSlot) {
      continue;
    }
    // The region id is part of the key, so a row of region 8 naming slot 3 does not count as a
    // binding for slot 3 when the store says region 7 holds it.
    expected[{static_cast<std::uint32_t>(slot.as_integer()),
              static_cast<std::uint64_t>(id.as_integer())}] = *generation;
  }
  return expected;
}

}  // namespace

// Works in two passes over one list of live slots, both under the guard. Take slot 3, live for
// region 7 at generation 5: a row binding generation 5 keeps it, a row binding 6 refuses the store
// in the first pass, and a row binding 4 or no row at all lets the second pass erase it.
Result<void, MemoryError> check_encrypted_region_keys(const std::shared_ptr<DatabaseCore>& core) {
  LifecycleGuard guard(core);
  auto live = core->region_slots();
  if (!live) return std::unexpected(MemoryError(std::move(live).error()));
  // With no live slot there is nothing to judge, so no connection is opened.
  if (live->empty()) return {};

  Connection connection = ORV_TRY(open_connection(core));
  const ExpectedBindings expected = ORV_TRY(read_expected_bindings(connection));
  // A row of a slot's region bound past the slot's generation says the
  // store is behind the rows (an older copy): it is refused before any key
  // is erased, since none is this check's to judge.
  for (const RegionSlotEntry& slot : *live) {
    auto bound = expected.find({slot.slot, slot.region_id});
    if (bound == expected.end() || bound->second <= slot.generation) continue;
    // Built only to describe the slot in the error; its key bytes stay empty.
    const SlotReadResult found =
        KeySlotRecord{SlotState::Live, slot.region_id, slot.generation, {}};
    // The name only makes the message readable. If the row is gone or its name is not text, the
    // region is given by its id instead.
    const sql::session::QueryResult name = ORV_TRY(query_rows(
        connection, fmt::format("SELECT name FROM memory_regions WHERE id = {}", slot.region_id)));
    const std::string what =
        !name.rows.empty() && !name.rows[0].empty() && name.rows[0][0].is(sql::TypeTag::Text)
            ? fmt::format("region '{}'", name.rows[0][0].as_text())
            : fmt::format("region {}", slot.region_id);
    return std::unexpected(store_behind_rows("region key store", core->region_store().path(),
                                             "slot", slot.slot, found, what, bound->second));
  }
  // Reached only when no slot lies behind its row, so from here a mismatch means an older binding
  // or none. An erase that fails ends the pass; slots erased before it stay erased, and the next
  // run starts again from the slots still live.
  ListenerContext context = guard.context();
  for (const RegionSlotEntry& slot : *live) {
    auto bound = expected.find({slot.slot, slot.region_id});
    if (bound != expected.end() && bound->second == slot.generation) continue;
    auto erased = core->erase_region_slot(context, slot.slot, slot.region_id, slot.generation);
    if (!erased) return std::unexpected(MemoryError(std::move(erased).error()));
  }
  return {};
}

// Only reads: it collects the bindings first, fetches their slot records in one call, then judges
// each record against the owner and generation its row names.
Result<std::vector<std::string>, MemoryError> regions_with_erased_keys(
    const std::shared_ptr<DatabaseCore>& core) {
  Connection connection = ORV_TRY(open_connection(core));
  std::vector<std::string> names;
  // The side file is tested first, so the query for recorded atom keys runs only when that file is
  // absent.
  if (!atom_key_store_present(*core) && ORV_TRY(atom_keys_recorded(connection))) return names;
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      "SELECT name, id, rsk_slot, rsk_gen FROM memory_regions WHERE encrypted = 1 AND rsk_slot "
      "IS NOT NULL AND rsk_gen > 0"));
  // What a row claims about its slot, kept until the records arrive. Entry i belongs to slots[i],
  // so the two vectors must grow together.
  struct Bound {
    std::string name;
    std::uint64_t owner = 0;
    std::uint64_t generation = 0;
  };
  std::vector<Bound> bound;
  std::vector<std::uint32_t> slots;
  for (const sql::Row& row : rows.rows) {
    if (row.size() < 4) return std::unexpected(invalid("unexpected fetched row shape"));
    // A row that does not decode is left to the reads that refuse it.
    if (!row[0].is(sql::TypeTag::Text) || !row[1].is(sql::TypeTag::Integer) ||
        row[1].as_integer() < 0)
      continue;
    // The results are kept rather than unwrapped with ORV_TRY, so a row that fails to decode is
    // passed over and the other regions are still examined.
    Result<std::optional<std::uint32_t>, MemoryError> slot = decode_rsk_slot(row[2]);
    Result<std::optional<std::uint64_t>, MemoryError> generation = decode_rsk_gen(row[3]);
    if (!slot || !*slot || !generation || !*generation) continue;
    bound.push_back({std::string(row[0].as_text()), static_cast<std::uint64_t>(row[1].as_integer()),
                     **generation});
    slots.push_back(**slot);
  }
  // No usable binding means the region store is not read at all.
  if (slots.empty()) return names;
  auto records = core->read_region_slots(slots);
  if (!records) return std::unexpected(MemoryError(std::move(records).error()));
  // Records are matched to bindings by position, and the second bound keeps the index inside the
  // returned records.
  for (std::size_t i = 0; i < bound.size() && i < records->size(); ++i) {
    Result<BoundSlot, StorageError> judged =
        judge_bound_slot((*records)[i], bound[i].owner, bound[i].generation);
    // Only a clear Erased verdict adds a name. A failed judgement is not reported here, because a
    // listed region is going to be dropped.
    if (judged && *judged == BoundSlot::Erased) names.push_back(std::move(bound[i].name));
  }
  return names;
}

namespace {

// The atom ids of one region's idempotency records, in row order.
struct RegionIdempotencyAtoms {
  std::int64_t region_id = 0;
  std::vector<std::int64_t> atom_ids;
};

// The records grouped by region, regions in order of first appearance.
Result<std::vector<RegionIdempotencyAtoms>, MemoryError> read_idempotency_groups(Connection& connection) {
  sql::session::QueryResult rows =
      ORV_TRY(query_rows(connection, "SELECT region_id, atom_id FROM memory_idempotency"));
  std::vector<RegionIdempotencyAtoms> groups;
  // Holds positions in groups rather than pointers, which would dangle when the vector grows.
  std::unordered_map<std::int64_t, std::size_t> index;
  for (const sql::Row& row : rows.rows) {
    if (row.size() < 2) return std::unexpected(invalid("unexpected fetched row shape"));
    const std::int64_t region_id = ORV_TRY(expect_integer(row[0]));
    const std::int64_t atom_id = ORV_TRY(expect_integer(row[1]));
    // groups.size() is taken before the push, so a new region's index is the place it is about to
    // fill. Rows (7,100), (9,5), (7,101) give region 7 with atoms 100 and 101, then region 9 with
    // atom 5.
    auto [it, inserted] = index.try_emplace(region_id, groups.size());
    if (inserted) groups.push_back(RegionIdempotencyAtoms{region_id, {}});
    groups[it->second].atom_ids.push_back(atom_id);
  }
  return groups;
}

// One region row's candidate atom tables: its current table and, while a
// re-embed rewrites its vectors, the target table.
Result<std::vector<std::string>, MemoryError> candidate_tables(const sql::Row& row) {
  if (row.size() < 6) return std::unexpected(invalid("unexpected fetched row shape"));
  const std::uint16_t dim = ORV_TRY(decode_stored_dim(row[1]));
  const std::string_view metric_text = ORV_TRY(expect_text(row[2]));
  const EmbeddingMetric metric = ORV_TRY(parse_stored_metric(metric_text));
  const bool encrypted = ORV_TRY(expect_flag(row[3], "encrypted"));
  // This check is also what lets read_candidates call as_integer() on the same column.
  const std::int64_t id = ORV_TRY(expect_integer(row[0]));
  std::vector<std::string> tables{atom_table_name(dim, metric, encrypted)};
  std::optional<std::string> target =
      ORV_TRY(reembed_target_table(row[5], row[4], id, dim, metric, encrypted));
  if (target) tables.push_back(std::move(*target));
  return tables;
}

// Region id -> candidate tables, for every region row.
Result<std::unordered_map<std::int64_t, std::vector<std::string>>, MemoryError> read_candidates(
    Connection& connection) {
  // One undecodable region row fails the whole read. Leaving it out would make the region look
  // deleted, and all its idempotency records would be listed for removal.
  sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      "SELECT id, embedding_dim, embedding_metric, encrypted, model_id, CAST(metadata AS TEXT) "
      "FROM memory_regions"));
  std::unordered_map<std::int64_t, std::vector<std::string>> candidates;
  for (const sql::Row& row : rows.rows) {
    std::vector<std::string> tables = ORV_TRY(candidate_tables(row));
    candidates[row[0].as_integer()] = std::move(tables);
  }
  return candidates;
}

}  // namespace

// Both table names are built with the same encrypted flag, so only a change of dimension or metric
// can give a different target.
Result<std::optional<std::string>, MemoryError> reembed_target_table(
    const Value& metadata, const Value& model_id, std::int64_t region_id, std::uint16_t dim,
    EmbeddingMetric metric, bool encrypted) {
  if (!metadata.is_null() && !metadata.is(sql::TypeTag::Text)) {
    return std::unexpected(
        invalid(fmt::format("memory region {} has unreadable metadata", region_id)));
  }
  std::optional<std::string_view> text;
  if (!metadata.is_null()) text = metadata.as_text();
  const std::optional<ReembedMark> mark = ORV_TRY(ReembedMark::from_metadata(text, region_id));
  // Without a mark the model id is not looked at, so its type matters only for a marked region.
  if (!mark) return std::optional<std::string>();
  const std::string_view model = ORV_TRY(expect_text(model_id));
  // A repair-phase mark rewrites nothing; it must name the stored shape.
  ORV_CHECK(check_repair_mark(*mark, model, dim, metric, region_id));
  if (mark->phase == ReembedPhase::Repair) return std::optional<std::string>();
  const EmbeddingMetric target_metric = ORV_TRY(parse_stored_metric(mark->to_metric));
  std::string target = atom_table_name(mark->to_dim, target_metric, encrypted);
  // A re-embed that changes only the model rewrites vectors in place; returning none keeps the
  // same table from being searched twice.
  if (target == atom_table_name(dim, metric, encrypted)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(target));
}

Result<std::vector<IdempotencyCleanup>, MemoryError> find_orphan_idempotency(
    Connection& connection) {
  const std::vector<RegionIdempotencyAtoms> groups = ORV_TRY(read_idempotency_groups(connection));
  std::vector<IdempotencyCleanup> cleanups;
  // Without records the region rows are not read, so an unreadable one cannot fail this scan.
  if (groups.empty()) return cleanups;
  const auto candidates = ORV_TRY(read_candidates(connection));
  for (const RegionIdempotencyAtoms& group : groups) {
    auto tables = candidates.find(group.region_id);
    // Stays empty when the region has no row, which makes every record of the group an orphan.
    // Otherwise, with records for atoms 100, 101 and 102 and only 100 and 102 in the tables, the
    // cleanup lists 101.
    std::unordered_set<std::int64_t> found;
    if (tables != candidates.end())
      found = ORV_TRY(existing_atom_ids(connection, tables->second, group.region_id, group.atom_ids));
    IdempotencyCleanup cleanup{group.region_id, {}};
    for (std::int64_t atom_id : group.atom_ids) {
      if (!found.contains(atom_id)) cleanup.atom_ids.push_back(atom_id);
    }
    // Groups with nothing to delete are dropped here, which keeps the id list in
    // cleanup_idempotency's IN clause from being empty.
    if (!cleanup.atom_ids.empty()) cleanups.push_back(std::move(cleanup));
  }
  return cleanups;
}

Result<void, MemoryError> cleanup_idempotency(Connection& connection,
                                              std::span<const IdempotencyCleanup> groups) {
  // The first failing delete returns its error out of the lambda, so the groups after it are not
  // attempted.
  return run_transaction(connection, [&]() -> Result<void, MemoryError> {
    for (const IdempotencyCleanup& group : groups) {
      const Value region_id = Value::integer(group.region_id);
      // The ids are 64-bit integers written straight into the statement, so no text value reaches
      // the SQL; the region id is bound as $1.
      ORV_TRY(run_params(
          connection,
          fmt::format("DELETE FROM memory_idempotency WHERE region_id = $1 AND atom_id IN ({})",
                      join_ids_spaced(group.atom_ids)),
          {&region_id, 1}));
    }
    return {};
  });
}

}  // namespace orvanta::mem
