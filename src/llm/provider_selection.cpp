/*
 * Builds a ready client from a provider name and a model, with settings from the environment.
 * Selection first reads the timeout, then fetches the key where one is required, fills the wire
 * settings and hands both to the client together with its own HTTP agent. Failures are plain
 * strings, for a missing key or an unknown provider; a bad timeout falls back to the default
 * instead. OpenAI, Gemini and Ollama share one wire and differ only in the settings given to it.
 */
#include "llm/provider_selection.h"

#include <fmt/format.h>

#include <optional>

#include "common/decimal_digits.h"
#include "common/process_environment.h"
#include "common/secret_env_names.h"
#include "llm/claude_client.h"
#include "llm/http_agent.h"
#include "llm/mock_client.h"
#include "llm/model_prices.h"
#include "llm/openai_client.h"
#include "sql/value/utf8.h"

namespace orvanta::llm {

namespace {

bool is_utf8(std::span<const std::uint8_t> bytes) { return sql::is_valid_utf8(bytes); }

// The variable's value when it is set and UTF-8; read through the
// environment gate, like every read of the environment.
std::optional<std::string> env_text(const char* name) {
  std::optional<std::string> value = environment_variable(name);
  // Bytes that are not UTF-8 are treated as if the variable were unset, so callers handle a single
  // case.
  if (value && !is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(value->data()), value->size()))) {
    return std::nullopt;
  }
  return value;
}

// The fallback replaces only an absent value; an empty string from env_text is passed on as it is.
std::string env_or(const char* name, std::string_view fallback) {
  return env_text(name).value_or(std::string(fallback));
}

std::optional<std::string> gemini_reasoning_effort() {
  const std::string value = env_text("ORVANTA_GEMINI_REASONING_EFFORT").value_or("");
  std::string_view text = value;
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlanks);
  // Blank or unset means no fixed effort. The early return also guards the subtraction below,
  // which needs a non-blank character to exist.
  if (first == std::string_view::npos) return std::nullopt;
  // For "  high \n" first is 2 and the last non-blank is 5, so 4 characters remain: "high".
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  // Returns a copy, because text is a view into a local string.
  return std::string(text);
}

SecretBuffer secret_from(std::string_view text) {
  return SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

HttpAgent llm_agent(std::uint64_t timeout_secs) { return HttpAgent(llm_http_limits(timeout_secs)); }

}  // namespace

// Text that does not parse as a number is not reported; the default takes its place.
std::uint64_t parse_llm_timeout(std::string_view text) {
  return parse_plus_decimal_digits(text).value_or(kDefaultLlmTimeoutSecs);
}

std::uint64_t llm_timeout_from_env() {
  const std::optional<std::string> text = env_text("ORVANTA_AI_LLM_TIMEOUT_SECS");
  return text ? parse_llm_timeout(*text) : kDefaultLlmTimeoutSecs;
}

Result<SecretBuffer, std::string> require_provider_env(std::string_view variable, std::string_view provider) {
  std::optional<SecretBuffer> value = secret_environment_variable(variable);
  // A key that is not UTF-8 gets the same refusal as a missing one. The message names the variable
  // and never its content.
  if (!value || !is_utf8(value->span())) {
    return std::unexpected(fmt::format("llm provider '{}' requires {} to be set", provider, variable));
  }
  return std::move(*value);
}

// Flags not set in a branch keep their false defaults, so a provider gains a feature only where it
// is named here.
OpenAiWire provider_wire(std::string_view provider, std::string model, SecretBuffer api_key, std::string base_url) {
  OpenAiWire wire;
  wire.provider = std::string(provider);
  wire.base_url = std::move(base_url);
  wire.api_key = std::move(api_key);
  if (provider == "openai") {
    wire.max_tokens_field = "max_completion_tokens";
    // Has to run before model is moved into the wire at the end, since a moved-from string would
    // no longer classify. "gpt-5-mini" accepts a request effort, "gpt-4o" does not.
    wire.supports_request_effort = classify_gpt5_model(model) != Gpt5Class::Other;
    wire.supports_structured_outputs = true;
    wire.reports_cost = true;
  } else if (provider == "gemini") {
    wire.max_tokens_field = "max_tokens";
    // Only the client's fixed effort can reach Gemini: request effort stays unsupported, so a
    // request that names one is refused when its body is built.
    wire.reasoning_effort = gemini_reasoning_effort();
    wire.reports_cost = true;
  } else {
    // Taken by every other name, Ollama included: no structured outputs, no request effort and no
    // cost.
    wire.max_tokens_field = "max_tokens";
  }
  wire.model = std::move(model);
  return wire;
}

// Holds exactly one response, so the first completion answers "mock" and a second one on the same
// client fails.
std::shared_ptr<LlmClient> make_default_mock_client() {
  CompletionResponse response;
  response.content = "mock";
  response.finish_reason = FinishReason::Stop;
  std::deque<CompletionResponse> responses;
  responses.push_back(std::move(response));
  return std::make_shared<MockClient>(std::move(responses));
}

Result<std::shared_ptr<LlmClient>, std::string> build_provider_client(std::string_view provider,
                                                                      std::string_view model) {
  // Read once per build and fixed in the agent; a later change of the variable affects only
  // clients built afterwards.
  const std::uint64_t timeout = llm_timeout_from_env();
  const std::string model_name(model);
  if (provider == "claude") {
    // A missing key returns from here, before a client or an agent exists.
    SecretBuffer key = ORV_TRY(require_provider_env(kAnthropicKeyEnvName, provider));
    return std::make_shared<ClaudeClient>(model_name, std::move(key), llm_agent(timeout));
  }
  if (provider == "openai") {
    SecretBuffer key = ORV_TRY(require_provider_env(kOpenAiKeyEnvName, provider));
    OpenAiWire wire = provider_wire(provider, model_name, std::move(key),
                                    env_or("OPENAI_BASE_URL", kOpenAiDefaultBaseUrl));
    return std::make_shared<OpenAiClient>(std::move(wire), llm_agent(timeout));
  }
  if (provider == "gemini") {
    SecretBuffer key = ORV_TRY(require_provider_env(kGeminiKeyEnvName, provider));
    // The base URL is a constant here, while OpenAI and Ollama let a variable replace theirs.
    OpenAiWire wire = provider_wire(provider, model_name, std::move(key), std::string(kGeminiBaseUrl));
    return std::make_shared<OpenAiClient>(std::move(wire), llm_agent(timeout));
  }
  if (provider == "ollama") {
    // Ollama checks no key: the provider name stands in, not a credential.
    OpenAiWire wire = provider_wire(provider, model_name, secret_from("ollama"),
                                    env_or("OLLAMA_BASE_URL", kOllamaDefaultBaseUrl));
    return std::make_shared<OllamaClient>(OpenAiClient(std::move(wire), llm_agent(timeout)));
  }
  // The model argument has no effect on the mock, and no key is needed.
  if (provider == "mock") return make_default_mock_client();
  // Names are compared exactly, so "OpenAI" ends up here as well; keep the list in the message in
  // step with the branches above.
  return std::unexpected(
      fmt::format("unknown llm provider '{}' (valid: mock, claude, openai, ollama, gemini)", provider));
}

}  // namespace orvanta::llm
