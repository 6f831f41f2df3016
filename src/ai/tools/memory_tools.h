// The memory tools: mem_recall ranks a region's memories for a query and
// answers them as JSON, mem_remember stores one atom. Each is bound to one
// region name and one memory engine when built and never changes.
//
// Layer: ai (tools). The tools hold no lock and keep no state between calls;
// the engine serialises its own work. Registration checks nothing: a region
// that does not exist fails at the first call with the engine's text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ai/tools/tool.h"
#include "common/result.h"

namespace orvanta::mem {
class Memory;
class MemoryError;
struct AtomAttestation;
struct UnsealedAtom;
}  // namespace orvanta::mem

namespace orvanta::ai {

// Hits when "k" is absent.
inline constexpr std::uint64_t kRecallToolDefaultK = 5;
// Most derived_from edges one provenance lookup may answer.
inline constexpr std::uint64_t kProvenanceEdgeLimit = 10000;
// The work limit of the graph expansion a recall asks for.
inline constexpr std::uint64_t kRecallToolGraphLimit = 10000;

class MemRecallTool final : public Tool {
 public:
  MemRecallTool(std::shared_ptr<mem::Memory> memory, std::string region)
      : region_(std::move(region)), memory_(std::move(memory)) {}
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override { return {}; }
  // A JSON array of hit objects, best first ("[]" for none).
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) const override;

 private:
  std::string region_;  // passed to the engine as given; the engine folds case
  std::shared_ptr<mem::Memory> memory_;
};

class MemRememberTool final : public Tool {
 public:
  MemRememberTool(std::shared_ptr<mem::Memory> memory, std::string region)
      : region_(std::move(region)), memory_(std::move(memory)) {}
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override { return {}; }
  // {"id":N,"status":"stored"}; nothing is stored unless every argument reads.
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) const override;

 private:
  std::string region_;
  std::shared_ptr<mem::Memory> memory_;
};

// The agent's form of a hit: attestation and derived_from are added by the
// caller; confidence and expiry are left out. Absent floats and hop counts
// are null, a non-finite float is null.
sql::JsonValue recall_hit_to_json(const mem::UnsealedAtom& hit);
// {"aad_bound","atom_id","key_gen","key_slot","verdict"}, a missing key slot
// or generation as null.
sql::JsonValue recall_attestation_to_json(const mem::AtomAttestation& attestation);

// Failed under `tool` with the engine's message unchanged.
ToolError memory_error_to_tool_failure(const mem::MemoryError& error, std::string_view tool);

}  // namespace orvanta::ai
