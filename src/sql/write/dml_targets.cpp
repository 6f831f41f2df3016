/*
 * Collects or deletes the rows an UPDATE or DELETE aims at. scan_dml_targets plans an access path
 * for the WHERE, and TargetScan walks it, decoding each entry and copying it out with its key. A
 * path may yield more rows than the WHERE selects, so unless the scan reports the WHERE as
 * decided, filter_targets_by_where has to follow. delete_dml_targets plans nothing and collects
 * nothing: it lets a test on the stored bytes choose the entries to remove. The transaction's
 * cancel token is tested along the way and ends the work with an error.
 */
#include "sql/write/dml_targets.h"

#include <algorithm>
#include <variant>

#include "common/internal_error.h"
#include "sql/catalog/named_tree_scan.h"
#include "sql/catalog/stored_row.h"
#include "sql/eval/eval_context.h"
#include "sql/eval/eval_expr_services.h"
#include "sql/plan/access_path.h"
#include "sql/plan/entry_source.h"
#include "sql/plan/in_list_keys.h"
#include "sql/plan/scan.h"
#include "txn/write_txn.h"
#include "sql/value/value_equals.h"

namespace orvanta::sql::write {

namespace {

using plan::EntryBytes;
using Op = frontend::BinaryOperator;

// The length test comes first, or std::equal would read past a key shorter than the prefix. An
// empty prefix matches every key.
bool target_key_starts_with(EntryBytes key, const KeyBuffer& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// What a walk does with an entry: collect it, pass over it, or end. Stop relies on the walk's
// order, where no later entry can come back under an upper bound already passed.
enum class Verdict : std::uint8_t { In, Skip, Stop };

// A failed upper bound ends the walk and wins over a failed lower bound,
// which only passes the entry over. A NaN never ends it (plan::test_bounds).
Verdict target_bound_verdict(const Value& v, const std::vector<plan::KeyBound>& bounds) {
  if (is_real_nan(v)) return plan::test_bounds(v, bounds) == plan::RangeVerdict::InRange ? Verdict::In : Verdict::Skip;
  // With bounds > 10 and <= 20, the value 10 is skipped, 20 is in and 21 stops the walk. With > 30
  // and < 20, the value 25 fails both and stops it, since upper bounds are tested first.
  for (const plan::KeyBound& b : bounds) {
    const int c = Value::cmp_mixed(v, b.value);
    if ((b.op == Op::Lt && c >= 0) || (b.op == Op::LtEq && c > 0)) return Verdict::Stop;
  }
  for (const plan::KeyBound& b : bounds) {
    const int c = Value::cmp_mixed(v, b.value);
    if ((b.op == Op::Gt && c <= 0) || (b.op == Op::GtEq && c < 0)) return Verdict::Skip;
  }
  return Verdict::In;
}

// Serves a single scan: run moves the collected rows out at its end, so an instance is not meant
// to be run twice.
class TargetScan {
 public:
  // 2^22 is 4,194,304 rows. A larger table still scans in full; the vector just grows past this
  // first reservation.
  static constexpr std::uint64_t kReserveLimit = std::uint64_t{1} << 22;  // rows

  TargetScan(WriteTxn& txn, const TableSchema& schema, const TargetKeep* keep)
      : txn_(txn), schema_(schema), keep_(keep), source_(txn) {}

  Result<UpdateTargets, SqlError> run(const plan::AccessPath& path, const Expr* where) {
    if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
    // Asked before the kind of path is looked at, so a usable IN list takes the place of the walk
    // the plan named.
    if (const auto keys = plan::in_list_keys(schema_, where, path)) {
      // The walk narrowed to the listed keys; the caller's WHERE filter still decides.
      ORV_CHECK(plan::visit_keys_with(source_, schema_, *keys, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        // This visit does not go through the walk helper below, so it has to test the token
        // itself.
        if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
        ORV_CHECK(push(k, v));
        return true;
      }));
    } else if (const auto* lookup = std::get_if<plan::PkLookup>(&path)) {
      const KeyBuffer key = ORV_TRY(encode_key_values(lookup->values));
      ORV_CHECK(fetch(key));
    } else if (const auto* prefix = std::get_if<plan::PkPrefixScan>(&path)) {
      ORV_CHECK(walk(schema_.name, prefix->prefix, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        // Keys sharing a prefix lie side by side, so the first one without it ends the walk.
        if (!target_key_starts_with(k, prefix->prefix)) return false;
        ORV_CHECK(push(k, v));
        return true;
      }));
    } else if (const auto* range = std::get_if<plan::PkRangeScan>(&path)) {
      ORV_CHECK(walk(schema_.name, range->start, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        // Only the leading key value is decoded, the one the bounds speak of. The start key merely
        // positions the walk; the verdict still weighs every entry met.
        const DecodedKeyValue first = ORV_TRY(decode_key_value(k));
        switch (target_bound_verdict(first.value, range->bounds)) {
          case Verdict::Stop: return false;
          case Verdict::Skip: return true;
          case Verdict::In: break;
        }
        ORV_CHECK(push(k, v));
        return true;
      }));
    } else if (const auto* index = std::get_if<plan::IndexScan>(&path)) {
      ORV_CHECK(index_walk(*index));
    } else if (std::holds_alternative<plan::FullScan>(path)) {
      // Room for every row up front: growing by doubling would touch twice
      // the memory. Untouched room costs no page.
      const std::uint64_t stored = ORV_TRY(source_.entry_count(schema_.name));
      out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stored, kReserveLimit)));
      ORV_CHECK(walk(schema_.name, {}, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        ORV_CHECK(push(k, v));
        return true;
      }));
    } else {
      unreachable("InvertedScan only from plan_select_inverted");
    }
    // out_ is a member, so without the explicit move the whole list would be copied.
    return std::move(out_);
  }

 private:
  template <class F>
  Result<void, SqlError> walk(std::string_view tree, EntryBytes start, F&& step) {
    // Tests the token ahead of every step, which spares the branches of run from doing so.
    return source_.walk_with(tree, start, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
      return step(k, v);
    });
  }

  // Decodes the entry, lets the keep test turn it down, and stores what remains. The key is copied
  // into a buffer of its own because EntryBytes is only a view of the entry being visited.
  Result<void, SqlError> push(EntryBytes key, EntryBytes value) {
    const ColumnEvalContext ctx{eval::EvalExprServices::instance(), nullptr};
    Row row = ORV_TRY(catalog::decode_table_row(schema_, key, value, ctx));
    if (keep_ != nullptr && !ORV_TRY((*keep_)(row))) return {};
    out_.push_back(TargetRow{KeyBuffer(key.begin(), key.end()), std::move(row)});
    return {};
  }

  // One row by key; a missing row yields nothing.
  Result<void, SqlError> fetch(const KeyBuffer& key) {
    ORV_CHECK(source_.get_visit(schema_.name, key, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      ORV_CHECK(push(k, v));
      return true;
    }));
    return {};
  }

  // Works in two passes: the index walks gather primary keys, then each key fetches its row.
  // Targets therefore come out in index order, not in primary key order.
  Result<void, SqlError> index_walk(const plan::IndexScan& p) {
    // The schema's column count for the index replaces the plan's when the name is found; it is
    // needed to tell the index columns of an entry from its primary key.
    std::size_t index_columns = p.columns.size();
    for (const IndexSchema& i : schema_.indexes) {
      if (i.name == p.index_name) {
        index_columns = i.columns.size();
        break;
      }
    }
    std::vector<KeyBuffer> keys;
    const std::size_t pk_columns = schema_.primary_key.size();
    // One walk per probe (a probed path has no bounds), else one under the prefix.
    for (const KeyBuffer& prefix : plan::index_walk_prefixes(p)) {
      // The seek may start beyond the prefix, at a lower bound, but entries are still matched
      // against the prefix itself.
      KeyBuffer start = prefix;
      if (auto seek = plan::seek_key_for_bounds(prefix, p.bounds)) start = std::move(*seek);
      ORV_CHECK(walk(p.index_table, start, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
        if (!target_key_starts_with(k, prefix)) return false;
        if (!p.bounds.empty() && index_columns > p.equality_columns) {
          // The bounds apply to the column after the equality columns. For an index on (a, b) with
          // a = 5 AND b > 10, one value is decoded and its length becomes the offset, so the next
          // value read is b.
          std::size_t offset = 0;
          for (std::size_t i = 0; i < p.equality_columns; ++i) {
            offset += ORV_TRY(decode_key_value(k.subspan(offset))).consumed;
          }
          const DecodedKeyValue next = ORV_TRY(decode_key_value(k.subspan(offset)));
          switch (target_bound_verdict(next.value, p.bounds)) {
            // Ends the walk for this prefix only; the loop goes on with the next one.
            case Verdict::Stop: return false;
            case Verdict::Skip: return true;
            case Verdict::In: break;
          }
        }
        keys.push_back(ORV_TRY(plan::index_entry_primary_key(k, v, p.unique, index_columns, pk_columns)));
        return true;
      }));
    }
    for (const KeyBuffer& key : keys) {
      if (cancel_requested(txn_.cancel_token)) return std::unexpected(cancelled_error());
      ORV_CHECK(fetch(key));
    }
    return {};
  }

  WriteTxn& txn_;
  const TableSchema& schema_;
  const TargetKeep* keep_;
  plan::WriteSource source_;
  UpdateTargets out_;
};

}  // namespace

