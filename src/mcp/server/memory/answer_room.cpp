#include "mcp/server/memory/answer_room.h"

#include <limits>

#include "mcp/protocol/bounded_json_writer.h"

namespace orvanta::mcp {

std::uint64_t item_answer_bytes(const sql::JsonValue& item) { return json_answer_bytes(item) + 2; }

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
