#include "crypto/passphrase_kdf.h"

#include <argon2.h>
#include <fmt/core.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/large_mapping.h"
#include "common/secret_buffer.h"
#include "common/thread_room.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

constexpr std::uint64_t kArgon2BlockBytes = 1024;
constexpr std::uint32_t kArgon2SyncPoints = 4;  // slices per pass
constexpr std::uint64_t kMiB = 1048576;
constexpr std::size_t kKekSize = 32;

StorageError invalid_input(std::string message) {
  return StorageError(IoError::custom(IoErrorKind::InvalidInput, std::move(message)));
}

StorageError library_failure(std::string message) {
  return StorageError(IoError::custom(IoErrorKind::Other, std::move(message)));
}

StorageError out_of_memory(std::string message) {
  return StorageError(IoError::custom(IoErrorKind::OutOfMemory, std::move(message)));
}

// Bytes the block array takes: whole segments of 4 × parallelism blocks.
std::uint64_t argon2_required_bytes(std::uint32_t memory_kib, std::uint32_t parallelism) {
  const std::uint64_t per_round = std::uint64_t{kArgon2SyncPoints} * parallelism;
  return per_round * (memory_kib / per_round) * kArgon2BlockBytes;
}

// Physical memory as pages × page size, or nothing when the system cannot tell
// (a negative answer, a zero product or an overflow).
std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages < 0 || page_size < 0) return std::nullopt;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                             static_cast<std::uint64_t>(page_size), &product)) {
    return std::nullopt;
  }
  if (product == 0) return std::nullopt;
  return product;
}

// libargon2 hands the block array to these two callbacks. The array is 64-byte
// aligned and zeroed before use; on release it is wiped, since it held state
// derived from the passphrase. A failed allocation surfaces as
// ARGON2_MEMORY_ALLOCATION_ERROR, mapped to the out-of-memory error below.
// The blocks are not zeroed: Argon2 writes every block before any pass reads
// it, and leaving the first touch of each page to the lane threads spreads
// the page faults over them.
// The blocks (tens of MiB) come from a fresh mapping each derivation: huge
// pages where granted, so the lanes' first touches are a few dozen faults,
// not one per 4 KiB.
// The mapping starts on a huge-page boundary and spans whole huge pages: a
// range the system can back only in part with huge pages faults its edges
// in 4 KiB pages (hundreds of faults for an unaligned start).
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

std::size_t mapped_bytes(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  return bytes;  // exactly the blocks, so that the checker guards their end
#else
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
#endif
}

int allocate_blocks(std::uint8_t** memory, std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - kHugePageBytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  void* blocks = map_large(mapped_bytes(bytes), kHugePageBytes);
  if (blocks == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(blocks);
  return ARGON2_OK;
}

void free_blocks(std::uint8_t* memory, std::size_t bytes) {
  secure_zero(memory, bytes);
  unmap_large(memory, mapped_bytes(bytes));
}

std::string argon2_failure_text(int code) {
  switch (code) {
    case ARGON2_AD_TOO_LONG: return "associated data is too long";
    case ARGON2_INCORRECT_TYPE: return "algorithm identifier invalid";
    case ARGON2_SECRET_TOO_LONG: return "key ID is too long";
    case ARGON2_MEMORY_TOO_LITTLE: return "memory cost is too small";
    case ARGON2_MEMORY_TOO_MUCH: return "memory cost is too large";
    case ARGON2_OUTPUT_TOO_SHORT: return "output is too short";
    case ARGON2_OUTPUT_TOO_LONG: return "output is too long";
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    case ARGON2_TIME_TOO_SMALL: return "time cost is too small";
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_THREADS_TOO_FEW: return "not enough threads";
    default: return argon2_error_message(code);
  }
}

// libcrypto sets itself up at the first cipher a process asks for: it reads
// its configuration file, starts its default provider and builds its table of
// ciphers (milliseconds, and a hundred first-touch page faults on a virtual
// machine). An open asks for its first cipher, the key unwrap's AES-256,
// right after the derivation, which asks for none. So the first Argon2
// derivation of a process has that set-up run on another thread while it
// fills its blocks, and waits for it before returning: no thread outlives
// the call, and the result and every error stay as they were. Without a
// thread the first cipher sets libcrypto up, as before.
class CipherSetUpBeside {
 public:
  CipherSetUpBeside() noexcept {
    static std::atomic<bool> started{false};
    if (started.exchange(true, std::memory_order_relaxed)) return;
    try {
      thread_ = std::thread([] { EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)); });
    } catch (const std::system_error&) {
      // No thread to spare: the unwrap's first cipher does the set-up.
    }
  }
  ~CipherSetUpBeside() {
    if (thread_.joinable()) thread_.join();
  }
  CipherSetUpBeside(const CipherSetUpBeside&) = delete;
  CipherSetUpBeside& operator=(const CipherSetUpBeside&) = delete;

 private:
  std::thread thread_;
};

// Threads a derivation gives libargon2 for its lanes. The library cannot meet
// a lane thread it fails to start: it returns while the lane threads it did
// start still fill blocks it frees and read state on its stack, which ends
// the process. So it gets threads only where a probe just started as many
// and a margin more (threads started elsewhere meanwhile); else the lanes
// are filled one after another on this thread, to the same key.
std::uint32_t lane_threads(std::uint32_t wanted) noexcept {
  constexpr std::size_t kMargin = 4;
  if (wanted < 2) return wanted;
  const std::size_t room = startable_threads(wanted + kMargin);
  if (room <= kMargin) return 1;
  return static_cast<std::uint32_t>(std::min<std::size_t>(wanted, room - kMargin));
}