Result<UpdateTargets, SqlError> scan_dml_targets(WriteTxn& txn, const TableSchema& schema, const Expr* where,
                                                 bool* where_decided, const TargetKeep* keep) {
  const plan::AccessPath path = plan::plan_access_path(schema, where, false);
  // Only a primary key lookup or range can settle the WHERE. All other paths report false, which
  // is harmless without a WHERE, as the filter then returns at once.
  if (where_decided != nullptr) {
    const auto* lookup = std::get_if<plan::PkLookup>(&path);
    const auto* range = std::get_if<plan::PkRangeScan>(&path);
    *where_decided = (lookup != nullptr && lookup->exact) || (range != nullptr && range->exact);
  }
  TargetScan scan(txn, schema, keep);
  return scan.run(path, where);
}

// The test receives each entry's raw key and value, so it decides how much to decode. Its error
// becomes the result in place of the count.
Result<std::uint64_t, SqlError> delete_dml_targets(WriteTxn& txn, const TableSchema& schema,
                                                   const StoredTargetKeep& keep) {
  if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
  return catalog::delete_named_table_entries(txn, schema.name,
                                             [&keep](EntryBytes k, EntryBytes v) { return keep(k, v); });
}

// Turns a WHERE result into a decision, for this filter and for filter_per_row alike. NULL, FALSE
// and 0 reject the row; TRUE or an integer such as -1 keeps it.
bool where_selects(const Value& result) {
  if (result.is_null()) return false;
  if (result.is(TypeTag::Boolean)) return result.as_boolean();
  if (result.is(TypeTag::Integer)) return result.as_integer() != 0;
  return true;
}

// Compacts the list in place and in order. If the second of four rows fails, the third moves to
// index 1, the fourth to index 2, and the size becomes 3. An error midway leaves the list half
// compacted, so the caller must discard it.
Result<void, SqlError> filter_targets_by_where(WriteTxn& txn, const TableSchema& schema, const Expr* where,
                                               UpdateTargets& targets) {
  if (where == nullptr) return {};
  const ColumnMap& columns = schema.column_map();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    eval::EvalScope scope;
    scope.columns = &columns;
    scope.row = targets[i].row;
    // The environment carries no subquery resolver, unlike the one in filter_per_row;
    // collect_dml_targets passes only conjuncts free of subqueries.
    const Value v = ORV_TRY(eval::eval_expr_in_context(*where, eval::EvalEnv{scope}));
    if (!where_selects(v)) continue;
    // Skips moving a row onto itself while nothing has been dropped yet.
    if (kept != i) targets[kept] = std::move(targets[i]);
    ++kept;
  }
  // Cuts off the tail, which holds rejected rows and rows already moved forward.
  targets.resize(kept);
  return {};
}

}  // namespace orvanta::sql::write
