/*
 * Keeps the built-in prompts in one table and turns an id into the text in force for it. The id's
 * numeric code indexes both that table and the override slots of a PromptLibrary, so the two must
 * stay in the same order. Resolving looks for an override first, falls back to the table, and then
 * digests whichever text was chosen, so the digest describes the text returned with it.
 */
#include "ai/model_calls/prompt_library.h"

#include <cstddef>
#include <span>

#include "common/hex_text.h"
#include "crypto/blake3_hash.h"

namespace orvanta::ai {
namespace {

// Both views refer to string literals, so the names and texts handed out by the functions below
// stay valid for the whole program.
struct PromptEntry {
  std::string_view name;
  std::string_view text;
};

// Indexed by the PromptId code. The texts are part of every recorded call's
// digest: changing a byte changes which prompt a trace names.
constexpr std::array<PromptEntry, kPromptIdCount> kPrompts = {{
    {"planner",
     "You are a planner. Call submit_plan with the goal (prompt, acceptance criteria, "
     "constraints) and the FEWEST subtasks that, once done, satisfy the acceptance criteria. "
     "Decompose backward from the desired end state: a single well-scoped change is one "
     "subtask, and you add another only when it changes the end state or a later subtask "
     "depends on it. Give each subtask its dependency indices. Do not add bookkeeping "
     "subtasks (documentation, cleanup, or re-verification) that do not change the outcome - "
     "acceptance is verified separately."},
    {"execute",
     "You are executing one subtask. Call tools as needed, or reply with the final result "
     "text."},
    {"reflect",
     "You are a critic. Reflect briefly on what is blocking progress and how the plan should "
     "adapt."},
    {"constraint_critic",
     "Judge whether the dispatched tools comply with the goal's constraints. Call verdict."},
    {"acceptance_critic",
     "You are a strict acceptance critic. Decide whether the gathered evidence shows the "
     "goal's acceptance criteria are met, then call verdict with satisfied set accordingly. "
     "When the goal is verified by running tests, treat the criteria as met only if the "
     "agent's most recent test run reports success (for example `pytest` or `make test`: exit "
     "code 0 and a summary line that reports zero failures). If the evidence is missing, "
     "stale, or shows any failure, set satisfied false."},
    {"proposer",
     "You are a discovery proposal operator. Given a goal and the best-known artifacts, "
     "propose new candidate artifacts that may score higher. Call the propose tool once per "
     "candidate. If you cannot call a tool, reply with ONLY a JSON array of artifacts and no "
     "prose or code fences; each artifact is a complete solution object an external checker "
     "can validate."},
}};

// The id must be one of the enumerators, 0 to 5, because the lookups that use this index do no
// range check of their own.
std::size_t index_of(PromptId id) noexcept { return static_cast<std::size_t>(id); }

}  // namespace

std::string_view prompt_id_name(PromptId id) noexcept { return kPrompts[index_of(id)].name; }

std::optional<PromptId> prompt_id_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kPrompts.size(); ++i) {
    // The position becomes the id, which holds only while the table follows the enumerator order:
    // "reflect" matches at i = 2, and 2 is PromptId::Reflect. The comparison is exact, including
    // case.
    if (kPrompts[i].name == name) return static_cast<PromptId>(i);
  }
  return std::nullopt;
}

std::string_view default_prompt_text(PromptId id) noexcept { return kPrompts[index_of(id)].text; }

void PromptLibrary::set_override(PromptId id, std::string text, std::uint32_t version) {
  // The whole slot is replaced. The version is stored as given and is neither compared with the
  // previous one nor advanced.
  overrides_[index_of(id)] = Override{std::move(text), version};
}

const PromptLibrary::Override* PromptLibrary::override_of(PromptId id) const noexcept {
  const auto& slot = overrides_[index_of(id)];
  // The pointer leads into this library's own slot, so it must not outlive the library, and a
  // later set_override for the same id changes what it shows.
  return slot ? &*slot : nullptr;
}

ResolvedPrompt PromptLibrary::resolve(PromptId id) const {
  ResolvedPrompt out;
  out.id = id;
  if (const Override* found = override_of(id)) {
    out.text = found->text;
    out.version = found->version;
    out.is_override = true;
  } else {
    // Version and is_override keep their initial values, 1 and false, on this path.
    out.text = std::string(default_prompt_text(id));
  }
  // Only the text's bytes are hashed. An override equal to the default therefore has the default's
  // digest, and only version and is_override can set it apart.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(out.text.data()),
                               out.text.size());
  out.hash = lower_hex(blake3_hash(bytes));
  return out;
}

}  // namespace orvanta::ai
