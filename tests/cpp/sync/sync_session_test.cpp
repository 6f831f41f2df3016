// The two sessions against scripted peers: the responder's request loop, its
// first message, the initiator's table order, patch exchange answers, and a
// commit by another connection in the middle of a real run.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <future>

#include "core/engine_test_support.h"
#include "loopback.h"
#include "scripted_transport.h"
#include "sync/noise_transport.h"
#include "sync/patch_exchange.h"
#include "sync/sync_session.h"
#include "sync_db_support.h"

namespace orvanta::sync::db_test {
namespace {

using orvanta::testing::ScratchDir;

// The directory comes before the database, so it exists when core creates its file there and is
// removed after this handle is released; members are built in declaration order and destroyed in
// reverse.
struct FileDb {
  ScratchDir dir;
  std::shared_ptr<DatabaseCore> core = orvanta::testing::create_db(dir.file("r.db"));
  TxnManager& manager() { return core->txn_manager(); }
};

// Encodes the rows, in the order given, as one patch message of put entries without stamps. Pass
// crdt = true with no rows: the flag is set after encoding, so any entries would still be laid out
// for the other mode.
message::PatchData patch_data(std::vector<std::pair<std::string, std::string>> rows,
                              bool crdt = false) {
  Patch patch{{}, NodeId{3}, false};
  for (auto& [k, v] : rows) {
    patch.entries.push_back({std::nullopt, wire_bytes(k), wire_bytes(v), EntryKind::Put});
  }
  Bytes encoded = encode_patch(patch, encoded_patch_size(patch)).value();
  // Offset 5 follows from the header: four bytes of magic, one of version, then the flags. The
  // header takes 18 bytes even when there are no entries, so the index exists.
  if (crdt) encoded[5] = 1;  // the flags byte; a CRDT patch with no entries
  return {std::move(encoded)};
}

// A patch with a single tombstone, the form in which a removal travels; the value is left empty.
message::PatchData removal_of(const std::string& key) {
  Patch patch{{}, NodeId{3}, false};
  patch.entries.push_back({std::nullopt, wire_bytes(key), {}, EntryKind::Tombstone});
  return {encode_patch(patch, encoded_patch_size(patch)).value()};
}

// Folds success and failure into one string, so that a table of cases can hold either. The row
// counts are dropped; tests that need them read the result itself.
std::string outcome(const Result<std::vector<TableSyncResult>, SyncError>& r) {
  return r ? "ok" : r.error().message();
}

// One database serves all the cases in turn. No script changes "t", so its root page, read once,
// stays right for the later ones.
TEST(SyncResponder, RequestLoopAnswersEachMessageAsItsStateAllows) {
  FileDb db;
  fill_table(db.manager(), "t", 0, 3);
  // "t" is the sole table here, so index 0 finds it. The scripts need its real root: a page
  // outside the tree gets the corruption error that "an unreachable page" expects.
  const PageId root = list_sync_tables(db.manager()).value().tables.at(0).tree->root_page();
  using namespace message;
  const TableSyncBegin begin_t{"t", root, {}};
  struct Case {
    const char* what;
    std::vector<SyncMessage> script;  // after TableListRequest
    std::vector<std::string> replies;  // after TableListResponse
    std::string result;
  };
  // "ok" beside error replies means the loop answered and went on. In "digest requests", an empty
  // list, two pages and page 0xFFFFFFFF each get the one-page error, then the root gets its digest
  // and entries, and a two-page entries request is refused. The last five cases end the run; of
  // these, the CRDT patch and the undecodable one are reported to the peer. In "names the
  // responder refuses", Done still gives "ok", so a refused begin opens no table scope.
  const std::vector<Case> cases = {
      {"nested begin", {begin_t, TableSyncBegin{"u", 9, {}}, TableSyncEnd{"t"}, Done{}},
       {"Error: nested table sync scope"}, "ok"},
      {"end of another table", {begin_t, TableSyncEnd{"x"}, TableSyncEnd{"t"}, Done{}},
       {"Error: table sync end does not match the active table"}, "ok"},
      {"digest requests",
       {begin_t, DigestRequest{}, DigestRequest{{root, root}}, DigestRequest{{0xFFFFFFFF}},
        DigestRequest{{root}}, EntriesRequest{{root}}, EntriesRequest{{root, 1}}, TableSyncEnd{"t"},
        Done{}},
       {"Error: digest request must contain exactly one page",
        "Error: digest request must contain exactly one page",
        "Error: digest request must contain exactly one page", "DigestResponse", "EntriesResponse",
        "Error: entries request must contain exactly one page"},
       "ok"},
      {"outside a table",
       {DigestRequest{{root}}, EntriesRequest{{root}}, patch_data({}), TableSyncEnd{"t"}, Done{}},
       {"Error: digest request outside a table sync", "Error: entries request outside a table sync",
        "Error: patch outside a table sync", "Error: table sync end does not match the active table"},
       "ok"},
      {"an unreachable page", {begin_t, DigestRequest{{root + 1000}}, TableSyncEnd{"t"}, Done{}},
       {"Error: database file is corrupted"}, "ok"},
      {"a new table",
       {TableSyncBegin{"new", 5, {}}, DigestRequest{{5}}, patch_data({{"k", "v"}}),
        TableSyncEnd{"new"}, Done{}},
       {"Error: table 'new' was not advertised", "PatchAck"}, "ok"},
      {"names the responder refuses",
       {TableSyncBegin{"ghost", 0xFFFFFFFF, {}}, TableSyncBegin{"__idx_t_a", 5, {}}, Done{}},
       {"Error: table was advertised by neither peer",
        "Error: reserved tables cannot be synchronized directly"},
       "ok"},
      {"a definition under a reserved name",
       {TableSyncBegin{"_schema", 5, {}}, patch_data({{"a", "1"}, {"_Views", "x"}}),
        patch_data({{"__temp_1_x", "x"}}), TableSyncEnd{"_schema"}, Done{}},
       {"Error: a definition named '_Views' cannot be synced: the name '_views' is reserved",
        "Error: a definition named '__temp_1_x' cannot be synced: names beginning with '__temp_' are reserved"},
       "ok"},
      {"a definition's removal",
       {TableSyncBegin{"_schema", 5, {}}, removal_of("t"), TableSyncEnd{"_schema"},
        TableSyncBegin{"_triggers", 5, {}}, removal_of("tr"), TableSyncEnd{"_triggers"}, Done{}},
       {"Error: the patch of '_schema' removes the definition 't'; a sync run removes no definition "
        "at the receiver",
        "Error: the patch of '_triggers' removes the definition 'tr'; a sync run removes no "
        "definition at the receiver"},
       "ok"},
      {"other message types", {Hello{}, PatchAck{}, TableListRequest{}, PullRequest{}, Done{}},
       {"Error: unexpected message in table sync", "Error: unexpected message in table sync",
        "Error: unexpected message in table sync", "Error: unexpected message in table sync"},
       "ok"},
      {"Done inside a table", {begin_t, Done{}}, {},
       "unexpected message: expected TableSyncEnd, got Done"},
      {"a CRDT patch", {begin_t, patch_data({}, true)},
       {"Error: patch CRDT mode differs from the negotiated session"},
       "handshake failed: patch uses a different CRDT mode"},
      {"a patch that does not decode", {begin_t, PatchData{wire_bytes("CNYS")}},
       {"Error: patch data truncated: expected at least 18 bytes, got 4"},
       "patch error: patch data truncated: expected at least 18 bytes, got 4"},
      {"the peer's error", {begin_t, Error{"gave up"}}, {}, "remote error: gave up"},
      {"a closed connection", {begin_t}, {}, "transport closed"},
  };
  for (const Case& c : cases) {
    ScriptedTransport peer;
    // False is the CRDT mode this database works in; with true the run would end here, before any
    // scripted message is read.
    peer.inbound.push_back(TableListRequest{false});
    peer.inbound.insert(peer.inbound.end(), c.script.begin(), c.script.end());
    // No second thread is needed, because the peer's side is queued beforehand. When the queue
    // runs dry the next receive reports "transport closed", which the last case relies on.
    const auto result = serve_tables(*db.core, peer);
    EXPECT_EQ(outcome(result), c.result) << c.what;
    std::vector<std::string> expected{"TableListResponse"};
    expected.insert(expected.end(), c.replies.begin(), c.replies.end());
    // The full list is compared, so an unexpected extra reply fails as well: a matching
    // TableSyncEnd, for instance, is answered with nothing.
    EXPECT_EQ(peer.sent_lines(), expected) << c.what;
  }
  // The refused patches applied nothing, not even their other rows.
  const LocalTableList after = list_sync_tables(db.manager()).value();
  // An accepted patch creates a table that the responder lacks, so a missing "_schema" proves that
  // row "a", sent next to "_Views", was held back.
  for (const LocalTable& table : after.tables) EXPECT_NE(table.name, "_schema");
}

TEST(SyncResponder, FirstMessageDecidesTheRun) {
  FileDb db;
  fill_table(db.manager(), "t", 0, 1);
  struct Case {
    SyncMessage first;
    std::vector<std::string> replies;
    std::string result;
  };
  // The CRDT mismatch is the one case that is answered. Done at once is a valid empty run, while a
  // wrong type and the peer's own error end it with nothing sent back.
  const std::vector<Case> cases = {
      {message::Done{}, {}, "ok"},
      {message::TableListRequest{true}, {"Error: peers use different CRDT modes"},
       "handshake failed: peer uses a different CRDT mode"},
      {message::PatchAck{}, {}, "unexpected message: expected TableListRequest, got PatchAck"},
      {message::Error{"no"}, {}, "remote error: no"},
  };
  for (const Case& c : cases) {
    ScriptedTransport peer;
    peer.inbound.push_back(c.first);
    EXPECT_EQ(outcome(serve_tables(*db.core, peer)), c.result);
    EXPECT_EQ(peer.sent_lines(), c.replies);
  }
}

// The tables are created in the reverse of the expected order, so creation order cannot pass for
// sorting. Byte order puts 'A' (0x41) before 'a' (0x61).
TEST(SyncResponder, ListAdvertisedInByteOrderAndReservedTablesRefused) {
  FileDb db;
  for (const char* name : {"beta", "alpha", "Alpha"}) fill_table(db.manager(), name, 0, 1);
  // A database of its own is needed, since one reserved table makes the responder refuse the whole
  // list.
  ScratchDir reserved_dir;
  auto reserved = orvanta::testing::create_db(reserved_dir.file("x.db"));
  fill_table(reserved->txn_manager(), "__idx_t_email", 0, 1);
  {
    ScriptedTransport peer;
    peer.inbound = {message::TableListRequest{}, message::Done{}};
    // This has to be an assertion that stops the test: the next line reads the first sent message
    // and would throw if there were none or it had another type.
    ASSERT_EQ(outcome(serve_tables(*db.core, peer)), "ok");
    const auto& list = std::get<message::TableListResponse>(peer.sent.at(0)).tables;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_EQ(list[1].name, "alpha");
    EXPECT_EQ(list[2].name, "beta");
  }
  ScriptedTransport peer;
  peer.inbound = {message::TableListRequest{}};
  // The caller's error carries the layers it passed through as prefixes, while the peer gets the
  // bare text, and gets it in place of the list.
  EXPECT_EQ(outcome(serve_tables(*reserved, peer)),
            "database error: sync error: all-table sync does not support reserved table "
            "'__idx_t_email'");
  EXPECT_EQ(peer.sent_lines(),
            std::vector<std::string>{
                "Error: all-table sync does not support reserved table '__idx_t_email'"});
}

TEST(SyncInitiator, TablesRunInByteOrderAndMissingSidesAreHandled) {
  FileDb db;
  for (const char* name : {"beta", "alpha", "Alpha"}) fill_table(db.manager(), name, 0, 2);
  ScriptedTransport peer;
  // The peer holds "alpha" with another hash and "zeta", which we lack; it
  // acknowledges every patch and answers the diff's first request with its
  // own leaf.
  peer.inbound = {
      message::TableListResponse{{{"alpha", 40, MerkleHash{9}}, {"zeta", 41, MerkleHash{8}}}},
      message::PatchAck{2, 0, 0},  // Alpha, sent whole
      message::DigestResponse{{PageDigest{40, 2, MerkleHash{9}, {}}}},
      message::PatchAck{2, 0, 0},  // alpha, its leaf
      message::PatchAck{2, 0, 0},  // beta
  };
  // Answers are taken in order, so the script itself depends on the table order. Alpha is missing
  // at the peer and takes the first ack without a digest request; alpha takes the digest response
  // and then an ack; beta takes the last ack; zeta takes nothing. In another order a digest
  // response would arrive where an ack is awaited.
  auto results = push_tables(*db.core, peer, NodeId{1});
  ASSERT_TRUE(results.has_value()) << results.error().message();
  // "zeta" has no result, since this side had no rows of it to send.
  EXPECT_EQ(*results, (std::vector<TableSyncResult>{{"Alpha", 2}, {"alpha", 2}, {"beta", 2}}));
  EXPECT_EQ(peer.sent_lines(),
            (std::vector<std::string>{"TableListRequest", "TableSyncBegin", "PatchData",
                                      "TableSyncEnd", "TableSyncBegin", "DigestRequest",
                                      "PatchData", "TableSyncEnd", "TableSyncBegin", "PatchData",
                                      "TableSyncEnd", "TableSyncBegin", "TableSyncEnd", "Done"}));
  // Index 11 is reached by counting: the list request is 0, Alpha takes 1 to 3, alpha 4 to 7
  // because of its digest request, and beta 8 to 10.
  const auto& zeta = std::get<message::TableSyncBegin>(peer.sent.at(11));
  EXPECT_EQ(zeta.name, "zeta");
  // Page 0xFFFFFFFF with a zero hash is how a side opens a table it does not hold. The responder
  // refuses the same page for "ghost", which neither side has.
  EXPECT_EQ(zeta.root_page, 0xFFFFFFFFu);
  EXPECT_EQ(zeta.root_hash, MerkleHash{});
}

TEST(SyncInitiator, RefusedListsAndPatchAnswersEndTheRun) {
  FileDb db;
  fill_table(db.manager(), "t", 0, 2);
  struct Case {
    std::vector<SyncMessage> answers;
    std::string result;
    std::string last_sent;
  };
  // An empty table list makes "t" missing at the peer, so it is sent whole and the run waits for
  // an ack; that is why PatchData comes last in those cases. A bad answer is followed by no
  // TableSyncEnd, Error or Done. The reserved name differs: there the initiator tells the peer why
  // it stops.
  const std::vector<Case> cases = {
      {{message::TableListResponse{{{"__x", 1, {}}}}},
       "database error: sync error: all-table sync does not support reserved table '__x'",
       "Error: all-table sync does not support reserved table '__x'"},
      {{message::Error{"busy"}}, "remote error: busy", "TableListRequest"},
      {{message::Done{}}, "unexpected message: expected TableListResponse, got Done",
       "TableListRequest"},
      {{message::TableListResponse{}, message::Error{"disk full"}}, "remote error: disk full",
       "PatchData"},
      {{message::TableListResponse{}, message::DigestResponse{}},
       "unexpected message: expected PatchAck, got DigestResponse", "PatchData"},
      {{message::TableListResponse{}}, "transport closed", "PatchData"},
  };
  for (const Case& c : cases) {
    ScriptedTransport peer;
    peer.inbound.assign(c.answers.begin(), c.answers.end());
    auto results = push_tables(*db.core, peer, NodeId{1});
    ASSERT_FALSE(results.has_value()) << c.result;
    EXPECT_EQ(results.error().message(), c.result);
    // There is a last message in each case, because the list request goes out before the first
    // answer is read.
    EXPECT_EQ(peer.sent_lines().back(), c.last_sent) << c.result;
  }
}

// A leaf whose entries pass the limit of one message, asked for by the peer:
// the refusal names the table and the limit.
TEST(SyncResponder, ALeafPastTheMessageLimitNamesItsTable) {
  FileDb db;
  // One entry needs 4 + 8 + 33,554,422 = 33,554,434 bytes and fits. Two need 4 + 2 * 33,554,430 =
  // 67,108,864, five more than the limit of 67,108,859.
  const std::size_t v = 33'554'422;  // two pass one by one; their response does not
  fill_table(db.manager(), "wide", 0, 2, 1, v);
  const PageId root = list_sync_tables(db.manager()).value().tables.at(0).tree->root_page();
  ScriptedTransport peer;
  peer.inbound = {message::TableListRequest{false}, message::TableSyncBegin{"wide", root, {}},
                  message::EntriesRequest{{root}}, message::TableSyncEnd{"wide"}, message::Done{}};
  // The refusal does not end the run. That it is also the last line sent shows that the matching
  // end and Done get no reply.
  EXPECT_EQ(outcome(serve_tables(*db.core, peer)), "ok");
  EXPECT_EQ(peer.sent_lines().back(),
            fmt::format("Error: table 'wide': leaf response is {} bytes, sync payload limit is "
                        "67108859",
                        4 + 2 * (8 + v)));
}

// The same leaf sent whole to a peer that lacks its table: the initiator
// names the table too, and tells the peer.
TEST(SyncInitiator, ALeafPastTheMessageLimitNamesItsTable) {
  FileDb db;
  const std::size_t v = 33'554'422;
  fill_table(db.manager(), "wide", 0, 2, 1, v);
  ScriptedTransport peer;
  // The empty list makes the initiator send the table whole, so it reads the oversized leaf from
  // its own tree without being asked for it.
  peer.inbound = {message::TableListResponse{}};
  auto results = push_tables(*db.core, peer, NodeId{1});
  // Here the oversized leaf ends the run, whereas the responder reports it and goes on to the next
  // message.
  ASSERT_FALSE(results.has_value());
  const std::string text = fmt::format(
      "table 'wide': leaf response is {} bytes, sync payload limit is 67108859", 4 + 2 * (8 + v));
  EXPECT_EQ(results.error().message(), "database error: sync error: " + text);
  // The peer's copy keeps the "sync error: " prefix and drops just "database error: ", unlike the
  // refusal of a reserved table, which is sent bare.
  EXPECT_EQ(peer.sent_lines().back(), "Error: sync error: " + text);
}

// A table whose entries pass the patch limit stops the run naming it and the
// limit, and the peer is told the same.
TEST(SyncInitiator, ATablePastThePayloadLimitIsNamed) {
  FileDb db;
  // The total is made of many small rows, 38,000 * 1,800 = 68,400,000 bytes against 67,108,864, so
  // the sum over the table trips the limit and not the response of a single leaf.
  fill_table(db.manager(), "big", 0, 38'000, 6, 1800);  // 65.2 MiB of values
  ScriptedTransport peer;
  peer.inbound = {message::TableListResponse{}};
  auto results = push_tables(*db.core, peer, NodeId{1});
  ASSERT_FALSE(results.has_value());
  const std::string text = "table 'big' has more than 64 MiB of entries to send; sync is limited to "
                           "64 MiB per table (one patch)";
  EXPECT_EQ(results.error().message(), "database error: " + text);
  EXPECT_EQ(peer.sent_lines().back(), "Error: " + text);
}

// A catalog row naming a table, view or trigger by a reserved name (left by
// an earlier version) would mix definitions and rows in one tree on a side.
TEST(SyncInitiator, ADefinitionUnderAReservedNameRefusesTheRunBeforeAnyPatch) {
  FileDb db;
  fill_table(db.manager(), "t", 0, 2);
  {
    auto w = db.manager().begin_write();
    ASSERT_TRUE(w.has_value() && *w);
    ASSERT_TRUE((*w)->create_table("_schema").has_value());
    ASSERT_TRUE((*w)->table_insert("_schema", bytes("_triggers"), bytes("x")).has_value());
    // The row has to be committed before the run starts, or the snapshot that the initiator lists
    // would not contain it.
    commit_ok(std::move(*w));
  }
  ScriptedTransport peer;
  peer.inbound = {message::TableListResponse{}};
  auto results = push_tables(*db.core, peer, NodeId{1});
  ASSERT_FALSE(results.has_value());
  const std::string text =
      "a definition named '_triggers' cannot be synced: the name '_triggers' is reserved; nothing was synced";
  EXPECT_EQ(results.error().message(), "database error: sync error: " + text);
  // "t" is valid and missing at the peer, so it would have been sent. The exact two-line list
  // shows that definitions are checked before the first table is opened.
  EXPECT_EQ(peer.sent_lines(), (std::vector<std::string>{"TableListRequest", "Error: " + text}));
}

TEST(SyncResponder, AnotherCommitMidRunRefusesTheNextPatch) {
  FileDb db;
  fill_table(db.manager(), "a", 0, 2);
  loopback::SocketPair pair = loopback::loopback_pair();
  const auto key = loopback::key_of(0x17);
  // The handshake needs both ends at work at once, hence the thread. It takes pair.responder while
  // this thread uses pair.initiator. The future from std::async waits in its destructor, so db,
  // pair and key, declared earlier, outlive the thread.
  auto served = std::async(std::launch::async, [&] {
    return serve_sync(*db.core, std::move(pair.responder), key);
  });
  auto state = noise_handshake(pair.initiator.get(), key);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  NoiseTransport initiator(std::move(pair.initiator), std::move(*state));
  // Sends without reading. A reply is received below just where one is due; waiting for one after
  // TableSyncBegin or TableSyncEnd would block, as neither is answered when accepted.
  auto exchange = [&](const SyncMessage& m) {
    EXPECT_TRUE(initiator.send(m).has_value());
  };
  exchange(message::TableListRequest{});
  ASSERT_TRUE(initiator.recv().has_value());
  exchange(message::TableSyncBegin{"b", 100, {}});
  exchange(patch_data({{"k1", "v1"}}));
  // Waiting for the ack fixes the order: the patch of "b" is applied before the other connection
  // commits. It also shows that the responder's own commits do not count as a change of the
  // target.
  auto ack = initiator.recv();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(std::get<message::PatchAck>(*ack).applied, 1u);
  exchange(message::TableSyncEnd{"b"});
  // Another connection of the engine commits.
  fill_table(db.manager(), "a", 10, 1, 6, 16, false);
  // Opening "c" draws no error even though the database has moved on; the change is noticed when
  // the patch arrives.
  exchange(message::TableSyncBegin{"c", 101, {}});
  exchange(patch_data({{"k2", "v2"}}));
  auto refused = initiator.recv();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(std::get<message::Error>(*refused).message,
            "sync target changed after its table list was advertised");
  // Joins the responder, so the reads below see the state it left behind.
  auto result = served.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "sync error: database error: sync error: sync target changed after its table list "
            "was advertised");
  // Each patch is committed on its own, so ending the run does not take back "b". The refused
  // patch leaves no trace, not even an empty "c".
  auto reader = db.core->begin_read();
  EXPECT_TRUE(reader->table_get("b", bytes("k1")).value().has_value()) << "the earlier patch stays";
  EXPECT_FALSE(reader->open_table("c").has_value());
}

TEST(PatchExchange, LargestPatchIsSentAndOneByteMoreIsRefusedToThePeer) {
  // 18 + (7 + 1 + largest value) + (7 + 1 + rest) = 67,108,859 bytes.
  const std::size_t rest = kMaxPatchBytes - kPatchHeader - 2 * 8 - kMaxSyncValue;
  // With 0 the patch is exactly at the limit, which is still allowed; with 1 it is 67,108,860
  // bytes and must be refused.
  for (const std::size_t extra : {0, 1}) {
    Patch patch{{}, NodeId{1}, false};
    patch.entries.push_back(
        {std::nullopt, wire_bytes("a"), Bytes(kMaxSyncValue, 'v'), EntryKind::Put});
    patch.entries.push_back({std::nullopt, wire_bytes("b"), Bytes(rest + extra, 'w'), EntryKind::Put});
    ScriptedTransport peer;
    // The ack is queued in both rounds, so the refusal in the second cannot come from a closed
    // transport.
    peer.inbound.push_back(message::PatchAck{2, 0, 0});
    auto ack = send_patch(patch, peer);
    if (extra == 0) {
      ASSERT_TRUE(ack.has_value()) << ack.error().message();
      EXPECT_EQ(ack->applied, 2u);
      EXPECT_EQ(std::get<message::PatchData>(peer.sent.at(0)).patch.size(), kMaxPatchBytes);
      continue;
    }
    ASSERT_FALSE(ack.has_value());
    const std::string text = "serialized patch is 67108860 bytes, sync payload limit is 67108859";
    EXPECT_EQ(ack.error().message(), "patch error: " + text);
    // The error is the sole message sent: the size is checked before any patch data leaves.
    EXPECT_EQ(peer.sent_lines(), std::vector<std::string>{"Error: " + text});
  }
}

TEST(PatchExchange, SyncErrorsBecomeTheStorageErrorsTheShellPrints) {
  // An I/O error keeps its own kind and text, while the remote and database errors below are
  // wrapped behind "sync error: ".
  const StorageError io = storage_error_from_sync(
      SyncError(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  EXPECT_EQ(io.message(), "I/O error: failed to fill whole buffer");
  EXPECT_EQ(storage_error_from_sync(SyncError(SyncError::Remote{"x"})).message(),
            "sync error: remote error: x");
  EXPECT_EQ(storage_error_from_sync(SyncError(StorageError::DatabaseCorrupted{})).message(),
            "sync error: database error: database file is corrupted");
  // A run cancelled while waiting on its peer or reading its own trees says
  // what it left in place; a plain cancel is still one.
  for (const SyncError& cancelled :
       {SyncError(IoError::custom(IoErrorKind::Interrupted, "the operation was cancelled")),
        SyncError(StorageError::Interrupted{})}) {
    // The note is attached without hiding the cancellation: the text gains "; 2 table(s) kept",
    // yet the storage error is still Interrupted, so callers that test for a cancel go on working.
    const SyncError broken = broken_run(cancelled, "2 table(s) kept");
    EXPECT_EQ(cancelled_run_text(broken), "the operation was cancelled; 2 table(s) kept");
    EXPECT_TRUE(storage_error_from_sync(broken).is<StorageError::Interrupted>());
  }
  // Other failures give no text, which lets a caller tell a cancelled run from a broken one.
  EXPECT_EQ(cancelled_run_text(SyncError(SyncError::Remote{"x"})), std::nullopt);
  // A peer's text reaches the user's terminal: cut, its escapes made harmless.
  const std::string flood = "\x1b]0;owned\x07" + std::string(140'000, 'y');
  // The cut is counted before escaping: the ten raw characters from ESC to BEL plus 990 of 'y'
  // make 1,000, and then the two control characters grow to four printed ones each.
  EXPECT_EQ(storage_error_from_sync(SyncError(SyncError::Remote{flood})).message(),
            "sync error: remote error: \\x1b]0;owned\\x07" + std::string(990, 'y') + "...");
}

}  // namespace
}  // namespace orvanta::sync::db_test
