#include "sql/catalog/index_build.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "sql/catalog/index_build_runs.h"
#include "sql/catalog/key_twins.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/rows/decode_plan.h"
#include "sql/eval/eval_expr_services.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

SqlError unsupported(std::string text) { return SqlError(SqlError::Unsupported{std::move(text)}); }

bool interrupted(const CancelFlag* flag, const WriteTxn* txn) {
  return is_cancelled(flag) || (txn != nullptr && cancel_requested(txn->cancel_token));
}

// The definition checks of an inverted index and its build target.
Result<InvertedTarget, SqlError> plan_inverted(const TableSchema& table, const IndexSchema& index) {
  const IndexKey::Column* key = index.columns.size() == 1 ? index.columns[0].column() : nullptr;
  if (key == nullptr || key->position >= table.columns.size()) {
    return std::unexpected(unsupported("inverted index requires exactly one column key"));
  }
  const DataType type = table.columns[key->position].data_type;
  switch (index.kind.tag) {
    case IndexKind::Tag::Gin:
      if (type.tag() != TypeTag::Json && type.tag() != TypeTag::Jsonb) {
        return std::unexpected(unsupported("GIN index requires a JSON or JSONB column"));
      }
      break;
    case IndexKind::Tag::Fts:
      if (type.tag() != TypeTag::Text && type.tag() != TypeTag::TsVector) {
        return std::unexpected(
            unsupported(fmt::format("FTS index requires a TEXT or TSVECTOR column, got {}", type.to_string())));
      }
      break;
    case IndexKind::Tag::Ann:
      if (type.tag() != TypeTag::Vector) {
        return std::unexpected(
            unsupported(fmt::format("ANN index requires a VECTOR column, got {}", type.to_string())));
      }
      break;
    case IndexKind::Tag::BTree: break;
  }
  if (index.unique) return std::unexpected(unsupported("UNIQUE not supported on inverted indexes"));
  return InvertedTarget{key->position, index.kind};
}

// Stores a build's entries one at a time, in key order after the ones before
// (an inverted index's given by their build keys, index_build_row.h).
class EntryWriter {
 public:
  EntryWriter(const IndexSchema& index, const CancelFlag* cancel, WriteTxn& txn, std::string_view tree)
      : index_(index), cancel_(cancel), txn_(txn), tree_(tree),
        inverted_(index.kind.tag == IndexKind::Tag::Gin || index.kind.tag == IndexKind::Tag::Fts) {}

  Result<void, SqlError> operator()(EntryBytes key, EntryBytes value) {
    if (interrupted(cancel_, &txn_)) return std::unexpected(cancelled_error());
    if (inverted_) {
      inverted_entry_key(key, stored_key_);
      key = stored_key_;
    }
    auto inserted = txn_.table_insert(tree_, key, value);
    if (!inserted) return std::unexpected(SqlError(std::move(inserted).error()));
    // A replaced key: table_insert reports whether the key was new.
    if (index_.unique && !*inserted) return std::unexpected(SqlError(SqlError::UniqueViolation{index_.name}));
    return {};
  }

  // Cells [from, to) of another tree's leaf, in key order after the entries
  // before, as many as go in whole (WriteTxn::table_append_cells): each above
  // the last, so none replaces a key.
  Result<std::size_t, SqlError> append_cells(const Page& leaf, std::size_t from, std::size_t to) {
    if (interrupted(cancel_, &txn_)) return std::unexpected(cancelled_error());
    if (inverted_) return std::size_t{0};
    auto appended = txn_.table_append_cells(tree_, leaf, from, to);
    if (!appended) return std::unexpected(SqlError(std::move(appended).error()));
    return *appended;
  }

 private:
  const IndexSchema& index_;
  const CancelFlag* cancel_;
  WriteTxn& txn_;
  std::string_view tree_;
  bool inverted_;
  KeyBuffer stored_key_;
};

}  // namespace

