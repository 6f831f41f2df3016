// Provider selection: the one factory of LLM clients, by provider name
// ("claude", "openai", "gemini", "ollama", "mock", case-sensitive) and model
// name, configured from the environment at build time only:
//   ORVANTA_AI_LLM_TIMEOUT_SECS  the LLM time-out T (digits, one optional "+";
//                                anything else, or unset, gives 120)
//   ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY  required per provider
//   OPENAI_BASE_URL, OLLAMA_BASE_URL                   base URLs, used as read
//   ORVANTA_GEMINI_REASONING_EFFORT                    Gemini's fixed effort
// A variable whose value is not UTF-8 counts as unset.
//
// Layer: llm.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret_buffer.h"
#include "llm/completion_types.h"
#include "llm/openai_request.h"

namespace orvanta::llm {

inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta/openai";
inline constexpr std::string_view kOllamaDefaultBaseUrl = "http://localhost:11434/v1";

// The client, or the message "unknown llm provider '{}' (valid: mock, claude,
// openai, ollama, gemini)" / "llm provider '{}' requires {} to be set".
Result<std::shared_ptr<LlmClient>, std::string> build_provider_client(std::string_view provider,
                                                                      std::string_view model);

// T from ORVANTA_AI_LLM_TIMEOUT_SECS.
std::uint64_t llm_timeout_from_env();
// The same rule over a text: digits with one optional leading "+", below 2^64.
std::uint64_t parse_llm_timeout(std::string_view text);

// The variable's value, or "llm provider '{}' requires {} to be set".
Result<SecretBuffer, std::string> require_provider_env(std::string_view variable, std::string_view provider);

// The wire record of "openai", "gemini" or "ollama" with the values of that
// provider (Gemini's fixed effort read from the environment), the given key
// and base URL; provider selection passes the configured or default one.
OpenAiWire provider_wire(std::string_view provider, std::string model, SecretBuffer api_key, std::string base_url);

// The provider "mock": one scripted response, content "mock", Stop, no usage.
std::shared_ptr<LlmClient> make_default_mock_client();

}  // namespace orvanta::llm
