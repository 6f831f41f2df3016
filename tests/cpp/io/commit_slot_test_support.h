// A sample commit slot and its known encodings, shared by the codec tests.
// The golden bytes were computed independently of this code base from the
// byte tables in io/commit_slot.h and io/file_header.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "io/commit_slot.h"
#include "io/named_table_directory.h"

namespace orvanta::testing {

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::array<std::uint8_t, 32> sample_mac_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Two directory entries; "users" carries the stale mark.
inline CommitSlot sample_slot() {
  CommitSlot s;
  s.txn_id = 0x0102030405060708;
  s.root = 0x11121314;
  s.tree_depth = 3;
  s.merkle_scheme = MerkleScheme::Maintained;
  s.entry_count = 0x2122232425262728;
  s.named_table_root = CommitSlot::kNoPage;
  s.total_pages = 0x31323334;
  s.high_water_mark = 0x41424344;
  s.pending_free_head = 0x51525354;
  s.mac_context = 1;
  for (std::size_t i = 0; i < 32; ++i) s.key_check[i] = static_cast<std::uint8_t>(0x80 + i);
  for (std::size_t i = 0; i < 28; ++i) s.merkle_root[i] = static_cast<std::uint8_t>(0xA0 + i);
  s.directory = {{5 | NamedTableEntry::kStaleMark, named_table_hash("users"), 7, 2},
                 {9, named_table_hash("orders"), 8, 1}};
  s.format = SlotFormat::Legacy;
  return s;
}

// sample_slot() in the legacy format: the stale mark is not stored.
inline const std::string kLegacyGolden =
    "080706050403020114131211030001002827262524232221ffffffff343332314443424154535251"
    "01000000808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9faeccf448"
    "84e210bea0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babb0200e10a80100500"
    "0000000000000700000002000c62846c090000000000000008000000010000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000";

// sample_slot() sealed with sample_mac_key(): stale mark kept, marker 0x5E1F at
// 222, tag at 224.
inline const std::string kAuthenticatedGolden =
    "080706050403020114131211030001002827262524232221ffffffff343332314443424154535251"
    "01000000808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9faeccf448"
    "84e210bea0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babb0200e10a80100500"
    "0000000000800700000002000c62846c090000000000000008000000010000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000001f5e3489d4dc38db984e06ad033627a9b924";

inline CommitSlot decode_hex(const std::string& hex) {
  auto bytes = from_hex(hex);
  return CommitSlot::decode(std::span<const std::uint8_t, CommitSlot::kSize>(bytes.data(),
                                                                             CommitSlot::kSize));
}

}  // namespace orvanta::testing
