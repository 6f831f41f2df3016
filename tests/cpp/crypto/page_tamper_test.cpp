// Page cipher: round trips, key and id binding, and tamper detection. Every
// byte of an encrypted slot is flipped in turn; each must be caught by the MAC
// as PageTampered before anything is decrypted (the output body stays as it
// was).
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "crypto/page_cipher.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

using Body = std::array<std::uint8_t, kPageBodySize>;
using Slot = std::array<std::uint8_t, page_slot::kSize>;

class PageCipherFixture : public ::testing::Test {
 protected:
  PageCipherFixture()
      : dek_(random_key()), mac_key_(random_key()), cipher_(dek_.span(), mac_key_.span(), 1) {
    for (std::size_t i = 0; i < body_.size(); ++i) {
      body_[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 7));
    }
  }

  Slot encrypt(PageId page) const {
    Slot slot;
    cipher_.encrypt(page, body_, slot);
    return slot;
  }

  // Decrypts into a body pre-filled with a sentinel and expects PageTampered
  // for `page` with the sentinel intact (nothing was decrypted).
  void expect_tampered(PageId page, const Slot& slot, const char* what) const {
    Body out;
    out.fill(0xEE);
    auto r = cipher_.decrypt(page, slot, out);
    ASSERT_FALSE(r.has_value()) << what;
    const auto* tampered = r.error().get_if<StorageError::PageTampered>();
    ASSERT_NE(tampered, nullptr) << what;
    EXPECT_EQ(tampered->page, page) << what;
    Body untouched;
    untouched.fill(0xEE);
    ASSERT_EQ(out, untouched) << what << ": output written";
  }

  SecretKey32 dek_;
  SecretKey32 mac_key_;
  PageCipher cipher_;
  Body body_;
};

TEST_F(PageCipherFixture, RoundTripsAndUsesAFreshIvEachTime) {
  const Slot a = encrypt(7);
  const Slot b = encrypt(7);
  EXPECT_NE(0, std::memcmp(a.data(), b.data(), page_slot::kIvSize));
  EXPECT_NE(0, std::memcmp(a.data() + 16, b.data() + 16, kPageBodySize));
  EXPECT_NE(0, std::memcmp(a.data() + 16, body_.data(), kPageBodySize));  // not plaintext
  for (const Slot* s : {&a, &b}) {
    Body out{};
    ASSERT_TRUE(cipher_.decrypt(7, *s, out).has_value());
    EXPECT_EQ(out, body_);
  }
}

TEST_F(PageCipherFixture, BatchSealsEachPageUnderItsIdWithDistinctIvs) {
  // More pages than one iv request covers, so the batch crosses a refill.
  constexpr std::size_t kPages = 300;
  std::vector<Body> bodies(kPages);
  std::vector<PageId> ids;
  std::vector<PageBodyView> views;
  for (std::size_t p = 0; p < kPages; ++p) {
    bodies[p] = body_;
    bodies[p][p % kPageBodySize] ^= static_cast<std::uint8_t>(p | 1);
    ids.push_back(static_cast<PageId>(1000 + 3 * p));
    views.emplace_back(bodies[p]);
  }
  std::vector<std::uint8_t> slots(kPages * page_slot::kSize);
  cipher_.encrypt_batch(ids, views, slots);
  std::set<std::vector<std::uint8_t>> ivs;
  for (std::size_t p = 0; p < kPages; ++p) {
    Slot slot;
    std::memcpy(slot.data(), slots.data() + p * page_slot::kSize, slot.size());
    ivs.emplace(slot.begin(), slot.begin() + page_slot::kIvSize);
    Body out{};
    ASSERT_TRUE(cipher_.decrypt(ids[p], slot, out).has_value()) << "page " << p;
    EXPECT_EQ(out, bodies[p]) << "page " << p;
    expect_tampered(ids[p] + 1, slot, "slot under another id");
  }
  EXPECT_EQ(ivs.size(), kPages);
}

TEST_F(PageCipherFixture, EveryFlippedSlotByteIsCaughtBeforeDecryption) {
  const Slot slot = encrypt(42);
  Slot damaged = slot;
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    damaged[i] ^= 0x01;
    expect_tampered(42, damaged, "flipped byte");
    if (HasFatalFailure()) {
      ADD_FAILURE() << "at byte " << i;
      return;
    }
    damaged[i] = slot[i];
  }
  // Every bit of the iv and of the tag, and of a sample of ciphertext bytes.
  for (std::size_t i : {0u, 15u, 16u, 4000u, 8175u, 8176u, 8207u}) {
    for (int bit = 1; bit < 8; ++bit) {
      damaged[i] ^= static_cast<std::uint8_t>(1u << bit);
      expect_tampered(42, damaged, "flipped bit");
      damaged[i] = slot[i];
    }
  }
}

TEST_F(PageCipherFixture, SlotIsBoundToItsPageIdKeysAndMacContext) {
  const Slot slot = encrypt(5);
  expect_tampered(6, slot, "other page id");
  expect_tampered(5 + 0x100, slot, "id differing in a higher byte");

  const PageCipher other_context(dek_.span(), mac_key_.span(), 2);
  Body out{};
  auto r = other_context.decrypt(5, slot, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<StorageError::PageTampered>());

  const SecretKey32 other_mac = random_key();
  const PageCipher other_keys(dek_.span(), other_mac.span(), 1);
  EXPECT_FALSE(other_keys.decrypt(5, slot, out).has_value());
}

TEST_F(PageCipherFixture, ExplicitKeyEncryptionInteroperatesWithThePreparedCipher) {
  Slot slot;
  encrypt_page_with_keys(dek_.span(), mac_key_.span(), 9, 1, body_, slot);
  Body out{};
  ASSERT_TRUE(cipher_.decrypt(9, slot, out).has_value());
  EXPECT_EQ(out, body_);

  const Slot prepared = encrypt(9);
  Body out2{};
  ASSERT_TRUE(decrypt_page(dek_.span(), hmac_state_with_u32(mac_key_.span(), 1), 9, prepared, out2)
                  .has_value());
  EXPECT_EQ(out2, body_);
}

TEST_F(PageCipherFixture, MacCoversContextIdIvAndCiphertextInThatOrder) {
  // Recompute the tag from its documented input to pin the format.
  const Slot slot = encrypt(0x01020304);
  std::vector<std::uint8_t> input = {1, 0, 0, 0, 4, 3, 2, 1};
  input.insert(input.end(), slot.begin(), slot.begin() + page_slot::kMacOffset);
  ASSERT_EQ(input.size(), 8184u);
  const MacTag want = compute_mac(mac_key_.span(), input);
  EXPECT_EQ(0, std::memcmp(want.data(), slot.data() + page_slot::kMacOffset, 32));
}

TEST_F(PageCipherFixture, ManyThreadsShareOneCipher) {
  // Each thread has its own AES context; the shared MAC state is only copied.
  constexpr int kThreads = 4;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (PageId page = 0; page < 50; ++page) {
        const PageId id = page * kThreads + static_cast<PageId>(t);
        const Slot slot = encrypt(id);
        Body out{};
        if (!cipher_.decrypt(id, slot, out).has_value() || out != body_) ++failures[t];
        if (cipher_.decrypt(id + 1, slot, out).has_value()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace orvanta
