#include "txn/writer_flag_hold.h"

#include "common/internal_error.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta {

Result<WriterFlagHold, StorageError> WriterFlagHold::take(TxnManager& manager) {
  std::unique_ptr<WriteTxn> txn = ORV_TRY(manager.begin_write());
  if (!txn) unreachable("an unconditional writer has no generation mismatch");
  return WriterFlagHold(std::move(txn));
}

WriterFlagHold::WriterFlagHold(std::unique_ptr<WriteTxn> txn) noexcept : txn_(std::move(txn)) {}
WriterFlagHold::WriterFlagHold(WriterFlagHold&&) noexcept = default;
WriterFlagHold& WriterFlagHold::operator=(WriterFlagHold&&) noexcept = default;
WriterFlagHold::~WriterFlagHold() = default;

}  // namespace orvanta
