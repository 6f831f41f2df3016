// MemoryError: the variants in their order with their texts, and the
// wrapping of SQL and storage errors.
#include "mem/memory_error.h"

#include <gtest/gtest.h>

namespace orvanta::mem {
namespace {

// Checks how a MemoryError is made from the errors beneath it, and what kind and text it then
// reports. The first test walks a table of values that convert to MemoryError. The second wraps
// storage errors, bare or inside an SqlError, and the third sends wrapped errors through
// settle_cancelled. The tests share no state, but inside the third the order of steps counts: once
// the token is tripped, the same error settles differently.
TEST(MemoryError, VariantsKeepTheirOrderAndTexts) {
  struct Case {
    // The rows give an EmbedError or a variant struct here directly, so the table compiles only
    // while those convert to MemoryError implicitly.
    MemoryError error;
    MemoryError::Kind kind;
    const char* message;
  };
  // Rows with several numbers use different ones, so swapped fields would show in the text: 5, 4,
  // 3 are size, per-item limit and remainder. The four ReadLimitExceeded rows share one kind;
  // LimitedItem picks the wording, and the StoredAtom and StoredEvidence texts leave the remainder
  // out.
  const Case cases[] = {
      {EmbedError::backend("model down"), MemoryError::Kind::Embedding,
       "embedding backend error: model down"},
      {EmbedError::interrupted(), MemoryError::Kind::Embedding, "embedding operation interrupted"},
      {MemoryError::RegionForgotten{"notes"}, MemoryError::Kind::RegionForgotten,
       "region 'notes' has been forgotten: its content key was cryptographically erased"},
      {MemoryError::RegionNotFound{"notes"}, MemoryError::Kind::RegionNotFound,
       "region 'notes' not found (call create_region first)"},
      {MemoryError::RegionNotAttached{"notes"}, MemoryError::Kind::RegionNotAttached,
       "region 'notes' exists but is not attached to an embedder in this engine (call "
       "attach_existing_region first)"},
      {MemoryError::Cycle{3, -4}, MemoryError::Kind::Cycle, "link 3->-4 would create a cycle"},
      {MemoryError::AtomNotLive{7, "r"}, MemoryError::Kind::AtomNotLive,
       "atom 7 is not live in region 'r'"},
      {MemoryError::AtomNotMutable{7, "r"}, MemoryError::Kind::AtomNotMutable,
       "atom 7 is not live and mutable in region 'r'"},
      {MemoryError::IdempotencyConflict{9}, MemoryError::Kind::IdempotencyConflict,
       "idempotency key is already bound to atom 9 with a different request"},
      {MemoryError::DimensionMismatch{"r", 384, 768}, MemoryError::Kind::DimensionMismatch,
       "region 'r' exists with dim 384, embedder has dim 768"},
      {MemoryError::MetricMismatch{"r", "cosine", "l2"}, MemoryError::Kind::MetricMismatch,
       "region 'r' exists with metric cosine, embedder has l2"},
      {MemoryError::ModelMismatch{"r", "m1", "m2"}, MemoryError::Kind::ModelMismatch,
       "region 'r' exists for model 'm1', requested 'm2'; if its vectors really came from 'm2' "
       "and only the label is wrong, call reclassify_region, and if they came from 'm1' and you "
       "want 'm2', call reembed_region"},
      {MemoryError::ReadLimitExceeded{5, 4, 3}, MemoryError::Kind::ReadLimitExceeded,
       "memory read limit exceeded: item is 5 bytes, per-item limit is 4 bytes, 3 bytes remain"},
      {MemoryError::ReadLimitExceeded{5, 4, 3, MemoryError::LimitedItem::StoredAtom},
       MemoryError::Kind::ReadLimitExceeded,
       "atom not stored: its kind, text and payload come to 5 bytes, above the 4 bytes one atom "
       "may hold"},
      {MemoryError::ReadLimitExceeded{5, 4, 3, MemoryError::LimitedItem::StoredEvidence},
       MemoryError::Kind::ReadLimitExceeded,
       "edge evidence not stored: it comes to 5 bytes, above the 4 bytes one item may hold"},
      {MemoryError::ReadLimitExceeded{5, 4, 3, MemoryError::LimitedItem::RecallWindow},
       MemoryError::Kind::ReadLimitExceeded,
       "recall window texts exceed the request's read budget: item is 5 bytes, per-item limit "
       "is 4 bytes, 3 bytes remain"},
      {MemoryError::WorkLimitExceeded{"graph expansion", 100000},
       MemoryError::Kind::WorkLimitExceeded, "graph expansion exceeds the work limit of 100000"},
      {err_stored_dim_out_of_range(), MemoryError::Kind::Invalid,
       "stored embedding_dim out of range"},
      {interrupted_error(), MemoryError::Kind::Storage, "the operation was cancelled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
  // The table compares kinds by name and would still pass if they were renumbered; this pins the
  // number itself.
  EXPECT_EQ(static_cast<int>(MemoryError::Kind::Invalid), 16);
}

TEST(MemoryError, LowerErrorsWrapWithTheReadBudgetMappedOut) {
  const StorageError budget = StorageError::ReadBudgetExceeded{10, 8, 6};
  MemoryError from_storage(budget);
  ASSERT_TRUE(from_storage.is<MemoryError::ReadLimitExceeded>());
  // Braces are needed: with parentheses this would declare a function taking a parameter named
  // budget.
  MemoryError from_sql{sql::SqlError(budget)};
  ASSERT_TRUE(from_sql.is<MemoryError::ReadLimitExceeded>());
  // The pointer is used unchecked below because the assertion above has already established the
  // variant.
  const auto* numbers = from_sql.get_if<MemoryError::ReadLimitExceeded>();
  EXPECT_EQ(numbers->size, 10u);
  EXPECT_EQ(numbers->per_item_limit, 8u);
  EXPECT_EQ(numbers->remaining, 6u);

  // Only the exceeded read budget is lifted out of an SqlError. Another storage error inside one,
  // such as this interruption, keeps kind Sql and the SqlError's own text.
  MemoryError wrapped_sql{sql::SqlError(StorageError::Interrupted{})};
  EXPECT_EQ(wrapped_sql.kind(), MemoryError::Kind::Sql);
  EXPECT_EQ(wrapped_sql.message(), sql::SqlError(StorageError::Interrupted{}).message());
  MemoryError plain_sql{sql::invalid_value("x")};
  EXPECT_EQ(plain_sql.message(), "invalid value: x");
  // Without an SqlError around it, a storage error other than the read budget becomes kind
  // Storage.
  MemoryError storage{StorageError::AtomInUse{4}};
  EXPECT_EQ(storage.kind(), MemoryError::Kind::Storage);
  EXPECT_EQ(storage.message(), "memory atom 4 is in use by an external callback");
}

TEST(MemoryError, AStatementStoppedByATrippedTokenSettlesAsTheInterruptedError) {
  auto cancel = std::make_shared<CancelToken>();
  const MemoryError stopped{sql::SqlError(StorageError::Interrupted{})};
  // An interruption alone is not enough: with an untripped token, or none at all, the error keeps
  // its kind. Both checks must run before the trip below.
  EXPECT_EQ(settle_cancelled(stopped, cancel).kind(), MemoryError::Kind::Sql);
  EXPECT_EQ(settle_cancelled(stopped, nullptr).kind(), MemoryError::Kind::Sql);
  cancel->trip();
  EXPECT_EQ(settle_cancelled(stopped, cancel).message(), "the operation was cancelled");
  EXPECT_EQ(settle_cancelled(stopped, cancel).kind(), MemoryError::Kind::Storage);
  // A tripped token must not hide a real failure: an invalid value is no interruption, so it stays
  // an Sql error.
  EXPECT_EQ(settle_cancelled(MemoryError{sql::invalid_value("x")}, cancel).kind(),
            MemoryError::Kind::Sql);
}

}  // namespace
}  // namespace orvanta::mem
