// The receipt of a forget: what was deleted, which atom keys were destroyed
// (one SlotErasure per tombstoned key slot), what was kept because it is
// immutable, and the fixed statement of what the erasure does not cover.
//
// Layer: mem. Every forget path (the engine's, the maintenance forget, the
// forget with dependents) builds its receipt with make_erasure_receipt, so
// the fixed texts and the derived flags read the same everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {
struct SlotErasure;
}

namespace orvanta::mem {

// One destroyed atom key.
struct SlotErasure {
  std::uint32_t slot = 0;     // the atom key store slot that held the wrapped key
  std::int64_t atom_id = 0;
  std::uint64_t old_gen = 0;  // the Live record's generation (the row's key_gen)
  std::uint64_t new_gen = 0;  // the tombstone's generation

  friend bool operator==(const SlotErasure&, const SlotErasure&) = default;
};

struct ErasureReceipt {
  bool cryptographic_erasure = false;  // the region is encrypted
  std::uint64_t rows_deleted = 0;      // atom rows removed
  std::uint64_t erased_count = 0;      // entries of slots_erased
  std::vector<std::int64_t> immutable_skipped;  // ascending, without repeats
  std::string algorithm;                        // kErasureAlgorithm or ""
  bool readback_confirmed = false;  // every tombstone was read back after the sync
  std::string scope_caveat;         // always kErasureScopeCaveat
  std::vector<SlotErasure> slots_erased;  // in the atom key store's order
  std::uint32_t wrapped_key_size = 0;     // 40 on an encrypted region
  bool fsync = false;                     // the tombstones were synced
};

// "AES-256-KW(RFC3394)".
extern const std::string_view kErasureAlgorithm;
// The one-line statement of the erasure's scope (447 characters).
extern const std::string_view kErasureScopeCaveat;

// The receipt's record of the atom key store's report, fields reordered.
SlotErasure slot_erasure_of(const orvanta::SlotErasure& erased);

// The receipt of a forget on a region of the given kind. The erasure flags
// (readback_confirmed, fsync) are properties of a successful tombstone
// write, so they hold exactly when an encrypted region had a key erased.
ErasureReceipt make_erasure_receipt(bool encrypted, std::uint64_t rows_deleted,
                                    std::vector<SlotErasure> slots_erased,
                                    std::vector<std::int64_t> immutable_skipped);

}  // namespace orvanta::mem
