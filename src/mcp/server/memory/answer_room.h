// The room a response frame leaves for the items of a paged tool answer. A
// tool answer carries its output twice (the structured content, and its
// compact text inside the text item, escaped once more), plus a resource
// link per returned atom, inside the JSON-RPC envelope; a page of items ends
// before the item that would take that answer past the frame.
//
// Layer: mcp (server/memory).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "mcp/protocol/bounded_json_writer.h"
#include "mcp/server/tool/mcp_tool.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {
class MemoryError;
struct UnsealedAtom;
}

namespace orvanta::mcp {

// Bytes of a response frame kept for what a paged answer holds beside its
// items: the JSON-RPC envelope and request id (at most 256 bytes), the
// result's members, the output's other members and its cursor, the output's
// twice (about 580 bytes at most, for an edge cursor of two 19-digit ids).
inline constexpr std::uint64_t kPageAnswerReserve = 640;

// The bytes the resource link of atom `id` takes in an answer, with its
// separating comma.
std::uint64_t atom_link_answer_bytes(std::int64_t id);

// The bytes one element of an array in a tool's output takes in its answer:
// json_answer_bytes of it and its separating comma in both copies.
std::uint64_t item_answer_bytes(const sql::JsonValue& item);

// What is left of a response frame for the items of one answer: the frame
// limit less the newline and kPageAnswerReserve; no bound for a call
// answered on no connection (frame limit 0).
class AnswerRoom {
 public:
  explicit AnswerRoom(std::uint64_t frame_limit);

  // Takes `bytes` when they fit; false, taking nothing, otherwise.
  bool take(std::uint64_t bytes);
  std::uint64_t left() const noexcept { return left_; }

 private:
  std::uint64_t left_;
};

// A resource read carries one atom once, its compact JSON as the text of
// the contents item, escaped once more there. Bytes of a response frame
// kept beside that text: the JSON-RPC envelope and request id, the result
// metadata of a modern request and the contents item's other members (the
// same 640 bytes as kPageAnswerReserve); the URI is measured apart.
inline constexpr std::uint64_t kResourceAnswerReserve = kPageAnswerReserve;
// What a write adds for what it cannot measure yet: the canonical URI of an
// atom id of 19 digits, quoted (35 bytes), and the atom's nine members
// beside kind, text and payload at their longest inside the text: keys
// with escaped quotes, 20-character integers, 15-character floats (311).
inline constexpr std::uint64_t kUnstoredAtomReserve = 384;

// The bytes a resource read answering `uri` with `atom` (atom_to_json)
// takes, with its newline.
std::uint64_t atom_resource_answer_bytes(std::string_view uri, const sql::JsonValue& atom);

// Whether a resource read can answer the atom (rendered as `json`): its
// kind, text and payload within the per-item limit of the request's result
// budget, and its answer by its canonical URI within the frame.
bool resource_can_answer(const ToolContext& context, const mem::UnsealedAtom& atom,
                         const sql::JsonValue& json);

// The road to an atom that no MCP answer carries: Python, which reads it
// without these limits.
std::string_view python_road();
// The road to an atom that an answer cannot carry: its resource when one
// can answer it, else python_road().
std::string atom_read_road(std::int64_t id, bool resource_answers);

// Refuses, as a tool failure naming the write, an atom that no read could
// answer over MCP: one above the per-item limit of the request's budgets
// (with the engine's own refusal), or one whose resource read, the
// smallest answer that carries it, would pass the frame. Nothing for a
// call answered on no connection. `numbers` says how its payload will be
// read back.
Result<void, McpToolError> check_atom_answerable(const ToolContext& context,
                                                 std::string_view kind, std::string_view text,
                                                 const sql::JsonValue& payload,
                                                 NumberLexemes numbers);

// The atoms of `ids` as fetch_by_ids reads them, without charging the
// request's result budget: a caller that answers them charges the ones it
// answers, one by one.
Result<std::vector<std::optional<mem::UnsealedAtom>>, mem::MemoryError> fetch_uncharged(
    const ToolContext& context, std::span<const std::int64_t> ids);

// What a list cut short to fit its answer left out, in list order, split by
// whether a resource read can answer each.
struct LeftOut {
  std::vector<std::int64_t> readable;
  std::vector<std::int64_t> unreadable;
};

// The bytes of a frame kept for the note of a list of `items` atoms cut
// short: its text item, its fixed words and 21 bytes per id it may name.
std::uint64_t cut_note_reserve(std::size_t items);

// How many of a list's first items, taking `sizes` bytes of an answer
// each, the answer holds beside `fixed` bytes of its own: all when they
// fit, else the longest run that fits beside the note of a cut
// (cut_note_reserve); with `cut` the list is cut already and the note's
// room is kept from the start.
std::size_t answer_prefix(std::uint64_t frame_limit, std::uint64_t fixed,
                          std::span<const std::uint64_t> sizes, bool cut);

// The note of a list cut short: "{what}: {returned} of {total} returned"
// and the road to the atoms left out.
std::string cut_note(std::string_view what, std::size_t returned, std::size_t total,
                     const LeftOut& left_out);

}  // namespace orvanta::mcp
