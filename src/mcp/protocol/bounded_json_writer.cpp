#include "mcp/protocol/bounded_json_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "sql/json/json_value.h"

namespace orvanta::mcp {

namespace {

using sql::JsonValue;

// Bytes each byte takes inside a string written as sql::append_json_string
// writes it: itself, a two-byte short escape, or \u00xx.
constexpr std::array<std::uint8_t, 256> kEscapedWidth = [] {
  std::array<std::uint8_t, 256> width{};
  for (int c = 0; c < 256; ++c) width[c] = c < 0x20 ? 6 : 1;
  for (const char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'})
    width[static_cast<unsigned char>(c)] = 2;
  return width;
}();

// Whether eight bytes read as one word are all written as themselves: none
// below 0x20, none a quote or a backslash. Each test is exact for the word as
// a whole (a borrow can only follow a byte that matched).
bool plain_word(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto has_below = [](std::uint64_t x, std::uint64_t n) {
    return ((x - kOnes * n) & ~x & kHighs) != 0;
  };
  return !has_below(w, 0x20) && !has_below(w ^ (kOnes * '"'), 1) &&
         !has_below(w ^ (kOnes * '\\'), 1);
}

std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Plain text, the usual content, is measured and copied a word at a time;
// a word holding a byte to escape goes byte by byte.
std::uint64_t quoted_length(std::string_view s) {
  std::uint64_t n = 2;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    if (end - p >= 8 && plain_word(load_word(p))) {
      n += 8;
      p += 8;
      continue;
    }
    const char* const stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) n += kEscapedWidth[static_cast<unsigned char>(*p)];
  }
  return n;
}

// Writes one byte of a string's text at `at`, escaped when it must be.
char* put_escaped(char* at, char ch) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(ch);
  if (kEscapedWidth[c] == 1) {
    *at++ = ch;
    return at;
  }
  *at++ = '\\';
  switch (c) {
    case '"': *at++ = '"'; break;
    case '\\': *at++ = '\\'; break;
    case '\b': *at++ = 'b'; break;
    case '\f': *at++ = 'f'; break;
    case '\n': *at++ = 'n'; break;
    case '\r': *at++ = 'r'; break;
    case '\t': *at++ = 't'; break;
    default:
      at = std::copy_n("u00", 3, at);
      *at++ = kHex[c >> 4];
      *at++ = kHex[c & 15];
  }
  return at;
}

// Writes `s` quoted and escaped at `at`, which has quoted_length(s) bytes
// of room; the end of what was written.
char* put_quoted(char* at, std::string_view s) {
  *at++ = '"';
  // Runs between escapes are short in JSON text held as a string, where a
  // copy call per run cost more than its bytes: plain words are stored whole,
  // the rest byte by byte.
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    if (end - p >= 8) {
      const std::uint64_t w = load_word(p);
      if (plain_word(w)) {
        std::memcpy(at, &w, sizeof w);
        at += 8;
        p += 8;
        continue;
      }
    }
    const char* const stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) at = put_escaped(at, *p);
  }
  *at++ = '"';
  return at;
}

// Walks a tree in text order with a stack of its own and hands `sink` each
// piece of the compact text: `piece` for punctuation, literals and numbers,
// `string` for a key or string value still to be quoted. Stops as soon as
// the sink refuses a piece.
template <class Sink>
bool walk_json(const JsonValue& root, Sink& sink) {
  struct Level {
    const JsonValue* node;  // an array or an object whose text is being written
    std::size_t next;       // index of the next element or member
  };
  std::vector<Level> open;
  // Writes a scalar whole, or the opening bracket of a container and leaves
  // it open on the stack.
  const auto start = [&](const JsonValue& v) {
    switch (v.kind()) {
      case JsonValue::Kind::Null:
        return sink.piece("null");
      case JsonValue::Kind::Bool:
        return sink.piece(v.as_bool() ? "true" : "false");
      case JsonValue::Kind::Number:
        return sink.piece(v.number_text());
      case JsonValue::Kind::String:
        return sink.string(v.as_string());
      case JsonValue::Kind::Array:
        open.push_back({&v, 0});
        return sink.piece("[");
      case JsonValue::Kind::Object:
        open.push_back({&v, 0});
        return sink.piece("{");
    }
    return false;
  };
  if (!start(root)) return false;
  while (!open.empty()) {
    Level& level = open.back();
    const JsonValue& node = *level.node;
    const std::size_t next = level.next++;
    if (node.kind() == JsonValue::Kind::Array) {
      const JsonValue::Array& items = node.as_array();
      if (next == items.size()) {
        open.pop_back();
        if (!sink.piece("]")) return false;
        continue;
      }
      if ((next > 0 && !sink.piece(",")) || !start(items[next])) return false;
    } else {
      const sql::JsonObject::Members& members = node.as_object().members();
      if (next == members.size()) {
        open.pop_back();
        if (!sink.piece("}")) return false;
        continue;
      }
      const sql::JsonMember& member = members[next];
      if ((next > 0 && !sink.piece(",")) || !sink.string(member.key) || !sink.piece(":") ||
          !start(member.value))
        return false;
    }
  }
  return true;
}

// Counts the text's bytes, refusing the piece that would pass `bound`.
struct TextLength {
  std::uint64_t bound;
  std::uint64_t bytes = 0;

  bool add(std::uint64_t n) {
    if (n > bound - bytes) return false;
    bytes += n;
    return true;
  }
  bool piece(std::string_view p) { return add(p.size()); }
  bool string(std::string_view s) { return add(quoted_length(s)); }
};

// Writes the text into memory already sized to its length.
struct TextPlacer {
  char* at;

  bool piece(std::string_view p) {
    at = std::copy(p.begin(), p.end(), at);
    return true;
  }
  bool string(std::string_view s) {
    at = put_quoted(at, s);
    return true;
  }
};

// The text is measured first and written into one buffer of its size, with
// one byte to spare: a frame's ending newline then goes in without moving a
// text that can be hundreds of kilobytes (growing it piece by piece copied
// it over and over into freshly faulted pages).
std::optional<std::string> write_text(const JsonValue& root, std::uint64_t bound) {
  TextLength length{bound};
  if (!walk_json(root, length)) return std::nullopt;
  const auto size = static_cast<std::size_t>(length.bytes);
  std::string out;
  out.reserve(size + 1);
  out.resize_and_overwrite(size, [&root](char* data, std::size_t n) {
    TextPlacer placer{data};
    (void)walk_json(root, placer);  // the placer refuses nothing
    return n;
  });
  return out;
}

}  // namespace

Result<std::string, ResponseTooLarge> write_json_bounded(const sql::JsonValue& value,
                                                         std::uint64_t bound) {
  std::optional<std::string> text = write_text(value, bound);
  if (!text) return std::unexpected(ResponseTooLarge{});
  return std::move(*text);
}

std::string write_json_compact(const sql::JsonValue& value) {
  // Nothing passes the largest bound.
  return *write_text(value, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace orvanta::mcp
