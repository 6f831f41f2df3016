// The handshake and transport cipher states against the Noise framework's
// published vector for Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s: prologue, psk
// and both ephemerals fixed, six messages (two handshake, four transport)
// and the handshake hash, byte for byte in both roles.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "crypto/test_vectors.h"
#include "sync/noise_handshake.h"

namespace orvanta::sync {
namespace {

using test::from_hex;
using test::to_hex;

// Replays one recorded Noise session through the real handshake and cipher classes, then probes
// how they fail. load_nnpsk0 turns the JSON entry for kNoiseProtocolName into a Vector, and
// handshake_for builds either role from it with the recorded ephemeral key. payloads and
// ciphertexts run in parallel, so index i in both is the same message. The handshake must finish
// before into_transport yields the send and recv states. The last two tests skip the handshake and
// key a pair of cipher states directly, to reach nonce and tamper cases the recording does not
// contain.
struct Vector {
  std::vector<std::uint8_t> prologue, psk, init_ephemeral, resp_ephemeral, handshake_hash;
  std::vector<std::vector<std::uint8_t>> payloads, ciphertexts;
};

Vector load_nnpsk0() {
  const test::Json file = test::load_vectors("noise.json");
  for (const test::Json& v : file["vectors"].items) {
    if (v["protocol_name"].text != kNoiseProtocolName) continue;
    Vector out;
    out.prologue = from_hex(v["init_prologue"].text);
    // Vector keeps one prologue and one psk for both roles, so the two sides of the recording have
    // to agree here and below.
    EXPECT_EQ(v["resp_prologue"].text, v["init_prologue"].text);
    out.psk = from_hex(v["init_psks"].items.at(0).text);
    EXPECT_EQ(v["resp_psks"].items.at(0).text, v["init_psks"].items.at(0).text);
    out.init_ephemeral = from_hex(v["init_ephemeral"].text);
    out.resp_ephemeral = from_hex(v["resp_ephemeral"].text);
    out.handshake_hash = from_hex(v["handshake_hash"].text);
    for (const test::Json& m : v["messages"].items) {
      out.payloads.push_back(from_hex(m["payload"].text));
      out.ciphertexts.push_back(from_hex(m["ciphertext"].text));
    }
    return out;
  }
  // Throwing fails the calling test at once, where an empty Vector would reach key32 with no bytes
  // behind it.
  throw std::runtime_error("noise.json holds no vector for the sync protocol");
}

// Views the vector's own storage without checking its length, so the vector must hold at least 32
// bytes and outlive the span.
std::span<const std::uint8_t, 32> key32(const std::vector<std::uint8_t>& bytes) {
  return std::span<const std::uint8_t, 32>(bytes.data(), 32);
}

NoiseHandshake handshake_for(const Vector& v, NoiseRole role) {
  NoiseHandshakeSetup setup;
  setup.prologue = v.prologue;
  // A handshake normally draws a random ephemeral key. Fixing it is what makes the written bytes
  // comparable with the recording.
  setup.ephemeral_private =
      Key256(key32(role == NoiseRole::Initiator ? v.init_ephemeral : v.resp_ephemeral));
  return NoiseHandshake(role, key32(v.psk), setup);
}

TEST(NoiseVector, BothRolesReproduceEveryMessageAndTheHandshakeHash) {
  const Vector v = load_nnpsk0();
  // Stops here on a short recording, because the loops below index messages 0 and 1 directly.
  ASSERT_EQ(v.ciphertexts.size(), 6u);
  NoiseHandshake initiator = handshake_for(v, NoiseRole::Initiator);
  NoiseHandshake responder = handshake_for(v, NoiseRole::Responder);
  std::vector<std::uint8_t> buffer(kNoiseMaxMessage), payload(kNoiseMaxMessage);

  // Handshake: message 0 from the initiator, message 1 from the responder;
  // each side writes its message and reads the other's.
  for (std::size_t i = 0; i < 2; ++i) {
    NoiseHandshake& writer = i == 0 ? initiator : responder;
    NoiseHandshake& reader = i == 0 ? responder : initiator;
    auto written = writer.write_message(v.payloads[i], buffer);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(to_hex(buffer.data(), *written), to_hex(v.ciphertexts[i]))
        << "handshake message " << i;
    // The reader gets the recorded ciphertext and not the writer's buffer, so the two directions
    // are checked independently.
    auto read = reader.read_message(v.ciphertexts[i], payload);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(to_hex(payload.data(), *read), to_hex(v.payloads[i])) << "handshake payload " << i;
  }
  ASSERT_TRUE(initiator.finished());
  ASSERT_TRUE(responder.finished());
  EXPECT_EQ(to_hex(initiator.handshake_hash()), to_hex(v.handshake_hash));
  EXPECT_EQ(to_hex(responder.handshake_hash()), to_hex(v.handshake_hash));

  // Transport: the initiator sends the even messages, the responder the odd.
  NoiseTransportState init = initiator.into_transport();
  NoiseTransportState resp = responder.into_transport();
  EXPECT_EQ(to_hex(init.handshake_hash), to_hex(v.handshake_hash));
  for (std::size_t i = 2; i < v.ciphertexts.size(); ++i) {
    // Message 2 goes from init to resp and message 3 back. With messages 4 and 5 each direction is
    // used twice, so the second pass also checks that the nonce advanced.
    NoiseTransportState& sender = i % 2 == 0 ? init : resp;
    NoiseTransportState& receiver = i % 2 == 0 ? resp : init;
    auto sealed = sender.send.encrypt_with_ad({}, v.payloads[i], buffer);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(buffer.data(), *sealed), to_hex(v.ciphertexts[i]))
        << "transport message " << i;
    auto opened = receiver.recv.decrypt_with_ad({}, v.ciphertexts[i], payload);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(to_hex(payload.data(), *opened), to_hex(v.payloads[i])) << "transport payload " << i;
  }
}

TEST(NoiseVector, AnotherPskOrPrologueFailsTheResponderRead) {
  const Vector v = load_nnpsk0();
  std::vector<std::uint8_t> other_psk = v.psk;
  // One flipped bit in the last byte is enough to make a different psk.
  other_psk[31] ^= 1;
  const std::vector<std::uint8_t> other_prologue = {'J', 'o', 'h', 'n'};
  // Variant 0 changes the psk and keeps the prologue; variant 1 does the reverse, so each mismatch
  // is tested alone.
  for (int variant = 0; variant < 2; ++variant) {
    NoiseHandshakeSetup setup;
    setup.prologue = variant == 1 ? std::span<const std::uint8_t>(other_prologue) : v.prologue;
    NoiseHandshake responder(NoiseRole::Responder, key32(variant == 0 ? other_psk : v.psk), setup);
    std::vector<std::uint8_t> payload(kNoiseMaxMessage);
    // In the psk0 pattern the first message is already encrypted under a key that depends on the
    // psk, and the prologue is part of the hash used as associated data. Either mismatch therefore
    // shows up as a failed tag on message 0.
    auto read = responder.read_message(v.ciphertexts[0], payload);
    ASSERT_FALSE(read) << "variant " << variant;
    EXPECT_EQ(read.error().kind(), SyncError::Kind::Handshake);
    // A failed handshake stays failed.
    std::vector<std::uint8_t> out(kNoiseMaxMessage);
    EXPECT_FALSE(responder.write_message({}, out));
  }
}

TEST(NoiseCipherState, RefusesTheReservedNonceBothWays) {
  NoiseCipherState sender, receiver;
  const std::array<std::uint8_t, 32> key{7};
  sender.initialize_key(key);
  receiver.initialize_key(key);
  // Noise reserves nonce 2^64-1, so 2^64-2 is the last one a message may use. One successful call
  // on each side moves both states onto the reserved value.
  const std::uint64_t last_usable = std::numeric_limits<std::uint64_t>::max() - 1;
  sender.set_nonce_for_test(last_usable);
  receiver.set_nonce_for_test(last_usable);
  const std::array<std::uint8_t, 3> plaintext = {1, 2, 3};
  // Three plaintext bytes plus the 16-byte Poly1305 tag.
  std::array<std::uint8_t, 19> sealed{};
  std::array<std::uint8_t, 3> opened{};
  ASSERT_TRUE(sender.encrypt_with_ad({}, plaintext, sealed));
  ASSERT_TRUE(receiver.decrypt_with_ad({}, sealed, opened));
  EXPECT_EQ(opened, plaintext);

  auto refused_seal = sender.encrypt_with_ad({}, plaintext, sealed);
  ASSERT_FALSE(refused_seal);
  EXPECT_EQ(refused_seal.error().message(), "handshake failed: nonce exhausted");
  auto refused_open = receiver.decrypt_with_ad({}, sealed, opened);
  ASSERT_FALSE(refused_open);
  // Comparing the text tells this refusal apart from an ordinary tag failure, which this stale
  // ciphertext could also cause.
  EXPECT_EQ(refused_open.error().message(), "handshake failed: nonce exhausted");
}

TEST(NoiseCipherState, FailedDecryptionKeepsTheNonceAndWipesTheOutput) {
  NoiseCipherState sender, receiver;
  const std::array<std::uint8_t, 32> key{9};
  sender.initialize_key(key);
  receiver.initialize_key(key);
  const std::array<std::uint8_t, 4> plaintext = {'d', 'a', 't', 'a'};
  std::array<std::uint8_t, 20> sealed{};
  ASSERT_TRUE(sender.encrypt_with_ad({}, plaintext, sealed));
  std::array<std::uint8_t, 20> tampered = sealed;
  // Changes a ciphertext byte and leaves the tag alone, so authentication must fail.
  tampered[0] ^= 0x80;
  std::array<std::uint8_t, 4> opened{};
  ASSERT_FALSE(receiver.decrypt_with_ad({}, tampered, opened));
  EXPECT_EQ(opened, (std::array<std::uint8_t, 4>{}));
  EXPECT_EQ(receiver.nonce(), 0u);
  // The message was sealed at nonce 0. Had the failed attempt moved the receiver on to nonce 1,
  // the genuine message could no longer be opened.
  ASSERT_TRUE(receiver.decrypt_with_ad({}, sealed, opened));
  EXPECT_EQ(opened, plaintext);
}

}  // namespace
}  // namespace orvanta::sync
