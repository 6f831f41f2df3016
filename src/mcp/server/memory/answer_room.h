// The room a response frame leaves for the items of a paged tool answer. A
// tool answer carries its output twice (the structured content, and its
// compact text inside the text item, escaped once more), plus a resource
// link per returned atom, inside the JSON-RPC envelope; a page of items ends
// before the item that would take that answer past the frame.
//
// Layer: mcp (server/memory).
#pragma once

#include <cstdint>

#include "sql/json/json_value.h"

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

}  // namespace orvanta::mcp
