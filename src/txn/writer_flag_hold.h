// WriterFlagHold: the manager's writer flag held for a whole-database
// operation (integrity check, compaction, backup), so that no write
// transaction can begin or commit while it reads the file. Taken without
// waiting: when the flag is held already the result is WriteTransactionActive.
// Released when the hold is destroyed, on every way out.
//
// The manager offers the flag only through begin_write, so the hold keeps an
// unused write transaction: it reads nothing, writes nothing, and dropping it
// is a rollback that only clears the flag. It does use up one transaction id.
#pragma once

#include <memory>

#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class TxnManager;
class WriteTxn;

class WriterFlagHold {
 public:
  static Result<WriterFlagHold, StorageError> take(TxnManager& manager);

  WriterFlagHold(WriterFlagHold&&) noexcept;
  WriterFlagHold& operator=(WriterFlagHold&&) noexcept;
  ~WriterFlagHold();

 private:
  explicit WriterFlagHold(std::unique_ptr<WriteTxn> txn) noexcept;
  std::unique_ptr<WriteTxn> txn_;
};

}  // namespace orvanta
