/*
 * Derives keys from passphrases with Argon2id and PBKDF2 and compares them, as hex, with fixed
 * outputs. Other tests feed in parameters at and beyond the limits and expect a particular error
 * kind and message; they pass the result through rejection_of, which yields nothing when a key was
 * derived after all. Messages are compared whole, so rewording one in the library breaks these
 * tests. The remaining tests cover derivations running on several threads at once, the choice of
 * function by id, and salt generation.
 */
#include "crypto/passphrase_kdf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/key_wrap.h"
#include "test_vectors.h"

namespace orvanta {
namespace {

using test::from_hex;
using test::to_hex;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies all the bytes given, so the input must not be longer than a KdfSalt; a shorter one leaves
// zeros at the end. The result owns its bytes, which lets callers pass a temporary from from_hex.
KdfSalt salt_of(std::span<const std::uint8_t> bytes) {
  KdfSalt salt{};
  std::copy(bytes.begin(), bytes.end(), salt.begin());
  return salt;
}

// The message and kind of a rejected derivation.
struct Rejection {
  // Full text of the outer StorageError, including its "I/O error: " prefix.
  std::string message;
  IoErrorKind kind;
};

// Empty means a key was derived. An error that is not an Io error still comes back as a rejection,
// with its debug text as the message, so the caller's comparison fails readably instead of a null
// pointer being followed.
std::optional<Rejection> rejection_of(const Result<SecretKey32, StorageError>& result) {
  if (result.has_value()) return std::nullopt;
  const auto* io = result.error().get_if<StorageError::Io>();
  if (io == nullptr) {
    return Rejection{"not an Io error: " + result.error().debug(), IoErrorKind::Other};
  }
  return Rejection{result.error().message(), io->error.kind};
}

// Expected tags come from independent Argon2id implementations: the shared
// cross-check vectors, and the `argon2` command-line tool and Python's argon2
// module (which agree), never from this code.
TEST(Argon2id, MatchesCrossCheckVectors) {
  const test::Json vectors = test::load_vectors("crypto.json");
  // Counts the vectors actually derived, because the memory limit below may skip some; the check
  // after the loop fails if it skipped them all.
  int run = 0;
  for (const test::Json& v : vectors["argon2id"].items) {
    const auto memory_kib = static_cast<std::uint32_t>(v["memory_kib"].number);
    if (memory_kib > argon2_profile_params(Argon2Profile::Iot).param1) continue;  // keep tests fast
    auto kek = argon2id(from_hex(v["password"].text), salt_of(from_hex(v["salt"].text)), memory_kib,
                        static_cast<std::uint32_t>(v["time_cost"].number),
                        static_cast<std::uint32_t>(v["parallelism"].number));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(kek.has_value()) << kek.error().message();
    EXPECT_EQ(to_hex(kek->span()), v["tag"].text);
    ++run;
  }
  EXPECT_GE(run, 1);
}

struct Argon2Case {
  std::string password;
  std::string salt;
  // Memory is in KiB, which is also the number of Argon2 blocks.
  std::uint32_t memory_kib, time_cost, parallelism;
  const char* tag;
};

TEST(Argon2id, MatchesIndependentImplementationsAtTheEdges) {
  // In the last case four lanes need a multiple of 16 blocks, and 35 / 16 = 2 gives 32. Argon2
  // still hashes the requested 35 into its start value, so the tag is not the one a request for 32
  // would give.
  const Argon2Case cases[] = {
      // Smallest memory for four lanes.
      {"correct horse battery staple", "orvanta-salt-016", 32, 1, 4,
       "3342acaeb80cbdab2dc5d1d2c61a795c2576da15edeb7d19088e3b60c16975a7"},
      // Empty passphrase, smallest memory of all.
      {"", "0123456789abcdef", 8, 1, 1,
       "d440eba67886df93d643dcb8a69b02af68c16d284cd6f68659553e245bf9efc0"},
      // A passphrase longer than one hash block, several passes.
      {std::string(100, 'p'), "saltsaltsaltsalt", 256, 3, 2,
       "0d84f5392c6e4266dc135d305e0c1d99fbde8bef57a65bd9697c8044a05f09c2"},
      // Memory not a multiple of 4 x lanes (rounded down to 32 blocks); UTF-8 bytes as given.
      {"tr\xc3\xa8s secret", "ABCDEFGHIJKLMNOP", 35, 2, 4,
       "49b207fd07aaec75af8292dd38b05a21a24d2ba14c06d4e43a6d25732823228f"},
  };
  for (const Argon2Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto kek = argon2id(as_bytes(c.password), salt_of(as_bytes(c.salt)), c.memory_kib, c.time_cost,
                        c.parallelism);
    ASSERT_TRUE(kek.has_value()) << kek.error().message();
    EXPECT_EQ(to_hex(kek->span()), c.tag);
  }
}

TEST(Argon2id, IotProfileReproducesTheStandardOutput) {
  const KdfParams iot = argon2_profile_params(Argon2Profile::Iot);
  // Goes through derive_kek with the profile's own parameters, so a change to the profile's
  // memory, passes or lanes changes the output and fails here.
  auto kek = derive_kek(static_cast<std::uint8_t>(KdfId::Argon2id), as_bytes("iot profile"),
                        salt_of(as_bytes("iot-profile-salt")), iot);
  ASSERT_TRUE(kek.has_value()) << kek.error().message();
  EXPECT_EQ(to_hex(kek->span()),
            "ba5c02a13181605d4a73b3c3479cb7f87ca09aa80008e1c0996076fe8f604a2f");
}

// The first derivation of a process sets libcrypto's ciphers up on a thread
// beside it (each test runs in a process of its own): derivations started
// together on several threads each give the standard output, and the key
// unwrap, the first cipher an open asks for, works after them.
TEST(Argon2id, DerivationsStartedTogetherAgreeAndLeaveCiphersReady) {
  const KdfParams iot = argon2_profile_params(Argon2Profile::Iot);
  // Sized before any thread starts: each thread keeps a reference to its own element, so the
  // vector must not grow while they run.
  std::vector<std::string> outputs(4);
  std::vector<std::thread> threads;
  for (std::string& output : outputs) {
    threads.emplace_back([&output, iot] {
      auto kek = derive_kek(static_cast<std::uint8_t>(KdfId::Argon2id), as_bytes("iot profile"),
                            salt_of(as_bytes("iot-profile-salt")), iot);
      // A failure is stored as text rather than asserted on the thread, so the comparison after
      // the joins reports it.
      output = kek ? to_hex(kek->span()) : "failed: " + kek.error().message();
    });
  }
  // All threads must be joined before the outputs are read.
  for (std::thread& t : threads) t.join();
  for (const std::string& output : outputs) {
    EXPECT_EQ(output, "ba5c02a13181605d4a73b3c3479cb7f87ca09aa80008e1c0996076fe8f604a2f");
  }
  SecretKey32 kek;
  SecretKey32 key;
  kek.data()[0] = 1;
  key.data()[31] = 2;
  // Wrapping and unwrapping under the same kek must give the key back.
  auto unwrapped = unwrap_key(kek.span(), wrap_key(kek.span(), key.span()));
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message();
  EXPECT_EQ(to_hex(unwrapped->span()), to_hex(key.span()));
}

struct Argon2Bound {
  std::uint32_t memory_kib, time_cost, parallelism;
  const char* message;  // nullptr: accepted
};

TEST(Argon2id, RejectsOutOfBoundParametersInOrderBeforeAnyWork) {
  // Rows that break several bounds pin the order of the checks. 0/17/0 reports the time cost, so
  // that maximum comes before the memory and lane minimums; 0/0/1 reports memory before the time
  // minimum. The memory floor is 8 KiB per lane: four lanes need 32, so 31 fails and 32 passes.
  const Argon2Bound cases[] = {
      {8, 16, 1, nullptr},
      {8, 17, 1, "I/O error: Argon2 time cost too high: 17 (maximum 16)"},
      {0, 17, 0, "I/O error: Argon2 time cost too high: 17 (maximum 16)"},
      // 2^24 - 1 lanes pass the lane bound and stop at the memory bound.
      {8, 1, 16777215, "I/O error: memory cost is too small"},
      {8, 1, 16777216, "I/O error: Argon2 parallelism too high: 16777216 (maximum 16777215)"},
      {31, 1, 4, "I/O error: memory cost is too small"},
      {32, 1, 4, nullptr},
      {7, 1, 1, "I/O error: memory cost is too small"},
      {0, 0, 1, "I/O error: memory cost is too small"},
      {8, 0, 1, "I/O error: time cost is too small"},
      {8, 1, 0, "I/O error: not enough threads"},
  };
  for (const Argon2Bound& c : cases) {
    SCOPED_TRACE(testing::Message() << c.memory_kib << "/" << c.time_cost << "/" << c.parallelism);
    auto kek = argon2id(as_bytes("pw"), KdfSalt{}, c.memory_kib, c.time_cost, c.parallelism);
    // The standalone check must agree with the derivation on every row, both in its verdict and in
    // its message.
    auto check = check_argon2_params(c.memory_kib, c.time_cost, c.parallelism);
    if (c.message == nullptr) {
      EXPECT_TRUE(kek.has_value()) << kek.error().message();
      EXPECT_TRUE(check.has_value());
      continue;
    }
    auto rejection = rejection_of(kek);
    ASSERT_TRUE(rejection.has_value());
    EXPECT_EQ(rejection->message, c.message);
    EXPECT_EQ(rejection->kind, IoErrorKind::InvalidInput);
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error().message(), c.message);
  }
}

TEST(Argon2id, MemoryBeyondPhysicalMemoryFailsBeforeAllocating) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for a value it cannot determine.
  if (pages <= 0 || page_size <= 0) GTEST_SKIP() << "physical memory size unknown";
  // Whole MiB, rounded down: 4194304 pages of 4096 bytes are 16384 MiB.
  const std::uint64_t physical_mib =
      static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 1048576;
  // 4294967292 blocks of 1 KiB: about 4 TiB.
  if (physical_mib >= 4194303) GTEST_SKIP() << "machine has more than 4 TiB";

