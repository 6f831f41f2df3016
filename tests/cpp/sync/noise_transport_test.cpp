// NoiseTransport over real loopback TCP connections: the handshake with equal
// and different keys, the record framing against a peer that writes and
// reads chunks by hand, tampering and replay, close, and concurrent senders.
#include "sync/noise_transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "sync/loopback.h"

namespace orvanta::sync {
namespace {

using loopback::HandshakeOutcome;
using loopback::key_of;
using loopback::loopback_pair;
using loopback::RawPeer;
using loopback::run_handshakes;
using loopback::SocketPair;
using loopback::transport_and_raw_peer;

// Runs the handshake and the record layer over connected loopback sockets, with two real
// transports or with one transport facing a peer that builds records by hand. A record is a
// four-byte length of the plain frame followed by chunks; a chunk is a two-byte ciphertext length
// and the plaintext sealed with a 16-byte tag. Both ends count nonces in step, so chunks must be
// opened in the order they were sealed. Where a write could fill the socket buffers, it runs on
// another thread while the test reads.
std::string error_of(const auto& result) {
  return result ? std::string("ok") : result.error().message();
}

// Multiplying by 31 gives a pattern that repeats every 256 bytes, and i >> 8 shifts each such
// block by one: with seed 3, byte 0 is 3 and byte 256 is 4. Swapped or misplaced pieces therefore
// show up in a comparison.
Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

// A PatchData message whose frame is exactly `frame_size` bytes.
SyncMessage patch_data_of_frame(std::size_t frame_size) {
  return message::PatchData{filled(frame_size - kSyncFrameHeader, 3)};
}

Bytes frame_of(const SyncMessage& m) { return *encode_sync_message(m); }

TEST(NoiseTransport, SameKeyExchangesMessagesBothWays) {
  SocketPair pair = loopback_pair();
  const auto key = key_of(0x11);
  HandshakeOutcome outcome = run_handshakes(pair, key, key);
  ASSERT_TRUE(outcome.initiator) << outcome.initiator.error().message();
  ASSERT_TRUE(outcome.responder) << outcome.responder.error().message();
  // In Noise the handshake hash covers the whole exchange, so equal hashes mean that both sides
  // saw the same messages.
  EXPECT_EQ(outcome.initiator->handshake_hash, outcome.responder->handshake_hash);
  NoiseTransport initiator(std::move(pair.initiator), std::move(*outcome.initiator));
  NoiseTransport responder(std::move(pair.responder), std::move(*outcome.responder));

  const SyncMessage hello = message::Hello{NodeId{1}, 7, MerkleHash{1, 2, 3}, true};
  ASSERT_TRUE(initiator.send(hello));
  auto got = responder.recv();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, hello);

