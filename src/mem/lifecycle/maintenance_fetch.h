// The embedder-free maintenance capability (MemoryMaintenance): region
// listing, inventory and count, reads, fetch by ids, forget and verify of
// stored atoms, without attaching a region; and the paged read of sealed
// rows that its fetch shares with Memory::scan_atoms.
//
// Live here means stored in the region and not expired (expires_at NULL or
// later than now, read once per call); on encrypted regions an atom whose
// key was erased is not live either. Results are always in ascending id,
// also when the newest atoms were asked for.
//
// Layer: mem. Plaintext reads push every filter, the order and the limit
// into one statement (the payload filter by SQL containment); sealed reads
// page by id (keyset pages of at most 4096 rows, one atom key read per page)
// and test the payload filter on the decrypted payload. Decrypted texts and
// payloads of skipped or refused rows are wiped before release.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "crypto/secret_key.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/lifecycle/fetch.h"
#include "mem/memory_error.h"
#include "mem/regions/region_rows.h"
#include "sql/json/json_value.h"
#include "sql/value/value.h"

namespace orvanta {
class DatabaseCore;
class KeyUnwrapper;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

class LifecycleGuard;
struct AtomAttestation;
struct AtomKeyEntry;
struct ErasureReceipt;
struct MemoryRegionInventory;
struct RegionIdentity;
using MemoryRegionInfo = RegionIdentity;

// A region a maintenance operation works on, resolved by its folded name
// under the caller's key-lifecycle lock.
struct MaintenanceRegion {
  std::string name;  // folded
  RegionRow row;
  std::string atom_table;
  std::optional<SecretKey32> atom_wrap_key;  // encrypted, when the content key was asked for
};

// What an encrypted region must prove before the operation runs.
enum class RegionKeyUse : std::uint8_t {
  Binding,     // its row is still bound to a Live region key slot
  ContentKey,  // the same, and the atom-wrap key derived from that key
};

// The row named `name`: RegionNotFound without one, the stopped-re-embedding
// error while it carries a re-embed mark (or the mark's own error), and for
// an encrypted region RegionKeysDisabled without region keys, else its key
// binding checked (RegionForgotten once erased).
Result<MaintenanceRegion, MemoryError> resolve_maintenance_region(
    DatabaseCore& core, sql::session::Connection& connection, std::string name, RegionKeyUse use);

// The number of live, unexpired (at `now`, µs) atoms of an encrypted region,
// only those of `kind` when one is given: keyset pages of 4096 rows ordered
// by id, each page's key slots read in one batch. A missing atom key store is
// an error only once a row exists.
Result<std::uint64_t, MemoryError> count_live_key_slots(
    DatabaseCore& core, sql::session::Connection& connection, std::int64_t region_id,
    std::string_view atom_table, std::int64_t now, const CancelTokenRef& cancel,
    std::optional<std::string_view> kind = std::nullopt);

// What a maintenance forget is asked to do.
struct ForgetRequest {
  std::span<const std::int64_t> ids;  // in the caller's order, repeats allowed
  bool force = false;                 // forget immutable atoms too
};

// One fetch request.
struct FetchQuery {
  std::optional<std::int64_t> after_id;        // only larger ids
  std::optional<std::int64_t> created_from;    // µs; created at or after
  std::optional<std::int64_t> created_before;  // µs; created before
  std::optional<std::string> kind;             // exactly this kind
  std::optional<sql::JsonValue> payload_filter;  // payload contains it (JSONB containment)
  std::uint64_t limit = 100;                     // most atoms returned
  bool newest = false;  // the largest ids instead of the smallest
};

// How a sealed read sizes its pages and reads atom keys.
enum class SealedPaging : std::uint8_t {
  // Pages of only the atoms still wanted unless a payload filter is given; a
  // row whose key binding is bad fails the read when its turn comes.
  Maintenance,
  // Also full pages for a newest window; the first bad key binding of a
  // page fails the read.
  Scan,
};

// The sealed rows of `region_id` in `table` matching `query`, opened under
// `atom_wrap_key`, at most `query.limit` of them.
Result<std::vector<UnsealedAtom>, MemoryError> fetch_sealed_pages(
    DatabaseCore& core, const FetchQuery& query, sql::session::Connection& connection,
    std::int64_t region_id, std::string_view table, KeyView atom_wrap_key,
    const CancelTokenRef& cancel, SealedPaging paging);

// One sealed row (id, kind, sealed, score, confidence, immutable,
// created_at, expires_at, ...) whose key entry is live, opened and decoded
// and charged to the row budget; none when `payload_filter` is given and the
// payload does not contain it. A read of many rows keys one unwrapper for all.
Result<std::optional<UnsealedAtom>, MemoryError> decode_sealed_atom_row(
    std::span<const sql::Value> row, std::int64_t id, const AtomKeyEntry& key,
    KeyUnwrapper& atom_wrap_key, const sql::JsonValue* payload_filter);
// The select list of that row; its key binding is at columns 8 and 9.
inline constexpr std::string_view kSealedAtomColumns =
    "id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen";
inline constexpr std::size_t kSealedKeySlotColumn = 8;
inline constexpr std::size_t kSealedKeyGenColumn = 9;

// A payload filter as compact JSON text for SQL containment; refused when
// JSONB cannot hold it (check_jsonb_representable) or, "payload_filter not
// serializable: {}", when it cannot be written.
Result<std::string, MemoryError> payload_filter_text(const sql::JsonValue& filter);

// Charges one fetched atom to the row budget; a refusal wipes the text and
// the payload and is returned.
Result<void, MemoryError> charge_fetched_text(std::uint64_t kind_len, std::string& text,
                                              sql::JsonValue& payload);

// The embedder-free maintenance capability of a database. The by-name
// operations resolve the region under the key-lifecycle lock and hold it to
// the end of their reads and writes; the static ones run on a resolved
// region for callers that hold the lock themselves.
class MemoryMaintenance {
 public:
  explicit MemoryMaintenance(std::shared_ptr<DatabaseCore> core) : core_(std::move(core)) {}

