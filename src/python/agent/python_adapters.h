// Python objects standing in for the agent runtime's interfaces: an LLM
// client (`complete`, optional `count_tokens`) and a discovery proposal
// operator (`propose(context, completer)`). Python tools are py_tool.h,
// verifiers python_verifier.h.
//
// Layer: python. The adapters are called by the engine on the thread that
// runs the agent, without the GIL; each callback takes the GIL for its own
// length and turns every Python exception into the engine error's text
// ("{qualified type name}: {str}"). Methods are looked up at each call.
#pragma once

#include "python/py_compat.h"

#include <memory>
#include <string>

namespace orvanta::llm {
class LlmClient;
}
namespace orvanta::ai {
class ProposalOperator;
}

namespace orvanta::python {

// The client over `object` (a new reference), reporting `model_id` for its
// whole life. GIL held.
std::shared_ptr<llm::LlmClient> py_llm_client(PyObject* object, std::string model_id);

// The proposal operator over `object` (a new reference); it offers no
// repairs. GIL held.
std::shared_ptr<const ai::ProposalOperator> py_proposer(PyObject* object);
// As verifier_for_new_owner (python_verifier.h), for a proposal operator.
std::shared_ptr<const ai::ProposalOperator> proposer_for_new_owner(
    const std::shared_ptr<const ai::ProposalOperator>& op);

// The Completer class: the model channel a Python proposer is lent for one
// `propose` call.
PyTypeObject* completer_type();

}  // namespace orvanta::python
