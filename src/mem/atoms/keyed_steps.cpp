/*
 * Gives keyed writes their common pieces: a batch is split into parallel atom and key lists with
 * repeated keys refused, a live binding is judged against the request's MAC, and the write locks
 * are taken in one fixed order.
 */
#include "mem/atoms/keyed_steps.h"

#include "core/database_core.h"
#include "mem/engine.h"
#include "mem/regions/attachment_registry.h"

namespace orvanta::mem {

const SecretKey32* mac_key_of(const RegionAttachment& attachment) {
  return attachment.identity_mac_key.get();
}

Result<KeyedEntries, MemoryError> split_keyed_entries(std::span<const KeyedAtom> entries) {
  KeyedEntries split;
  split.atoms.reserve(entries.size());
  split.keys.reserve(entries.size());
  for (const KeyedAtom& entry : entries) {
    split.atoms.push_back(&entry.atom);
    split.keys.push_back(entry.key);
  }
  ORV_CHECK(check_batch_keys_distinct(split.keys));
  return split;
}

Result<std::optional<RememberOutcome>, MemoryError> answer_bound(
    const std::optional<BoundAtom>& bound, std::string_view request_mac) {
  if (!bound) return std::optional<RememberOutcome>();
  // The same key with a different request is an error that carries the bound atom's id, so the
  // caller can tell which atom holds the key.
  if (!same_request_mac(bound->request_mac, request_mac))
    return std::unexpected(MemoryError::IdempotencyConflict{bound->atom_id});
  return std::optional<RememberOutcome>(RememberOutcome{bound->atom_id, false});
}

KeyedWriteLocks::KeyedWriteLocks(Memory& memory, const RegionAttachment& attachment) {
  if (attachment.encrypted()) guard_.emplace(memory.core_ref());
  write_.emplace(memory.core().memory_write_lock());
}

}  // namespace orvanta::mem
