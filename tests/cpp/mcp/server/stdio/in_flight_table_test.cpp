// The in-flight table: duplicate ids, the ids that are told apart, and which
// entries a cancellation or a removal may touch.
#include "mcp/server/stdio/in_flight_table.h"

#include <gtest/gtest.h>

namespace orvanta::mcp {
namespace {

// Both ids carry the text "7" and differ only in form, so a table that compared the text alone
// would take them for duplicates.
const RequestId kNumber7(RequestId::Form::Number, "7");
const RequestId kString7(RequestId::Form::String, "7");

TEST(InFlightTable, SameIdIsRefusedWhileInFlightButNumberAndStringDiffer) {
  InFlightTable table;
  ASSERT_TRUE(table.insert(kNumber7, true));
  // A refused insert yields an empty result, so callers must test what insert returns before using
  // it as an entry.
  EXPECT_FALSE(table.insert(kNumber7, true));
  EXPECT_TRUE(table.insert(kString7, true));
}

TEST(InFlightTable, CancelTouchesOnlyPendingCancellableEntries) {
  InFlightTable table;
  const auto pending = table.insert(kNumber7, true);
  // The false flag marks the entry as not cancellable; it stays Pending below although a
  // cancellation names its id.
  const auto initialize = table.insert(RequestId(RequestId::Form::Number, "1"), false);
  const auto answered = table.insert(kString7, true);
  // A successful claim moves the entry from Pending to Answered, and a cancellation that comes
  // after it must change neither state nor token.
  ASSERT_TRUE(answered->claim());

  cancel_in_flight(table, RequestId(RequestId::Form::Number, "99"));  // unknown: nothing
  cancel_in_flight(table, RequestId(RequestId::Form::Number, "1"));
  cancel_in_flight(table, kString7);
  EXPECT_EQ(initialize->state.load(), InFlightState::Pending);
  EXPECT_FALSE(initialize->cancel->tripped());
  EXPECT_EQ(answered->state.load(), InFlightState::Answered);
  EXPECT_FALSE(answered->cancel->tripped());

  cancel_in_flight(table, kNumber7);
  EXPECT_EQ(pending->state.load(), InFlightState::Cancelled);
  EXPECT_TRUE(pending->cancel->tripped());
  // Once cancelled, the entry can't be claimed, so work that finishes late gets no right to
  // answer.
  EXPECT_FALSE(pending->claim());
  EXPECT_TRUE(table.contains(kNumber7));  // the entry stays until its work is dropped
}

TEST(InFlightTable, CancelAllLeavesInitializeAndAnsweredEntries) {
  InFlightTable table;
  const auto a = table.insert(kNumber7, true);
  const auto b = table.insert(kString7, true);
  const auto initialize = table.insert(RequestId(RequestId::Form::Number, "1"), false);
  ASSERT_TRUE(b->claim());
  cancel_all_in_flight(table);
  EXPECT_EQ(a->state.load(), InFlightState::Cancelled);
  EXPECT_EQ(b->state.load(), InFlightState::Answered);
  EXPECT_EQ(initialize->state.load(), InFlightState::Pending);
}

TEST(InFlightTable, RemoveSparesAnEntryRegisteredLaterUnderTheSameId) {
  InFlightTable table;
  const auto first = table.insert(kNumber7, true);
  // Removal takes the entry as well as the id: the stale call below names id 7 with `first`, and
  // `second` must survive it.
  in_flight_remove(table, kNumber7, first);
  const auto second = table.insert(kNumber7, true);
  ASSERT_TRUE(second);
  in_flight_remove(table, kNumber7, first);  // a stale removal
  EXPECT_TRUE(table.contains(kNumber7));
  in_flight_remove(table, kNumber7, second);
  EXPECT_FALSE(table.contains(kNumber7));
}

}  // namespace
}  // namespace orvanta::mcp
