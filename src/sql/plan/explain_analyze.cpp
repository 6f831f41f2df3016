/*
 * Measures one statement run and writes the result into its plan. Each constructor takes a scan
 * counter and an id from the registration, then starts the clock; finish() reads both, and the
 * destructor hands both back. annotate_explain_analyze then rewrites the first plan value.
 */
#include "sql/plan/explain_analyze.h"

#include <fmt/core.h>

#include "txn/read_txn.h"
#include "txn/txn_manager.h"

namespace orvanta::sql::plan {

ExplainAnalyzeScope::ExplainAnalyzeScope(const TxnManager& manager) {
  auto registered = register_scan_counter(manager);
  counter_ = std::move(registered.first);
  manager_id_ = registered.second;
  // Read last, so the cost of registering stays out of the elapsed time.
  start_ = std::chrono::steady_clock::now();
}

ExplainAnalyzeScope::ExplainAnalyzeScope(ReadTxn& txn) {
  auto registered = txn.register_scan_counter();
  counter_ = std::move(registered.first);
  manager_id_ = registered.second;
  start_ = std::chrono::steady_clock::now();
}

ExplainAnalyzeScope::~ExplainAnalyzeScope() { unregister_scan_counter(std::move(counter_), manager_id_); }

ExplainAnalyzeStats ExplainAnalyzeScope::finish(std::uint64_t emitted) const {
  const auto now = std::chrono::steady_clock::now();
  ExplainAnalyzeStats stats;
  // A snapshot of the shared counter: finish() resets nothing and leaves the scope registered.
  stats.scanned = counter_->value.load(std::memory_order_relaxed);
  if (now > start_) stats.elapsed_ms = std::chrono::duration<double, std::milli>(now - start_).count();
  stats.emitted = emitted;
  return stats;
}

void annotate_explain_analyze(std::vector<Row>& plan, const ExplainAnalyzeStats& stats) {
  // Both the row list and its first row may be empty, so each is tested before front().
  if (plan.empty() || plan.front().empty() || !plan.front().front().is(TypeTag::Text)) return;
  const std::string suffix =
      stats.scanned != 0
          ? fmt::format(" (actual time={:.3f}ms scanned={} emitted={})", stats.elapsed_ms, stats.scanned, stats.emitted)
          : fmt::format(" (actual time={:.3f}ms emitted={})", stats.elapsed_ms, stats.emitted);
  Value& first = plan.front().front();
  first = Value::text(std::string(first.as_text()) + suffix);
}

}  // namespace orvanta::sql::plan
