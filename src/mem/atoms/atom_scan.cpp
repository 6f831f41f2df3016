// Memory::scan_atoms and Memory::fetch_last: reads of a region's atoms that
// need no embedder and no query vector. Plaintext regions are revalidated
// under the key-lifecycle lock and then read under a region-use count;
// encrypted regions are read while the lock is held, so no erasure
// interleaves with unsealing.
#include <fmt/core.h>

#include "core/database_core.h"
#include "crypto/key_wrap.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/lifecycle_guard.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// Runs `read` on a connection of its own once the attachment is revalidated,
// with the locking of the region's kind. A region found gone is detached.
template <class T, class Read>
Result<T, MemoryError> read_revalidated(Memory& memory, const std::string& name,
                                        const RegionAttachment& attachment, Read&& read) {
  // The callback can only report success or failure, so its result is carried out through this
  // optional. It is filled only if `read` succeeds; any error returns before the dereference
  // below.
  std::optional<T> out;
  ORV_CHECK(with_revalidated_region(
      memory, name, attachment,
      [&](Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        out.emplace(ORV_TRY(read(connection)));
        return {};
      }));
  return std::move(*out);
}

// The newest live sealed atom of a kind: every live row of the kind is read
// (newest first) so that atoms whose key was erased can be passed over.
Result<std::optional<UnsealedAtom>, MemoryError> fetch_last_sealed(
    DatabaseCore& core, Connection& connection, const RegionAttachment& attachment,
    std::string_view kind, const CancelTokenRef& cancel) {
  // An atom expiring exactly at this instant counts as expired, since the query keeps only times
  // greater than $3.
  const Value params[] = {Value::integer(attachment.region_id), Value::text(kind),
                          Value::timestamp(now_micros())};
  // No LIMIT here: SQL can't see whether a key was erased, so the newest row may turn out unusable
  // and older ones must be at hand.
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL "
                  "OR expires_at > $3) ORDER BY id DESC",
                  kSealedAtomColumns, attachment.atom_table),
      params));
  // One entry per row in the same order, so keys[i] belongs to rows[i]. A damaged key record fails
  // the whole fetch, even if a newer row is usable.
  const std::vector<AtomKeyEntry> keys = ORV_TRY(collect_key_rows(core, rows.rows, kSealedKeySlotColumn, kSealedKeyGenColumn));
  for (std::size_t i = 0; i < rows.rows.size() && i < keys.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    const std::int64_t id = ORV_TRY(expect_integer(rows.rows[i][0]));
    // With ids 9, 7 and 4 and live flags 0, 1 and 1, atom 9 is passed over and 7 is returned; 4 is
    // never unsealed.
    if (keys[i].live != 1) continue;
    KeyUnwrapper unwrapper(attachment.atom_wrap_key->span());
    // The first live row settles the answer. If it can't be decoded, that error is returned and no
    // older atom takes its place.
    return decode_sealed_atom_row(rows.rows[i], id, keys[i], unwrapper, nullptr);
  }
  return std::optional<UnsealedAtom>();
}

// Rows in clear have no key that could be erased, so the newest match is the answer and LIMIT 1 is
// enough.
Result<std::optional<UnsealedAtom>, MemoryError> fetch_last_plain(
    Connection& connection, const RegionAttachment& attachment, std::string_view kind) {
  const Value params[] = {Value::integer(attachment.region_id), Value::text(kind),
                          Value::timestamp(now_micros())};
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND kind = $2 AND (expires_at IS NULL "
                  "OR expires_at > $3) ORDER BY id DESC LIMIT 1",
                  kPlainAtomColumns, attachment.atom_table),
      params));
  if (rows.rows.empty()) return std::optional<UnsealedAtom>();
  return std::optional<UnsealedAtom>(ORV_TRY(decode_atom_row(rows.rows.front())));
}

}  // namespace

