// The engine's integrity-check entry: the transaction layer's check of the
// file, run under the token in force for this engine on the calling thread,
// the findings of the layers above when the pages are whole, and its audit
// event.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "common/endian.h"
#include "core/database_core.h"
#include "core/extension_registry.h"
#include "core/integrity_findings.h"
#include "core/operation_outcome.h"
#include "txn/integrity_issue.h"
#include "txn/txn_manager.h"

namespace orvanta {

Result<IntegrityReport, StorageError> DatabaseCore::check_integrity(bool quiet) {
  IntegrityReport report = ORV_TRY(txn_->check_integrity(current_cancel_token()));
  // Damaged pages are the finding: a catalog read over them says no more.
  if (report.issues.empty()) {
    if (auto findings = extensions()->get<IntegrityFindings>(kIntegrityFindingsKey)) {
      for (IntegrityIssue& issue : findings->find(*this)) report.issues.push_back(std::move(issue));
    }
  }
  if (quiet) return report;
  // The detail is a u32; a count beyond it is recorded as its maximum.
  const auto issues = static_cast<std::uint32_t>(std::min<std::size_t>(
      report.issues.size(), std::numeric_limits<std::uint32_t>::max()));
  std::array<std::uint8_t, 4> detail{};
  store_u32_le(detail.data(), issues);
  // The check changed nothing, but its findings are not handed out without
  // the event that records them.
  ORV_CHECK(finish_operation("integrity check", std::nullopt,
                             append_audit(AuditEvent::IntegrityCheckPerformed, detail)));
  return report;
}

}  // namespace orvanta
