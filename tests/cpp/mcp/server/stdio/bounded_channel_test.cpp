// The connection's bounded channel: a full channel refuses an offer and
// blocks a send, the channel closes for the receiver when the last sender
// goes and for the senders when the receiver goes.
#include "mcp/server/stdio/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace orvanta::mcp {
namespace {

TEST(BoundedChannel, OfferRefusesWhenFullAndKeepsTheItem) {
  auto channel = make_channel<std::string>(2);
  std::string a = "a", b = "b", c = "c";
  EXPECT_EQ(channel.sender.offer(a), OfferOutcome::Sent);
  EXPECT_EQ(channel.sender.offer(b), OfferOutcome::Sent);
  EXPECT_EQ(channel.sender.offer(c), OfferOutcome::Full);
  EXPECT_EQ(c, "c");
  EXPECT_EQ(channel.receiver.recv(), "a");
  EXPECT_EQ(channel.sender.offer(c), OfferOutcome::Sent);
  EXPECT_EQ(channel.receiver.recv(), "b");
  EXPECT_EQ(channel.receiver.recv(), "c");
}

TEST(BoundedChannel, ClosesForTheReceiverOnlyWhenEverySenderIsGone) {
  auto channel = make_channel<int>(4);
  {
    Sender<int> second = channel.sender;
    channel.sender.reset();
    EXPECT_TRUE(second.send(1));
  }
  EXPECT_EQ(channel.receiver.recv(), 1);  // what was sent is still drained
  EXPECT_EQ(channel.receiver.recv(), std::nullopt);
}

TEST(BoundedChannel, SendWaitsForRoomAndFailsOnceTheReceiverIsGone) {
  auto channel = make_channel<int>(1);
  ASSERT_TRUE(channel.sender.send(1));
  std::atomic<bool> second_sent{false};
  std::thread sender([&] { second_sent = channel.sender.send(2); });
  EXPECT_EQ(channel.receiver.recv(), 1);
  sender.join();
  EXPECT_TRUE(second_sent);

  std::thread blocked([&] {
    second_sent = channel.sender.send(3);  // the channel holds 2: waits
  });
  channel.receiver.reset();
  blocked.join();
  EXPECT_FALSE(second_sent);
  int item = 4;
  EXPECT_EQ(channel.sender.offer(item), OfferOutcome::Closed);
}

}  // namespace
}  // namespace orvanta::mcp
