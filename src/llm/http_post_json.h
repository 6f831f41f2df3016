// The one place where the LLM clients reach the network: a blocking POST of a
// JSON body over HTTP/1.1 or HTTPS, whose reply is read back as one JSON value.
//
// Each call opens its own connection (nothing is kept for reuse), follows no
// redirect, speaks only http and https, verifies the peer's certificate and
// host name, decodes gzip bodies and reads at most 10 MiB of decoded body.
// Failures: Transport when no status arrived (including a refused header
// line: a name or value holding CR, LF or NUL would let a caller's text add
// header lines); Http for a status outside 200-299 (a 3xx included), with the
// body text cut to 500 characters and the "retry-after" seconds; Backend
// "malformed response body: ..." for a 2xx whose body is not exactly one JSON
// value or cannot be read.
//
// Layer: llm. Safe to call from several threads at once, also with one agent.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/completion_types.h"

namespace orvanta::llm {

class HttpAgent;

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

// Decoded reply bytes read at most, on the success and the failure path.
inline constexpr std::size_t kMaxReplyBodyBytes = 10 * 1024 * 1024;
// Characters of a failure body kept in an Http error (then "...").
inline constexpr std::size_t kMaxErrorBodyChars = 500;

// `secret`: a credential among the header values; a failure body that holds it
// verbatim has it replaced by "<redacted>" before the cut. The header lines
// built from the values are wiped after the call.
LlmResult<JsonValue> http_post_json(const HttpAgent& agent, std::string_view url,
                                    std::span<const HttpHeader> headers, const JsonValue& body,
                                    std::string_view secret = {});

// The "retry-after" seconds of a failure reply: visible ASCII and tabs only,
// then, trimmed, an optional "+" and digits below 2^64.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// A failure body as error text: the secret redacted, cut after 500 characters
// with "..." appended.
std::string error_body_text(std::string_view body, std::string_view secret);

}  // namespace orvanta::llm