using KdfHandle = std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)>;
using KdfCtxHandle = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

}  // namespace

KdfParams argon2_profile_params(Argon2Profile profile) noexcept {
  switch (profile) {
    case Argon2Profile::Iot: return {19456, 2, 1};
    case Argon2Profile::Desktop: return {65536, 3, 4};
    case Argon2Profile::Server: return {131072, 4, 4};
  }
  return {65536, 3, 4};
}

Result<void, StorageError> check_pbkdf2_iterations(std::uint32_t iterations) {
  if (iterations < kPbkdf2MinIterations) {
    return std::unexpected(invalid_input(fmt::format("PBKDF2 iterations too low: {} (minimum {})",
                                                     iterations, kPbkdf2MinIterations)));
  }
  if (iterations > kPbkdf2MaxIterations) {
    return std::unexpected(invalid_input(fmt::format(
        "PBKDF2 iterations too high: {} (maximum {})", iterations, kPbkdf2MaxIterations)));
  }
  return {};
}

Result<void, StorageError> check_argon2_params(std::uint32_t memory_kib, std::uint32_t time_cost,
                                               std::uint32_t parallelism) {
  if (time_cost > kArgon2MaxTimeCost) {
    return std::unexpected(invalid_input(fmt::format("Argon2 time cost too high: {} (maximum {})",
                                                     time_cost, kArgon2MaxTimeCost)));
  }
  if (parallelism > kArgon2MaxParallelism) {
    return std::unexpected(invalid_input(fmt::format(
        "Argon2 parallelism too high: {} (maximum {})", parallelism, kArgon2MaxParallelism)));
  }
  if (memory_kib < 2 * kArgon2SyncPoints ||
      memory_kib < std::uint64_t{2} * kArgon2SyncPoints * parallelism) {
    return std::unexpected(invalid_input("memory cost is too small"));
  }
  if (time_cost == 0) return std::unexpected(invalid_input("time cost is too small"));
  if (parallelism == 0) return std::unexpected(invalid_input("not enough threads"));

  const std::uint64_t required = argon2_required_bytes(memory_kib, parallelism);
  const std::optional<std::uint64_t> physical = physical_memory_bytes();
  if (physical && *physical < required) {
    return std::unexpected(out_of_memory(
        fmt::format("Argon2 memory cost of {} MiB exceeds this machine's {} MiB of physical memory",
                    required / kMiB, *physical / kMiB)));
  }
  return {};
}

Result<SecretKey32, StorageError> pbkdf2_sha256(std::span<const std::uint8_t> passphrase,
                                               const KdfSalt& salt, std::uint32_t iterations) {
  ORV_CHECK(check_pbkdf2_iterations(iterations));

  KdfHandle kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr), &EVP_KDF_free);
  KdfCtxHandle ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(library_failure("PBKDF2 is not available in libcrypto"));

  char digest[] = "SHA256";
  unsigned int iter = iterations;
  // libcrypto takes the password through a non-const pointer but only copies it.
  void* password = const_cast<std::uint8_t*>(passphrase.data());
  void* salt_bytes = const_cast<std::uint8_t*>(salt.data());
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, password, passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_bytes, salt.size()),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  SecretKey32 kek;
  if (EVP_KDF_derive(ctx.get(), kek.data(), kek.size(), params) != 1) {
    return std::unexpected(library_failure("PBKDF2-HMAC-SHA256 derivation failed"));
  }
  return kek;
}

Result<SecretKey32, StorageError> argon2id(std::span<const std::uint8_t> passphrase,
                                          const KdfSalt& salt, std::uint32_t memory_kib,
                                          std::uint32_t time_cost, std::uint32_t parallelism) {
  ORV_CHECK(check_argon2_params(memory_kib, time_cost, parallelism));
  if (passphrase.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid_input("password is too long"));
  }

  SecretKey32 kek;
  argon2_context ctx{};
  ctx.out = kek.data();
  ctx.outlen = kKekSize;
  // Read only: ARGON2_FLAG_CLEAR_PASSWORD is not set, so the library never writes here.
  ctx.pwd = const_cast<std::uint8_t*>(passphrase.data());
  ctx.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = time_cost;
  ctx.m_cost = memory_kib;
  ctx.lanes = parallelism;
  // Lanes are independent within each slice, so they are filled on up to one
  // thread each: the derived key does not depend on the thread count, only
  // the wall time of an open does.
  const std::uint32_t threads = std::max(1u, std::min(std::thread::hardware_concurrency(), parallelism));
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = &allocate_blocks;
  ctx.free_cbk = &free_blocks;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  const CipherSetUpBeside cipher_set_up;
  ctx.threads = lane_threads(threads);
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) {
    return std::unexpected(out_of_memory(fmt::format(
        "Argon2 memory cost of {} MiB cannot be allocated",
        argon2_required_bytes(memory_kib, parallelism) / kMiB)));
  }
  if (rc != ARGON2_OK) return std::unexpected(invalid_input(argon2_failure_text(rc)));
  return kek;
}

Result<SecretKey32, StorageError> derive_kek(std::uint8_t kdf_id,
                                            std::span<const std::uint8_t> passphrase,
                                            const KdfSalt& salt, KdfParams params) {
  if (kdf_id == static_cast<std::uint8_t>(KdfId::Pbkdf2)) {
    return pbkdf2_sha256(passphrase, salt, params.param1);
  }
  return argon2id(passphrase, salt, params.param1, params.param2, params.param3);
}

KdfSalt generate_salt() {
  KdfSalt salt{};
  fill_random(salt);
  return salt;
}

}  // namespace orvanta
