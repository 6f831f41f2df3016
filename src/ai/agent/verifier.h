// The Verifier: judgement from outside the system about a goal. The loop's
// constraint and acceptance judges ask it for a verdict; the discovery search
// asks it to score, identify itself and cross-check candidates.
//
// Layer: ai. A verifier must be deterministic: the same request yields the
// same result. It is shared by the configuration and only called on the
// run's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/graph/belief_records.h"
#include "common/held_objects.h"
#include "common/result.h"
#include "llm/completion_types.h"

namespace orvanta::ai {

// The code is the enumerator's value: "constraint", "acceptance", "rank".
enum class VerifierRequestKind : std::uint8_t { Constraint = 0, Acceptance = 1, Rank = 2 };

inline std::string_view verifier_request_kind_name(VerifierRequestKind kind) noexcept {
  switch (kind) {
    case VerifierRequestKind::Constraint: return "constraint";
    case VerifierRequestKind::Acceptance: return "acceptance";
    case VerifierRequestKind::Rank: break;
  }
  return "rank";
}

struct EvidenceItem {
  std::string kind;  // an evidence's source, or "candidate" in the search
  std::string text;
};

struct VerifierRequest {
  VerifierRequestKind kind = VerifierRequestKind::Constraint;
  Goal goal;
  std::vector<llm::ToolCall> tool_calls;
  std::vector<EvidenceItem> evidence;
};

struct VerifyVerdict {
  bool satisfied = false;
  std::string reason;
};

struct CandidateScore {
  bool satisfied = false;
  double score = 0;
  std::string reason;  // may be empty
  std::string cell;    // the archive cell; may be empty
  bool terminal = false;  // a minted candidate with this flag ends the search
};

struct VerifierAttestation {
  std::string checker_id;
  std::string checker_version;
};

struct VerifierError {
  std::string message_text;
  // "verifier failed: {}".
  std::string message() const { return "verifier failed: " + message_text; }
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // The application objects this verifier holds strong references to, each
  // once (common/held_objects.h); the first non-zero answer, else 0.
  virtual int visit_held_objects(HeldObjectVisit /*visit*/, void* /*context*/) const { return 0; }
  virtual Result<VerifyVerdict, VerifierError> verify(const VerifierRequest& request) const = 0;
  virtual Result<CandidateScore, VerifierError> score(const VerifierRequest& request) const = 0;
  virtual std::optional<VerifierAttestation> attestation() const = 0;
  virtual Result<bool, VerifierError> cross_check(const VerifierRequest& request) const = 0;
  // Exactly one verdict per request, in request order.
  virtual Result<std::vector<bool>, VerifierError> cross_check_many(
      const std::vector<VerifierRequest>& requests) const = 0;
};

}  // namespace orvanta::ai
