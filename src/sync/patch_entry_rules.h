// What the receiving database's SQL layer asks of a patch before it is
// applied. The sync layer lies beneath the SQL layer and knows neither the
// encodings of catalog rows nor the dialect's equality of keys; the caller of
// a responder's run supplies both.
//
// Layer: sync.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sync {

class PatchEntryRules {
 public:
  virtual ~PatchEntryRules() = default;

  // For a put into the catalog tree `tree`: the reason its value cannot be
  // read as a definition of that tree, else none.
  virtual std::optional<std::string> unreadable_definition(std::string_view tree,
                                                           std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> value) const = 0;

  // For a put of `key` into the rows of `table`, within `txn`: the refusal
  // text when the table would then hold another key the dialect calls equal
  // to it (a twin), else none.
  virtual Result<std::optional<std::string>, StorageError> key_twin(
      WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key) const = 0;
};

}  // namespace orvanta::sync
