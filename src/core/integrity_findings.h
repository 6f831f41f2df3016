// IntegrityFindings: what an upper layer finds wrong in what the file holds
// beyond its pages (the SQL catalog's references), added to the report of
// every integrity check of the engine it is registered on.
//
// Layer: core. The SQL layer registers one under kIntegrityFindingsKey in the
// engine's extension registry when it first opens a connection; the core
// knows only this interface.
#pragma once

#include <string_view>
#include <vector>

#include "txn/integrity_issue.h"

namespace orvanta {

class DatabaseCore;

class IntegrityFindings {
 public:
  virtual ~IntegrityFindings() = default;
  // The findings over the latest committed state; none when that state
  // cannot be read as the layer reads it (the page check says why).
  virtual std::vector<IntegrityIssue> find(DatabaseCore& database) = 0;
};

inline constexpr std::string_view kIntegrityFindingsKey = "orvanta-core:integrity-findings";

}  // namespace orvanta
