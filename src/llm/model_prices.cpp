/*
 * Sorts a model name into a price and turns token counts into dollars. The gpt-5 names are settled
 * first by exact comparison, then a rule table is scanned in order. A name that matches nowhere
 * has no price, and so its calls have no cost.
 */
#include "llm/model_prices.h"

namespace orvanta::llm {

// Dated snapshots are listed by hand: any other suffix, such as "gpt-5-nano", lands in Other.
Gpt5Class classify_gpt5_model(std::string_view model) {
  if (model == "gpt-5" || model == "gpt-5-2025-08-07") return Gpt5Class::Gpt5;
  if (model == "gpt-5-mini" || model == "gpt-5-mini-2025-08-07") return Gpt5Class::Gpt5Mini;
  return Gpt5Class::Other;
}

std::optional<ModelPrice> model_price_per_million(std::string_view model) {
  switch (classify_gpt5_model(model)) {
    case Gpt5Class::Gpt5: return ModelPrice{1.25, 10.00};
    case Gpt5Class::Gpt5Mini: return ModelPrice{0.25, 2.00};
    case Gpt5Class::Other: break;
  }
  // The first rule that matches decides; the exact gpt-4o snapshot sits before
  // the general gpt-4o prefix.
  struct Rule {
    std::string_view name;
    bool exact;
    ModelPrice price;
  };
  // "gpt-4o-mini" must also stay above "gpt-4o", whose prefix would otherwise claim it at 2.50
  // instead of 0.15.
  static constexpr Rule kRules[] = {
      {"claude-fable-5", false, {10.00, 50.00}},
      {"claude-opus-4", false, {5.00, 25.00}},
      {"claude-sonnet-4", false, {3.00, 15.00}},
      {"claude-haiku-4", false, {1.00, 5.00}},
      {"gpt-4o-mini", false, {0.15, 0.60}},
      {"gpt-4o-2024-05-13", true, {5.00, 15.00}},
      {"gpt-4o", false, {2.50, 10.00}},
      {"gemini-3.5-flash", false, {1.50, 9.00}},
  };
  for (const Rule& rule : kRules) {
    if (rule.exact ? model == rule.name : model.starts_with(rule.name)) return rule.price;
  }
  return std::nullopt;
}

std::optional<double> usage_cost_usd(std::string_view model, std::uint32_t input_tokens,
                                     std::uint32_t output_tokens) {
  const std::optional<ModelPrice> price = model_price_per_million(model);
  if (!price) return std::nullopt;
  // For gpt-5, 2,000 input and 500 output tokens give 0.0025 + 0.005 = 0.0075 dollars.
  return static_cast<double>(input_tokens) / 1'000'000.0 * price->input_per_million +
         static_cast<double>(output_tokens) / 1'000'000.0 * price->output_per_million;
}

}  // namespace orvanta::llm
