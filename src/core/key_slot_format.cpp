/*
 * Turns headers and records of a key-slot file into 512-byte copies and back, and picks the copy
 * that counts. The encoders lay out little-endian fields and put a MAC tag right behind the
 * covered bytes; the decoders return nothing unless that tag matches. Of two valid copies the one
 * with the higher generation wins, and copy 0 wins a tie. The field offsets are written out in the
 * encoders, the decoders and one choose_record_copy, so a change of layout must be made in all of
 * them together.
 */
#include "core/key_slot_format.h"

#include <algorithm>

#include "common/endian.h"
#include "crypto/keyed_mac.h"

namespace orvanta {
namespace {

// The fields must be stored before this call, since the tag is computed from the bytes as they
// stand. `covered` plus the 32 tag bytes must fit into the copy, and bytes behind the tag are not
// protected by it.
void put_tag(KeyView mac_key, KeySlotCopy& copy, std::size_t covered) {
  MacTag tag = compute_mac(mac_key, std::span<const std::uint8_t>(copy.data(), covered));
  std::copy(tag.begin(), tag.end(), copy.begin() + static_cast<std::ptrdiff_t>(covered));
}

bool tag_valid(KeyView mac_key, KeySlotCopyView copy, std::size_t covered) {
  return verify_mac(mac_key, copy.first(covered),
                    std::span<const std::uint8_t, 32>(copy.data() + covered, 32));
}

}  // namespace

KeySlotCopy encode_header(KeyView mac_key, const KeySlotHeader& header) {
  // Zero-filled first, so bytes that no field sets are the same in every encoding and equal
  // headers give equal copies.
  KeySlotCopy copy{};
  store_u32_le(copy.data() + 0, header.magic);
  store_u32_le(copy.data() + 4, header.version);
  store_u64_le(copy.data() + 8, header.binding);
  store_u32_le(copy.data() + 16, header.slot_count);
  store_u64_le(copy.data() + 20, header.header_generation);
  put_tag(mac_key, copy, kHeaderMacCovered);
  return copy;
}

KeySlotCopy encode_record(KeyView mac_key, const KeySlotRecord& record) {
  KeySlotCopy copy{};
  store_u32_le(copy.data() + 0, static_cast<std::uint32_t>(record.state));
  store_u64_le(copy.data() + 4, record.owner);
  store_u64_le(copy.data() + 12, record.generation);
  std::copy(record.wrapped_key.begin(), record.wrapped_key.end(), copy.begin() + 20);
  put_tag(mac_key, copy, kRecordMacCovered);
  return copy;
}

KeySlotCopy blank_record(KeyView mac_key) { return encode_record(mac_key, KeySlotRecord{}); }

// The owner and wrapped key keep the defaults of KeySlotRecord, so nothing of the key that stood
// in the slot is carried into the tombstone.
KeySlotCopy tombstone_record(KeyView mac_key, std::uint64_t generation) {
  KeySlotRecord record;
  record.state = SlotState::Tombstone;
  record.generation = generation;
  return encode_record(mac_key, record);
}

namespace {

// The record a copy holds; nothing for a state above 2. Its tag is not checked.
std::optional<KeySlotRecord> record_of_copy(KeySlotCopyView copy) {
  std::uint32_t state = load_u32_le(copy.data());
  // Checked before the cast, so that no value outside the enumerators reaches the switches over
  // SlotState.
  if (state > static_cast<std::uint32_t>(SlotState::Tombstone)) return std::nullopt;
  KeySlotRecord record;
  record.state = static_cast<SlotState>(state);
  record.owner = load_u64_le(copy.data() + 4);
  record.generation = load_u64_le(copy.data() + 12);
  std::copy_n(copy.begin() + 20, kWrappedKeySize, record.wrapped_key.begin());
  return record;
}

// decode_slot_copy under a state keyed with the MAC key.
std::optional<KeySlotRecord> decode_keyed(const HmacState& keyed, KeySlotCopyView copy) {
  // Works on a copy because update and finish change the state, while the caller's keyed state
  // must stay fresh for the next record.
  HmacState state(keyed);
  state.update(copy.first(kRecordMacCovered));
  const MacTag tag = state.finish();
  if (!constant_time_eq32(tag, std::span<const std::uint8_t, 32>(copy.data() + kRecordMacCovered, 32)))
    return std::nullopt;
  return record_of_copy(copy);
}

}  // namespace

std::optional<KeySlotRecord> decode_slot_copy(KeyView mac_key, KeySlotCopyView copy) {
  if (!tag_valid(mac_key, copy, kRecordMacCovered)) return std::nullopt;
  return record_of_copy(copy);
}

std::optional<ChosenRecord> choose_record_copy(const HmacState& keyed, KeySlotCopyView copy0,
                                               KeySlotCopyView copy1) {
  // Byte 12 holds the generation, read here before any tag is checked. It only decides which copy
  // is tried first: with generations 3 and 4, copy 1 goes first, and if its tag fails, copy 0 is
  // returned. A valid first choice needs no comparison, as the other copy claims no higher
  // generation.
  const unsigned first =
      load_u64_le(copy0.data() + 12) >= load_u64_le(copy1.data() + 12) ? 0 : 1;
  const KeySlotCopyView copies[] = {copy0, copy1};
  if (std::optional<KeySlotRecord> record = decode_keyed(keyed, copies[first])) {
    // A record that holds no key may stand where a damaged newer one was.
    if (record->state != SlotState::Live)
      record->other_copy_damaged = !decode_keyed(keyed, copies[1 - first]).has_value();
    return ChosenRecord{*record, first};
  }
  if (std::optional<KeySlotRecord> record = decode_keyed(keyed, copies[1 - first])) {
    // Reaching this point means that the copy claiming the newer or equal generation failed its
    // check, so the record returned may be out of date.
    record->other_copy_damaged = true;
    return ChosenRecord{*record, 1 - first};
  }
  return std::nullopt;
}

// Unlike the overload above, this one checks both tags every time, so other_copy_damaged is also
// set for a Live record.
std::optional<ChosenRecord> choose_record_copy(KeyView mac_key, KeySlotCopyView copy0,
                                               KeySlotCopyView copy1) {
  std::optional<KeySlotRecord> first = decode_slot_copy(mac_key, copy0);
  std::optional<KeySlotRecord> second = decode_slot_copy(mac_key, copy1);
  if (first && (!second || first->generation >= second->generation)) {
    first->other_copy_damaged = !second.has_value();
    return ChosenRecord{*first, 0};
  }
  if (second) {
    second->other_copy_damaged = !first.has_value();
    return ChosenRecord{*second, 1};
  }
  return std::nullopt;
}

std::optional<KeySlotHeader> decode_header_copy(KeyView mac_key, std::uint32_t magic,
                                                std::uint64_t binding, KeySlotCopyView copy) {
  KeySlotHeader header;
  header.magic = load_u32_le(copy.data());
  header.version = load_u32_le(copy.data() + 4);
  header.binding = load_u64_le(copy.data() + 8);
  header.slot_count = load_u32_le(copy.data() + 16);
  header.header_generation = load_u64_le(copy.data() + 20);
  // Magic and version are compared first, which spares the MAC for a file of another kind. Every
  // refusal looks the same to the caller.
  if (header.magic != magic || header.version != kKeySlotVersion) return std::nullopt;
  if (!tag_valid(mac_key, copy, kHeaderMacCovered)) return std::nullopt;
  if (header.binding != binding) return std::nullopt;
  return header;
}

std::optional<KeySlotHeader> choose_header(KeyView mac_key, std::uint32_t magic,
                                           std::uint64_t binding, KeySlotCopyView copy0,
                                           KeySlotCopyView copy1) {
  std::optional<KeySlotHeader> first = decode_header_copy(mac_key, magic, binding, copy0);
  std::optional<KeySlotHeader> second = decode_header_copy(mac_key, magic, binding, copy1);
  // While growth has written copy 0 at generation 5 and copy 1 is still at 4, copy 0 is chosen.
  // Should copy 0 be torn, copy 1 still gives the old count.
  if (first && (!second || first->header_generation >= second->header_generation)) return first;
  return second;
}

std::uint32_t usable_slot_count(std::uint32_t header_count, std::uint64_t file_size) {
  // The 1 taken off stands for the header area, and the size check before it keeps the unsigned
  // subtraction from wrapping. A file of 10700 bytes gives 10 - 1 = 9 slots, the torn tail being
  // dropped by the division; a header count of 64 is lowered to 9.
  std::uint64_t fits = file_size < kKeySlotHeaderAreaSize ? 0 : file_size / kKeySlotSize - 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(header_count, fits));
}

}  // namespace orvanta
