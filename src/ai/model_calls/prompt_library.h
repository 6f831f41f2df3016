// The runtime's six system prompts: their shipped defaults, overrides set by
// the user, and the resolved form (text, digest, version) that each recorded
// model call names.
//
// Layer: ai. A library is filled before a run and only read during it, so
// it may be shared between threads without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::ai {

// The code is the enumerator's value.
enum class PromptId : std::uint8_t {
  Planner = 0,
  Execute = 1,
  Reflect = 2,
  ConstraintCritic = 3,
  AcceptanceCritic = 4,
  Proposer = 5,
};
inline constexpr std::size_t kPromptIdCount = 6;

// "planner", "execute", "reflect", "constraint_critic", "acceptance_critic",
// "proposer".
std::string_view prompt_id_name(PromptId id) noexcept;
// The id named exactly by one of the six names; none for any other text.
std::optional<PromptId> prompt_id_from_name(std::string_view name) noexcept;
// The shipped text, version 1.
std::string_view default_prompt_text(PromptId id) noexcept;

struct ResolvedPrompt {
  std::string text;
  std::string hash;  // plain BLAKE3 of the text, 64 lowercase hex digits
  std::uint32_t version = 1;
  bool is_override = false;  // true when the text is an override, even one equal to the default
  PromptId id = PromptId::Planner;
};

class PromptLibrary {
 public:
  struct Override {
    std::string text;
    std::uint32_t version = 1;
  };

  // Sets or replaces the one override of `id`.
  void set_override(PromptId id, std::string text, std::uint32_t version);
  // The override of `id`, or null.
  const Override* override_of(PromptId id) const noexcept;

  // The override when there is one, else the shipped default with version 1.
  ResolvedPrompt resolve(PromptId id) const;

 private:
  std::array<std::optional<Override>, kPromptIdCount> overrides_;
};

}  // namespace orvanta::ai
