// The SQL layer's rules for what a sync run may apply at the responder: a
// catalog tree's put must read as a definition of that tree, as the catalog
// load reads it, and a table's row must not stand beside its key twin (-0.0
// beside 0.0, or NaNs of either sign, in a REAL key item), which SQL refuses
// as a duplicate.
//
// Layer: cli.
#pragma once

#include "sync/patch_entry_rules.h"

namespace orvanta::cli {

class SqlPatchEntryRules final : public sync::PatchEntryRules {
 public:
  std::optional<std::string> unreadable_definition(std::string_view tree,
                                                   std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> value) const override;
  Result<std::optional<std::string>, StorageError> key_twin(
      WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key) const override;
};

}  // namespace orvanta::cli
