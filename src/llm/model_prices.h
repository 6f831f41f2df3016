// Model prices in US dollars per million tokens, and the gpt-5 family test of
// provider selection. Matching is byte for byte and case-sensitive.
//
// Layer: llm.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvanta::llm {

struct ModelPrice {
  double input_per_million = 0;   // US dollars per million input tokens
  double output_per_million = 0;  // US dollars per million output tokens
};

std::optional<ModelPrice> model_price_per_million(std::string_view model);

enum class Gpt5Class : std::uint8_t { Gpt5, Gpt5Mini, Other };
Gpt5Class classify_gpt5_model(std::string_view model);

// The price of one call: each count divided by a million, then multiplied by
// its price; nothing for a model without a price.
std::optional<double> usage_cost_usd(std::string_view model, std::uint32_t input_tokens,
                                     std::uint32_t output_tokens);

}  // namespace orvanta::llm
