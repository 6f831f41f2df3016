/*
 * Renders a proposal failure as text; no model error means a message is held.
 */
#include "ai/discovery/proposal_operator.h"

namespace orvanta::ai {

std::string ProposalError::message() const {
  if (const auto* error = llm_error()) return error->display();
  return "proposal operator failed: " + *failure_text();
}

}  // namespace orvanta::ai
