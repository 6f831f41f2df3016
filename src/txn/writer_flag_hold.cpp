/*
 * Ties the manager's writer flag to an object's lifetime: take() sets it, a move passes the duty
 * on, and the final holder's destructor releases it.
 */
#include "txn/writer_flag_hold.h"

#include <utility>

#include "txn/txn_manager.h"

namespace orvanta {

Result<WriterFlagHold, StorageError> WriterFlagHold::take(TxnManager& manager) {
  ORV_CHECK(manager.take_writer_flag());
  return WriterFlagHold(manager);
}

WriterFlagHold::WriterFlagHold(WriterFlagHold&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)) {}

WriterFlagHold::~WriterFlagHold() {
  if (manager_ != nullptr) manager_->release_writer_flag();
}

}  // namespace orvanta
