/*
 * Turns a GraphError into its user-facing text and defines its construction from a memory error.
 * message() visits the payload with MessageOf, which picks the wording by the alternative's type;
 * nothing is cached, so the text is built anew on each call.
 */
#include "ai/graph/graph_error.h"

#include <fmt/core.h>

namespace orvanta::ai {
namespace {

// Needs an overload for each alternative of GraphError::Payload: std::visit does not compile when
// one is missing, so a new variant has to get its wording here.
struct MessageOf {
  std::string operator()(const GraphError::Memory& e) const { return e.error.message(); }
  // Kind "audit" with detail "missing string 'action_id'" gives "malformed audit payload: missing
  // string 'action_id'".
  std::string operator()(const GraphError::MalformedPayload& e) const {
    return fmt::format("malformed {} payload: {}", e.kind, e.detail);
  }
  std::string operator()(const GraphError::TaskNotFound& e) const {
    return fmt::format("task {} not found", e.atom_id);
  }
  std::string operator()(const GraphError::TooManyAtoms& e) const {
    return fmt::format("belief graph exceeds {} {} atoms", e.limit, e.kind);
  }
  std::string operator()(const GraphError::SelfModelExists&) const {
    return "a self-model already exists; it is write-once (use supersede_self_model)";
  }
  std::string operator()(const GraphError::NoSelfModel&) const {
    return "no self-model exists to supersede; call set_self_model first";
  }
  std::string operator()(const GraphError::SelfModelNotFound& e) const {
    return fmt::format("self-model {} not found", e.atom_id);
  }
  std::string operator()(const GraphError::GoalNotFound& e) const {
    return fmt::format("goal {} not found", e.atom_id);
  }
  std::string operator()(const GraphError::GoalMutable& e) const {
    return fmt::format("goal {} is mutable; co-instantiation anchors must be immutable", e.atom_id);
  }
  std::string operator()(const GraphError::SelfModelMutable& e) const {
    return fmt::format("self-model {} is mutable; co-instantiation anchors must be immutable",
                       e.atom_id);
  }
  std::string operator()(const GraphError::SelfModelChainCorrupt&) const {
    return "self-model version chain is not single-headed (corruption)";
  }
  std::string operator()(const GraphError::SelfModelSuperseded& e) const {
    return fmt::format("self-model {} is already superseded; cannot branch", e.atom_id);
  }
  std::string operator()(const GraphError::EvictionRefused&) const {
    return "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass "
           "force=true)";
  }
  std::string operator()(const GraphError::NoTraces&) const {
    return "no llm_trace atoms recorded to replay";
  }
  std::string operator()(const GraphError::CandidateNotFound& e) const {
    return fmt::format("candidate atom {} not found", e.atom_id);
  }
  // Both add_candidate() and add_verified_artifact() return this error, so a bad artifact score
  // gets the same wording.
  std::string operator()(const GraphError::InvalidScore&) const {
    return "candidate score must be finite";
  }
};

}  // namespace

// Wraps the engine's error as the first alternative, so code that returns a GraphError can hand on
// a MemoryError as it is.
GraphError::GraphError(mem::MemoryError error) : payload_(Memory{std::move(error)}) {}
// Copies share the `kind` pointers of MalformedPayload and TooManyAtoms rather than the
// characters, which is why that text must be static.
GraphError::GraphError(const GraphError&) = default;
GraphError::GraphError(GraphError&&) noexcept = default;
GraphError& GraphError::operator=(const GraphError&) = default;
GraphError& GraphError::operator=(GraphError&&) noexcept = default;
GraphError::~GraphError() = default;

std::string GraphError::message() const { return std::visit(MessageOf{}, payload_); }

}  // namespace orvanta::ai
