// Shared helpers of the key-store tests: fixed store keys, wrapped keys, and
// raw access to the bytes of a key-slot file so that tests can inspect both
// copies of a slot and damage a file the way a crash or an attacker would.
#pragma once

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

inline std::uint32_t permission_bits_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace orvanta::testing
