/*
 * Works out how many bytes an answer would take of the response frame, and decides from that how
 * many items a list returns and whether an atom may be stored. AnswerRoom holds the bytes left for
 * one answer, answer_prefix spends them item by item, and cut_note words what was left out.
 * check_atom_answerable guards writes, while resource_can_answer judges atoms already read. A
 * frame limit of 0 switches the frame bound off.
 */
#include "mcp/server/memory/answer_room.h"

#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/protocol/bounded_json_writer.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "mem/memory_error.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mcp {

// The 2 is one separating comma in each of the answer's two copies.
std::uint64_t item_answer_bytes(const sql::JsonValue& item) { return json_answer_bytes(item) + 2; }

// Id 42 takes 93 + 4 = 97 bytes.
std::uint64_t atom_link_answer_bytes(std::int64_t id) {
  // ,{"mimeType":"application/json","name":"atom {id}","type":"resource_link",
  // "uri":"memory://atom/{id}"}: 93 bytes and the id twice.
  return 93 + 2 * std::to_string(id).size();
}

// A limit of 4096 leaves 4096 - 640 - 1 = 3455 bytes. Limits of 641 or less leave 0, as the
// unsigned subtraction would otherwise wrap to a huge room.
AnswerRoom::AnswerRoom(std::uint64_t frame_limit)
    : left_(frame_limit == 0 ? std::numeric_limits<std::uint64_t>::max()
            : frame_limit > kPageAnswerReserve + 1 ? frame_limit - kPageAnswerReserve - 1
                                                   : 0) {}

bool AnswerRoom::take(std::uint64_t bytes) {
  // Compared before subtracting, because left_ is unsigned and must not drop below zero.
  if (bytes > left_) return false;
  left_ -= bytes;
  return true;
}

namespace {

constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test is arranged so that it cannot overflow itself. A sum that stuck at the maximum still
  // compares as too large, where a wrapped one would look small and fit.
  return a > kMaxBytes - b ? kMaxBytes : a + b;
}

// Fixed words of a cut note and its text item beside the ids it names.
constexpr std::uint64_t kCutNoteFixed = 512;
// An id of at most 19 digits and its separator.
constexpr std::uint64_t kCutNoteIdBytes = 21;

std::string joined_ids(std::span<const std::int64_t> ids) {
  return fmt::format("{}", fmt::join(ids, ", "));
}

}  // namespace

std::uint64_t atom_resource_answer_bytes(std::string_view uri, const sql::JsonValue& atom) {
  // The URI is written once, quoted.
  const std::uint64_t uri_bytes = json_string_answer_bytes(uri) - string_text_in_string_bytes(uri);
  // The final + 1 is the newline that ends the frame.
  return saturating_add(saturating_add(json_text_in_string_bytes(atom), uri_bytes),
                        kResourceAnswerReserve + 1);
}

bool resource_can_answer(const ToolContext& context, const mem::UnsealedAtom& atom,
                         const sql::JsonValue& json) {
  // Without a current result budget the per-item limit is skipped and the frame alone decides.
  if (const ReadBudgetRef budget = mem::read_limits::current_budget(mem::BudgetStack::Results)) {
    const std::uint64_t limit = mem::per_item_limit(*budget);
    // This size counts kind and text unescaped, as the read limit does; the frame check below
    // counts them escaped, so an atom can pass one and fail the other.
    const std::uint64_t size =
        saturating_add(saturating_add(atom.kind.size(), atom.text.size()),
                       mem::json_text_len_capped(atom.payload, limit));
    if (size > limit) return false;
  }
  return context.frame_limit == 0 ||
         atom_resource_answer_bytes(fmt::format("memory://atom/{}", atom.id), json) <=
             context.frame_limit;
}

std::string_view python_road() {
  return "no MCP read can carry it: read it from Python (Memory.fetch_one) once the server has "
         "stopped";
}

std::string atom_read_road(std::int64_t id, bool resource_answers) {
  if (resource_answers) return fmt::format("read it as the resource 'memory://atom/{}'", id);
  return std::string(python_road());
}

