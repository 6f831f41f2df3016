// Compact and pretty JSON text of a tree.
#include "sql/json/json_text.h"

namespace orvanta::sql {

namespace {

// Output bytes between two tests of the cancel flag.
constexpr std::size_t kWriterChunk = 8192;

}  // namespace

template <class String>
void append_json_string(String& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied. Plain stretches are appended whole: for a"b the quote at
  // index 1 flushes a, sets run to 2 and adds the escape, and the append after the loop brings b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A signed char would make UTF-8 bytes from 0x80 up negative and send them to the escapes.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

// Writes a tree; with a cancel flag, tests it whenever another chunk of output
// has been produced (the interruptible writer's per-chunk test).
template <class String>
class Writer {
 public:
  Writer(String& out, bool pretty, CancelPoll* poll) : out_(out), pretty_(pretty), poll_(poll) {}

  // `depth` is the number of containers around `v`, 0 at the root. On an error, the text written
  // so far stays in the output.
  Result<void, SqlError> write(const JsonValue& v, int depth) {
    if (poll_ != nullptr && poll_->token != nullptr) {
      // The test runs between nodes, so one long string is written whole before the next look at
      // the flag. next_check_ starts at 0, which makes the first node test it.
      if (out_.size() >= next_check_) {
        next_check_ = out_.size() + kWriterChunk;
        ORV_CHECK(poll_->check());
      }
    }
    switch (v.kind()) {
      case JsonValue::Kind::Null: out_ += "null"; return {};
      case JsonValue::Kind::Bool: out_ += v.as_bool() ? "true" : "false"; return {};
      case JsonValue::Kind::Number: out_ += v.number_text(); return {};
      case JsonValue::Kind::String: append_json_string(out_, v.as_string()); return {};
      case JsonValue::Kind::Array: {
        // Depths 0 to 126 may open a container, which makes 127 levels; scalars still pass at
        // depth 127.
        if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
        const auto& items = v.as_array();
        // Empty arrays return before any newline, so pretty text shows [] on one line.
        if (items.empty()) {
          out_ += "[]";
          return {};
        }
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i != 0) out_ += ',';
          newline(depth + 1);
          ORV_CHECK(write(items[i], depth + 1));
        }
        newline(depth);
        out_ += ']';
        return {};
      }
      case JsonValue::Kind::Object: {
        if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
        const JsonObject& obj = v.as_object();
        if (obj.empty()) {
          out_ += "{}";
          return {};
        }
        out_ += '{';
        bool first = true;
        for (const JsonMember& m : obj) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          append_json_string(out_, m.key);
          out_ += pretty_ ? ": " : ":";
          ORV_CHECK(write(m.value, depth + 1));
        }
        newline(depth);
        out_ += '}';
        return {};
      }
    }
    return {};
  }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  String& out_;
  bool pretty_;
  CancelPoll* poll_;
  std::size_t next_check_ = 0;
};

}  // namespace

template <class String>
Result<void, SqlError> write_json_text(const JsonValue& tree, String& out) {
  // A null poll means this form cannot be cancelled.
  return Writer<String>(out, false, nullptr).write(tree, 0);
}

// The template bodies live in this source file, so the string types used elsewhere need their
// instantiations here.
template Result<void, SqlError> write_json_text(const JsonValue&, std::string&);
template Result<void, SqlError> write_json_text(const JsonValue&, WipingString&);
template void append_json_string(std::string&, std::string_view);
template void append_json_string(WipingString&, std::string_view);

Result<std::string, SqlError> render_json(const JsonValue& tree, bool pretty, CancelPoll& poll) {
  std::string out;
  if (poll.token == nullptr) out.reserve(128);
  auto r = Writer<std::string>(out, pretty, &poll).write(tree, 0);
  // A trip seen anywhere is the interrupted error, whatever the writer said.
  if (poll.tripped()) return std::unexpected(cancelled_error());
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

}  // namespace orvanta::sql
