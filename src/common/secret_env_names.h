// The environment variables this system reads a passphrase or a key from.
// Their readers take the names from here, and the command tool withholds
// every one of them from the programs it starts, so a new secret variable
// cannot reach a child by being added in one place only.
//
// Layer: common.
#pragma once

#include <array>
#include <string_view>

namespace orvanta {

// The MCP server's database passphrase.
inline constexpr char kPassphraseEnvName[] = "ORVANTA_KEY";
// The language-model providers' API keys.
inline constexpr char kAnthropicKeyEnvName[] = "ANTHROPIC_API_KEY";
inline constexpr char kOpenAiKeyEnvName[] = "OPENAI_API_KEY";
inline constexpr char kGeminiKeyEnvName[] = "GEMINI_API_KEY";

inline constexpr std::array<std::string_view, 4> kSecretEnvNames = {
    kPassphraseEnvName, kAnthropicKeyEnvName, kOpenAiKeyEnvName, kGeminiKeyEnvName};

}  // namespace orvanta
