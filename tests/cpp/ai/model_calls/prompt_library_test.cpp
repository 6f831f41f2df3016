// The six shipped prompts, overrides and the digest that names a prompt.
#include "ai/model_calls/prompt_library.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "common/hex_text.h"
#include "crypto/blake3_hash.h"

namespace orvanta::ai {
namespace {

// Checks which text, version and digest a prompt id resolves to, with and without an override. The
// expected digest is worked out here as lower-case hex of BLAKE3 over the prompt's bytes alone, so
// id, version and source don't affect it. The shipped prompts are pinned by name and byte length,
// and two of them by their full text, so editing a default means updating these values.
std::string plain_digest(std::string_view text) {
  return lower_hex(blake3_hash(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

TEST(PromptLibrary, ShippedDefaultsByIdNameAndLength) {
  const std::string acceptance =
      "You are a strict acceptance critic. Decide whether the gathered evidence shows the "
      "goal's acceptance criteria are met, then call verdict with satisfied set accordingly. "
      "When the goal is verified by running tests, treat the criteria as met only if the "
      "agent's most recent test run reports success (for example `pytest` or `make test`: exit "
      "code 0 and a summary line that reports zero failures). If the evidence is missing, "
      "stale, or shows any failure, set satisfied false.";
  struct Case {
    PromptId id;
    const char* name;
    std::size_t bytes;
  };
  const Case cases[] = {
      {PromptId::Planner, "planner", 533},
      {PromptId::Execute, "execute", 89},
      {PromptId::Reflect, "reflect", 93},
      {PromptId::ConstraintCritic, "constraint_critic", 84},
      {PromptId::AcceptanceCritic, "acceptance_critic", acceptance.size()},
      {PromptId::Proposer, "proposer", 354},
  };
  // With no overrides set, an id resolves to its shipped text with version 1.
  const PromptLibrary empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_id_name(c.id), c.name);
    EXPECT_EQ(prompt_id_from_name(c.name), c.id);
    EXPECT_EQ(default_prompt_text(c.id).size(), c.bytes);
    const ResolvedPrompt r = empty.resolve(c.id);
    EXPECT_EQ(r.text, default_prompt_text(c.id));
    EXPECT_EQ(r.version, 1u);
    EXPECT_FALSE(r.is_override);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.hash, plain_digest(r.text));
  }
  EXPECT_EQ(default_prompt_text(PromptId::AcceptanceCritic), acceptance);
  EXPECT_EQ(default_prompt_text(PromptId::Execute),
            "You are executing one subtask. Call tools as needed, or reply with the final result "
            "text.");
  // Names are matched with their exact case, and an unknown or empty name gives no id.
  EXPECT_EQ(prompt_id_from_name("Planner"), std::nullopt);
  EXPECT_EQ(prompt_id_from_name(""), std::nullopt);
}

TEST(PromptLibrary, OverridesCarryTheirVersionAndFlag) {
  PromptLibrary library;
  library.set_override(PromptId::Execute, "Do the task.", 7);
  const ResolvedPrompt r = library.resolve(PromptId::Execute);
  EXPECT_EQ(r.text, "Do the task.");
  EXPECT_EQ(r.version, 7u);
  EXPECT_TRUE(r.is_override);
  EXPECT_EQ(r.hash, plain_digest("Do the task."));
  EXPECT_EQ(library.resolve(PromptId::Execute).hash, r.hash);
  // Other ids keep their defaults.
  EXPECT_FALSE(library.resolve(PromptId::Planner).is_override);

  // The default's own text as an override is still an override.
  library.set_override(PromptId::Reflect, std::string(default_prompt_text(PromptId::Reflect)), 1);
  const ResolvedPrompt same = library.resolve(PromptId::Reflect);
  // The flag says that an override was set, not that the text differs.
  EXPECT_TRUE(same.is_override);
  // Equal text gives an equal digest, so the hash alone can't tell an override from a default.
  EXPECT_EQ(same.hash, PromptLibrary().resolve(PromptId::Reflect).hash);

  // One changed byte changes the digest; a later override replaces the first.
  library.set_override(PromptId::Execute, "Do the task!", 8);
  const ResolvedPrompt changed = library.resolve(PromptId::Execute);
  // r was resolved before the second override and keeps its old digest, so the two can be
  // compared.
  EXPECT_NE(changed.hash, r.hash);
  EXPECT_EQ(changed.version, 8u);
  // A BLAKE3 digest is 32 bytes by default, which makes 64 hex digits.
  EXPECT_EQ(changed.hash.size(), 64u);
}

}  // namespace
}  // namespace orvanta::ai
