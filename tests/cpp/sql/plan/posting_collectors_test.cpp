// The posting collectors over one tree of full-text entries: each reads one
// lexeme's entries in key order and stops at the first key past them; the
// integer collectors decode the doc ids and refuse any other key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan_test_support.h"
#include "sql/plan/posting_collectors.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::plan {
namespace {

KeyBuffer entry_key(std::string_view lexeme, const Value& primary_key) {
  KeyBuffer key = lexeme_prefix(lexeme);
  EXPECT_TRUE(encode_key_value(primary_key, key));
  return key;
}

class PostingCollectors : public ::testing::Test {
 protected:
  test::TestDb db;

  void SetUp() override {
    auto txn = db.writer();
    ASSERT_TRUE(txn->create_table("ix"));
    // The entries of "ab" follow those of "a": the walks must stop there.
    const std::vector<std::pair<KeyBuffer, Bytes>> entries = {
        {entry_key("a", Value::integer(-7)), {3, 0}},
        {entry_key("a", Value::integer(5)), {1, 0, 2, 0x40}},
        {entry_key("a", Value::integer(1'000'000'000'000)), {}},
        {entry_key("ab", Value::integer(2)), {9, 0}},
        {entry_key("t", Value::text("x")), {1, 0}},
    };
    for (const auto& [k, v] : entries) ASSERT_TRUE(txn->table_insert("ix", k, v));
    test::commit_ok(std::move(txn));
  }
};

TEST_F(PostingCollectors, integer_collectors_agree_with_the_key_collector) {
  auto reader = db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource source(*reader);
  std::vector<std::int64_t> ids;
  ASSERT_TRUE(scan_term_doc_ids(source, "ix", lexeme_prefix("a"), nullptr, ids));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-7, 5, 1'000'000'000'000}));
  Postings postings;
  ASSERT_TRUE(scan_term_postings(source, "ix", lexeme_prefix("a"), nullptr, postings));
  EXPECT_EQ(postings.doc_ids, ids);
  EXPECT_EQ(postings.offsets, (std::vector<std::uint32_t>{0, 1, 3, 3}));
  EXPECT_EQ(postings.positions, (PositionWords{3, 1, 0x4002}));
  std::vector<KeyBuffer> keys;
  ASSERT_TRUE(scan_term_keys(source, "ix", lexeme_prefix("a"), nullptr, keys));
  ASSERT_EQ(keys.size(), ids.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    KeyBuffer expected;
    ASSERT_TRUE(encode_key_value(Value::integer(ids[i]), expected));
    EXPECT_EQ(keys[i], expected);
  }
  // A lexeme no entry has.
  ids.clear();
  ASSERT_TRUE(scan_term_doc_ids(source, "ix", lexeme_prefix("b"), nullptr, ids));
  EXPECT_TRUE(ids.empty());
}

TEST_F(PostingCollectors, integer_collectors_refuse_other_keys) {
  auto reader = db.manager->begin_read();
  ASSERT_TRUE(reader);
  ReadSource source(*reader);
  std::vector<std::int64_t> ids;
  auto got = scan_term_doc_ids(source, "ix", lexeme_prefix("t"), nullptr, ids);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid value: not an integer key");
  Postings postings;
  auto again = scan_term_postings(source, "ix", lexeme_prefix("t"), nullptr, postings);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid value: not an integer key");
}

}  // namespace
}  // namespace orvanta::sql::plan