Result<std::vector<UnsealedAtom>, MemoryError> Memory::scan_atoms(std::string_view region,
                                                                  const FetchQuery& query) {
  // The token is fetched once and used throughout. The body runs in a lambda so that its early
  // error returns all reach settle_cancelled below.
  const CancelTokenRef cancel = core_->current_cancel_token();
  auto hits = [&]() -> Result<std::vector<UnsealedAtom>, MemoryError> {
    ORV_CHECK(check_cancel(cancel));
    const std::string name = fold_region_name(region);
    const RegionAttachment attachment = ORV_TRY(this->attachment(name));
    // Checked after the attachment lookup, so a region that can't be attached is an error even
    // when no atoms are wanted.
    if (query.limit == 0) return std::vector<UnsealedAtom>{};
    std::vector<UnsealedAtom> read = ORV_TRY((read_revalidated<std::vector<UnsealedAtom>>(
        *this, name, attachment, [&](Connection& connection) {
          // The pages are read and unsealed inside this callback, because the key-lifecycle lock
          // is held only while it runs.
          if (attachment.encrypted())
            return fetch_sealed_pages(*core_, query, connection, attachment.region_id,
                                      attachment.atom_table, attachment.atom_wrap_key->span(),
                                      cancel, SealedPaging::Scan);
          return MemoryMaintenance::fetch_plain(query, connection, attachment.region_id,
                                                attachment.atom_table, cancel);
        })));
    // A cancel seen only now discards the finished read, so a cancelled call returns an error and
    // not atoms.
    ORV_CHECK(check_cancel(cancel));
    return read;
  }();
  if (!hits) return std::unexpected(settle_cancelled(std::move(hits).error(), cancel));
  return hits;
}

Result<std::optional<std::vector<sql::Row>>, MemoryError> Memory::scan_plain_rows(
    std::string_view region, const FetchQuery& query) {
  using Rows = std::optional<std::vector<sql::Row>>;
  // An empty optional means this path does not serve the request, which differs from an empty
  // vector, meaning no rows. It steps aside while a Rows or Results budget is active, because it
  // hands out raw rows and charges nothing here.
  if (read_limits::current_budget(BudgetStack::Rows) ||
      read_limits::current_budget(BudgetStack::Results))
    return Rows();
  const CancelTokenRef cancel = core_->current_cancel_token();
  auto rows = [&]() -> Result<Rows, MemoryError> {
    ORV_CHECK(check_cancel(cancel));
    const std::string name = fold_region_name(region);
    const RegionAttachment attachment = ORV_TRY(this->attachment(name));
    // Tested before the limit: with limit 0 an encrypted region gives an empty optional, a
    // plaintext one an empty vector.
    if (attachment.encrypted()) return Rows();
    if (query.limit == 0) return Rows(std::vector<sql::Row>{});
    Rows read = ORV_TRY((read_revalidated<Rows>(*this, name, attachment, [&](Connection& connection) -> Result<Rows, MemoryError> {
      return Rows(ORV_TRY(MemoryMaintenance::plain_rows(query, connection, attachment.region_id,
                                                        attachment.atom_table)));
    })));
    ORV_CHECK(check_cancel(cancel));
    return read;
  }();
  if (!rows) return std::unexpected(settle_cancelled(std::move(rows).error(), cancel));
  return rows;
}

Result<std::optional<UnsealedAtom>, MemoryError> Memory::fetch_last(std::string_view region,
                                                                    std::string_view kind) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  auto hit = [&]() -> Result<std::optional<UnsealedAtom>, MemoryError> {
    ORV_CHECK(check_cancel(cancel));
    const std::string name = fold_region_name(region);
    const RegionAttachment attachment = ORV_TRY(this->attachment(name));
    // Both branches give the newest atom of the kind that has not expired; only the sealed one may
    // have to look past the first row.
    std::optional<UnsealedAtom> read = ORV_TRY((read_revalidated<std::optional<UnsealedAtom>>(
        *this, name, attachment, [&](Connection& connection) {
          if (attachment.encrypted())
            return fetch_last_sealed(*core_, connection, attachment, kind, cancel);
          return fetch_last_plain(connection, attachment, kind);
        })));
    ORV_CHECK(check_cancel(cancel));
    // No match is a valid result and is charged to no budget.
    if (!read) return read;
    // The charge covers kind, text and payload of the one atom returned. If it is refused, the
    // caller gets that error in place of the atom. Sealed rows passed over for an erased key are
    // not charged here.
    ORV_TRY(read_limits::charge_atom(BudgetStack::Results, read->kind.size(), read->text.size(),
                                     read->payload));
    return read;
  }();
  if (!hit) return std::unexpected(settle_cancelled(std::move(hit).error(), cancel));
  return hit;
}

}  // namespace orvanta::mem