std::string index_tree_name(std::string_view table, std::string_view index) {
  std::string out;
  assign_index_tree_name(out, table, index);
  return out;
}

void assign_index_tree_name(std::string& out, std::string_view table, std::string_view index) {
  out.assign("__idx_").append(table).append("_").append(index);
}

KeyBuffer join_key_with_separator(std::span<const std::uint8_t> first,
                                  std::span<const std::uint8_t> second) {
  KeyBuffer out;
  out.reserve(first.size() + second.size() + 1);
  out.insert(out.end(), first.begin(), first.end());
  out.push_back(0x1F);
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

Result<IndexBuildPlan, SqlError> build_index(const TableSchema& table, const IndexSchema& index,
                                             const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  const ExprServices& exprs = eval::EvalExprServices::instance();
  IndexBuildPlan plan;
  plan.table = &table;
  plan.index = &index;
  plan.cancel = cancel;
  if (index.kind.tag != IndexKind::Tag::BTree) plan.inverted = ORV_TRY(plan_inverted(table, index));

  const auto& pk = table.primary_key_positions();
  plan.primary_key.assign(pk.begin(), pk.end());
  std::vector<std::size_t> positions(pk.begin(), pk.end());
  for (const IndexKey& part : index.columns) {
    if (const IndexKey::Column* c = part.column()) {
      if (c->position >= table.columns.size()) {
        return std::unexpected(invalid_value(fmt::format("index '{}' names a column outside its table", index.name)));
      }
      positions.push_back(c->position);
    } else if (const IndexKey::Expression* e = part.expression(); e != nullptr && e->expr) {
      auto refs = collect_sorted_positions(*e->expr, table.columns, exprs);
      positions.insert(positions.end(), refs.begin(), refs.end());
    }
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  plan.row_plan = plan_column_decode(table, positions, exprs);

  if (index.predicate_expr) {
    const auto refs = collect_sorted_positions(*index.predicate_expr, table.columns, exprs);
    if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
    plan.predicate_plan = plan_column_decode(table, refs, exprs);
    plan.row_plan = plan.row_plan.without_columns(plan.predicate_plan->requested_positions);
    (void)table.column_map();
  }
  return plan;
}

namespace {

// Entries a build's list holds without growing: half a buffer's budget (the
// entries' bytes take the other half).
std::uint64_t entry_room_in_budget() {
  return std::min(index_build_buffer_budget() / (2 * PackedEntries::kEntryOverhead) + 1, std::uint64_t{1} << 24);
}

// An empty batch of the plan's form. An ANN index stores no entries, so its
// rows need not be read at all (`reads_rows` is false).
Result<KeyValueBatch, SqlError> start_index_batch(const IndexBuildPlan& plan, std::optional<std::uint64_t> rows,
                                                  bool& reads_rows) {
  KeyValueBatch batch;
  reads_rows = true;
  if (plan.inverted && plan.inverted->kind.tag == IndexKind::Tag::Ann) {
    reads_rows = false;
    batch.form = KeyValueBatch::Unstored{*plan.inverted};
    return batch;
  }
  KeyValueBatch::Ordered ordered;
  // Room up front, bounded by the budget's share: an ordered index has one
  // entry per row at most (bounded as well by the count that comes from the
  // file), an inverted one as many as the rows' terms.
  if (plan.inverted) {
    ordered.entries.reserve(static_cast<std::size_t>(entry_room_in_budget()));
  } else if (rows) {
    ordered.entries.reserve(static_cast<std::size_t>(std::min(*rows, entry_room_in_budget())));
  }
  batch.form = std::move(ordered);
  return batch;
}

}  // namespace

Result<KeyValueBatch, SqlError> scan_write_table_into_batch(const IndexBuildPlan& plan, WriteTxn& txn,
                                                            std::string_view table, SortedRuns* runs) {
  auto rows = txn.table_info(table);
  bool reads_rows = true;
  KeyValueBatch batch =
      ORV_TRY(start_index_batch(plan, rows ? std::optional<std::uint64_t>(*rows) : std::nullopt, reads_rows));
  if (!reads_rows) return batch;
  auto* ordered = runs != nullptr ? std::get_if<KeyValueBatch::Ordered>(&batch.form) : nullptr;
  const ExprServices& exprs = eval::EvalExprServices::instance();
  const std::size_t budget = index_build_buffer_budget();
  Row row;
  std::vector<Value> primary_key;
  primary_key.reserve(plan.primary_key.size());
  // Past the budget the walk stops after the row, the held entries become a
  // run, and the walk resumes at the next key: the transaction moves pages
  // out only while no walk holds one.
  KeyBuffer resume;
  // When the budget capped the entry list's room below the table's rows (or
  // the rows' terms, which are not known ahead), a run is written before the
  // list would grow. A row whose terms pass the room grows it once; the room
  // goes back to the budget's share after the run.
  const std::size_t room = ordered != nullptr ? ordered->entries.capacity() : 0;
  const bool capped = ordered != nullptr && (plan.inverted || (rows && room < *rows));
  bool stepping = ordered != nullptr && runs->checks_steps();
  const std::size_t step = SortedRuns::stream_step(budget);
  for (;;) {
    bool full = false;
    ORV_CHECK(scan_named_table_write(txn, table, resume, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      const std::size_t before = ordered != nullptr ? ordered->entries.size() : 0;
      ORV_CHECK(collect_index_entries(plan, k, v, row, primary_key, batch, exprs));
      if (ordered == nullptr || ordered->entries.size() == before) return true;
      const bool room = !capped || ordered->entries.size() < ordered->entries.capacity();
      if (ordered->entries.held_bytes() < budget && room) {
        // A step in key order pauses the walk to be streamed; one out of
        // order turns streaming off and the budget fills on.
        if (!stepping || ordered->entries.size() < step) return true;
        if (!runs->step_continues(ordered->entries)) {
          stepping = false;
          return true;
        }
      }
      full = true;
      resume.assign(k.begin(), k.end());
      resume.push_back(0);  // the least key after `k`
      return false;
    }));
    if (!full) break;
    ORV_CHECK(runs->write_run(txn, ordered->entries));
    if (capped) ordered->entries.shrink_room(room);
    if (auto spilled = txn.spill_if_over(); !spilled) return std::unexpected(SqlError(std::move(spilled).error()));
  }
  if (ordered != nullptr) {
    ORV_CHECK(runs->finish_runs(txn));
    // The blocks kept for the next budget are not needed by the merge.
    ordered->entries.release_spare();
  }
  if (interrupted(plan.cancel, &txn)) return std::unexpected(cancelled_error());
  return batch;
}

Result<std::optional<KeyValueBatch>, SqlError> scan_table_into_batch(const IndexBuildPlan& plan, ReadTxn& txn,
                                                                     std::string_view table, std::size_t budget) {
  bool reads_rows = true;
  KeyValueBatch batch = ORV_TRY(start_index_batch(plan, std::nullopt, reads_rows));
  if (!reads_rows) return batch;
  const auto* ordered = budget != 0 ? std::get_if<KeyValueBatch::Ordered>(&batch.form) : nullptr;
  const ExprServices& exprs = eval::EvalExprServices::instance();
  Row row;
  std::vector<Value> primary_key;
  primary_key.reserve(plan.primary_key.size());
  // A read walk stops only through an error: a failed step, or a batch past
  // the budget, ends it with a stand-in that is not the result.
  std::optional<SqlError> step_error;
  bool over_budget = false;
  auto scanned = scan_named_tree_read(txn, table, [&](EntryBytes k, EntryBytes v) -> Result<void, SqlError> {
    if (auto r = collect_index_entries(plan, k, v, row, primary_key, batch, exprs); !r) {
      step_error = std::move(r).error();
      return std::unexpected(cancelled_error());
    }
    if (ordered != nullptr && ordered->entries.held_bytes() > budget) {
      over_budget = true;
      return std::unexpected(cancelled_error());
    }
    return {};
  });
  // The step's own error first: a walk may end with a stand-in error once a
  // step has failed.
  if (step_error) return std::unexpected(std::move(*step_error));
  if (over_budget) return std::nullopt;
  if (!scanned) return std::unexpected(std::move(scanned).error());
  if (is_cancelled(plan.cancel)) return std::unexpected(cancelled_error());
  return batch;
}

namespace {

Result<void, SqlError> store_btree_index(const IndexBuildPlan& plan, WriteTxn& txn, std::string_view tree) {
  EntryWriter put(*plan.index, plan.cancel, txn, tree);
  SortedRuns runs;
  // An inverted index stores its entries under keys other than the build
  // keys they sort by, so streamed entries could not be taken back out of
  // its tree into a run: its builds always sort.
  if (!plan.inverted) runs.stream_into(put);
  KeyValueBatch batch = ORV_TRY(scan_write_table_into_batch(plan, txn, plan.table->name, &runs));
  if (!runs.streamed() && runs.empty()) {
    return write_index_entries(*plan.index, plan.cancel, txn, tree, std::move(batch));
  }
  const auto& held = std::get<KeyValueBatch::Ordered>(batch.form).entries;
  if (runs.checks_steps() && ORV_TRY(runs.finish_stream(held))) return {};
  if (runs.follows_stream(held)) return runs.merge(txn, held, put);
  // Entries that sort among the streamed ones: the tree must still be that
  // of one sorted pass, so the streamed tree joins the merge into a fresh
  // tree, which then takes its name.
  const std::string fresh = std::string(tree) + "\x1F" "rebuilt";
  if (auto created = txn.create_table(fresh); !created) return std::unexpected(SqlError(std::move(created).error()));
  EntryWriter put_fresh(*plan.index, plan.cancel, txn, fresh);
  if (runs.empty() && index_build_copies_leaves()) {
    ORV_CHECK(runs.merge_leaves_with_tree(
        txn, tree, held, put_fresh,
        [&](const Page& leaf, std::size_t from, std::size_t to) { return put_fresh.append_cells(leaf, from, to); }));
  } else {
    ORV_CHECK(runs.merge_with_tree(txn, tree, held, put_fresh));
  }
  if (auto dropped = txn.drop_table(tree); !dropped) return std::unexpected(SqlError(std::move(dropped).error()));
  if (auto renamed = txn.rename_table(fresh, tree); !renamed) {
    return std::unexpected(SqlError(std::move(renamed).error()));
  }
  return {};
}

}  // namespace

Result<void, SqlError> build_btree_index(const IndexBuildPlan& plan, WriteTxn& txn,
                                         std::string_view tree) {
  ORV_CHECK(store_btree_index(plan, txn, tree));
  // Equal keys the key order keeps apart (-0.0 and 0.0, NaNs) met no
  // replaced key on the way in.
  if (plan.index->unique && !plan.inverted) {
    ORV_CHECK(refuse_key_twins(txn, tree, plan.index->name, plan.index->columns.size()));
  }
  return {};
}

Result<void, SqlError> write_index_entries(const IndexSchema& index, const CancelFlag* cancel,
                                           WriteTxn& txn, std::string_view tree,
                                           KeyValueBatch batch) {
  if (std::holds_alternative<KeyValueBatch::Unstored>(batch.form)) return {};
  const PackedEntries& entries = std::get<KeyValueBatch::Ordered>(batch.form).entries;
  // In key order every insert lands at the right edge of the tree, where
  // the B+tree appends without a descent. The stored tree is the same in
  // any order; equal keys end up adjacent, so a unique index still meets
  // its first duplicate.
  EntryWriter put(index, cancel, txn, tree);
  for (std::size_t i : entries.key_order()) ORV_CHECK(put(entries[i].key, entries[i].value));
  return {};
}

}  // namespace orvanta::sql::catalog