Result<void, McpToolError> check_atom_answerable(const ToolContext& context,
                                                 std::string_view kind, std::string_view text,
                                                 const sql::JsonValue& payload,
                                                 NumberLexemes numbers) {
  // Returns before the per-item check too, so a call without a frame is not held to either limit
  // here.
  if (context.frame_limit == 0) return {};
  // An atom above the per-item read limit is refused as the engine refuses
  // it, with the size that limit counts.
  if (auto fits = mem::read_limits::check_atom_fits(
          kind.size(), text.size(), payload,
          numbers == NumberLexemes::AsJsonb ? mem::NumberTexts::AsJsonb : mem::NumberTexts::AsHeld);
      !fits)
    return tool_refusal(std::move(fits.error()));
  std::uint64_t bytes = saturating_add(string_text_in_string_bytes(kind),
                                       string_text_in_string_bytes(text));
  bytes = saturating_add(bytes, json_text_in_string_bytes(payload, numbers));
  // The atom has no id yet, so its URI and remaining members are covered by a reserve. With the
  // envelope and newline that is 384 + 640 + 1 = 1025 bytes: a 4096-byte frame leaves 3071 for the
  // escaped kind, text and payload.
  bytes = saturating_add(bytes, kUnstoredAtomReserve + kResourceAnswerReserve + 1);
  if (bytes <= context.frame_limit) return {};
  return std::unexpected(McpToolError{
      McpToolError::Kind::ToolFailure,
      fmt::format("atom not stored: no MCP read could return it: the smallest answer carrying it, "
                  "a resource read, would take {} bytes, above the {}-byte response frame "
                  "(quotes, backslashes and control characters grow as they are escaped)",
                  bytes, context.frame_limit)});
}

Result<std::vector<std::optional<mem::UnsealedAtom>>, mem::MemoryError> fetch_uncharged(
    const ToolContext& context, std::span<const std::int64_t> ids) {
  // A fresh budget with both its per-item and its total bound at the maximum stands in for the
  // request's own during the fetch.
  auto unlimited = std::make_shared<ReadBudget>();
  unlimited->max_value = kMaxBytes;
  unlimited->remaining.store(kMaxBytes, std::memory_order_relaxed);
  // Must stay a named local: the scope has to last until fetch_by_ids has returned, and a
  // temporary would end before the call.
  mem::BudgetScope results(mem::BudgetStack::Results, std::move(unlimited));
  return context.memory.fetch_by_ids(context.region, ids);
}

std::uint64_t cut_note_reserve(std::size_t items) {
  // Ten items reserve 512 + 210 = 722 bytes, as if every id had to be named.
  return saturating_add(kCutNoteFixed, kCutNoteIdBytes * static_cast<std::uint64_t>(items));
}

std::size_t answer_prefix(std::uint64_t frame_limit, std::uint64_t fixed,
                          std::span<const std::uint64_t> sizes, bool cut) {
  // Counts items from the front and stops at the first that does not fit, even if a later one is
  // smaller, so the result is a prefix. It is 0 when the fixed part and the note already overfill
  // the room.
  auto fitting = [&](std::uint64_t kept) -> std::size_t {
    AnswerRoom room(frame_limit);
    if (!room.take(saturating_add(fixed, kept))) return 0;
    std::size_t n = 0;
    while (n < sizes.size() && room.take(sizes[n])) ++n;
    return n;
  };
  // The first pass reserves no note, since a complete list needs none. With a frame of 2000, fixed
  // 100 and four items of 400, the room is 1359 and three items fit, so the list is cut; the
  // second pass reserves 512 + 84 = 596 for the note and keeps one item.
  if (!cut) {
    const std::size_t all = fitting(0);
    if (all == sizes.size()) return all;
  }
  return fitting(cut_note_reserve(sizes.size()));
}

std::string cut_note(std::string_view what, std::size_t returned, std::size_t total,
                     const LeftOut& left_out) {
  std::string note = fmt::format("{}: {} of {} returned.", what, returned, total);
  // Each sentence appears just when its list has ids. The doubled braces print a literal {id}, a
  // pattern for the reader to fill in from the listed ids.
  if (!left_out.readable.empty())
    note += fmt::format(
        " Left out: atoms {}; read each as the resource memory://atom/{{id}}.",
        joined_ids(left_out.readable));
  if (!left_out.unreadable.empty())
    note += fmt::format(
        " Left out: atoms {}, which no MCP read can carry; read them from Python "
        "(Memory.fetch_one) once the server has stopped.",
        joined_ids(left_out.unreadable));
  return note;
}

}  // namespace orvanta::mcp
