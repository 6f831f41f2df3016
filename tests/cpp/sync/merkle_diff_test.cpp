// The Merkle diff against another database's tree: equal subtrees skipped,
// only differing local records sent, shapes that differ sent whole, and the
// answers a diff refuses.
#include <gtest/gtest.h>

#include "scripted_transport.h"
#include "sync/merkle_diff.h"
#include "sync_db_support.h"

namespace orvanta::sync::db_test {
namespace {

// Checks which local records a diff against a peer's tree picks for sending. In the tests with two
// real trees both sides are filled first, then list() takes the trees, then a TreePeer serves the
// remote one while diff() walks the local one, starting from the remote root page and hash. The
// refusal tests use a scripted transport with prepared answers instead, and the size limits are
// tested on append_diff_entries directly.
struct TwoSides {
  TestDb local;
  TestDb remote;
  // Declared after the databases, so the lists are destroyed before the databases they were read
  // from.
  LocalTableList local_list;
  LocalTableList remote_list;

  // Must follow the last write and any replacement of a database, because mine() and theirs()
  // return what was listed here.
  void list() {
    local_list = list_sync_tables(*local.manager).value();
    remote_list = list_sync_tables(*remote.manager).value();
  }
  SyncTree& mine() { return *local_list.tables.at(0).tree; }
  SyncTree& theirs() { return *remote_list.tables.at(0).tree; }