  // 0xFFFFFFFF is 4294967295, which one lane rounds down to a multiple of 4, 4294967292. Divided
  // by 1024 and rounded down, that is the 4194303 MiB in the message.
  auto rejection = rejection_of(argon2id(as_bytes("pw"), KdfSalt{}, 0xFFFFFFFFu, 1, 1));
  ASSERT_TRUE(rejection.has_value());
  EXPECT_EQ(rejection->kind, IoErrorKind::OutOfMemory);
  EXPECT_EQ(rejection->message,
            "I/O error: Argon2 memory cost of 4194303 MiB exceeds this machine's " +
                std::to_string(physical_mib) + " MiB of physical memory");
}

// The iteration counts of the cross-check vectors sit at the floor, so these
// are the slowest derivations in the suite.
TEST(Pbkdf2Sha256, MatchesCrossCheckVectors) {
  const test::Json vectors = test::load_vectors("crypto.json");
  // An empty list would otherwise pass without a single derivation.
  ASSERT_FALSE(vectors["pbkdf2_sha256"].items.empty());
  for (const test::Json& v : vectors["pbkdf2_sha256"].items) {
    const auto password = from_hex(v["password"].text);
    const KdfSalt salt = salt_of(from_hex(v["salt"].text));
    const auto iterations = static_cast<std::uint32_t>(v["iterations"].number);
    auto kek = pbkdf2_sha256(password, salt, iterations);
    ASSERT_TRUE(kek.has_value()) << kek.error().message();
    EXPECT_EQ(to_hex(kek->span()), v["dk"].text);
  }
}

