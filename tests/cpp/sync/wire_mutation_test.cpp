// The decoders fed random and mutated input. Whatever they accept must be a
// well-formed value that encodes back to the same bytes; everything else is
// an error value. Built with AddressSanitizer this also shows that no input
// makes them read outside it. And a forged count or record length makes the
// decoders and the transport fail before allocating for it.
#include <gtest/gtest.h>

#include "counting_allocator.h"
#include "sync/loopback.h"
#include "sync/patch.h"
#include "sync/random_wire.h"
#include "sync/sync_message.h"
#include "sync/wire_builder.h"

namespace orvanta::sync {
namespace {

using wire::Builder;
using wire::frame;
using wire::patch_header;

// Changes one to four things: a byte flipped or replaced, a length or count
// field set to a random value, the input cut or lengthened.
Bytes mutate(Bytes bytes, wire::RandomWire& random) {
  for (std::size_t n = 1 + random.below(4); n > 0; --n) {
    switch (random.below(5)) {
      case 0:
        if (!bytes.empty())
          bytes[random.below(bytes.size())] ^= static_cast<std::uint8_t>(1u << random.below(8));
        break;
      case 1:
        if (!bytes.empty())
          bytes[random.below(bytes.size())] = static_cast<std::uint8_t>(random.u32());
        break;
      case 2:
        if (bytes.size() >= 4) {
          const std::size_t at = random.below(bytes.size() - 3);
          const std::uint32_t v =
              random.coin() ? random.u32() : static_cast<std::uint32_t>(random.below(64));
          store_u32_le(bytes.data() + at, v);
        }
        break;
      case 3:
        bytes.resize(random.below(bytes.size() + 1));
        break;
      default:
        bytes.resize(bytes.size() + 1 + random.below(8), static_cast<std::uint8_t>(random.u32()));
        break;
    }
  }
  return bytes;
}

// A decoded message must encode to the very bytes it came from, unless it is
// an Error whose text held invalid UTF-8 (decoded leniently).
void expect_canonical(const Bytes& input, const SyncMessage& m) {
  if (const auto* error = std::get_if<message::Error>(&m)) {
    const std::string raw(input.begin() + 9, input.end());
    if (raw != error->message) return;
  }
  auto again = encode_sync_message(m);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(*again == input) << message_name(m);
}

TEST(SyncWireMutation, MessageDecoderAcceptsOnlyCanonicalFrames) {
  wire::RandomWire random(2026);
  std::size_t accepted = 0;
  for (int round = 0; round < 20'000; ++round) {
    Bytes input;
    if (round % 4 == 0) {
      // Random bytes behind a valid header, so that the payload readers run.
      static constexpr std::uint8_t kCodes[] = {2,  3,  4,  5,  6,  7,  8,  9,
                                                10, 11, 16, 17, 18, 19, 20, 21};
      input = frame(kCodes[random.below(16)], Builder{random.bytes(120)});
    } else {
      input = mutate(*encode_sync_message(random.message(random.below(16))), random);
    }
    auto m = decode_sync_message(input);
    if (m) {
      ++accepted;
      expect_canonical(input, *m);
    }
  }
  // The mutations leave a share of the frames valid, so both paths ran.
  EXPECT_GT(accepted, 100u);
}

TEST(SyncWireMutation, PatchDecoderAcceptsOnlyCanonicalPatches) {
  wire::RandomWire random(1);
  std::size_t accepted = 0;
  for (int round = 0; round < 20'000; ++round) {
    const Patch original = random.patch(random.coin());
    const Bytes input = mutate(*encode_patch(original, encoded_patch_size(original)), random);
    auto p = decode_patch(input);
    if (!p) continue;
    ++accepted;
    ASSERT_TRUE(validate_patch(*p));
    auto again = encode_patch(*p, encoded_patch_size(*p));
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == input);
  }
  EXPECT_GT(accepted, 100u);
}

TEST(SyncWireMutation, ForgedCountsFailBeforeAnyAllocation) {
  const std::vector<Bytes> frames = {
      frame(2, Builder().u32(1'000'000)),           frame(4, Builder().u32(0xFFFFFFFF).u32(1)),
      frame(3, Builder().u32(1'000'000).fill(40)),  frame(5, Builder().u32(999'999).fill(20)),
      frame(19, Builder().u32(1'000'000).fill(33)),
  };
  for (const Bytes& f : frames) {
    bool failed = false;
    EXPECT_EQ(test::allocations_in([&] { failed = !decode_sync_message(f); }), 0u);
    EXPECT_TRUE(failed);
  }
  const std::vector<Bytes> patches = {patch_header(1'000'000).b,
                                      patch_header(0xFFFFFFFF, 1).fill(26).b};
  for (const Bytes& p : patches) {
    bool failed = false;
    EXPECT_EQ(test::allocations_in([&] { failed = !decode_patch(p); }), 0u);
    EXPECT_TRUE(failed);
  }
}

TEST(SyncWireMutation, RecordLengthAboveTheLimitFailsBeforeAllocatingForIt) {
  auto [transport, peer] = loopback::transport_and_raw_peer();
  peer->send_length(67'108'865);
  std::string error;
  const std::size_t bytes = test::bytes_allocated_in([&] { error = transport->recv().error().message(); });
  EXPECT_EQ(error, "transport I/O error: message too large: 67108865 bytes");
  EXPECT_LT(bytes, 4096u);
}

}  // namespace
}  // namespace orvanta::sync
