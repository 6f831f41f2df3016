#include "mcp/protocol/bounded_json_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/json/json_value.h"
#include "sql/json/jsonb.h"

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

// Bytes each byte of a string takes in the text of the string's compact
// JSON written once more inside a JSON string: a plain byte 1, a quote or a
// backslash 4 (\" and \\ escaped again), a short escape 3 (\n as \\n),
// \u00xx 7.
constexpr std::array<std::uint8_t, 256> kTwiceEscapedWidth = [] {
  std::array<std::uint8_t, 256> width{};
  for (int c = 0; c < 256; ++c) width[c] = kEscapedWidth[c] == 1 ? 1 : kEscapedWidth[c] + 1;
  width['"'] = 4;
  width['\\'] = 4;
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

// quoted_length(s) and the bytes its quoted text takes once more inside a
// string: the quotes, escaped there, take 4.
std::pair<std::uint64_t, std::uint64_t> quoted_lengths_twice(std::string_view s) {
  std::uint64_t once = 2;
  std::uint64_t twice = 4;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    if (end - p >= 8 && plain_word(load_word(p))) {
      once += 8;
      twice += 8;
      p += 8;
      continue;
    }
    const char* const stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) {
      once += kEscapedWidth[static_cast<unsigned char>(*p)];
      twice += kTwiceEscapedWidth[static_cast<unsigned char>(*p)];
    }
  }
  return {once, twice};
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
        return sink.number(v.number_text());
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
  bool number(std::string_view p) { return piece(p); }
  bool string(std::string_view s) { return add(quoted_length(s)); }
};

// Counts what json_answer_bytes counts. Punctuation, literals and numbers
// hold no byte that a string escapes, so they count the same in both copies.
struct AnswerLength {
  NumberLexemes numbers;
  std::uint64_t bytes = 0;

  void add(std::uint64_t n) { bytes = n > kMaxBytes - bytes ? kMaxBytes : bytes + n; }
  bool piece(std::string_view p) {
    add(2 * p.size());
    return true;
  }
  bool number(std::string_view p) {
    if (numbers == NumberLexemes::AsHeld) return piece(p);
    const std::optional<std::string> stored = sql::jsonb_number_text(p);
    return piece(stored ? std::string_view(*stored) : p);
  }
  bool string(std::string_view s) {
    const auto [once, twice] = quoted_lengths_twice(s);
    add(once);
    add(twice);
    return true;
  }
  static constexpr std::uint64_t kMaxBytes = std::numeric_limits<std::uint64_t>::max();
};

// Counts what json_text_in_string_bytes counts: the second copy of
// AnswerLength.
struct InStringLength {
  AnswerLength answer;

  bool piece(std::string_view p) {
    answer.add(p.size());
    return true;
  }
  bool number(std::string_view p) {
    if (answer.numbers == NumberLexemes::AsHeld) return piece(p);
    const std::optional<std::string> stored = sql::jsonb_number_text(p);
    return piece(stored ? std::string_view(*stored) : p);
  }
  bool string(std::string_view s) {
    answer.add(quoted_lengths_twice(s).second);
    return true;
  }
};

// Writes the text into memory already sized to its length.
struct TextPlacer {
  char* at;

  bool piece(std::string_view p) {
    at = std::copy(p.begin(), p.end(), at);
    return true;
  }
  bool number(std::string_view p) { return piece(p); }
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

std::uint64_t json_answer_bytes(const sql::JsonValue& value, NumberLexemes numbers) {
  AnswerLength length{numbers};
  (void)walk_json(value, length);  // the length refuses nothing
  return length.bytes;
}

std::uint64_t json_string_answer_bytes(std::string_view text) {
  const auto [once, twice] = quoted_lengths_twice(text);
  return once + twice;
}

std::uint64_t json_text_in_string_bytes(const sql::JsonValue& value, NumberLexemes numbers) {
  InStringLength length{AnswerLength{numbers}};
  (void)walk_json(value, length);  // the length refuses nothing
  return length.answer.bytes;
}

std::uint64_t string_text_in_string_bytes(std::string_view text) {
  return quoted_lengths_twice(text).second;
}

}  // namespace orvanta::mcp
