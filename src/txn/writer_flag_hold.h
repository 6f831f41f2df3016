// WriterFlagHold: the manager's writer flag held for a whole-database
// operation (integrity check, compaction, backup), so that no write
// transaction can begin or commit while it reads the file. Taken without
// waiting: when the flag is held already the result is WriteTransactionActive.
// Released when the hold is destroyed, on every way out. Taking it consumes no
// transaction id and reads no committed state.
#pragma once

#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class TxnManager;

class WriterFlagHold {
 public:
  static Result<WriterFlagHold, StorageError> take(TxnManager& manager);

  WriterFlagHold(WriterFlagHold&& other) noexcept;
  WriterFlagHold& operator=(WriterFlagHold&&) = delete;
  WriterFlagHold(const WriterFlagHold&) = delete;
  WriterFlagHold& operator=(const WriterFlagHold&) = delete;
  ~WriterFlagHold();

 private:
  explicit WriterFlagHold(TxnManager& manager) noexcept : manager_(&manager) {}
  TxnManager* manager_;  // null once moved from: nothing to release
};

}  // namespace orvanta
