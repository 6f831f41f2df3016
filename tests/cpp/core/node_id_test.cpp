// The database's sync node id over a real database file: created once,
// stable across reopening, a damaged entry never replaced, cancellation
// before any lookup, and the single writer slot.
#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace orvanta::testing {
namespace {

// Exercises `node_id()` against real files, checking each result both through the engine call and
// through the raw stored bytes. This reader and `put_node_id` bypass `node_id()`, so a test can
// see whether an entry exists and plant a malformed one. The first call on a fresh database
// commits a new entry; later calls read it back. Creation therefore competes for the writer slot,
// while reading does not.
std::optional<std::string> stored_node_id(DatabaseCore& core) {
  auto reader = core.begin_read();
  auto value = reader->get(reader->snapshot().root, bytes_of(WriteTxn::kNodeIdKey));
  // ASSERT macros return void, so this helper uses EXPECT and then yields nullopt for a failed
  // read as well as for an absent entry.
  EXPECT_TRUE(value.has_value());
  if (!value || !*value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>((*value)->data()), (*value)->size());
}

// Commits any byte string as the id, with no check of its length here. A failed ASSERT leaves this
// helper but not the calling test.
void put_node_id(DatabaseCore& core, std::string_view value) {
  auto w = core.begin_write();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->put_node_id(bytes_of(value)).has_value());
  ASSERT_TRUE(WriteTxn::commit(std::move(*w)).has_value());
}

TEST(NodeId, CreatedOnFirstUseAndKeptAcrossReopening) {
  ScratchDir dir;
  const std::string path = dir.file("a.db");
  std::uint64_t id = 0;
  {
    auto core = create_db(path);
    EXPECT_EQ(stored_node_id(*core), std::nullopt);
    const std::uint64_t generation = core->txn_manager().generation();
    auto first = core->node_id();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    id = *first;
    EXPECT_EQ(core->txn_manager().generation(), generation + 1);
    const std::optional<std::string> raw = stored_node_id(*core);
    ASSERT_TRUE(raw.has_value());
    // Must hold before the load below, which reads eight bytes from the string.
    ASSERT_EQ(raw->size(), 8u);
    EXPECT_EQ(load_u64_be(reinterpret_cast<const std::uint8_t*>(raw->data())), id);
    EXPECT_EQ(core->node_id().value(), id);
    EXPECT_EQ(core->txn_manager().generation(), generation + 1) << "a read needs no commit";
  }
  // The block above has released its engine, so this id can come only from the file.
  auto core = open_db(path);
  ASSERT_TRUE(core.has_value());
  EXPECT_EQ((*core)->node_id().value(), id);
  auto other = create_db(dir.file("b.db"));
  EXPECT_NE(other->node_id().value(), id);
}

TEST(NodeId, DamagedEntryIsCorruptionAndStaysAsItIs) {
  ScratchDir dir;
  auto core = create_db(dir.file("a.db"));
  // Seven and nine bytes: one short of and one beyond the eight-byte entry.
  for (const std::string_view value : {"1234567", "123456789"}) {
    put_node_id(*core, value);
    auto id = core->node_id();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), "database file is corrupted");
    EXPECT_EQ(stored_node_id(*core), std::string(value));
  }
}

TEST(NodeId, CancelledTokenStopsBeforeAnyLookup) {
  ScratchDir dir;
  auto core = create_db(dir.file("a.db"));
  put_node_id(*core, "1234567");  // a lookup would report corruption
  auto token = std::make_shared<CancelToken>();
  token->trip();
  core->set_cancel_token(token);
  auto id = core->node_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "the operation was cancelled");
}

TEST(NodeId, CreatingNeedsTheWriterSlotReadingDoesNot) {
  ScratchDir dir;
  auto core = create_db(dir.file("a.db"));
  {
    auto writer = core->begin_write();
    ASSERT_TRUE(writer.has_value());
    auto id = core->node_id();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), "a write transaction is already active");
  }
  // The refused attempt leaves nothing behind: once the block releases its writer, the same call
  // creates the id.
  const std::uint64_t id = core->node_id().value();
  auto writer = core->begin_write();
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(core->node_id().value(), id);
}

}  // namespace
}  // namespace orvanta::testing
