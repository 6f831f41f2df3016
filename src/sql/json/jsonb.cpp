/*
 * Turns JSON trees into a binary form and back, and finds single elements in that form without
 * building a tree. An element is a header, giving type and payload size, followed by its payload;
 * a container's payload is its elements in a row, for an object alternating key and value.
 * Encoding measures the tree first and then writes it, both passes visiting containers in the same
 * order. Decoding recurses through slices of the payload. Number texts become 64-bit integers
 * where they fit and binary64 otherwise, and the check for encodable trees uses the same two
 * parsers as the encoder.
 */
#include "sql/json/jsonb.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/endian.h"
#include "sql/value/byte_append.h"
#include "sql/json/json_text.h"
#include "sql/value/utf8.h"

namespace orvanta::sql {

namespace {

constexpr std::size_t kJsonbChunk = 8192;

SqlError format_error(const char* text) { return invalid_value(text); }

// Accepts an optional sign and decimal digits that fit in a signed 64-bit integer.
// 9223372036854775807 is an integer here, while 9223372036854775808 gives none and is left to
// real_text, as is 1.0.
std::optional<std::int64_t> integer_text(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // std::from_chars accepts a leading minus but not a plus.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::int64_t v;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Decimal text (sign, digits with optional fraction, optional exponent) to the
// nearest binary64; none when it is not such a text or not finite.
std::optional<double> real_text(std::string_view t) {
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  bool digit = false;
  // std::from_chars would also read inf and nan, which this filter keeps out. It does not check
  // the order of the characters; that is left to the parse and its end test below.
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ptr != t.data() + t.size()) return std::nullopt;
  // Overflow and underflow report the same error, so std::strtod tells them apart: 1e400 gives
  // infinity, refused below, and 1e-400 gives zero. It needs the copy because a string_view need
  // not end in a null byte.
  if (r.ec == std::errc::result_out_of_range) {
    v = std::strtod(std::string(t).c_str(), nullptr);  // underflow reads as zero
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Must use the same limits as jsonb_write_header, or the sizes that measure records would not
// match the bytes written. A payload of 11 bytes takes a 1-byte header, 12 takes 2 and 256 takes
// 3.
std::size_t header_len(std::uint64_t size) {
  if (size <= 11) return 1;
  if (size < 0x100) return 2;
  if (size < 0x10000) return 3;
  if (size < 0x100000000ULL) return 5;
  return 9;
}

// Encoding runs in two passes so that every container's header is known
// before its payload is written and nothing is copied twice: `measure` records
// the payload size of each container in pre-order, `write` emits the bytes.
class Encoder {
 public:
  Encoder(Bytes& out, CancelPoll& poll) : out_(out), poll_(poll) {}

  // Appends to whatever `out_` already holds. Depth errors come from measure, before a byte is
  // written; an unsupported number or a cancellation comes from write and can leave partial
  // output.
  Result<void, SqlError> run(const JsonValue& tree) {
    ORV_CHECK(measure(tree, 0));
    out_.reserve(out_.size() + total_);
    next_check_ = out_.size();
    return write(tree);
  }

 private:
  // The element size of `v`, recording container payload sizes.
  Result<std::uint64_t, SqlError> measure(const JsonValue& v, int depth) {
    switch (v.kind()) {
      case JsonValue::Kind::Null:
      case JsonValue::Kind::Bool: return total_ += 1, std::uint64_t{1};
      case JsonValue::Kind::Number: return total_ += 9, std::uint64_t{9};
      case JsonValue::Kind::String: {
        const std::uint64_t n = v.as_string().size();
        total_ += header_len(n) + n;
        return header_len(n) + n;
      }
      case JsonValue::Kind::Array:
      case JsonValue::Kind::Object: {
        if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
        // The slot is taken before the children are visited, which gives pre-order, and is kept as
        // an index because the vector may move as they add theirs. For [[1],2] the inner payload
        // is 9 and its element 10, the outer payload is 10 + 9 = 19, and sizes_ holds 19, 10.
        const std::size_t slot = sizes_.size();
        sizes_.push_back(0);
        std::uint64_t payload = 0;
        if (v.kind() == JsonValue::Kind::Array) {
          for (const JsonValue& item : v.as_array()) payload += ORV_TRY(measure(item, depth + 1));
        } else {
          for (const JsonMember& m : v.as_object()) {
            payload += header_len(m.key.size()) + m.key.size();
            total_ += header_len(m.key.size()) + m.key.size();
            payload += ORV_TRY(measure(m.value, depth + 1));
          }
        }
        sizes_[slot] = payload;
        total_ += header_len(payload);
        return header_len(payload) + payload;
      }
    }
    return std::uint64_t{0};
  }

  // The chunked-writer test: with a token, once per 8,192 bytes written.
  Result<void, SqlError> check_chunk() {
    if (poll_.token != nullptr && out_.size() >= next_check_) {
      next_check_ = out_.size() + kJsonbChunk;
      ORV_CHECK(poll_.check());
    }
    return {};
  }

  Result<void, SqlError> append_text(const std::string& s) {
    jsonb_write_header(kJsonbString, s.size(), out_);
    if (poll_.token == nullptr) {
      out_.insert(out_.end(), s.begin(), s.end());
      return {};
    }
    for (std::size_t at = 0; at < s.size(); at += kJsonbChunk) {
      ORV_CHECK(poll_.check());
      const std::size_t n = std::min(kJsonbChunk, s.size() - at);
      out_.insert(out_.end(), s.begin() + static_cast<std::ptrdiff_t>(at),
                  s.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return {};
  }

  // Has no depth test of its own: measure has already refused trees that are too deep.
  Result<void, SqlError> write(const JsonValue& v) {
    ORV_CHECK(poll_.poll());
    ORV_CHECK(check_chunk());
    switch (v.kind()) {
      case JsonValue::Kind::Null: out_.push_back(0x00); return {};
      case JsonValue::Kind::Bool: out_.push_back(v.as_bool() ? 0x10 : 0x20); return {};
      case JsonValue::Kind::Number: {
        const std::string& text = v.number_text();
        // Integers are tried first, so 1 is stored as an integer and 1.0 as a real.
        if (const auto i = integer_text(text)) {
          out_.push_back(0x30);
          append_u64_le(out_, static_cast<std::uint64_t>(*i));
          return {};
        }
        const auto d = real_text(text);
        if (!d) return std::unexpected(invalid_value(fmt::format("unsupported number: {}", text)));
        out_.push_back(0x40);
        std::uint64_t bits;
        std::memcpy(&bits, &*d, sizeof bits);
        append_u64_le(out_, bits);
        return {};
      }
      case JsonValue::Kind::String: return append_text(v.as_string());
      case JsonValue::Kind::Array:
        // Containers must be met in the order measure met them, since next_size_ simply steps
        // through the recorded sizes. A change to one walk needs the same change in the other.
        jsonb_write_header(kJsonbArray, sizes_[next_size_++], out_);
        for (const JsonValue& item : v.as_array()) ORV_CHECK(write(item));
        return {};
      case JsonValue::Kind::Object:
        ORV_CHECK(poll_.check());
        jsonb_write_header(kJsonbObject, sizes_[next_size_++], out_);
        for (const JsonMember& m : v.as_object()) {  // already in key byte order
          ORV_CHECK(poll_.poll());
          ORV_CHECK(append_text(m.key));
          ORV_CHECK(write(m.value));
        }
        return {};
    }
    return {};
  }

  Bytes& out_;
  CancelPoll& poll_;
  std::vector<std::uint64_t> sizes_;  // container payload sizes, pre-order
  std::size_t next_size_ = 0;
  std::uint64_t total_ = 0;           // bytes the whole encoding takes
  std::size_t next_check_ = 0;
};

// The elements of a container's payload, counted by their headers alone so
// that the decoded list is sized once; a malformed header ends the count
// (the decode that follows reports it).
std::size_t count_elements(std::span<const std::uint8_t> payload) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < payload.size(); ++count) {
    const Result<JsonbHeader, SqlError> h = jsonb_read_header(payload.subspan(at));
    if (!h) break;
    at += h->total();
  }
  return count;
}

// The text of a string element's payload, checked to be UTF-8.
Result<std::string, SqlError> decode_string(std::span<const std::uint8_t> payload, CancelPoll& poll) {
  if (!is_valid_utf8(payload)) return std::unexpected(format_error("JSONB string not UTF-8"));
  return json_string_from_bytes(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
                                poll);
}

// The decimal text of an integer element, written without a format string.
std::string integer_decimal(std::int64_t v) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, v);
  return std::string(digits, written.ptr);
}

// Decodes the element at `pos` and moves `pos` just past it; `depth` counts the containers around
// it. On an error no tree comes back, and `pos` may or may not have moved.
Result<JsonValue, SqlError> decode(std::span<const std::uint8_t> bytes, std::size_t& pos, CancelPoll& poll,
                                   int depth) {
  ORV_CHECK(poll.poll());
  const JsonbHeader h = ORV_TRY(jsonb_read_header(bytes.subspan(pos)));
  const auto payload = bytes.subspan(pos + h.header_len, static_cast<std::size_t>(h.payload_len));
  const std::size_t end = pos + h.total();
  switch (h.type) {
    case kJsonbNull: pos = end; return JsonValue::null();
    case kJsonbTrue: pos = end; return JsonValue::boolean(true);
    case kJsonbFalse: pos = end; return JsonValue::boolean(false);
    case kJsonbInteger:
      pos = end;
      return JsonValue::number(integer_decimal(static_cast<std::int64_t>(load_u64_le(payload.data()))));
    case kJsonbReal: {
      const std::uint64_t bits = load_u64_le(payload.data());
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // jsonb_real_text needs a finite value: it looks for an exponent, which the text of infinity
      // or NaN lacks.
      if (!std::isfinite(d)) return std::unexpected(format_error("non-finite JSONB number"));
      pos = end;
      return JsonValue::number(jsonb_real_text(d));
    }
    case kJsonbString: {
      pos = end;
      return JsonValue::string(ORV_TRY(decode_string(payload, poll)));
    }
    case kJsonbArray: {
      if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
      JsonValue::Array items;
      items.reserve(count_elements(payload));
      std::size_t at = 0;
      while (at < payload.size()) items.push_back(ORV_TRY(decode(payload, at, poll, depth + 1)));
      pos = end;
      return JsonValue::array(std::move(items));
    }
    case kJsonbObject: {
      if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
      JsonObject::Members members;
      // Keys and values are counted alike, two elements to a member.
      members.reserve(count_elements(payload) / 2);
      std::size_t at = 0;
      while (at < payload.size()) {
        // A key is a string element read in place: the same checks as a
        // string value, without a tree node of its own.
        const JsonbHeader kh = ORV_TRY(jsonb_read_header(payload.subspan(at)));
        if (kh.type != kJsonbString) return std::unexpected(format_error("JSONB object key not string"));
        ORV_CHECK(poll.poll());
        std::string key = ORV_TRY(decode_string(
            payload.subspan(at + kh.header_len, static_cast<std::size_t>(kh.payload_len)), poll));
        at += kh.total();
        JsonValue value = ORV_TRY(decode(payload, at, poll, depth + 1));
        members.push_back(JsonMember{std::move(key), std::move(value)});
      }
      pos = end;
      // The stored order is not relied on: members already sorted stay as they are, others are
      // sorted here, and the last of equal keys is kept.
      return JsonValue::object(JsonObject::from_unsorted(std::move(members)));
    }
    default: break;
  }
  return std::unexpected(format_error("invalid JSONB type tag"));
}

Result<void, SqlError> scan_no_nul(std::string_view s, CancelPoll& poll) {
  for (std::size_t at = 0; at < s.size(); at += kJsonbChunk) {
    ORV_CHECK(poll.check());
    // Looking at raw bytes is enough, because in UTF-8 a zero byte occurs only as U+0000.
    if (std::memchr(s.data() + at, 0, std::min(kJsonbChunk, s.size() - at)) != nullptr) {
      return std::unexpected(invalid_value("unsupported Unicode escape sequence \\u0000"));
    }
  }
  return {};
}

// Walks strings and keys for U+0000 and, when `numbers` is set, numbers for
// what the encoder cannot write.
Result<void, SqlError> check_tree(const JsonValue& v, CancelPoll& poll, int depth, bool numbers) {
  switch (v.kind()) {
    case JsonValue::Kind::String: return scan_no_nul(v.as_string(), poll);
    case JsonValue::Kind::Number: {
      if (!numbers) return {};
      const std::string& text = v.number_text();
      // These are the parsers Encoder::write uses, so a number passes here exactly when the
      // encoder can write it.
      if (integer_text(text) || real_text(text)) return {};
      return std::unexpected(invalid_value(fmt::format("unsupported number: {}", text)));
    }
    case JsonValue::Kind::Array:
      if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
      for (const JsonValue& item : v.as_array()) {
        ORV_CHECK(poll.poll());
        ORV_CHECK(check_tree(item, poll, depth + 1, numbers));
      }
      return {};
    case JsonValue::Kind::Object:
      if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
      for (const JsonMember& m : v.as_object()) {
        ORV_CHECK(poll.poll());
        ORV_CHECK(scan_no_nul(m.key, poll));
        ORV_CHECK(check_tree(m.value, poll, depth + 1, numbers));
      }
      return {};
    default: return {};
  }
}

}  // namespace

// The first byte holds the type in its high four bits and, in the low four, the size itself up to
// 11 or a code from 12 to 15 for a size in the next 1, 2, 4 or 8 little-endian bytes. A payload of
// 300 bytes gets code 13 and then 2c 01.
void jsonb_write_header(std::uint8_t type, std::uint64_t size, Bytes& out) {
  const auto first = [&](unsigned code) { out.push_back(static_cast<std::uint8_t>((type << 4) | code)); };
  if (size <= 11) {
    first(static_cast<unsigned>(size));
  } else if (size < 0x100) {
    first(12);
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size < 0x10000) {
    first(13);
    append_u16_le(out, static_cast<std::uint16_t>(size));
  } else if (size < 0x100000000ULL) {
    first(14);
    append_u32_le(out, static_cast<std::uint32_t>(size));
  } else {
    first(15);
    append_u64_le(out, size);
  }
}

// Reads one header and checks that its payload lies inside `bytes`, so a caller may slice by the
// result. Bytes after the element are allowed.
Result<JsonbHeader, SqlError> jsonb_read_header_general(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(format_error("empty JSONB"));
  const std::uint8_t b = bytes[0];
  if (b & 0x80) return std::unexpected(format_error("invalid JSONB type tag"));
  JsonbHeader h{1, static_cast<std::uint8_t>(b >> 4), b & 0x0Fu};
  const unsigned code = b & 0x0F;
  if (code >= 12) {
    static constexpr std::size_t kWidth[] = {1, 2, 4, 8};
    const std::size_t width = kWidth[code - 12];
    if (bytes.size() < 1 + width) return std::unexpected(format_error("truncated JSONB header"));
    std::uint64_t size = 0;
    for (std::size_t k = 0; k < width; ++k) size |= std::uint64_t{bytes[1 + k]} << (8 * k);
    h.header_len = 1 + width;
    h.payload_len = size;
  }
  // For null, booleans and numbers the type fixes the payload size, and whatever size the low bits
  // gave is replaced. The encoder leaves those bits zero.
  if (h.type <= kJsonbFalse) {
    h.payload_len = 0;
  } else if (h.type <= kJsonbReal) {
    h.payload_len = 8;
  }
  // Written as a subtraction because header_len + payload_len could wrap for a huge size;
  // header_len is at most bytes.size() here.
  if (h.payload_len > bytes.size() - h.header_len) {
    return std::unexpected(format_error("JSONB payload truncated"));
  }
  return h;
}

Result<void, SqlError> jsonb_encode(const JsonValue& tree, Bytes& out, CancelPoll& poll) {
  return Encoder(out, poll).run(tree);
}

Result<JsonValue, SqlError> jsonb_decode_tree(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                              CancelPoll& poll) {
  return decode(bytes, pos, poll, 0);
}

Result<JsonValue, SqlError> jsonb_decode(std::span<const std::uint8_t> bytes, CancelPoll& poll) {
  std::size_t pos = 0;
  JsonValue v = ORV_TRY(decode(bytes, pos, poll, 0));
  if (pos != bytes.size()) return std::unexpected(format_error("trailing bytes in JSONB"));
  return v;
}

Result<JsonValue, SqlError> jsonb_decode(std::span<const std::uint8_t> bytes) {
  // A default poll carries no flag, so this form cannot be cancelled.
  CancelPoll poll;
  return jsonb_decode(bytes, poll);
}

// Walks the elements header by header and returns the offset in `bytes` and the full length,
// header included, of the chosen one. None means not an array or an index out of range. Elements
// after a match are not looked at.
Result<std::optional<JsonbRange>, SqlError> jsonb_array_element(std::span<const std::uint8_t> bytes,
                                                                std::int64_t index, CancelPoll& poll) {
  const JsonbHeader top = ORV_TRY(jsonb_read_header(bytes));
  if (top.type != kJsonbArray) return std::nullopt;
  const std::size_t begin = top.header_len, end = top.total();
  std::vector<JsonbRange> seen;  // only for negative indexes
  std::int64_t i = 0;
  for (std::size_t at = begin; at < end;) {
    ORV_CHECK(poll.poll());
    const JsonbHeader h = ORV_TRY(jsonb_read_header(bytes.subspan(at, end - at)));
    const JsonbRange r{at, h.total()};
    if (index >= 0 && i == index) return r;
    if (index < 0) seen.push_back(r);
    at += h.total();
    ++i;
  }
  if (index >= 0) return std::nullopt;
  // Negative indexes count from the end, which is known only after the whole walk: with three
  // elements, -1 gives 2, and -4 gives -1, which is none.
  const std::int64_t n = static_cast<std::int64_t>(seen.size()) + index;
  if (n < 0) return std::nullopt;
  return seen[static_cast<std::size_t>(n)];
}

// A linear walk in stored order that returns the range of the value, not of the key. The first
// match wins, and sorted keys are not required. None means not an object or no such key.
Result<std::optional<JsonbRange>, SqlError> jsonb_object_field(std::span<const std::uint8_t> bytes,
                                                               std::string_view key, CancelPoll& poll) {
  const JsonbHeader top = ORV_TRY(jsonb_read_header(bytes));
  if (top.type != kJsonbObject) return std::nullopt;
  const std::size_t end = top.total();
  for (std::size_t at = top.header_len; at < end;) {
    ORV_CHECK(poll.poll());
    const JsonbHeader kh = ORV_TRY(jsonb_read_header(bytes.subspan(at, end - at)));
    if (kh.type != kJsonbString) return std::unexpected(format_error("JSONB object key not string"));
    const std::size_t value_at = at + kh.total();
    const JsonbHeader vh = ORV_TRY(jsonb_read_header(bytes.subspan(value_at, end - value_at)));
    // Lengths are compared first, so texts are read only for keys of the right size. An empty key
    // matches an empty stored key without entering the loop.
    if (kh.payload_len == key.size()) {
      bool equal = true;
      for (std::size_t off = 0; off < key.size() && equal; off += kJsonbChunk) {
        ORV_CHECK(poll.check());
        const std::size_t n = std::min(kJsonbChunk, key.size() - off);
        equal = std::memcmp(bytes.data() + at + kh.header_len + off, key.data() + off, n) == 0;
      }
      if (equal) return JsonbRange{value_at, vh.total()};
    }
    at = value_at + vh.total();
  }
  return std::nullopt;
}

Result<void, SqlError> jsonb_check_no_nul(const JsonValue& tree, CancelPoll& poll) {
  return check_tree(tree, poll, 0, false);
}

Result<void, SqlError> json_check_no_nul(const JsonValue& tree) {
  CancelPoll poll;
  return check_tree(tree, poll, 0, false);
}

Result<void, SqlError> jsonb_check_encodable(const JsonValue& tree) {
  CancelPoll poll;
  return check_tree(tree, poll, 0, true);
}

// Gives the shortest digits that read back as the same double, with a point or an exponent in
// every case, so the text stays a real when it is parsed again.
std::string jsonb_real_text(double x) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  // The value is 0.d1..dn x 10^e.
  const int e = std::atoi(std::string(sci.substr(epos + 1)).c_str()) + 1;
  const auto n = static_cast<int>(digits.size());
  // Whole numbers below 10^16 are padded with zeros: 100 has digits 1 and e = 3, giving 100.0.
  // From 10^16 on the exponent form takes over, so that value is written 1e16.
  if (std::trunc(x) == x && e <= 16) {
    out += digits;
    if (e > n) out.append(static_cast<std::size_t>(e - n), '0');
    out += ".0";
  } else if (e > 0 && e <= 16) {
    // The value is not whole, so there are more than e digits and both parts are non-empty: 12.5
    // has digits 125 and e = 2.
    out.append(digits, 0, static_cast<std::size_t>(e));
    out += '.';
    out.append(digits, static_cast<std::size_t>(e));
  } else if (e > -5 && e <= 0) {
    // Zeros fill the gap after the point: 0.05 has digits 5 and e = -1, so one zero is added.
    out += "0.";
    out.append(static_cast<std::size_t>(-e), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    // The point now stands after the first digit instead of before it, hence e - 1: 0.0000015 has
    // digits 15 and e = -5 and gives 1.5e-6.
    out += fmt::format("e{}", e - 1);
  }
  return out;
}

// Gives the text a number has after being encoded and decoded: 1.50 becomes 1.5 and 1E+2 becomes
// 100.0. None is for texts the encoder refuses.
std::optional<std::string> jsonb_number_text(std::string_view text) {
  if (const auto i = integer_text(text)) return integer_decimal(*i);
  if (const auto d = real_text(text)) return jsonb_real_text(*d);
  return std::nullopt;
}

}  // namespace orvanta::sql