TEST(Pbkdf2Sha256, IterationBoundsAreInclusive) {
  // The accepted ends go through the parameter check alone, which spares the test a derivation of
  // ten million iterations.
  EXPECT_TRUE(check_pbkdf2_iterations(600000).has_value());
  EXPECT_TRUE(check_pbkdf2_iterations(10000000).has_value());

  const std::pair<std::uint32_t, const char*> rejected[] = {
      {599999, "I/O error: PBKDF2 iterations too low: 599999 (minimum 600000)"},
      {10000001, "I/O error: PBKDF2 iterations too high: 10000001 (maximum 10000000)"},
      {1000, "I/O error: PBKDF2 iterations too low: 1000 (minimum 600000)"},
      {0, "I/O error: PBKDF2 iterations too low: 0 (minimum 600000)"},
  };
  for (const auto& [iterations, message] : rejected) {
    // The rejected counts go through the real derivation, which has to refuse them itself. 599999
    // and 10000001 lie just outside the two limits.
    auto rejection = rejection_of(pbkdf2_sha256(as_bytes("pw"), KdfSalt{}, iterations));
    ASSERT_TRUE(rejection.has_value());
    EXPECT_EQ(rejection->message, message);
    EXPECT_EQ(rejection->kind, IoErrorKind::InvalidInput);
  }
}

TEST(DeriveKek, DispatchesOnTheKdfId) {
  const KdfSalt salt = salt_of(as_bytes("0123456789abcdef"));
  // Id 1 is PBKDF2, whose floor rejects 8 iterations; any other id is Argon2id.
  auto pbkdf2 = rejection_of(derive_kek(1, {}, salt, {8, 1, 1}));
  ASSERT_TRUE(pbkdf2.has_value());
  // The first parameter is read as the iteration count here, while for Argon2id the same 8 is the
  // memory in KiB.
  EXPECT_EQ(pbkdf2->message, "I/O error: PBKDF2 iterations too low: 8 (minimum 600000)");

  // Same empty passphrase, salt and 8/1/1 costs as in the edge cases above, hence the same tag.
  // Getting it for ids 0 and 7 shows that both reach Argon2id.
  const char* empty_tag = "d440eba67886df93d643dcb8a69b02af68c16d284cd6f68659553e245bf9efc0";
  for (std::uint8_t id : {std::uint8_t{0}, std::uint8_t{7}}) {
    auto kek = derive_kek(id, {}, salt, {8, 1, 1});
    ASSERT_TRUE(kek.has_value());
    EXPECT_EQ(to_hex(kek->span()), empty_tag);
  }
}

TEST(GenerateSalt, DrawsFreshBytesEachTime) {
  // Two random salts could match by chance, but far too rarely to make this test unreliable.
  EXPECT_NE(generate_salt(), generate_salt());
}

}  // namespace
}  // namespace orvanta