  // On error returns an empty diff, but with the expectation already failed, so an error cannot
  // pass for equal trees.
  std::vector<DiffEntry> diff(TreePeer& peer) {
    auto result = diff_with_peer(mine(), peer, theirs().root_page(), theirs().root_hash());
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? std::move(*result) : std::vector<DiffEntry>{};
  }
};

std::vector<std::string> keys_of(const std::vector<DiffEntry>& entries) {
  std::vector<std::string> keys;
  for (const DiffEntry& e : entries) keys.push_back(text_of(e.key));
  return keys;
}

TEST(MerkleDiff, EqualRootsExchangeNothing) {
  TwoSides s;
  fill_table(*s.local.manager, "t", 0, 500);
  fill_table(*s.remote.manager, "t", 0, 500);
  s.list();
  ASSERT_EQ(s.mine().root_hash(), s.theirs().root_hash());
  TreePeer peer(s.theirs());
  EXPECT_TRUE(s.diff(peer).empty());
  EXPECT_EQ(peer.requests, 0);
}

TEST(MerkleDiff, OneChangedRowSendsOnlyItsLeaf) {
  TwoSides s;
  fill_table(*s.local.manager, "t", 0, 2000);
  fill_table(*s.remote.manager, "t", 0, 2000);
  {
    auto w = s.local.writer();
    ASSERT_TRUE(w->table_insert("t", bytes(row_key(1234)), bytes("changed")).has_value());
    commit_ok(std::move(w));
  }
  s.list();
  TreePeer peer(s.theirs());
  const std::vector<DiffEntry> diff = s.diff(peer);
  const std::vector<std::string> keys = keys_of(diff);
  ASSERT_FALSE(keys.empty());
  // One leaf of about 260 rows stays under 400, while two such leaves, about 520 rows, would fail.
  EXPECT_LT(keys.size(), 400u) << "one leaf (about 260 rows), not the table";
  EXPECT_NE(std::find(keys.begin(), keys.end(), row_key(1234)), keys.end());
  EXPECT_LT(peer.requests, 20);
}

TEST(MerkleDiff, WithoutDigestsEveryLocalRecordIsSentAndPeerOnlyKeysStay) {
  TwoSides s;
  s.local = TestDb(SyncMode::Off);
  s.remote = TestDb(SyncMode::Off);
  fill_table(*s.local.manager, "t", 0, 600);
  fill_table(*s.remote.manager, "t", 0, 600);
  fill_table(*s.remote.manager, "t", 5000, 3, 6, 16, false);
  s.list();
  // Both sides run without digests, so a zero root hash says nothing about the content and must
  // not be taken for equal trees, as matching real hashes are.
  EXPECT_EQ(s.mine().root_hash(), MerkleHash{});
  TreePeer peer(s.theirs());
  const std::vector<std::string> keys = keys_of(s.diff(peer));
  // 600 and not 603: the peer's three extra rows add nothing to the list.
  ASSERT_EQ(keys.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(keys[i], row_key(i));
}

TEST(MerkleDiff, DifferentShapesSendTheLocalSubtreeWhole) {
  // A local root leaf against a remote branch root.
  TwoSides s;
  fill_table(*s.local.manager, "t", 0, 5);
  fill_table(*s.remote.manager, "t", 0, 800);
  s.list();
  TreePeer peer(s.theirs());
  EXPECT_EQ(keys_of(s.diff(peer)).size(), 5u);
  // The remote root's digest alone shows that the shapes differ, so nothing below it is requested.
  EXPECT_EQ(peer.requests, 1);
  // And the other way round: the local branch tree whole, in key order.
  TwoSides r;
  fill_table(*r.local.manager, "t", 0, 800);
  fill_table(*r.remote.manager, "t", 0, 5);
  r.list();
  TreePeer other(r.theirs());
  const std::vector<std::string> keys = keys_of(r.diff(other));
  ASSERT_EQ(keys.size(), 800u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  auto all = collect_tree_entries(r.mine(), r.mine().root_page());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(keys_of(*all), keys);
}

TEST(MerkleDiff, RefusedAnswersEndTheDiffAsIoErrors) {
  TwoSides s;
  fill_table(*s.local.manager, "t", 0, 5);
  s.list();
  const PageId remote_root = 77;
  // Has to differ from the local root hash; equal hashes would end the diff without a request.
  const MerkleHash other_hash{1};
  struct Case {
    std::vector<SyncMessage> answers;
    std::string error;
  };
  const std::string wrong_page = "I/O error: digest response must contain exactly the requested page";
  // A digest lists page, page type, hash and children, with type 1 for a branch and 2 for a leaf.
  // The last case is a branch that names itself as its only child. With no answers queued, the
  // scripted transport reports itself closed.
  const std::vector<Case> cases = {
      {{message::DigestResponse{{PageDigest{78, 2, {}, {}}}}}, wrong_page},
      {{message::DigestResponse{{PageDigest{77, 2, {}, {}}, PageDigest{77, 2, {}, {}}}}},
       wrong_page},
      {{message::DigestResponse{}}, wrong_page},
      {{message::PatchAck{}}, "I/O error: expected DigestResponse, got PatchAck"},
      {{message::Error{"no such page"}}, "I/O error: no such page"},
      {{}, "I/O error: transport closed"},
      {{message::DigestResponse{{PageDigest{77, 3, {}, {}}}}}, "invalid page type 3 on page page:77"},
      {{message::DigestResponse{{PageDigest{77, 1, {}, {77}}}}},
       "sync error: peer sent invalid digests: its digest of page:77 is malformed"},
  };
  for (const Case& c : cases) {
    ScriptedTransport peer;
    peer.inbound.assign(c.answers.begin(), c.answers.end());
    auto result = diff_with_peer(s.mine(), peer, remote_root, other_hash);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(peer.sent_lines(), std::vector<std::string>{"DigestRequest"});
  }
}

// The peer's tree is at fault when its digests lead to one of its pages
// again (a diff checks the pages it is led to the same way).
TEST(MerkleDiff, PeerDigestsThatLoopAreThePeersFault) {
  const std::string looped = "sync error: peer sent invalid digests: page:77 of its tree is reached twice";
  const auto branch = [](PageId page, PageId child) {
    return message::DigestResponse{{PageDigest{page, 1, MerkleHash{static_cast<std::uint8_t>(page)}, {child}}}};
  };
  ScriptedTransport reader;
  // 77 leads to 78 and 78 back to 77. Only two answers are queued, so the loop has to be noticed
  // without asking for 77 again; a third request would end in a transport closed error.
  reader.inbound = {branch(77, 78), branch(78, 77)};
  auto whole = remote_tree_entries(reader, 77);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().message(), looped);

}

TEST(MerkleDiff, AppendKeepsTheEntryAndPayloadLimits) {
  auto entry = [](std::size_t key, std::size_t value, std::uint8_t type = 0) {
    return DiffEntry{Bytes(key, 'k'), Bytes(value, 'v'), type};
  };
  struct Case {
    std::vector<DiffEntry> entries;
    std::uint64_t payload_before;
    std::string error;  // empty: appended
  };
  // A key may have 2048 bytes, not 2049. Type 2 is accepted with an empty value and refused with a
  // byte in it; type 3 is refused outright. With 28 bytes of payload left, a one-byte key with no
  // value just fits, and one value byte more exceeds the limit.
  const std::vector<Case> cases = {
      {{entry(2048, 100)}, 0, ""},
      {{entry(2049, 1)}, 0, "key too large: 2049 bytes (max 2048)"},
      {{entry(1, 1, 2)}, 0, "database file is corrupted"},
      {{entry(1, 0, 3)}, 0, "database file is corrupted"},
      {{entry(1, 0, 2)}, kMaxDiffPayload - 28, ""},
      {{entry(1, 1)}, kMaxDiffPayload - 28,
       "more than 64 MiB of entries to send; sync is limited to 64 MiB per table (one patch)"},
  };
  for (const Case& c : cases) {
    std::vector<DiffEntry> result;
    std::uint64_t payload = c.payload_before;
    std::vector<DiffEntry> entries = c.entries;
    auto appended = append_diff_entries(result, std::move(entries), payload);
    if (c.error.empty()) {
      EXPECT_TRUE(appended.has_value()) << appended.error().message();
      EXPECT_EQ(result.size(), c.entries.size());
    } else {
      ASSERT_FALSE(appended.has_value()) << c.error;
      EXPECT_EQ(appended.error().message(), c.error);
      // A refused append leaves both the list and the running payload total untouched.
      EXPECT_TRUE(result.empty());
      EXPECT_EQ(payload, c.payload_before);
    }
  }
  // The list is full while the payload total is zero, so it is the entry limit that refuses the
  // next entry.
  std::vector<DiffEntry> full(kMaxSyncEntries);
  std::uint64_t payload = 0;
  auto over = append_diff_entries(full, {entry(1, 1)}, payload);
  ASSERT_FALSE(over.has_value());
  // The limit keeps the corruption kind and says what was exceeded.
  EXPECT_TRUE(over.error().is<StorageError::DatabaseCorrupted>());
  EXPECT_EQ(over.error().message(),
            "more than 1,000,000 entries to send; sync is limited to 1,000,000 per table");
}

}  // namespace
}  // namespace orvanta::sync::db_test
