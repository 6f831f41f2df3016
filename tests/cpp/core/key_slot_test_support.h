// Shared helpers of the key-store tests: fixed store keys, wrapped keys, and
// raw access to the bytes of a key-slot file so that tests can inspect both
// copies of a slot and damage a file the way a crash or an attacker would.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/storage_error.h"
#include "core/key_slot_format.h"
#include "crypto/key_wrap.h"
#include "crypto/secret_key.h"

namespace orvanta::testing {

inline constexpr std::uint64_t kTestBinding = 0x0123456789ABCDEFULL;

inline KeyMaterial64 test_store_keys(std::uint8_t seed = 0x10) {
  KeyMaterial64 keys;
  for (std::size_t i = 0; i < 32; ++i) {
    keys.encryption_key[i] = static_cast<std::uint8_t>(seed + i);
    keys.mac_key[i] = static_cast<std::uint8_t>(seed + 0x80 + i);
  }
  return keys;
}

// A 32-byte key of `seed` bytes, wrapped under `wrap_key`.
inline WrappedKey wrapped_test_key(KeyView kek, std::uint8_t seed) {
  SecretKey32 key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(seed ^ i);
  return wrap_key(kek, key.span());
}

inline std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint64_t file_size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

inline void overwrite_at(const std::string& path, std::uint64_t offset,
                         const std::vector<std::uint8_t>& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void overwrite_copy(const std::string& path, std::uint64_t offset, const KeySlotCopy& copy) {
  overwrite_at(path, offset, std::vector<std::uint8_t>(copy.begin(), copy.end()));
}

inline void append_bytes(const std::string& path, std::size_t count, std::uint8_t value) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::vector<char> bytes(count, static_cast<char>(value));
  out.write(bytes.data(), static_cast<std::streamsize>(count));
}

inline void write_whole_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void flip_byte(const std::string& path, std::uint64_t offset) {
  std::vector<std::uint8_t> bytes = file_bytes(path);
  overwrite_at(path, offset, {static_cast<std::uint8_t>(bytes.at(offset) ^ 0xFF)});
}

// Flips one byte of the tag of a record copy, making that copy invalid.
inline void break_copy_tag(const std::string& path, std::uint64_t copy_offset) {
  flip_byte(path, copy_offset + kRecordMacCovered);
}

// The decoded record of one copy of a slot as it is on disk (nothing when
// that copy does not verify).
inline std::optional<KeySlotRecord> record_on_disk(const std::string& path, KeyView mac_key,
                                                   std::uint32_t slot, unsigned copy) {
  std::vector<std::uint8_t> bytes = file_bytes(path);
  std::uint64_t offset = record_copy_offset(slot, copy);
  if (bytes.size() < offset + kKeySlotCopySize) return std::nullopt;
  return decode_slot_copy(mac_key, KeySlotCopyView(bytes.data() + offset, kKeySlotCopySize));
}

inline std::optional<KeySlotHeader> header_on_disk(const std::string& path, KeyView mac_key,
                                                   std::uint32_t magic, unsigned copy) {
  std::vector<std::uint8_t> bytes = file_bytes(path);
  if (bytes.size() < kKeySlotHeaderAreaSize) return std::nullopt;
  return decode_header_copy(
      mac_key, magic, kTestBinding,
      KeySlotCopyView(bytes.data() + kKeySlotCopySize * copy, kKeySlotCopySize));
}

inline bool file_contains(const std::string& path, const WrappedKey& needle) {
  std::vector<std::uint8_t> bytes = file_bytes(path);
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

// The detail text of a RegionStoreCorrupt error; "" for any other error.
inline std::string corrupt_detail(const StorageError& error) {
  const auto* corrupt = error.get_if<StorageError::RegionStoreCorrupt>();
  return corrupt != nullptr ? corrupt->detail : std::string();
}

// The outcome of one tombstone step: success when `expected_error` is null,
// else a RegionStoreCorrupt with that detail.
inline void expect_outcome(const Result<void, StorageError>& result, const char* expected_error) {
  if (expected_error == nullptr) {
    EXPECT_TRUE(result) << result.error().message();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(corrupt_detail(result.error()), expected_error);
  }
}

// Both copies of `slot` verify and hold the given states and generations.
inline void expect_copies_on_disk(const std::string& path, KeyView mac_key, std::uint32_t slot,
                                  SlotState state0, std::uint64_t gen0, SlotState state1,
                                  std::uint64_t gen1) {
  auto copy0 = record_on_disk(path, mac_key, slot, 0);
  auto copy1 = record_on_disk(path, mac_key, slot, 1);
  ASSERT_TRUE(copy0 && copy1);
  EXPECT_EQ(copy0->state, state0);
  EXPECT_EQ(copy0->generation, gen0);
  EXPECT_EQ(copy1->state, state1);
  EXPECT_EQ(copy1->generation, gen1);
}

// An erasure of slot 0 torn after its first write: the current copy (1) is a
// Tombstone at generation 2, the other still holds the Live record of `owner`
// at generation 1 with its wrapped key.
inline void tear_erasure_of_slot0(const std::string& path, KeyView mac_key, std::uint64_t owner,
                                  const WrappedKey& key) {
  overwrite_copy(path, record_copy_offset(0, 0),
                 encode_record(mac_key, KeySlotRecord{SlotState::Live, owner, 1, key}));
  overwrite_copy(path, record_copy_offset(0, 1), tombstone_record(mac_key, 2));
}

inline std::uint32_t permission_bits_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace orvanta::testing
