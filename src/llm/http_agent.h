// The HTTP agent of an LLM client: the limits its calls run under and the CA
// store it trusts. Immutable once built; shared by every call of its client.
//
// Layer: llm.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta::llm {

// Limits in seconds. A phase limit of 0 means no limit of its own (the whole
// call is still bounded); the values are kept as computed and clamped to what
// the HTTP library accepts only when a call applies them.
struct HttpLimits {
  std::uint64_t whole_secs = 0;    // the whole call
  std::uint64_t connect_secs = 0;  // resolving and connecting, TLS included
  std::uint64_t send_secs = 0;     // connected until the request is sent
  std::uint64_t head_secs = 0;     // request sent until the first header line
  std::uint64_t body_secs = 0;     // first header line until the last byte

  friend bool operator==(const HttpLimits&, const HttpLimits&) = default;
};

// T when ORVANTA_AI_LLM_TIMEOUT_SECS is unset or malformed.
inline constexpr std::uint64_t kDefaultLlmTimeoutSecs = 120;

// The limits of every LLM HTTP client for the LLM time-out T: whole call
// T + 60 (saturating), connecting 15, sending max(T / 2, 30), head and body T.
HttpLimits llm_http_limits(std::uint64_t timeout_secs);

class HttpAgent {
 public:
  // `ca_file`: a PEM bundle trusted instead of the system's default store;
  // empty for the default (only tests set one).
  explicit HttpAgent(HttpLimits limits, std::string ca_file = {})
      : limits_(limits), ca_file_(std::move(ca_file)) {}

  const HttpLimits& limits() const { return limits_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  HttpLimits limits_;
  std::string ca_file_;
};

}  // namespace orvanta::llm
