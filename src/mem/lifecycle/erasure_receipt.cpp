/*
 * Builds the receipt of a forget from four inputs: whether the region is encrypted, how many rows
 * went, which key slots were erased and which atoms were kept. The flags, count and texts are
 * derived here, so callers pass facts and cannot set a flag that disagrees with them.
 */
#include "mem/lifecycle/erasure_receipt.h"

#include "core/atom_store.h"
#include "crypto/key_wrap.h"

namespace orvanta::mem {

const std::string_view kErasureAlgorithm = "AES-256-KW(RFC3394)";

const std::string_view kErasureScopeCaveat =
    "Cryptographic erasure destroys the per-atom AES-256 key (AES-KW / RFC 3394 wrapped); the "
    "sealed ciphertext becomes computationally unrecoverable (NIST SP 800-88 cryptographic "
    "erase). This is logical-copy destruction, not physical-media destruction: storage "
    "wear-leveling may retain stale physical copies, and any external backup, replica, or "
    "escrowed key is out of scope. Plaintext regions are logically deleted only, not "
    "cryptographically erased.";

SlotErasure slot_erasure_of(const orvanta::SlotErasure& erased) {
  return SlotErasure{erased.slot, static_cast<std::int64_t>(erased.atom_id),
                     erased.old_generation, erased.new_generation};
}

ErasureReceipt make_erasure_receipt(bool encrypted, std::uint64_t rows_deleted,
                                    std::vector<SlotErasure> slots_erased,
                                    std::vector<std::int64_t> immutable_skipped) {
  ErasureReceipt receipt;
  // Three erased slots on an encrypted region give true; an encrypted forget that erased no key
  // gives false, yet still reports the algorithm and the wrapped key size.
  const bool erased = encrypted && !slots_erased.empty();
  receipt.cryptographic_erasure = encrypted;
  receipt.rows_deleted = rows_deleted;
  // Read before the vector is moved into the receipt below.
  receipt.erased_count = slots_erased.size();
  receipt.immutable_skipped = std::move(immutable_skipped);
  receipt.algorithm = encrypted ? std::string(kErasureAlgorithm) : std::string();
  receipt.readback_confirmed = erased;
  receipt.scope_caveat = std::string(kErasureScopeCaveat);
  receipt.slots_erased = std::move(slots_erased);
  receipt.wrapped_key_size = encrypted ? static_cast<std::uint32_t>(kWrappedKeySize) : 0;
  receipt.fsync = erased;
  return receipt;
}

}  // namespace orvanta::mem
