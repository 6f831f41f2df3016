// Encoding then decoding gives back the value, for random messages of every
// kind and random plain and CRDT patches; and the patch built from a diff.
#include <gtest/gtest.h>

#include "sync/patch.h"
#include "sync/random_wire.h"
#include "sync/sync_message.h"

namespace orvanta::sync {
namespace {

TEST(SyncWireRoundTrip, EveryMessageKindDecodesToAnEqualMessage) {
  wire::RandomWire random(71);
  // The bound comes from the variant itself, so an alternative added to SyncMessage is tried here
  // without a change to the loop.
  for (std::size_t variant = 0; variant < std::variant_size_v<SyncMessage>; ++variant) {
    for (int round = 0; round < 40; ++round) {
      const SyncMessage m = random.message(variant);
      auto frame = encode_sync_message(m);
      ASSERT_TRUE(frame) << frame.error().message();
      // Checked apart from the round trip, since an encoder and a decoder that shared a wrong type
      // code would still agree with each other.
      EXPECT_EQ(frame->at(0), message_code(m));
      auto back = decode_sync_message(*frame);
      ASSERT_TRUE(back) << message_name(m) << ": " << back.error().message();
      EXPECT_TRUE(*back == m) << message_name(m);
      EXPECT_EQ(message_name(*back), message_name(m));
    }
  }
}

TEST(SyncWireRoundTrip, PlainAndCrdtPatchesDecodeToEqualPatches) {
  wire::RandomWire random(26);
  for (int round = 0; round < 300; ++round) {
    // Even rounds take plain patches and odd rounds CRDT ones, 150 of each.
    const Patch p = random.patch(round % 2 == 1);
    ASSERT_TRUE(validate_patch(p));
    auto bytes = encode_patch(p, encoded_patch_size(p));
    ASSERT_TRUE(bytes);
    // The size computed beforehand must match the bytes written, because callers pass it to
    // encode_patch.
    EXPECT_EQ(bytes->size(), encoded_patch_size(p));
    auto back = decode_patch(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == p);
  }
}

TEST(SyncPatch, FromDiffTurnsTombstonesIntoEmptyTombstoneEntries) {
  std::vector<DiffEntry> diff = {DiffEntry{{'a'}, {'1'}, 0}, DiffEntry{{'b'}, Bytes(5000, 'o'), 1},
                                 DiffEntry{{'c'}, {}, 2}};
  const Patch p = patch_from_diff(diff, NodeId{42});
  EXPECT_FALSE(p.crdt);
  EXPECT_EQ(p.source_node, NodeId{42});
  ASSERT_EQ(p.entries.size(), 3u);
  // Value types 0 and 1 both become Put and type 2 becomes Tombstone. The 5000-byte value must
  // arrive whole.
  const std::vector<std::pair<EntryKind, std::size_t>> expected = {
      {EntryKind::Put, 1}, {EntryKind::Put, 5000}, {EntryKind::Tombstone, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.entries[i].key, diff[i].key);
    EXPECT_EQ(p.entries[i].kind, expected[i].first);
    EXPECT_EQ(p.entries[i].value.size(), expected[i].second);
    // A stamp here would make validate_patch refuse the plain patch.
    EXPECT_FALSE(p.entries[i].stamp);
  }
  EXPECT_TRUE(validate_patch(p));
}

TEST(SyncPatch, CrdtValuesEncodeCanonicallyAndReadBack) {
  const CrdtStamp stamp{-5, -1, NodeId{0xFFFFFFFFFFFFFFFF}};
  // The payload given with a tombstone is dropped, so the result is the bare 24-byte header.
  const Bytes tombstone = encode_crdt_value(EntryKind::Tombstone, stamp, Bytes{'i', 'g', 'n'});
  EXPECT_EQ(tombstone.size(), kCrdtValueHeader);
  const Bytes put = encode_crdt_value(EntryKind::Put, stamp, Bytes{'x', 'y'});
  // Kind 0 and three zero bytes, then time -5 as FF...FB, counter -1 as four FF bytes and the node
  // as eight, high byte first, and last the payload: 24 + 2 = 26 bytes.
  EXPECT_EQ(put,
            (Bytes{0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0xFF,
                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x',  'y'}));
  auto read = CrdtValue::read(put);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stamp, stamp);
  EXPECT_EQ(Bytes(read->payload.begin(), read->payload.end()), (Bytes{'x', 'y'}));
  EXPECT_TRUE(read->canonical);

  Bytes padded = put;
  padded[3] = 1;
  Bytes long_tombstone = tombstone;
  long_tombstone.push_back(0);
  // Non-zero padding and a tombstone's trailing byte do not make reading fail; they clear
  // `canonical`, and refusing the value is left to patch validation. A value under 24 bytes or
  // with an unknown kind gives no result.
  EXPECT_FALSE(CrdtValue::read(padded)->canonical);
  EXPECT_FALSE(CrdtValue::read(long_tombstone)->canonical);
  EXPECT_FALSE(CrdtValue::read(Bytes(23)));
  Bytes kind_two = put;
  kind_two[0] = 2;
  EXPECT_FALSE(CrdtValue::read(kind_two));
}

TEST(SyncPatch, StampsOrderByTimeThenCounterSignedThenNodeUnsigned) {
  struct Case {
    CrdtStamp earlier, later;
  };
  // The second pair shows that time outweighs the counter: 100 at time 0 comes before -100 at time
  // 1. In the last pair, node 0x8000000000000000 would be negative if compared as signed and would
  // sort before 1.
  const std::vector<Case> cases = {
      {{-1, 0, NodeId{0}}, {0, 0, NodeId{0}}},
      {{0, 100, NodeId{5}}, {1, -100, NodeId{0}}},
      {{0, -1, NodeId{5}}, {0, 0, NodeId{0}}},
      {{0, 0, NodeId{1}}, {0, 0, NodeId{0x8000000000000000}}},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.earlier, c.later);
    // The stored form keeps the order: read back, the stamps compare alike.
    const auto a = CrdtValue::read(encode_crdt_value(EntryKind::Put, c.earlier, {}));
    const auto b = CrdtValue::read(encode_crdt_value(EntryKind::Put, c.later, {}));
    // Reading must restore the signs: time -1 is stored as FF bytes and would come after 0 if
    // taken as unsigned.
    EXPECT_LT(a->stamp, b->stamp);
  }
}

}  // namespace
}  // namespace orvanta::sync