  // Several chunks the other way, sent while the peer reads.
  message::EntriesResponse entries;
  // Five entries of 40,100 bytes make a frame of a little over 200,500 bytes, which takes four
  // chunks of at most 65,519.
  for (int i = 0; i < 5; ++i)
    entries.entries.push_back(DiffEntry{filled(100, i), filled(40000, i), 0});
  const SyncMessage reply = entries;
  // A send this long may block until the peer reads, so it must not run on the reading thread.
  auto sent = std::async(std::launch::async, [&] { return responder.send(reply); });
  auto received = initiator.recv();
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(received) << received.error().message();
  EXPECT_EQ(*received, reply);
}

TEST(NoiseTransport, DifferentKeysFailWithTheWrongKeyTexts) {
  SocketPair pair = loopback_pair();
  HandshakeOutcome outcome = run_handshakes(pair, key_of(1), key_of(2));
  // The responder is the first to read a message, so it is the one that meets the key mismatch.
  // run_handshakes then drops its socket, and the initiator, still waiting for the answer, can
  // find the connection gone.
  ASSERT_FALSE(outcome.responder);
  EXPECT_EQ(outcome.responder.error().message(),
            "handshake failed: decryption failed (wrong sync key?)");
  ASSERT_FALSE(outcome.initiator);
  const std::string initiator_error = outcome.initiator.error().message();
  EXPECT_TRUE(initiator_error == "handshake failed: connection lost (wrong sync key?)" ||
              initiator_error == "handshake failed: decryption failed (wrong sync key?)")
      << initiator_error;
}

// What one side sees when its peer, in place of a handshake message, does
// something else.
TEST(NoiseHandshakeOverTcp, PeerMisbehaviourGivesTheWrongKeyTexts) {
  const auto key = key_of(5);
  struct Case {
    const char* name;
    NoiseRole victim;
    std::vector<std::uint8_t> peer_sends;  // then the peer hangs up
    const char* expected;
  };
  std::vector<std::uint8_t> garbage_message = {48, 0};
  garbage_message.resize(2 + 48, 0xAB);
  // A stream that ends before a complete message gives the connection text. A complete message
  // that does not open gives the decryption text, even when it is empty or, at 3 bytes, too short
  // to hold a key.
  const std::vector<Case> cases = {
      {"initiator, peer hangs up",
       NoiseRole::Initiator,
       {},
       "handshake failed: connection lost (wrong sync key?)"},
      {"initiator, short length",
       NoiseRole::Initiator,
       {7},
       "handshake failed: connection lost (wrong sync key?)"},
      {"initiator, message cut off",
       NoiseRole::Initiator,
       {48, 0, 1, 2, 3},
       "handshake failed: connection lost (wrong sync key?)"},
      {"initiator, 48 bytes of garbage", NoiseRole::Initiator, garbage_message,
       "handshake failed: decryption failed (wrong sync key?)"},
      {"initiator, message without a key",
       NoiseRole::Initiator,
       {3, 0, 1, 2, 3},
       "handshake failed: decryption failed (wrong sync key?)"},
      {"responder, peer hangs up",
       NoiseRole::Responder,
       {},
       "handshake failed: connection lost (wrong sync key?)"},
      {"responder, 48 bytes of garbage", NoiseRole::Responder, garbage_message,
       "handshake failed: decryption failed (wrong sync key?)"},
      {"responder, empty message",
       NoiseRole::Responder,
       {0, 0},
       "handshake failed: decryption failed (wrong sync key?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair = loopback_pair();
    FileDescriptor& victim = c.victim == NoiseRole::Initiator ? pair.initiator : pair.responder;
    FileDescriptor& peer = c.victim == NoiseRole::Initiator ? pair.responder : pair.initiator;
    // The victim blocks in its handshake while this thread plays the peer. If an ASSERT returns
    // early, the destructor of the std::async future waits for the victim before pair, declared
    // earlier, closes the sockets it uses.
    auto result = std::async(std::launch::async, [&] {
      return c.victim == NoiseRole::Initiator ? noise_handshake(victim.get(), key)
                                              : noise_handshake_responder(victim.get(), key);
    });
    // The initiator speaks first. Closing a TCP socket with unread bytes can send a reset, which
    // might destroy the peer's answer before the victim has read it, so the initiator's message is
    // taken off the socket first.
    if (c.victim == NoiseRole::Initiator) {
      std::array<std::uint8_t, 50> first{};
      ASSERT_TRUE(socket_read_exact(peer.get(), first));  // the initiator's message: 2 + 48 bytes
    }
    if (!c.peer_sends.empty()) {
      ASSERT_TRUE(socket_send_all(peer.get(), c.peer_sends));
    }
    peer.reset();
    EXPECT_EQ(error_of(result.get()), c.expected);
  }
}

TEST(NoiseTransport, SenderSplitsMessagesIntoChunksOfAtMost65519Bytes) {
  struct Case {
    std::size_t frame_size;
    std::vector<std::size_t> ciphertext_sizes;
  };
  // The two-byte length allows 65,535 bytes of ciphertext, of which 16 are the tag, leaving 65,519
  // for plaintext. A frame of 65,520 thus splits into 65,519 and 1, sent as 65,535 and 17; the
  // last case leaves 2 bytes, sent as 18.
  const std::vector<Case> cases = {
      {5, {21}},
      {65'519, {65'535}},
      {65'520, {65'535, 17}},
      {3 * 65'519 + 2, {65'535, 65'535, 65'535, 18}},
  };
  auto [transport, peer] = transport_and_raw_peer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_size);
    const SyncMessage m =
        c.frame_size == 5 ? SyncMessage(message::Done{}) : patch_data_of_frame(c.frame_size);
    auto sent = std::async(std::launch::async, [&] { return transport->send(m); });
    EXPECT_EQ(peer->read_length(), c.frame_size);
    std::vector<std::size_t> sizes;
    Bytes plaintext;
    while (plaintext.size() < c.frame_size) {
      auto [size, plain] = peer->read_chunk();
      sizes.push_back(size);
      plaintext.insert(plaintext.end(), plain.begin(), plain.end());
    }
    ASSERT_TRUE(sent.get());
    EXPECT_EQ(sizes, c.ciphertext_sizes);
    EXPECT_EQ(plaintext, frame_of(m));
  }
}

