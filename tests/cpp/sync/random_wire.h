// Random valid messages and patches for the round-trip and mutation tests,
// from a seeded generator so that a failure repeats.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sync/patch.h"
#include "sync/sync_message.h"

namespace orvanta::sync::wire {

// Builds random protocol messages and patches by drawing all of its values from one generator.
// Every draw advances that shared state, so a failure repeats when the seed and the order of calls
// are both the same, and adding a draw changes whatever follows it. The small helpers supply the
// fields, while message and patch assemble them into values that can be encoded.
class RandomWire {
 public:
  explicit RandomWire(std::uint64_t seed) : rng_(seed) {}

  // Returns 0 to n - 1, so below(5) gives 0 to 4. n must be at least 1, because n - 1 wraps on 0.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  std::uint64_t u64() { return rng_(); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng_()); }
  bool coin() { return below(2) == 1; }

  Bytes bytes(std::size_t max) {
    Bytes b(below(max + 1));
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  std::string name() {
    std::string s(1 + below(40), 'x');
    for (auto& c : s) c = static_cast<char>(rng_());  // names are bytes, not text
    return s;
  }
  MerkleHash hash() {
    MerkleHash h;
    for (auto& x : h) x = static_cast<std::uint8_t>(rng_());
    return h;
  }
  std::vector<std::uint32_t> ids(std::size_t max) {
    std::vector<std::uint32_t> v(below(max + 1));
    for (auto& x : v) x = u32();
    return v;
  }

  SyncMessage message(std::size_t variant) {
    using namespace message;
    switch (variant) {
      case 0:
        // Braces evaluate their initializers from left to right, so the draws happen in a fixed
        // order. Parentheses would leave the order to the compiler, and one seed could then give
        // different messages.
        return Hello{NodeId{u64()}, u32(), hash(), coin()};
      case 1:
        return HelloAck{NodeId{u64()}, u32(), hash(), coin(), coin()};
      case 2:
        return DigestRequest{ids(20)};
      case 3: {
        DigestResponse m;
        for (std::size_t i = below(5); i > 0; --i) {
          // The type ranges over 1 to 4 and child ids may repeat, so the digest suits the wire
          // format but need not pass validate_digest.
          m.digests.push_back(
              PageDigest{u32(), static_cast<std::uint16_t>(1 + below(4)), hash(), ids(12)});
        }
        return m;
      }
      case 4:
        return EntriesRequest{ids(20)};
      case 5: {
        EntriesResponse m;
        for (std::size_t i = below(5); i > 0; --i) {
          m.entries.push_back(DiffEntry{bytes(30), bytes(60), static_cast<std::uint8_t>(below(3))});
        }
        return m;
      }
      case 6:
        return PatchData{bytes(80)};
      case 7:
        return PatchAck{u64(), u64(), u64()};
      case 8:
        return Done{};
      case 9: {
        std::string text(below(30), 'a');
        for (auto& c : text) c = static_cast<char>('a' + below(26));
        if (coin()) text += "\xC3\xA9\xE2\x82\xAC";  // é and € stay as they are
        return Error{text};
      }
      case 10:
        return PullRequest{};
      case 11:
        return PullResponse{u32(), hash()};
      case 12:
        return TableListRequest{coin()};
      case 13: {
        TableListResponse m;
        for (std::size_t i = below(4); i > 0; --i)
          m.tables.push_back(TableInfo{name(), u32(), hash()});
        return m;
      }
      case 14:
        return TableSyncBegin{name(), u32(), hash()};
      default:
        // Variant 15 lands here, as does any larger number.
        return TableSyncEnd{name()};
    }
  }

  CrdtStamp stamp() {
    return CrdtStamp{static_cast<std::int64_t>(u64()), static_cast<std::int32_t>(u32()),
                     NodeId{u64()}};
  }

  // A patch that passes validate_patch.
  Patch patch(bool crdt) {
    Patch p;
    p.crdt = crdt;
    p.source_node = NodeId{u64()};
    for (std::size_t i = below(6); i > 0; --i) {
      PatchEntry e;
      e.key = bytes(20);
      e.kind = coin() ? EntryKind::Put : EntryKind::Tombstone;
      if (crdt) {
        // The stamp is drawn first because encode_crdt_value writes it into the value together
        // with the kind, and all three must agree within the entry.
        e.stamp = stamp();
        e.value = encode_crdt_value(e.kind, *e.stamp, bytes(30));
      } else if (e.kind == EntryKind::Put) {
        // A tombstone outside CRDT mode skips both branches and keeps an empty value and no stamp.
        e.value = bytes(40);
      }
      p.entries.push_back(std::move(e));
    }
    return p;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace orvanta::sync::wire
