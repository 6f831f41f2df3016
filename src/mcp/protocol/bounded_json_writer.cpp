#include "mcp/protocol/bounded_json_writer.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "sql/json/json_text.h"
#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonValue;

constexpr std::uint64_t kInitialTextCapacity = 8192;

// Bytes of a string written quoted and escaped as sql::append_json_string
// writes it.
std::uint64_t quoted_length(std::string_view s) {
  std::uint64_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      n += 1;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
               c == '\t') {
      n += 2;
    } else {
      n += 6;  // \u00xx
    }
  }
  return n;
}

class BoundedWriter {
 public:
  explicit BoundedWriter(std::uint64_t bound) : bound_(bound) {
    out_.reserve(static_cast<std::size_t>(std::min(bound, kInitialTextCapacity)));
  }

  bool write(const JsonValue& root) {
    if (!open(root)) return false;
    while (!open_.empty()) {
      Level& level = open_.back();
      const JsonValue& node = *level.node;
      const std::size_t next = level.next++;
      if (node.kind() == JsonValue::Kind::Array) {
        const JsonValue::Array& items = node.as_array();
        if (next == items.size()) {
          open_.pop_back();
          if (!put("]")) return false;
          continue;
        }
        if ((next > 0 && !put(",")) || !open(items[next])) return false;
      } else {
        const sql::JsonObject::Members& members = node.as_object().members();
        if (next == members.size()) {
          open_.pop_back();
          if (!put("}")) return false;
          continue;
        }
        const sql::JsonMember& member = members[next];
        if ((next > 0 && !put(",")) || !put_string(member.key) || !put(":") || !open(member.value))
          return false;
      }
    }
    return true;
  }

  std::string take() { return std::move(out_); }

 private:
  struct Level {
    const JsonValue* node;  // an array or an object whose text is being written
    std::size_t next;       // index of the next element or member
  };

  bool fits(std::uint64_t n) const { return n <= bound_ - out_.size(); }

  bool put(std::string_view piece) {
    if (!fits(piece.size())) return false;
    out_.append(piece);
    return true;
  }

  bool put_string(std::string_view s) {
    if (!fits(quoted_length(s))) return false;
    sql::append_json_string(out_, s);
    return true;
  }

  // Writes a scalar whole, or the opening bracket of a container and leaves it
  // open on the stack.
  bool open(const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::Null:
        return put("null");
      case JsonValue::Kind::Bool:
        return put(v.as_bool() ? "true" : "false");
      case JsonValue::Kind::Number:
        return put(v.number_text());
      case JsonValue::Kind::String:
        return put_string(v.as_string());
      case JsonValue::Kind::Array:
        open_.push_back({&v, 0});
        return put("[");
      case JsonValue::Kind::Object:
        open_.push_back({&v, 0});
        return put("{");
    }
    return false;
  }

  std::uint64_t bound_;
  std::string out_;
  std::vector<Level> open_;
};

}  // namespace

Result<std::string, ResponseTooLarge> write_json_bounded(const sql::JsonValue& value,
                                                         std::uint64_t bound) {
  BoundedWriter writer(bound);
  if (!writer.write(value)) return std::unexpected(ResponseTooLarge{});
  return writer.take();
}

std::string write_json_compact(const sql::JsonValue& value) {
  BoundedWriter writer(std::numeric_limits<std::uint64_t>::max());
  (void)writer.write(value);  // nothing passes the largest bound
  return writer.take();
}

}  // namespace orvanta::mcp
