#include "mcp/server/memory/answer_room.h"

#include <limits>
#include <string>

#include "mcp/protocol/bounded_json_writer.h"

namespace orvanta::mcp {

std::uint64_t item_answer_bytes(const sql::JsonValue& item) { return json_answer_bytes(item) + 2; }

std::uint64_t atom_link_answer_bytes(std::int64_t id) {
  // ,{"mimeType":"application/json","name":"atom {id}","type":"resource_link",
  // "uri":"memory://atom/{id}"}: 93 bytes and the id twice.
  return 93 + 2 * std::to_string(id).size();
}

AnswerRoom::AnswerRoom(std::uint64_t frame_limit)
    : left_(frame_limit == 0 ? std::numeric_limits<std::uint64_t>::max()
            : frame_limit > kPageAnswerReserve + 1 ? frame_limit - kPageAnswerReserve - 1
                                                   : 0) {}

bool AnswerRoom::take(std::uint64_t bytes) {
  if (bytes > left_) return false;
  left_ -= bytes;
  return true;
}

}  // namespace orvanta::mcp
