/*
 * Runs the two-message NNpsk0 handshake over a connected socket and turns the result into a pair
 * of transport keys. Both sides walk the same token table and mix the same inputs into their
 * symmetric state in the same order, so a different key on either side shows up as a failed
 * decryption. The initiator writes and then reads; the responder does the reverse. Once a step
 * fails, the handshake object refuses all further steps.
 */
#include "sync/noise_handshake.h"

#include <array>
#include <vector>

#include "common/endian.h"
#include "sync/socket_io.h"

namespace orvanta::sync {
namespace {

// The tokens of the pattern NNpsk0, message by message; the initiator writes
// the even messages.
enum class Token : std::uint8_t { E, EE, Psk };
// EE can stand only after both ephemeral keys are known, which is first the case in the second
// message.
constexpr std::array<std::array<Token, 2>, 2> kMessagePatterns = {
    {{Token::Psk, Token::E}, {Token::E, Token::EE}}};

// For message 0 the initiator gets true == true and writes, while the responder gets true == false
// and reads; for message 1 the results swap.
bool writes(NoiseRole role, std::size_t message) {
  return (message % 2 == 0) == (role == NoiseRole::Initiator);
}

}  // namespace

NoiseHandshake::NoiseHandshake(NoiseRole role, SyncKeyView psk, const NoiseHandshakeSetup& setup)
    : role_(role),
      psk_(psk),
      fixed_ephemeral_(setup.ephemeral_private),
      symmetric_(kNoiseProtocolName) {
  // Mixed in before any message, so both sides must supply the same prologue or the first
  // decryption fails.
  symmetric_.mix_hash(setup.prologue);
}

// Guards the order of calls: a step is refused after a failure, after the last message, or when it
// is the other side's turn. Nothing is changed by a refusal.
Result<void, SyncError> NoiseHandshake::begin_step(bool writing) {
  if (failed_) return fail(SyncError::handshake("the handshake has already failed"));
  if (next_message_ >= kMessagePatterns.size())
    return fail(SyncError::handshake("the handshake is already finished"));
  if (writes(role_, next_message_) != writing)
    return fail(SyncError::handshake("handshake message out of turn"));
  return {};
}

Result<std::size_t, SyncError> NoiseHandshake::write_message(std::span<const std::uint8_t> payload,
                                                             std::span<std::uint8_t> out) {
  ORV_CHECK(begin_step(true));
  // The tokens change the symmetric state as they go and cannot be undone, so any early return
  // below must leave the handshake unusable.
  failed_ = true;  // until the message is complete
  if (out.size() > kNoiseMaxMessage) out = out.first(kNoiseMaxMessage);
  std::size_t at = 0;
  for (Token token : kMessagePatterns[next_message_]) {
    switch (token) {
      case Token::Psk:
        symmetric_.mix_key_and_hash(psk_.span());
        break;
      case Token::E: {
        ephemeral_ = fixed_ephemeral_ ? X25519KeyPair::from_private(fixed_ephemeral_->span())
                                      : X25519KeyPair::generate();
        // A preset ephemeral key serves once; a later E token would generate a fresh pair.
        fixed_ephemeral_.reset();
        const NoisePublicKey& pub = ephemeral_->public_key();
        if (out.size() - at < pub.size())
          return fail(SyncError::handshake("handshake message exceeds 65535 bytes"));
        std::copy(pub.begin(), pub.end(), out.begin() + at);
        at += pub.size();
        symmetric_.mix_hash(pub);
        symmetric_.mix_key(pub);  // a psk handshake also keys on every ephemeral
        break;
      }
      case Token::EE: {
        // Both keys are set by now: the responder read the remote one in message 0 and made its
        // own in the E token just before.
        const Key256 shared = ORV_TRY(ephemeral_->agree(*remote_ephemeral_));
        symmetric_.mix_key(shared.span());
        break;
      }
    }
  }
  // Room is needed for the payload and for what encryption adds to it, even when the payload is
  // empty.
  if (out.size() - at < payload.size() + symmetric_.overhead()) {
    return fail(SyncError::handshake("handshake message exceeds 65535 bytes"));
  }
  at += ORV_TRY(symmetric_.encrypt_and_hash(payload, out.subspan(at)));
  failed_ = false;
  ++next_message_;
  return at;
}

Result<std::size_t, SyncError> NoiseHandshake::read_message(std::span<const std::uint8_t> message,
                                                            std::span<std::uint8_t> payload_out) {
  ORV_CHECK(begin_step(false));
  failed_ = true;  // until the message has been read and authenticated
  if (message.size() > kNoiseMaxMessage)
    return fail(SyncError::handshake("handshake message exceeds 65535 bytes"));
  std::size_t at = 0;
  for (Token token : kMessagePatterns[next_message_]) {
    switch (token) {
      case Token::Psk:
        symmetric_.mix_key_and_hash(psk_.span());
        break;
      case Token::E: {
        if (message.size() - at < kNoiseDhLen)
          return fail(SyncError::handshake("handshake message too short"));
        NoisePublicKey remote;
        std::copy_n(message.begin() + at, remote.size(), remote.begin());
        at += remote.size();
        // Kept for the EE token: the initiator uses it within this same message, the responder
        // when it writes the next one.
        remote_ephemeral_ = remote;
        symmetric_.mix_hash(remote);
        symmetric_.mix_key(remote);
        break;
      }
      case Token::EE: {
        const Key256 shared = ORV_TRY(ephemeral_->agree(*remote_ephemeral_));
        symmetric_.mix_key(shared.span());
        break;
      }
    }
  }
  const std::span<const std::uint8_t> rest = message.subspan(at);
  // The first test keeps the subtraction from wrapping when the rest is shorter than the overhead,
  // say 10 bytes against 16. That case is left to decrypt_and_hash.
  if (rest.size() >= symmetric_.overhead() &&
      payload_out.size() < rest.size() - symmetric_.overhead()) {
    return fail(SyncError::handshake("handshake payload buffer too small"));
  }
  const std::size_t size = ORV_TRY(symmetric_.decrypt_and_hash(rest, payload_out));
  failed_ = false;
  ++next_message_;
  return size;
}

// split() gives one key per direction. The roles take them crosswise, so that what one side sends
// with is what the other receives with.
NoiseTransportState NoiseHandshake::into_transport() const {
  if (!finished()) unreachable("transport keys asked of an unfinished handshake");
  auto [initiator_to_responder, responder_to_initiator] = symmetric_.split();
  NoiseTransportState state;
  state.handshake_hash = symmetric_.handshake_hash();
  if (role_ == NoiseRole::Initiator) {
    state.send = std::move(initiator_to_responder);
    state.recv = std::move(responder_to_initiator);
  } else {
    state.send = std::move(responder_to_initiator);
    state.recv = std::move(initiator_to_responder);
  }
  return state;
}

namespace {

// Writes this side's next handshake message with an empty payload as u16
// length and bytes.
Result<void, SyncError> send_handshake_message(int socket, NoiseHandshake& handshake) {
  // Sized for the largest message plus its length prefix; only the part actually written is sent.
  // write_message caps its output, so the size fits the u16.
  std::vector<std::uint8_t> frame(2 + kNoiseMaxMessage);
  const std::size_t size = ORV_TRY(handshake.write_message({}, std::span(frame).subspan(2)));
  store_u16_le(frame.data(), static_cast<std::uint16_t>(size));
  ORV_CHECK(socket_send_all(socket, std::span(frame).first(2 + size)));
  return {};
}

// Reads the peer's handshake message and lets the handshake read it. A closed
// connection and a message that does not decrypt are told in the two texts a
// user with a wrong sync key needs to see.
Result<void, SyncError> receive_handshake_message(int socket, NoiseHandshake& handshake) {
  std::array<std::uint8_t, 2> length;
  std::vector<std::uint8_t> message;
  Result<void, IoError> read = socket_read_exact(socket, length);
  if (read) {
    // The prefix is 16 bits wide, so an unauthenticated peer can make this buffer at most 65535
    // bytes long.
    message.resize(load_u16_le(length.data()));
    read = socket_read_exact(socket, message);
  }
  if (!read) {
    // A peer that says nothing is no sign of a wrong key, and Ctrl-C is the
    // user's own doing: only a closed connection points at the key.
    if (read.error().kind == IoErrorKind::Interrupted) return fail(SyncError(read.error()));
    if (read.error().kind == IoErrorKind::WouldBlock) {
      return fail(SyncError::handshake("the peer sent nothing for 30 seconds"));
    }
    return fail(SyncError::handshake("connection lost (wrong sync key?)"));
  }
  // Large enough for the payload of any message; what the peer put there is decrypted and then
  // dropped.
  SecretBuffer payload(kNoiseMaxMessage);
  if (!handshake.read_message(message, payload.span())) {
    return fail(SyncError::handshake("decryption failed (wrong sync key?)"));
  }
  return {};
}

}  // namespace

Result<NoiseTransportState, SyncError> noise_handshake(int socket, SyncKeyView key) {
  NoiseHandshake handshake(NoiseRole::Initiator, key);
  ORV_CHECK(send_handshake_message(socket, handshake));
  ORV_CHECK(receive_handshake_message(socket, handshake));
  return handshake.into_transport();
}

// Reading comes first, so a peer with another key is detected before this side has sent anything.
Result<NoiseTransportState, SyncError> noise_handshake_responder(int socket, SyncKeyView key) {
  NoiseHandshake handshake(NoiseRole::Responder, key);
  ORV_CHECK(receive_handshake_message(socket, handshake));
  ORV_CHECK(send_handshake_message(socket, handshake));
  return handshake.into_transport();
}

}  // namespace orvanta::sync
