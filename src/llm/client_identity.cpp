/*
 * Computes the two digests of a client identity by feeding labelled byte sequences through
 * OpenSSL's EVP interface. make_client_identity uses one Sha256 object per digest: bytes go in by
 * update() in a fixed order and hex() finishes the hash. The label goes in first, which keeps the
 * two digests apart even for equal input. Changing a label, the order of the updates or the byte
 * order of the count changes the identities that come out.
 */
#include "llm/client_identity.h"

#include <openssl/evp.h>

#include <array>

#include "common/endian.h"
#include "common/hex_text.h"
#include "common/internal_error.h"

namespace orvanta::llm {

namespace {

// Fixed, versioned labels, one per digest (29 and 34 bytes).
constexpr std::string_view kEndpointLabel = "orvanta.llm.endpoint.sha256.1";
constexpr std::string_view kWireDefaultsLabel = "orvanta.llm.wire-defaults.sha256.1";
// The lengths belong to the hashed layout, so an edit that changes a label's length stops the
// build; an edit of equal length does not.
static_assert(kEndpointLabel.size() == 29);
static_assert(kWireDefaultsLabel.size() == 34);

// SHA-256 through EVP. A failure of the library itself (allocation) is not
// something a caller can cause or handle here.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      unreachable("SHA-256 context could not be set up");
    }
  }
  // The destructor frees ctx_, so a copy would free the same context twice.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() { EVP_MD_CTX_free(ctx_); }

  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) unreachable("SHA-256 update failed");
  }
  // Ends the hash: call it once per object, with no update() afterwards.
  std::string hex() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
      unreachable("SHA-256 final failed");
    }
    return lower_hex(digest);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

ClientIdentity make_client_identity(std::string_view provider, std::string_view endpoint,
                                    const WireDefaults& wire_defaults) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  Sha256 endpoint_hash;
  endpoint_hash.update(kEndpointLabel);
  endpoint_hash.update(endpoint);

  Sha256 defaults_hash;
  defaults_hash.update(kWireDefaultsLabel);
  // One pair is hashed as the byte 01 followed by seven zero bytes, whatever the platform's own
  // byte order.
  std::array<std::uint8_t, 8> count{};
  store_u64_le(count.data(), wire_defaults.size());
  defaults_hash.update(std::string_view(reinterpret_cast<const char*>(count.data()), count.size()));
  // Pairs are hashed in the order given, so the same pairs listed differently give another digest.
  for (const auto& [key, value] : wire_defaults) {
    defaults_hash.update(key);
    defaults_hash.update(value);
  }
  return {std::string(provider), endpoint_hash.hex(), defaults_hash.hex()};
}

ClientIdentity in_process_identity() {
  return make_client_identity("in-process", "in-process://llm-client",
                              {{"wire", "completion-request-v1"}});
}

}  // namespace orvanta::llm
