// DatabaseCore::node_id: read from the latest snapshot, created on first use.
#include <memory>

#include "buffer/btree.h"
#include "common/endian.h"
#include "core/database_core.h"
#include "crypto/random.h"
#include "io/commit_slot.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

std::span<const std::uint8_t> node_id_key() {
  return {reinterpret_cast<const std::uint8_t*>(WriteTxn::kNodeIdKey.data()),
          WriteTxn::kNodeIdKey.size()};
}

// The id is exactly eight big-endian bytes, as node_id() stores it: 00 00 00 00 00 00 01 02 reads
// as 258. Any other length is reported as corruption before the load, which takes eight bytes
// without looking at the size.
Result<std::uint64_t, StorageError> decode_node_id(const SecretBuffer& stored) {
  if (stored.size() != 8) return std::unexpected(StorageError::DatabaseCorrupted{});
  return load_u64_be(stored.data());
}

// What every user of a write transaction checks before going through it.
Result<void, StorageError> check_usable(const WriteTxn& txn) {
  switch (txn.status()) {
    case WriteTxn::kUsable: break;
    case WriteTxn::kInterrupted: return std::unexpected(StorageError::Interrupted{});
    case WriteTxn::kIdsExhausted: return std::unexpected(StorageError::TxnIdExhausted{});
    default: return std::unexpected(StorageError::TransactionFailed{});
  }
  // A transaction whose status is still usable can already have a cancel request pending, so the
  // token is asked separately.
  if (cancel_requested(txn.cancel_token)) return std::unexpected(StorageError::Interrupted{});
  return {};
}

// The stored id as the write transaction sees the default tree.
Result<std::optional<SecretBuffer>, StorageError> written_node_id(WriteTxn& txn) {
  const PageId leaf = ORV_TRY(btree::descend(txn.context(), txn.default_tree().root, node_id_key()));
  const btree::Lookup found = ORV_TRY(btree::lookup(txn.context(), leaf, node_id_key(), nullptr));
  // Stays empty when the key is absent; node_id() takes an empty result as leave to create the id.
  std::optional<FoundValue> cell;
  if (found.found) cell = FoundValue{found.value_type, SecretBuffer(found.value)};
  return txn.materialize_value(std::move(cell));
}

}  // namespace

Result<std::uint64_t, StorageError> DatabaseCore::node_id() {
  {
    // The block ends the reader before begin_write(), so no snapshot is held while the write
    // transaction runs.
    const std::unique_ptr<ReadTxn> reader = begin_read();
    if (cancel_requested(reader->cancel_token)) return std::unexpected(StorageError::Interrupted{});
    const std::optional<SecretBuffer> stored =
        ORV_TRY(reader->get(reader->snapshot().root, node_id_key()));
    if (stored) {
      // A cancel that arrived during the lookup wins over the value found.
      if (cancel_requested(reader->cancel_token)) {
        return std::unexpected(StorageError::Interrupted{});
      }
      return decode_node_id(*stored);
    }
  }
  std::unique_ptr<WriteTxn> txn = ORV_TRY(begin_write());
  ORV_CHECK(check_usable(*txn));
  // Another writer may have created it since the snapshot was read.
  if (const std::optional<SecretBuffer> stored = ORV_TRY(written_node_id(*txn))) {
    // Returning here drops the write transaction without a commit; nothing has been put in it.
    return decode_node_id(*stored);
  }
  ORV_CHECK(check_usable(*txn));
  const std::uint64_t id = random_u64();
  std::array<std::uint8_t, 8> value{};
  store_u64_be(value.data(), id);
  ORV_CHECK(txn->put_node_id(value));
  // The id is returned only once its commit has succeeded, so a caller never gets one that a
  // failed commit left unstored.
  ORV_CHECK(WriteTxn::commit(std::move(txn)));
  return id;
}

}  // namespace orvanta