TEST(NoiseTransport, ReceiverAcceptsAnyNonEmptySplit) {
  const SyncMessage m = message::Error{std::string(120, 'e')};
  const Bytes frame = frame_of(m);
  const std::size_t n = frame.size();
  // The last split puts every byte in a chunk of its own, 19 bytes on the wire each: 2 of length,
  // 1 of data, 16 of tag.
  const std::vector<std::vector<std::size_t>> splits = {{n},
                                                        {1, n - 1},
                                                        {n - 1, 1},
                                                        {1, 1, 1, n - 3},
                                                        {40, 40, n - 80},
                                                        std::vector<std::size_t>(n, 1)};
  auto [transport, peer] = transport_and_raw_peer();
  for (const auto& split : splits) {
    SCOPED_TRACE(split.size());
    peer->send_record(frame, split);
    auto got = transport->recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, m);
  }
}

TEST(NoiseTransport, ReceiverAcceptsTheLargestDeclaredLength) {
  const SyncMessage m = patch_data_of_frame(kMaxSyncMessage);
  const Bytes frame = frame_of(m);
  ASSERT_EQ(frame.size(), 67'108'864u);
  auto [transport, peer] = transport_and_raw_peer();
  std::vector<std::size_t> split;
  // Chunks of 65,000 rather than the sender's maximum: 1,032 full ones and a last one of 28,864
  // bytes. Subtracting the minimum brings left to exactly zero without wrapping.
  for (std::size_t left = frame.size(); left > 0; left -= std::min<std::size_t>(left, 65'000)) {
    split.push_back(std::min<std::size_t>(left, 65'000));
  }
  auto sent = std::async(std::launch::async, [&] { peer->send_record(frame, split); });
  auto got = transport->recv();
  sent.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == m);
}

// Each case writes something a correct sender never would; the receiver's
// error is checked by its text (the whole text, or its start for the texts
// the cipher supplies).
TEST(NoiseTransport, ReceiverRejectsMalformedRecords) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    std::string expected;
    bool prefix_only = false;
  };
  const Bytes done = frame_of(message::Done{});
  const std::vector<Case> cases = {
      {"declared length above 64 MiB", [](RawPeer& p) { p.send_length(67'108'865); },
       "transport I/O error: message too large: 67108865 bytes"},
      {"declared length 0", [](RawPeer& p) { p.send_length(0); },
       "protocol error: message header: expected at least 5 bytes, got 0"},
      {"empty chunk",
       [](RawPeer& p) {
         p.send_length(5);
         p.send_chunk({});
       },
       "transport I/O error: Noise frame made no progress"},
      {"one chunk past the length",
       [&](RawPeer& p) {
         p.send_length(4);
         p.send_chunk(done);
       },
       "transport I/O error: Noise chunk exceeds the declared message length"},
      {"second chunk crosses the length",
       [&](RawPeer& p) {
         p.send_length(5);
         p.send_chunk(std::span(done).first(3));
         p.send_chunk(std::span(done).first(3));
       },
       "transport I/O error: Noise chunk exceeds the declared message length"},
      {"flipped ciphertext byte",
       [&](RawPeer& p) {
         p.send_length(5);
         std::vector<std::uint8_t> chunk = p.sealed_chunk(done);
         // Bytes 0 and 1 are the chunk length, so index 4 is the third ciphertext byte; the length
         // stays correct and it is the authentication that fails.
         chunk[4] ^= 0x01;
         p.send_bytes(chunk);
       },
       "transport I/O error: a record of the run failed authentication (altered in transit, or not "
       "the next one of this run)"},
      {"flipped tag byte",
       [&](RawPeer& p) {
         p.send_length(5);
         std::vector<std::uint8_t> chunk = p.sealed_chunk(done);
         chunk.back() ^= 0x80;
         p.send_bytes(chunk);
       },
       "transport I/O error: a record of the run failed authentication (altered in transit, or not "
       "the next one of this run)"},
      {"chunk shorter than a tag",
       [](RawPeer& p) {
         p.send_length(5);
         p.send_bytes(std::vector<std::uint8_t>{10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
       },
       "transport I/O error: a record of the run failed authentication (altered in transit, or not "
       "the next one of this run)"},
      {"peer hangs up inside a chunk",
       [](RawPeer& p) {
         p.send_length(5);
         // Promises 21 bytes and delivers 2. Only the writing half is then shut down, which the
         // receiver reads as the end of the stream.
         p.send_bytes(std::vector<std::uint8_t>{21, 0, 1, 2});
         ::shutdown(p.fd(), SHUT_WR);
       },
       "transport I/O error: the peer closed the connection"},
      {"patch frame whose length disagrees with the record",
       [](RawPeer& p) {
         // Type 6 with a body length of 3 means 5 + 3 = 8 bytes, while the record carries 10.
         const std::vector<std::uint8_t> patch = {6, 3, 0, 0, 0, 'C', 'N', 'Y', 'S', 2};
         p.send_record(patch, {10});
       },
       "protocol error: message frame: expected exactly 8 bytes, got 10"},
      {"frame that does not decode",
       [](RawPeer& p) {
         const std::vector<std::uint8_t> unknown = {1, 0, 0, 0, 0};
         p.send_record(unknown, {5});
       },
       "protocol error: unknown message type: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, because the previous one may have been left in the middle
    // of a record or with nonces out of step.
    auto [transport, peer] = transport_and_raw_peer();
    c.send(*peer);
    const std::string error = error_of(transport->recv());
    if (c.prefix_only) {
      EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.expected);
    }
  }
}

TEST(NoiseTransport, ReplayedRecordFailsAuthentication) {
  auto [transport, peer] = transport_and_raw_peer();
  const Bytes done = frame_of(message::Done{});
  std::vector<std::uint8_t> record = {5, 0, 0, 0};
  // Sealed once, under a single nonce. The receiver opens the first copy and moves on to its next
  // nonce, under which the identical second copy no longer authenticates.
  const std::vector<std::uint8_t> chunk = peer->sealed_chunk(done);
  record.insert(record.end(), chunk.begin(), chunk.end());
  peer->send_bytes(record);
  peer->send_bytes(record);
  ASSERT_TRUE(transport->recv());
  auto replayed = transport->recv();
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().message(),
            "transport I/O error: a record of the run failed authentication (altered in transit, "
            "or not the next one of this run)");
}

TEST(NoiseTransport, SendRefusesAnUnencodableMessageBeforeWritingAnything) {
  auto [transport, peer] = transport_and_raw_peer();
  EXPECT_EQ(error_of(transport->send(message::TableSyncEnd{""})),
            "protocol error: TableSyncEnd name length 0 is invalid; maximum is 2048");
  // The refused message must leave neither bytes on the wire nor a used nonce behind; otherwise
  // the peer could not read and open this record.
  ASSERT_TRUE(transport->send(message::Done{}));
  // The first bytes on the wire are the Done record's.
  EXPECT_EQ(peer->read_length(), 5u);
  EXPECT_EQ(peer->read_chunk().second, frame_of(message::Done{}));
}

TEST(NoiseTransport, CloseEndsSendAndRecvAndMayBeRepeated) {
  auto [transport, peer] = transport_and_raw_peer();
  peer->send_record(frame_of(message::Done{}), {5});  // a whole record waits unread
  transport->close();
  EXPECT_EQ(error_of(transport->send(message::Done{})), "transport closed");
  // The waiting record is not handed out: after close(), recv reports the closed transport even
  // though unread data had arrived.
  EXPECT_EQ(error_of(transport->recv()), "transport closed");
  transport->close();
  EXPECT_EQ(error_of(transport->recv()), "transport closed");
  // The socket was shut down: the peer reads the end of the stream.
  std::array<std::uint8_t, 1> byte{};
  // A return of 0 is the orderly end of the stream; a reset would give -1.
  EXPECT_EQ(::recv(peer->fd(), byte.data(), 1, 0), 0);
}

TEST(NoiseTransport, SendToAPeerThatHasGoneIsAnIoErrorNotASignal) {
  auto [transport, peer] = transport_and_raw_peer();
  peer.reset();  // closes the peer's socket
  // The first writes may still land in the socket buffers; once the reset
  // arrives a write fails (EPIPE or ECONNRESET), and the process lives on.
  Result<void, SyncError> sent;
  // The default Result counts as success, and the loop stops at the first failed send, after at
  // most 50 frames of 100,000 bytes.
  for (int i = 0; i < 50 && sent; ++i) sent = transport->send(patch_data_of_frame(100'000));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), SyncError::Kind::Io) << sent.error().message();
  EXPECT_EQ(sent.error().message().rfind("transport I/O error: ", 0), 0u);
}

TEST(NoiseTransport, ConcurrentSendersNeverInterleaveRecords) {
  auto [transport, peer] = transport_and_raw_peer();
  // 100 records in all; messages 0, 5, 10, 15 and 20 of each thread are the long ones, three
  // chunks apiece.
  constexpr int kThreads = 4, kPerThread = 25;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every fifth message takes several chunks.
        const std::size_t size = i % 5 == 0 ? 150'000 : 200;
        Bytes payload = filled(size, static_cast<std::uint8_t>(t));
        payload[0] = static_cast<std::uint8_t>(t);
        payload[1] = static_cast<std::uint8_t>(i);
        EXPECT_TRUE(transport->send(message::PatchData{std::move(payload)}));
      }
    });
  }
  std::set<std::pair<int, int>> seen;
  // The reader takes one length and then chunks until that many bytes are there. A chunk from
  // another record in between would upset the byte count, the decoding or the pairs counted at the
  // end.
  for (int k = 0; k < kThreads * kPerThread; ++k) {
    const std::uint32_t n = peer->read_length();
    Bytes frame;
    while (frame.size() < n) {
      auto [size, plain] = peer->read_chunk();
      frame.insert(frame.end(), plain.begin(), plain.end());
    }
    auto decoded = decode_sync_message(frame);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const auto& patch = std::get<message::PatchData>(*decoded).patch;
    seen.emplace(patch[0], patch[1]);
  }
  // Joined only after all records are read, since the senders can block on full socket buffers
  // until then.
  for (std::thread& t : senders) t.join();
  // 100 records gave 100 distinct pairs of thread and index, so none was lost and none came twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace orvanta::sync
