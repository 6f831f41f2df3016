// The ProposalOperator: proposes candidate artifacts for the discovery
// search and repairs rejected ones, talking to the model only through the
// budget-guarded channel it is handed for the one call.
//
// Layer: ai. An operator is shared by the configuration and only called on
// the thread that runs the search.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ai/graph/belief_records.h"
#include "common/held_objects.h"
#include "common/result.h"
#include "llm/completion_types.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {

class BudgetGuardedLlm;

// One of the best artifacts found so far, shown to the operator.
struct Elite {
  std::uint64_t atom = 0;
  sql::JsonValue artifact;  // the atom's text as JSON; null when it is not JSON
  double score = 0;
};

// What an operator is given each call.
struct ProposalContext {
  Goal goal;
  std::vector<Elite> elites;  // best first, at most the goal's archive width
  std::string system;         // the resolved proposer prompt
};

// A candidate an operator returns. The search carries `origin` and never
// reads it.
struct Proposal {
  std::string origin;  // the producer's label, as "proposed"
  sql::JsonValue artifact;
};

// The argument of a repair: why the verifier rejected the artifact.
struct RejectedCandidate {
  std::string reason;
  sql::JsonValue artifact;
};

// An operator's failure: a model error passed through, or a message (a
// budget stop inside the channel among them).
class ProposalError {
 public:
  ProposalError(llm::LlmClientError error) : payload_(std::move(error)) {}  // NOLINT: implicit by design
  static ProposalError failed(std::string message) { return ProposalError(Message{std::move(message)}); }

  // The model error, or null for a message.
  const llm::LlmClientError* llm_error() const noexcept {
    return std::get_if<llm::LlmClientError>(&payload_);
  }
  // The message of a message, or null for a model error.
  const std::string* failure_text() const noexcept {
    const Message* m = std::get_if<Message>(&payload_);
    return m != nullptr ? &m->text : nullptr;
  }

  // The model error's own text, or "proposal operator failed: {}".
  std::string message() const;

 private:
  struct Message {
    std::string text;
  };
  explicit ProposalError(Message message) : payload_(std::move(message)) {}

  std::variant<llm::LlmClientError, Message> payload_;
};

class ProposalOperator {
 public:
  virtual ~ProposalOperator() = default;
  // As Verifier::visit_held_objects.
  virtual int visit_held_objects(HeldObjectVisit /*visit*/, void* /*context*/) const { return 0; }
  // The channel is the operator's for this call; it may call it any number
  // of times and releases it on return.
  virtual Result<std::vector<Proposal>, ProposalError> propose(const ProposalContext& context,
                                                              BudgetGuardedLlm llm) const = 0;
  virtual Result<std::vector<Proposal>, ProposalError> repair(const ProposalContext& context,
                                                             const RejectedCandidate& rejected,
                                                             BudgetGuardedLlm llm) const = 0;
};

}  // namespace orvanta::ai
