/*
 * Measures what an edge's evidence and its two endpoint atoms take in an answer, and refuses
 * evidence that leaves no answer able to carry the edge. Endpoint sizes come first, either by
 * folding atoms into an EdgeEnds with with_end or by reading stored atoms through stored_ends; the
 * check then weighs them against two independent limits, the response frame and the result budget.
 * Both sums saturate, so an enormous size counts as too large instead of wrapping round to a small
 * one.
 */
#include "mcp/server/memory/evidence_room.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mcp {

namespace {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

// The test subtracts before adding, so it cannot overflow itself: with b = 10, an a above
// kMaxBytes - 10 gives kMaxBytes.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxBytes - b ? kMaxBytes : a + b;
}

mem::NumberTexts estimate_numbers(NumberLexemes numbers) {
  return numbers == NumberLexemes::AsJsonb ? mem::NumberTexts::AsJsonb : mem::NumberTexts::AsHeld;
}

std::unexpected<McpToolError> evidence_refusal(std::string reason) {
  return std::unexpected(
      McpToolError{McpToolError::Kind::ToolFailure, "edge evidence not stored: " + reason});
}

}  // namespace

// Takes the running sum by value and returns it, so two atoms are counted by passing the first
// result into a second call. The two totals differ: `answer_bytes` counts kind and text as JSON
// strings in an answer, `estimate` takes their plain sizes.
EdgeEnds with_end(EdgeEnds ends, std::string_view kind, std::string_view text,
                  const sql::JsonValue& payload, NumberLexemes numbers) {
  const std::uint64_t strings = json_string_answer_bytes(kind) + json_string_answer_bytes(text);
  const std::uint64_t bytes = saturating_add(strings, json_answer_bytes(payload, numbers));
  ends.answer_bytes = saturating_add(ends.answer_bytes, bytes);
  ends.estimate = saturating_add(
      ends.estimate,
      saturating_add(kind.size() + text.size(),
                     mem::json_text_len_capped(payload, kMaxBytes, estimate_numbers(numbers))));
  return ends;
}

Result<std::vector<EdgeEnds>, McpToolError> stored_ends(const ToolContext& context,
                                                        std::span<const std::int64_t> ids) {
  // The atoms are read to be measured, not returned: the request's budgets
  // stay whole for the write.
  mem::UnchargedReadsScope uncharged;
  // A private budget with both the per-value limit and the remainder at the maximum stands in for
  // the request's results budget until this function returns, so large endpoints can still be
  // measured.
  auto unlimited = std::make_shared<ReadBudget>();
  unlimited->max_value = kMaxBytes;
  unlimited->remaining.store(kMaxBytes, std::memory_order_relaxed);
  mem::BudgetScope results(mem::BudgetStack::Results, std::move(unlimited));
  auto atoms = context.memory.fetch_by_ids(context.region, ids);
  if (!atoms) return tool_refusal(std::move(atoms.error()));
  std::vector<EdgeEnds> ends;
  ends.reserve(atoms->size());
  // A missing atom still adds an empty entry, which keeps the result aligned with `ids` by
  // position.
  for (const std::optional<mem::UnsealedAtom>& atom : *atoms)
    ends.push_back(atom ? with_end({}, atom->kind, atom->text, atom->payload, NumberLexemes::AsHeld)
                        : EdgeEnds{});
  return ends;
}

std::uint64_t evidence_answer_bytes(const sql::JsonValue& evidence) {
  return json_answer_bytes(evidence, NumberLexemes::AsJsonb);
}

Result<void, McpToolError> check_evidence_answerable(const ToolContext& context,
                                                     const sql::JsonValue& evidence,
                                                     const EdgeEnds& ends) {
  if (context.frame_limit != 0) {
    // With a 10000-byte frame and ends of 1000 bytes, 2304 + 1000 stays under the 4096 reserve, so
    // 4097 are kept and 5903 remain. Ends of 3000 bytes give 5304, so 5305 are kept and 4695
    // remain. The subtraction below is guarded because the values are unsigned.
    const std::uint64_t kept =
        std::max(kEdgeAnswerReserve, saturating_add(kEdgeAnswerFixed, ends.answer_bytes)) + 1;
    const std::uint64_t room = context.frame_limit > kept ? context.frame_limit - kept : 0;
    const std::uint64_t bytes = evidence_answer_bytes(evidence);
    // The atoms alone fill the frame: no evidence at all would fit.
    if (room == 0)
      return evidence_refusal(fmt::format(
          "an edge answer carries the two atoms it joins in {} bytes, which leaves no room for "
          "evidence in a {}-byte response frame",
          ends.answer_bytes, context.frame_limit));
    if (bytes > room)
      return evidence_refusal(fmt::format(
          "an edge answer carries it in {} bytes, above the {} bytes a response frame leaves "
          "for it",
          bytes, room));
  }
  if (const ReadBudgetRef budget = mem::read_limits::current_budget(mem::BudgetStack::Results)) {
    // Evidence above the limit by itself is the engine's to refuse.
    const std::uint64_t limit = mem::per_item_limit(*budget);
    const std::uint64_t alone =
        mem::json_text_len_capped(evidence, limit, mem::NumberTexts::AsJsonb);
    // With a limit of 1000 and ends estimated at 300, evidence of 800 makes 1100 and is refused
    // here, while evidence of 700 makes exactly 1000 and passes.
    const std::uint64_t total = saturating_add(ends.estimate, alone);
    if (alone <= limit && total > limit)
      return evidence_refusal(fmt::format(
          "with the two atoms it joins it comes to {} bytes, above the {} bytes one answer may "
          "hold",
          total, limit));
  }
  return {};
}

}  // namespace orvanta::mcp
