// File access shared by the two key-slot stores: whole-file and positioned
// reads of record and header copies, the durable writes of single copies and
// of batches, and the images that creation and growth write.
//
// Layer: core. Writes go through the durable-file helpers (0600, no link
// following, full flushes); reads open the file read-only without following
// a final symbolic link.
//
// Fault points (fault_point.h) let tests break a step: "key_slot.write_copy"
// before every single-copy write, "key_slot.write_copies" before every batch
// write, "key_slot.read_back" before every read that verifies a write, and
// "key_slot.read_record" before each record a batch read checks (its
// failure is that slot's outcome).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "core/key_slot_format.h"
#include "core/kept_read_file.h"
#include "io/posix_file.h"

namespace orvanta {

// A whole key-slot file in memory. Holds wrapped keys only, never plain ones.
using KeySlotImage = std::vector<std::uint8_t>;
// One slot of a multi-slot read: its current record, or that slot's own error.
using SlotReadResult = Result<KeySlotRecord, StorageError>;

// One 512-byte copy to write at a byte offset of the file.
struct CopyWrite {
  std::uint64_t offset = 0;
  KeySlotCopy image{};
};

// The store-specific texts of the shared readers and size checks.
struct KeySlotMessages {
  std::string (*out_of_bounds)(std::uint32_t slot);
  std::string (*no_valid_copy)(std::uint32_t slot);
  const char* no_valid_header;             // opening or reading without an open store
  const char* too_small;                   // opening a file under one header area
  const char* growth_no_header;            // growing: neither header copy is valid
  const char* header_generation_overflow;  // growing past the last header generation
  const char* store_label;                 // "region key store": a missing store's error
  const char* slot_label;                  // "slot" / "atom slot": erasure texts
  const char* generation_label;            // "region slot" / "atom slot": generation texts
  const char* owner_label;                 // "region" / "atom": the owner of a Live slot
};

// What tombstoning a slot expected Live for an owner at a generation must do,
// judged from the slot's current record.
enum class TombstoneStep {
  Erase,          // Live for that owner at that generation: write the Tombstone
  AlreadyErased,  // a Tombstone written after that generation: only scrub the sibling
  OtherOwner,     // Live for another owner (an error or a skip, as the caller decides)
};
// Every other case (a Free slot, a Tombstone at or before the expected
// generation, another generation, a generation at the u64 maximum) is the
// store's RegionStoreCorrupt error.
Result<TombstoneStep, StorageError> judge_tombstone(const KeySlotRecord& found, std::uint32_t slot,
                                                    std::uint64_t owner, std::uint64_t generation,
                                                    const KeySlotMessages& messages);
// "<slot label> <slot> holds <owner label> <found> not <owner>".
StorageError other_owner_error(std::uint32_t slot, std::uint64_t found_owner, std::uint64_t owner,
                               const KeySlotMessages& messages);
// The generation a Live record written over a slot at `generation` gets;
// refused at the u64 maximum and above the database binding range.
Result<std::uint64_t, StorageError> next_live_generation(std::uint32_t slot,
                                                         std::uint64_t generation,
                                                         const KeySlotMessages& messages);

StorageError store_corrupt(std::string detail);
// The same, naming the store of `messages` ("atom key store is corrupt: ..."):
// a detail about the atom key store begins with "atom", or is tagged
// "atom key store: " (which the message does not repeat).
StorageError store_corrupt(const KeySlotMessages& messages, std::string detail);
// The store's error for a file at `path` with neither header copy valid:
// the store's no-valid-header text, the file, and what to do.
StorageError no_valid_header(const KeySlotMessages& messages, const std::string& path);
// A write into the store at `path` that failed (`failure`) and whose clean-up
// of `what` failed too (`cleanup`, the clean-up's own texts). A failure of
// the system's (a full or read-only volume) is an I/O error naming the store,
// of the failure's kind: the store cannot be written, it is not corrupt.
// Anything else is the store's RegionStoreCorrupt.
StorageError write_left_uncleaned(const KeySlotMessages& messages, const std::string& path,
                                  const StorageError& failure, std::string_view what,
                                  std::string_view cleanup);
// A write into the store at `path` that the system refused (a full or
// read-only volume, a failing disk): an I/O error of the failure's kind
// naming the store, "the <label> <path> could not be written: <error>".
// Any other failure is returned as it is.
StorageError unwritable_store(const KeySlotMessages& messages, const std::string& path,
                              StorageError failure);
// The refusal of a write beside a slot of the store at `path` whose current
// record copy fails its check (the other one, older, still reads): damage in
// place, not a store replaced. Nothing was written when it is returned.
StorageError damaged_record(const KeySlotMessages& messages, const std::string& path,
                            std::uint32_t slot);
// The refusal of a write into a store file that is not the one this engine
// left: "the <label> <path> was replaced while the database was open:
// <detail>; ..." with what to do. Nothing was written when it is returned.
StorageError replaced_store(std::string_view label, const std::string& path,
                            std::string_view detail);
// "a live key of <owner label> 7 at generation 3", "a tombstone at
// generation 4", "a free record at generation 0".
std::string describe_record(const KeySlotRecord& record, const KeySlotMessages& messages);
// The store's error for a slot it does not reach (RegionStoreCorrupt with
// slot_out_of_bounds set), with the store's out-of-bounds text.
StorageError slot_out_of_bounds(const KeySlotMessages& messages, std::uint32_t slot);
// The not-found error of a store that must exist: "<label> '<path>' is missing".
StorageError missing_store(std::string_view label, const std::string& path);

// Opens the file read-only (regular files only, no link following).
Result<FileDescriptor, IoError> open_key_slot_file(const std::string& path);
// Opens, reads to the end and closes.
Result<KeySlotImage, IoError> read_key_slot_file(const std::string& path);
// The 512 bytes at `offset` of an image; nothing when the image is shorter.
std::optional<KeySlotCopyView> copy_in_image(const KeySlotImage& image, std::uint64_t offset);
// Positioned read of 512 bytes; a file that ends first is an I/O error.
Result<KeySlotCopy, IoError> read_copy_at(int fd, std::uint64_t offset);

// One positioned 512-byte write with a full flush (open, write, flush, close).
Result<void, IoError> write_key_slot_copy(const std::string& path, std::uint64_t offset,
                                          const KeySlotCopy& copy);
// All copies through one open handle, each at its offset, then one full flush.
Result<void, IoError> write_copies_synced(const std::string& path,
                                          std::span<const CopyWrite> writes);
// Announces a verifying read (the "key_slot.read_back" fault point).
Result<void, IoError> before_read_back();

// Both header copies (equal) and `slot_count` blank slots.
std::vector<std::uint8_t> fresh_store_image(KeyView mac_key, std::uint32_t magic,
                                            std::uint64_t binding, std::uint32_t slot_count);
// `slot_count` slots of two blank records each, as growth appends them.
std::vector<std::uint8_t> blank_slots(KeyView mac_key, std::uint32_t slot_count);

// The fault points of a new store's creation (create_whole_file's steps:
// "key_slot.create.write", ".sync", ".link", ...).
inline constexpr std::string_view kStoreCreationFaults = "key_slot.create";

// Asked when a store file is missing, or shorter than its header: whether
// this database never put a key of the store's kind anywhere, so that a new,
// empty store may stand there. A store made while keys it held are away
// would pass every one of them for erased, and the rows they open would go
// with them: such a store must be put back instead.
using StoreCreationCheck = std::function<Result<bool, StorageError>()>;

// Whether an open that may create the store at `path` may make it: yes when
// something is at the path (it is opened, not made) or there is no check,
// else the check's answer.
Result<bool, StorageError> creation_allowed(const std::string& path,
                                            const StoreCreationCheck& check);

// The not-found error of a write refused because its store is missing in a
// database that stored keys there: "the <label> <path> is missing: <what>
// until the file is put back".
StorageError missing_store_refusal(std::string_view label, const std::string& path,
                                   std::string_view what);

// Removes the store file at `path` when its creation never finished and
// `never_keyed` says no key of its kind was ever stored. On the roads that
// name a file before filling it a creation stopped by a crash leaves a file
// shorter than its header, or one whose first 512 bytes (written last, after
// the rest is flushed) are still zeros, whatever became of the rest. The
// file is judged under its flock lock (a maker filling it holds that lock)
// and unlinked only while `path` still names it. Whether it was removed.
// Fault points "key_slot.discard.lock" (judged unfinished, before the lock)
// and "key_slot.discard.unlink" (judged again under the lock, before the
// unlink).
Result<bool, StorageError> discard_unfinished_store(const std::string& path,
                                                    const StoreCreationCheck& never_keyed);

// A store file as an open finds it: the image trimmed to its usable slots and
// their count, or, when the file was missing and `create` set, a fresh file of
// `initial_slots` blank slots just made (`created`, no image kept; made whole
// under a pending name first, see create_whole_file). A
// missing file without `create` is the not-found "<label> '<path>' is missing".
struct StoreFile {
  KeySlotImage image;
  std::uint32_t slot_count = 0;
  bool created = false;
};
Result<StoreFile, StorageError> open_store_file(const std::string& path, KeyView mac_key,
                                                std::uint32_t magic, std::uint64_t binding,
                                                std::uint32_t initial_slots, bool create,
                                                const KeySlotMessages& messages);

// The usable slot count of a store file read whole at open: the valid header
// copy is chosen, its count lowered to the slots the file holds, and the file
// (with `image`) is trimmed to exactly that many slots, which drops a growth
// that was appended but never recorded in a header, and any torn tail.
Result<std::uint32_t, StorageError> open_store_image(const std::string& path, KeyView mac_key,
                                                     std::uint32_t magic, std::uint64_t binding,
                                                     KeySlotImage& image,
                                                     const KeySlotMessages& messages);

// Grows a store of `slot_count` slots by `growth` blank slots: bytes that an
// earlier failed growth left past the slots are cut first, the slots are
// appended with one full flush, and only then is the new count recorded in
// header copy 0 and then copy 1 (header generation + 1), each flushed.
// `header` is the header chosen from the file as it is now (none when neither
// copy is valid) and `file_size` its size. Returns the new slot count.
Result<std::uint32_t, StorageError> grow_store_file(const std::string& path, KeyView mac_key,
                                                    const std::optional<KeySlotHeader>& header,
                                                    std::uint64_t file_size,
                                                    std::uint32_t slot_count, std::uint32_t growth,
                                                    const KeySlotMessages& messages);

// The current record of `slot` read through `fd` with positioned reads;
// `slot_count` is the usable count.
Result<ChosenRecord, StorageError> read_slot_at(int fd, KeyView mac_key, std::uint32_t slot,
                                                std::uint32_t slot_count,
                                                const KeySlotMessages& messages);
// One result per slot against a known slot count, read through `file`'s
// descriptor of `path`; fails as a whole only when the file cannot be opened.
// Slots lying close together are read in runs, one positioned read each, with
// the same per-slot outcomes as read_slot_at.
Result<std::vector<SlotReadResult>, StorageError> read_slots_of_file(
    KeptReadFile& file, const std::string& path, KeyView mac_key, std::uint32_t slot_count,
    std::span<const std::uint32_t> slots, const KeySlotMessages& messages);
// The same for a store that is not open: the header copies are read and chosen
// first and the count lowered to what the file holds. Never writes.
Result<std::vector<SlotReadResult>, StorageError> read_slots_of_unopened_file(
    KeptReadFile& file, const std::string& path, std::uint32_t magic, std::uint64_t binding,
    KeyView mac_key, std::span<const std::uint32_t> slots, const KeySlotMessages& messages);

}  // namespace orvanta
