/*
 * Seals a built index image under a fresh key and stores it in three places: the wrapped key in
 * the key store, the ciphertext as chunks in a tree of its own, and the binding that names the key
 * in memory_meta. These are separate writes with no common transaction, so their order matters:
 * the binding goes last and names only what is already stored, and a failure is undone by settling
 * the pending key and discarding tree and binding. The costly work is done before the previous
 * segment is retired.
 */
#include "mem/sealed/sealed_segments.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/database_core.h"
#include "core/fault_point.h"
#include "crypto/blake3_hash.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/random.h"
#include "mem/atoms/pending_atom_keys.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/regions.h"
#include "mem/sealed/segment_binding.h"
#include "mem/sealed/segment_plaintext.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"
#include "txn/write_txn.h"
#include "vector/segment.h"

namespace orvanta::mem {

using sql::Value;

namespace {

constexpr std::uint64_t kLargestSqlGeneration = 9223372036854775807ULL;

// The tree, written whole in one page-store write transaction.
Result<void, StorageError> write_segment_tree(DatabaseCore& core, std::string_view tree,
                                              std::span<const std::uint8_t> sealed,
                                              std::uint32_t chunk_count) {
  std::unique_ptr<WriteTxn> txn = ORV_TRY(core.begin_write());
  // A missing tree is the normal first case. An existing one must go entirely: when 3 chunks
  // replace 5, chunks 4 and 5 would otherwise stay behind.
  Result<void, StorageError> dropped = txn->drop_table(tree);
  if (!dropped && !dropped.error().is<StorageError::TableNotFound>())
    return std::unexpected(std::move(dropped).error());
  ORV_CHECK(txn->create_table(tree));
  // Little-endian, which read_stored_segment relies on when it puts the count together again.
  const std::array<std::uint8_t, 4> count = {
      static_cast<std::uint8_t>(chunk_count), static_cast<std::uint8_t>(chunk_count >> 8),
      static_cast<std::uint8_t>(chunk_count >> 16), static_cast<std::uint8_t>(chunk_count >> 24)};
  ORV_CHECK(txn->table_insert(tree, segment_chunk_key(0), count));
  for (std::uint32_t index = 1; index <= chunk_count; ++index) {
    // Data chunks are numbered from 1, hence the subtraction. For chunk size C and 2C + 10 bytes,
    // chunk 3 begins at 2C and is 10 long. `chunk_count` must be the rounded-up quotient, or
    // `begin` could pass the end.
    const std::size_t begin = static_cast<std::size_t>(index - 1) * kSegmentChunkBytes;
    const std::size_t length = std::min(kSegmentChunkBytes, sealed.size() - begin);
    Result<void, IoError> step = fault_point("memory.segment_chunk");
    if (!step) return std::unexpected(StorageError(std::move(step).error()));
    ORV_CHECK(txn->table_insert(tree, segment_chunk_key(index), sealed.subspan(begin, length)));
  }
  // The only commit, so an early return above publishes neither the drop nor a part of the new
  // chunks.
  ORV_CHECK(WriteTxn::commit(std::move(txn)));
  return {};
}

}  // namespace

// Big-endian, so that bytewise key order equals numeric order: 1 is 0,0,0,1 and sorts before 256,
// which is 0,0,1,0.
std::array<std::uint8_t, 4> segment_chunk_key(std::uint32_t index) noexcept {
  return {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
          static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
}

// Takes a single id from the next_atom_id counter. Nothing here gives an id back, so a persist
// that fails afterwards just leaves a gap.
Result<std::int64_t, MemoryError> reserve_atom_ids(sql::session::Connection& connection) {
  std::int64_t id = 0;
  ORV_CHECK(run_transaction(connection, [&]() -> Result<void, MemoryError> {
    id = ORV_TRY(next_meta_id(connection, "next_atom_id", 1));
    return {};
  }));
  return id;
}

Result<SegmentManifest, MemoryError> store_segment_pages(const SegmentStoreRequest& request) {
  // Tested before anything is written, because write_segment_tree drops whatever tree has this
  // name and would destroy the table's data.
  if (std::optional<std::string> owner = sql_table_owning_tree(request.connection, request.tree))
    return std::unexpected(invalid(
        fmt::format("sealed segment tree '{}' is owned by table '{}'", request.tree, *owner)));
  auto stored = request.core.store_atom_key(static_cast<std::uint64_t>(request.atom_id),
                                            request.wrapped_key);
  if (!stored) return std::unexpected(MemoryError(std::move(stored).error()));
  // Recorded as soon as the key exists, so that a failure in any later step leaves it known to
  // `pending` and finish_pending_atom_keys can deal with it.
  request.pending.push(request.atom_id, stored->slot, stored->generation);

  // Rounds up: for chunk size C, C bytes make 1 chunk and C + 1 bytes make 2.
  const std::uint64_t chunks =
      (request.sealed.size() + kSegmentChunkBytes - 1) / kSegmentChunkBytes;
  const auto chunk_count = static_cast<std::uint32_t>(chunks);
  auto written = write_segment_tree(request.core, request.tree, request.sealed, chunk_count);
  if (!written) return std::unexpected(MemoryError(std::move(written).error()));
  ORV_CHECK(write_segment_manifest(request.connection, request.attachment.region_id,
                                   stored->slot, stored->generation, request.atom_id));
  // This struct is only returned to the caller; what write_segment_manifest stored is slot,
  // generation and id.
  SegmentManifest manifest;
  manifest.segment_b3 = request.segment_b3;
  manifest.content_fingerprint = request.content_fingerprint;
  manifest.n = request.points;
  manifest.chunk_count = chunk_count;
  manifest.dim = request.attachment.embedding_dim;
  manifest.metric_tag = static_cast<std::uint8_t>(ann_metric_of(request.attachment.metric));
  return manifest;
}

Result<void, MemoryError> write_segment_manifest(sql::session::Connection& connection,
                                                 std::int64_t region_id, std::uint32_t slot,
                                                 std::uint64_t generation, std::int64_t atom_id) {
  // SQL integers are signed 64-bit, so a generation of 2^63 would be stored as a negative number
  // and no longer match its slot when loaded.
  if (generation > kLargestSqlGeneration)
    return std::unexpected(invalid(fmt::format(
        "{} key generation {} cannot be represented in SQL metadata", "sealed ANN", generation)));
  if (atom_id < 0)
    return std::unexpected(invalid(fmt::format("sealed ANN id {} is out of range", atom_id)));
  const std::pair<std::string_view, std::int64_t> fields[] = {
      {"slot", static_cast<std::int64_t>(slot)},
      {"gen", static_cast<std::int64_t>(generation)},
      {"id", atom_id}};
  // One transaction covers the three fields, so a reader cannot meet the slot of one segment with
  // the generation of another.
  return run_transaction(connection, [&]() -> Result<void, MemoryError> {
    for (const auto& [field, value] : fields) {
      const Value params[] = {Value::text(segment_binding_key(field, region_id)),
                              Value::integer(value)};
      // Delete then insert works whether or not the key has a row. The DELETE has one placeholder,
      // so it gets only the first parameter.
      ORV_CHECK(run_params(connection, "DELETE FROM memory_meta WHERE key = $1",
                           std::span(params, 1)));
      ORV_CHECK(run_params(connection, "INSERT INTO memory_meta (key, value) VALUES ($1, $2)",
                           params));
    }
    return fault_step("memory.segment_manifest");
  });
}

// The tree goes before the binding: if the drop fails, the binding is still there to name the
// segment. A tree owned by an SQL table is left alone, but the binding is deleted all the same.
Result<void, MemoryError> discard_segment(DatabaseCore& core, sql::session::Connection& connection,
                                          std::int64_t region_id, std::string_view tree) {
  ORV_CHECK(fault_step("memory.segment_discard"));
  if (!sql_table_owning_tree(connection, tree)) ORV_CHECK(drop_segment_data(core, tree));
  return delete_segment_key_binding(connection, region_id);
}

Result<SegmentManifest, MemoryError> persist_sealed_segment(LifecycleGuard& guard,
                                                            sql::session::Connection& connection,
                                                            const RegionAttachment& attachment,
                                                            const SegmentImage& image,
                                                            const CancelTokenRef& cancel) {
  if (!attachment.encrypted())
    return std::unexpected(invalid("only an encrypted region persists a sealed segment"));
  DatabaseCore& core = guard.core();
  const std::int64_t atom_id = ORV_TRY(reserve_atom_ids(connection));
  if (atom_id < 0)
    return std::unexpected(
        invalid(fmt::format("allocated sealed ANN id {} is out of range", atom_id)));
  // Each persist draws a new key, so the ciphertext becomes unreadable once this one wrapped key
  // is erased.
  SecretKey32 segment_key = random_key();
  const std::vector<std::uint8_t> sealed = seal_content(
      region_content_keys(segment_key.span()), static_cast<std::uint64_t>(atom_id), image.bytes);
  std::uint64_t hashed = 0;
  auto segment_b3 = vector::blake3_hash_cancellable(sealed, cancel, hashed);
  if (!segment_b3) return std::unexpected(segment_error(segment_b3.error()));
  const WrappedKey wrapped = wrap_key(attachment.atom_wrap_key->span(), segment_key.span());
  // The last cancellation test in this function before the old segment is given up. Sealing and
  // hashing are already done, so a cancellation up to here leaves the old segment in place.
  ORV_CHECK(check_cancel(cancel));
  ORV_CHECK(retire_sealed_segment(core, connection, attachment.region_id, attachment.atom_table,
                                  guard));

  PendingAtomKeys pending(1, &guard);
  const std::string tree = annseg_tree_name(attachment.region_id, attachment.atom_table);
  Result<SegmentManifest, MemoryError> stored = store_segment_pages(
      SegmentStoreRequest{core, atom_id, wrapped, pending, tree, sealed, connection, attachment,
                          *segment_b3, image.content_fingerprint, image.points});
  // Settling the key can itself fail, so the result is replaced here and tested only afterwards.
  stored = finish_pending_atom_keys(std::move(stored), pending);
  if (stored) return stored;
  // Run for a failure at any step, so tree and binding may or may not exist by now. If the cleanup
  // fails too, both messages are joined into one error and the first error's own type is lost.
  Result<void, MemoryError> cleaned = discard_segment(core, connection, attachment.region_id, tree);
  if (cleaned) return stored;
  return std::unexpected(invalid(fmt::format("{}; additionally failed to clean pending sealed segment: {}",
                                             stored.error().message(), cleaned.error().message())));
}

}  // namespace orvanta::mem
