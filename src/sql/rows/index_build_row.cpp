/*
 * Turns one stored table entry into the index entries it contributes during an index build. The
 * entry is decoded first for the index predicate, if there is one, and again for the indexed
 * columns only when the predicate holds. An ordinary index then gets one entry, and an inverted
 * index one for each term of its column. The row, the primary key and the batch's key buffers are
 * scratch space that the caller passes in and successive calls can reuse. Inverted keys are built
 * in an escaped form, which inverted_entry_key later turns into the plain entry key.
 */
#include "sql/rows/index_build_row.h"

#include <cstring>

#include "common/internal_error.h"
#include "sql/rows/index_key.h"
#include "sql/rows/inverted_terms.h"

namespace orvanta::sql {

namespace {

// Copies the values from the decoded row, so the row plan must have requested the primary-key
// columns.
void fill_primary_key(const IndexBuildPlan& plan, const Row& row, std::vector<Value>& out) {
  out.clear();
  for (std::size_t p : plan.primary_key) {
    if (p >= row.size()) unreachable("primary-key position outside the row");
    out.push_back(row[p]);
  }
}

}  // namespace

Result<void, SqlError> decode_entry_columns(const DecodePlan& plan,
                                            std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> value, Row& row,
                                            const ColumnEvalContext& ctx) {
  // A buffer of the right width is reused, and only the planned positions are reset, so that a
  // column the decoder leaves unset does not show the previous entry's value. Positions outside
  // the plan keep what they held.
  if (row.size() != plan.column_count) {
    row.clear();
    row.resize(plan.column_count);
  } else {
    for (std::size_t p : plan.requested_positions) row[p] = Value();
  }
  return decode_row_with_virtuals(plan, key, value, row, ctx);
}

Result<void, SqlError> collect_index_entries(const IndexBuildPlan& plan,
                                             std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> value, Row& row,
                                             std::vector<Value>& primary_key,
                                             KeyValueBatch& batch, const ExprServices& exprs) {
  if (is_cancelled(plan.cancel)) return std::unexpected(cancelled_error());
  const ColumnEvalContext ctx{exprs, plan.cancel};
  // Scopes are taken after decoding: decoding may resize the buffer.
  if (plan.predicate_plan) {
    ORV_CHECK(decode_entry_columns(*plan.predicate_plan, key, value, row, ctx));
    const RowScope scope{plan.table->column_map(), row};
    // A row that the predicate rejects adds nothing and is still a success; the second decode is
    // skipped.
    if (!ORV_TRY(eval_index_predicate(*plan.index, scope, ctx))) return {};
  }
  ORV_CHECK(decode_entry_columns(plan.row_plan, key, value, row, ctx));
  const RowScope scope{plan.table->column_map(), row};
  fill_primary_key(plan, row, primary_key);

  auto* ordered = std::get_if<KeyValueBatch::Ordered>(&batch.form);
  if (ordered == nullptr) unreachable("an index build without its entry list");
  if (!plan.inverted) {
    ORV_CHECK(index_key_from_columns(*plan.index, scope, primary_key, ctx, ordered->key));
    const KeyBuffer entry_value = ORV_TRY(index_key_values(*plan.index, row, primary_key));
    ordered->entries.append(ordered->key, entry_value);
    return {};
  }
  if (plan.inverted->column >= row.size()) unreachable("inverted column outside the row");
  const Value& column = row[plan.inverted->column];
  // NULL has no terms, so the row leaves no trace in an inverted index.
  if (column.is_null()) return {};
  const InvertedTerms terms = ORV_TRY(inverted_index_terms(column, plan.inverted->kind, plan.cancel));
  // The primary key is encoded once per row and then appended to the key of each term.
  ordered->primary_key.clear();
  for (const Value& v : primary_key) ORV_CHECK(encode_key_value(v, ordered->primary_key));
  for (const auto& [term, term_value] : terms) {
    ordered->key.clear();
    append_inverted_build_key(term, ordered->primary_key, ordered->key);
    ordered->entries.append(ordered->key, std::span(reinterpret_cast<const std::uint8_t*>(term_value.data()),
                                                    term_value.size()));
  }
  return {};
}

// Appends the term with a 0x01 after each 0x1F in it, then the end mark 0x1F 0x00, then the
// primary key. The term "a\x1Fb" becomes 61 1F 01 62 1F 00. No encoded term is a prefix of
// another, so in byte order the entries of one term stay together. `out` is appended to, so the
// caller clears it.
void append_inverted_build_key(std::string_view term, std::span<const std::uint8_t> primary_key, KeyBuffer& out) {
  out.reserve(out.size() + term.size() + 2 + primary_key.size());
  for (const char c : term) {
    out.push_back(static_cast<std::uint8_t>(c));
    if (c == '\x1F') out.push_back(0x01);
  }
  out.push_back(0x1F);
  out.push_back(0x00);
  out.insert(out.end(), primary_key.begin(), primary_key.end());
}

// Drops the byte after each 0x1F up to the end mark and copies the primary key unchanged. 61 1F 01
// 62 1F 00 followed by key bytes P becomes 61 1F 62 1F P, so a single 0x1F is left between term
// and primary key. `out` must not share storage with build_key, because it is cleared first.
void inverted_entry_key(std::span<const std::uint8_t> build_key, KeyBuffer& out) {
  out.clear();
  std::size_t at = 0;
  for (;;) {
    const auto* found =
        static_cast<const std::uint8_t*>(std::memchr(build_key.data() + at, 0x1F, build_key.size() - at));
    // A 0x1F as the last byte is refused as well, because the byte after it is read below.
    if (found == nullptr || found + 1 == build_key.data() + build_key.size()) {
      unreachable("an inverted build key without its term's end");
    }
    const std::size_t separator = static_cast<std::size_t>(found - build_key.data());
    out.insert(out.end(), build_key.begin() + static_cast<std::ptrdiff_t>(at),
               build_key.begin() + static_cast<std::ptrdiff_t>(separator + 1));
    at = separator + 2;
    // Stopping at the end mark matters because the primary key may itself contain 0x1F bytes,
    // which must not be treated as escapes.
    if (build_key[separator + 1] == 0x00) break;
  }
  out.insert(out.end(), build_key.begin() + static_cast<std::ptrdiff_t>(at), build_key.end());
}

}  // namespace orvanta::sql