  // ---- regions (maintenance_regions.cpp) ----
  // Every memory_regions row, sorted by name bytes; no key store is read,
  // so a region whose key was erased is listed too.
  Result<std::vector<MemoryRegionInfo>, MemoryError> regions();
  // Every region with its live-atom count, or the text of the error that
  // kept it from being counted; one pass under the key-lifecycle lock, so
  // all counts see one key state.
  Result<std::vector<MemoryRegionInventory>, MemoryError> inventory();
  // The live, unexpired atoms of the region named `region`.
  Result<std::uint64_t, MemoryError> count_region(std::string_view region);
  static Result<std::uint64_t, MemoryError> count(DatabaseCore& core,
                                                  sql::session::Connection& connection,
                                                  std::int64_t region_id, bool encrypted,
                                                  std::string_view atom_table,
                                                  const CancelTokenRef& cancel);

  // ---- fetch by ids (maintenance_atoms.cpp) ----
  // One entry per id, in request order: the live atom, or none. The ids
  // must be distinct (checked before anything else).
  Result<std::vector<std::optional<UnsealedAtom>>, MemoryError> fetch_by_ids(
      std::string_view region, std::span<const std::int64_t> ids);
  // The live atoms among `ids`: sealed rows when an atom-wrap key is given.
  static Result<AtomMap, MemoryError> fetch_rows_by_ids(DatabaseCore& core,
                                                        sql::session::Connection& connection,
                                                        std::int64_t region_id,
                                                        std::string_view atom_table,
                                                        const SecretKey32* atom_wrap_key,
                                                        std::span<const std::int64_t> ids,
                                                        const CancelTokenRef& cancel);

  // ---- forget and verify (maintenance_atoms.cpp) ----
  // Forgets the atoms among `ids` (immutable ones only with `force`) with
  // every row referring to them; on an encrypted region their keys are
  // destroyed first, and the receipt lists each destroyed key.
  Result<ErasureReceipt, MemoryError> forget(std::string_view region,
                                             std::span<const std::int64_t> ids, bool force);
  static Result<ErasureReceipt, MemoryError> forget_rows(const ForgetRequest& request,
                                                         sql::session::Connection& connection,
                                                         const RegionRow& row,
                                                         std::string_view atom_table,
                                                         const CancelTokenRef& cancel,
                                                         LifecycleGuard& guard);
  // One attestation per requested id, in request order.
  Result<std::vector<AtomAttestation>, MemoryError> verify(std::string_view region,
                                                           std::span<const std::int64_t> ids);
  static Result<std::vector<AtomAttestation>, MemoryError> verify_rows(
      DatabaseCore& core, sql::session::Connection& connection, std::int64_t region_id,
      std::string_view atom_table, const SecretKey32* atom_wrap_key,
      std::span<const std::int64_t> ids, const CancelTokenRef& cancel);

  // The region's live atoms matching `query`: the region looked up by its
  // folded name under the key-lifecycle lock (a region carrying a re-embed
  // mark is refused; an encrypted one needs region keys and a live region
  // key), read, then every atom charged to the result budget.
  Result<std::vector<UnsealedAtom>, MemoryError> fetch_region(std::string_view region,
                                                              const FetchQuery& query);

  // The atoms of `region_id` in `table`: sealed rows when an atom-wrap key
  // is given, else plaintext rows. A limit of 0 reads nothing.
  static Result<std::vector<UnsealedAtom>, MemoryError> fetch(
      DatabaseCore& core, const FetchQuery& query, sql::session::Connection& connection,
      std::int64_t region_id, std::string_view table, const SecretKey32* atom_wrap_key,
      const CancelTokenRef& cancel);
  static Result<std::vector<UnsealedAtom>, MemoryError> fetch_plain(
      const FetchQuery& query, sql::session::Connection& connection, std::int64_t region_id,
      std::string_view table, const CancelTokenRef& cancel);
  // fetch_plain's rows as its statement returns them (kPlainAtomColumns;
  // descending id for the newest), not yet decoded.
  static Result<std::vector<sql::Row>, MemoryError> plain_rows(
      const FetchQuery& query, sql::session::Connection& connection, std::int64_t region_id,
      std::string_view table);
  static Result<std::vector<UnsealedAtom>, MemoryError> fetch_encrypted(
      DatabaseCore& core, const FetchQuery& query, sql::session::Connection& connection,
      std::int64_t region_id, std::string_view table, KeyView atom_wrap_key,
      const CancelTokenRef& cancel);

 private:
  // The fetch under the key-lifecycle lock, before the result charge.
  Result<std::vector<UnsealedAtom>, MemoryError> read_region(std::string_view region,
                                                             const FetchQuery& query,
                                                             const CancelTokenRef& cancel);

  std::shared_ptr<DatabaseCore> core_;
};

}  // namespace orvanta::mem
