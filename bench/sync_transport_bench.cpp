// Noise transport throughput over loopback TCP: one 64 MiB message, and
// 100,000 small (200-byte) messages, each sent by one thread and received by
// another. Compare MB/s with `openssl speed -evp chacha20-poly1305` on the
// same machine; ChaChaPolyBare here runs the same primitive over 64 KiB
// blocks with a reused context, the transport's chunk size.
//
// The counter `allocations` is the number of heap allocations (operator new
// and OpenSSL's own) made by both sides per message: it stays a small
// constant however many chunks a message takes, since sealing and opening
// use buffers made once per transport.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sync/noise_handshake.h"
#include "sync/noise_transport.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

void* counted_malloc(std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* counted_realloc(void* p, std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void counted_free(void* p, const char*, int) { std::free(p); }

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: g++ would otherwise pair the inlined free with the new
// expressions of its callers and warn of a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Before main, so OpenSSL has allocated nothing yet.
const bool g_openssl_counted =
    CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free);

using namespace orvanta;
using namespace orvanta::sync;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct Pair {
  std::unique_ptr<NoiseTransport> initiator, responder;
};

Pair connected_transports() {
  FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listener.get(), 1) == 0, "listen");
  socklen_t len = sizeof addr;
  check(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "getsockname");
  FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  check(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect");
  FileDescriptor server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  check(server.valid(), "accept");
  const int one = 1;
  ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  auto responder =
      std::async(std::launch::async, [&] { return noise_handshake_responder(server.get(), key); });
  auto initiator = noise_handshake(client.get(), key);
  auto responder_state = responder.get();
  check(initiator && responder_state, "handshake");
  return {std::make_unique<NoiseTransport>(std::move(client), std::move(*initiator)),
          std::make_unique<NoiseTransport>(std::move(server), std::move(*responder_state))};
}

// `count` messages from one thread to another, per iteration.
void run_transfer(benchmark::State& state, const SyncMessage& message, int count) {
  Pair pair = connected_transports();
  std::size_t allocations = 0, messages = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    auto sender = std::async(std::launch::async, [&] {
      for (int i = 0; i < count; ++i) check(pair.initiator->send(message).has_value(), "send");
    });
    for (int i = 0; i < count; ++i) {
      auto got = pair.responder->recv();
      check(got.has_value(), "recv");
      benchmark::DoNotOptimize(got);
    }
    sender.get();
    allocations += g_allocations.load() - before;
    messages += static_cast<std::size_t>(count);
  }
  const std::size_t frame = encode_sync_message(message)->size();
  state.SetBytesProcessed(static_cast<std::int64_t>(messages * frame));
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["allocations"] = static_cast<double>(allocations) / static_cast<double>(messages);
}

void SyncTransportLargeMessage(benchmark::State& state) {
  run_transfer(state, message::PatchData{Bytes(kMaxSyncPayload, 0x33)}, 1);
}
BENCHMARK(SyncTransportLargeMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

void SyncTransportSmallMessages(benchmark::State& state) {
  run_transfer(state, message::PatchData{Bytes(200 - kSyncFrameHeader, 0x44)}, 100'000);
}
BENCHMARK(SyncTransportSmallMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare primitive: ChaCha20-Poly1305 over 64 KiB blocks, one reused context.
void ChaChaPolyBare(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> in(65'519, 1), out(65'535);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    nonce[4] = static_cast<std::uint8_t>(n++);
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(ChaChaPolyBare);

}  // namespace
