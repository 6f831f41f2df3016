/*
 * Breaks a column value into the terms an inverted index stores: lexemes with their position bytes
 * for full text, or JSON keys with an empty payload for GIN. inverted_index_terms chooses by index
 * kind, and either way the terms come out in ascending byte order without repeats. Each kind has a
 * short route that reads canonical stored bytes directly and a general route that must give the
 * same terms, taken when the short one declines. Work under a cancel token polls it inside the
 * loops and checks it once more before returning. Hash results are part of the GIN path keys, so a
 * change to byte_hash or to the way hashes are combined changes the keys themselves.
 */
#include "sql/rows/inverted_terms.h"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "sql/fts/tokenizer.h"
#include "sql/fts/tsvector.h"
#include "common/endian.h"
#include "sql/json/json_sql.h"
#include "sql/json/jsonb.h"
#include "sql/value/step_poll.h"
#include "sql/value/utf8.h"

namespace orvanta::sql {

namespace {

using Positions = std::vector<std::uint16_t>;
using LexemePositions = std::map<std::string, Positions, std::less<>>;

// Position words in a tsvector's order: by position, then by weight.
std::uint32_t position_order(std::uint16_t v) {
  // The shift leaves the two low bits for the weight, so position decides first: position 5 with
  // weight 2 gives 22, which sorts before position 6 with weight 0, which gives 24.
  return (static_cast<std::uint32_t>(fts::position_of(v)) << 2) | fts::weight_of(v);
}

// The cast of `config` relies on fts_terms having refused unknown values. Lists may leave here
// unordered or with repeats, for instance when a word occurs several times past the position
// limit; fts_terms sorts and merges them.
Result<void, SqlError> collect_text(std::string_view text, std::uint8_t config, const CancelFlag* cancel,
                                    LexemePositions& out) {
  const auto tokens = ORV_TRY(fts::tokenize_to_tsvector(static_cast<fts::TextSearchConfig>(config), text, cancel));
  StepPoll poll(cancel);
  for (const fts::TsToken& token : tokens) {
    ORV_CHECK(poll.step());
    // Skipping a token does not renumber the later ones, since each carries the position the
    // tokenizer gave it.
    if (token.stop_word || token.text.empty()) continue;
    // A tsvector keeps positions up to 16,383 and stores later words there,
    // so the index agrees with TO_TSVECTOR on long documents.
    out[token.text].push_back(std::min(token.position, fts::kMaxPosition));
  }
  return {};
}

Result<void, SqlError> collect_tsvector(std::span<const std::uint8_t> bytes, const CancelFlag* cancel,
                                        LexemePositions& out) {
  auto reader = ORV_TRY(fts::TsVectorReader::open(bytes));
  StepPoll poll(cancel);
  while (auto record = ORV_TRY(reader.next())) {
    ORV_CHECK(poll.step());
    // A lexeme found in more than one record gets the lists joined; order and repeats are settled
    // later in fts_terms.
    Positions& list = out[std::string(record->lexeme)];
    list.insert(list.end(), record->positions.begin(), record->positions.end());
  }
  return {};
}

std::string position_bytes(const Positions& positions) {
  std::string words;
  words.reserve(positions.size() * 2);
  for (const std::uint16_t p : positions) {
    // The low byte goes first on any machine, so the word 0x0102 is written as 02 01.
    words.push_back(static_cast<char>(p & 0xFF));
    words.push_back(static_cast<char>(p >> 8));
  }
  return words;
}

bool canonical_positions(const Positions& positions) {
  for (std::size_t i = 1; i < positions.size(); ++i) {
    // Equal neighbours fail as well as descending ones, so a repeat is enough to send the value to
    // the general merge. Lists of no or one position pass.
    if (position_order(positions[i - 1]) >= position_order(positions[i])) return false;
  }
  return true;
}

// The terms of a stored tsvector whose lexemes ascend strictly and whose
// position lists are ordered without repeats, as every tsvector the engine
// writes is: read straight through. None for any other, which the general
// merge then orders.
Result<std::optional<InvertedTerms>, SqlError> canonical_tsvector_terms(std::span<const std::uint8_t> bytes,
                                                                        const CancelFlag* cancel) {
  auto reader = ORV_TRY(fts::TsVectorReader::open(bytes));
  InvertedTerms out;
  StepPoll poll(cancel);
  while (auto record = ORV_TRY(reader.next())) {
    ORV_CHECK(poll.step());
    // The first record has no predecessor to compare with. On a mismatch the terms gathered so far
    // are dropped and fts_terms reads the value again from its start; a reader error, by contrast,
    // is returned as an error.
    if ((!out.empty() && !(out.back().first < record->lexeme)) || !canonical_positions(record->positions)) {
      return std::optional<InvertedTerms>();
    }
    out.emplace_back(std::string(record->lexeme), position_bytes(record->positions));
  }
  return std::optional<InvertedTerms>(std::move(out));
}

Result<InvertedTerms, SqlError> fts_terms(const Value& value, std::uint8_t config, const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  // This comes before the NULL test, so an unknown configuration is refused even for a row that
  // has no terms.
  if (config >= 2) return std::unexpected(SqlError::InvalidValue{fmt::format("unknown FTS config_id: {}", config)});
  if (value.is_null()) return InvertedTerms{};
  if (value.is(TypeTag::TsVector)) {
    if (auto terms = ORV_TRY(canonical_tsvector_terms(value.shared_bytes(), cancel))) {
      if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
      return std::move(*terms);
    }
  }
  LexemePositions lexemes;
  if (value.is(TypeTag::Text)) {
    ORV_CHECK(collect_text(value.as_text(), config, cancel, lexemes));
  } else if (value.is(TypeTag::TsVector)) {
    ORV_CHECK(collect_tsvector(value.shared_bytes(), cancel, lexemes));
  } else {
    return std::unexpected(SqlError::Unsupported{
        fmt::format("FTS index requires TEXT or TSVECTOR, got {}", value.data_type().to_string())});
  }
  InvertedTerms out;
  out.reserve(lexemes.size());
  StepPoll poll(cancel);
  // The map iterates in byte order of the lexemes, which gives the output its order without a sort
  // of the terms.
  for (auto& [lexeme, positions] : lexemes) {
    ORV_CHECK(poll.step());
    std::sort(positions.begin(), positions.end(),
              [](std::uint16_t a, std::uint16_t b) { return position_order(a) < position_order(b); });
    // std::unique drops only adjacent repeats, so it depends on the sort above: 3, 1, 3 becomes 1,
    // 3, 3 and then 1, 3.
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    out.emplace_back(lexeme, position_bytes(positions));
  }
  // A cancel that arrives after the last poll is still reported, not answered with a finished
  // list.
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return out;
}

// ---- GIN keys ----

constexpr std::size_t kMaxGinDepth = 256;  // deeper than any JSON tree the readers accept

// State shared by one recursive walk. It borrows the poll and the key list, so both must outlive
// it, and the visit count runs on across all levels of nesting.
struct KeyWalk {
  CancelPoll& poll;
  std::vector<std::string>& keys;
  std::uint64_t visits = 0;

  Result<void, SqlError> visit() {
    // The token is consulted on visits 0, 256, 512 and so on, which keeps the check cheap. Without
    // a token the test stops at once and the counter stays put.
    if (poll.token != nullptr && visits++ % 256 == 0 && poll.tripped()) {
      return std::unexpected(cancelled_error());
    }
    return {};
  }
};

bool is_scalar(const JsonValue& v) {
  return v.kind() != JsonValue::Kind::Array && v.kind() != JsonValue::Kind::Object;
}

Result<std::string, SqlError> scalar_text(const JsonValue& v, CancelPoll& poll) {
  auto text = ORV_TRY(json_scalar_text(v, poll));
  // A scalar for which json_scalar_text gives no text still yields a key, with an empty text part.
  return text ? std::move(*text) : std::string();
}

// The first byte tells the kinds of key apart: 0x01 for a member name, 0x02 for a name with its
// scalar value, 0x03 for a scalar array element. {"a":5} gives 01 "a" and 02 "a" 00 "5". Nesting
// leaves no trace in the keys, since a name is recorded alike at any depth. A scalar at the top
// gives no keys, and the recursive call on a scalar simply returns.
Result<void, SqlError> typed_keys(const JsonValue& node, KeyWalk& walk, std::size_t depth) {
  if (depth > kMaxGinDepth) return std::unexpected(SqlError::InvalidValue{"JSON nested too deeply"});
  if (node.kind() == JsonValue::Kind::Array) {
    for (const JsonValue& element : node.as_array()) {
      ORV_CHECK(walk.visit());
      if (is_scalar(element)) walk.keys.push_back('\x03' + ORV_TRY(scalar_text(element, walk.poll)));
      ORV_CHECK(typed_keys(element, walk, depth + 1));
    }
  } else if (node.kind() == JsonValue::Kind::Object) {
    for (const JsonMember& member : node.as_object()) {
      ORV_CHECK(walk.visit());
      walk.keys.push_back('\x01' + member.key);
      if (is_scalar(member.value)) {
        std::string key = '\x02' + member.key;
        // The zero byte keeps name and value apart; without it, name "ab" with text "c" and name
        // "a" with text "bc" would give the same key.
        key.push_back('\0');
        key += ORV_TRY(scalar_text(member.value, walk.poll));
        walk.keys.push_back(std::move(key));
      }
      ORV_CHECK(typed_keys(member.value, walk, depth + 1));
    }
  }
  return {};
}

std::uint32_t low32_hash(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      byte_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// The 64 bits a number hashes by: an integral value within the signed range
// as that integer, any other as its binary64 bits.
std::uint64_t real_number_bits(double x) {
  // The bound is 2^63, and the strict comparison keeps the cast below within range; infinities and
  // NaN fail it too. So 2.0 hashes as the integer 2 and -0.0 as 0, while 2.5 keeps its binary64
  // bits.
  if (std::fabs(x) < 9223372036854775808.0 && std::trunc(x) == x) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
  }
  return std::bit_cast<std::uint64_t>(x);
}

std::uint32_t hash_of_number_bits(std::uint64_t n) {
  std::uint8_t le[8];
  // Writing the bytes out low first makes the hash independent of the machine's byte order.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return static_cast<std::uint32_t>(byte_hash(le));
}

// Equal numbers should hash alike however they are spelled, so the text is tried as a signed
// integer, then as an unsigned one, then as a double. "5" succeeds at once; "5.0" stops at the
// point, fails the digits test, and reaches the integer 5 through real_number_bits.
std::uint32_t hash_of_number(const std::string& text) {
  std::uint64_t n = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  if (auto r = std::from_chars(first, last, signed_value); r.ec == std::errc() && r.ptr == last) {
    // Digits above the signed range, such as 9223372036854775808, go on to the unsigned attempt.
    // That attempt steps over a leading plus itself, because std::from_chars does not accept one.
    n = static_cast<std::uint64_t>(signed_value);
  } else if (const char* digits = (first != last && *first == '+') ? first + 1 : first;
             digits != last && std::all_of(digits, last, [](char c) { return c >= '0' && c <= '9'; }) &&
             std::from_chars(digits, last, unsigned_value).ec == std::errc()) {
    n = unsigned_value;
  } else {
    char* end = nullptr;
    double x = std::strtod(text.c_str(), &end);
    // Text that strtod does not consume whole, or reads as a non-finite value, hashes as 0.
    if (end != last || !std::isfinite(x)) x = 0;
    n = real_number_bits(x);
  }
  return hash_of_number_bits(n);
}

void push_hash(std::vector<std::string>& keys, std::uint32_t h) {
  std::string key(4, '\0');
  // The key is the hash's four bytes, low byte first, so sorted keys are in byte order and not
  // numeric order: 256 (00 01 00 00) comes before 1 (01 00 00 00).
  for (int i = 0; i < 4; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>(h >> (8 * i));
  keys.push_back(std::move(key));
}

// `h` condenses the member names on the way down, starting at 0. Each object level rotates it
// before mixing in a name, so that order counts: a plain XOR would give {"a":{"b":1}} and
// {"b":{"a":1}} the same key. Only scalars emit a key, so empty arrays and objects give none.
// Different paths can share a 32-bit hash, so an equal key does not prove an equal path.
Result<void, SqlError> path_keys(const JsonValue& node, std::uint32_t h, KeyWalk& walk, std::size_t depth) {
  if (depth > kMaxGinDepth) return std::unexpected(SqlError::InvalidValue{"JSON nested too deeply"});
  const std::uint32_t e = std::rotl(h, 1);
  switch (node.kind()) {
    case JsonValue::Kind::Array:
      for (const JsonValue& element : node.as_array()) {
        ORV_CHECK(walk.visit());
        // Elements get `h` unrotated, so an array adds nothing to the path: {"a":1} and {"a":[1]}
        // give the same key.
        ORV_CHECK(path_keys(element, h, walk, depth + 1));
      }
      return {};
    case JsonValue::Kind::Object:
      for (const JsonMember& member : node.as_object()) {
        ORV_CHECK(walk.visit());
        ORV_CHECK(path_keys(member.value, e ^ low32_hash(member.key), walk, depth + 1));
      }
      return {};
    // The constants for null, true and false must match those in jsonb_bytes_path_keys, or the two
    // routes would give different keys for one document.
    case JsonValue::Kind::Null: push_hash(walk.keys, e ^ 1u); return {};
    case JsonValue::Kind::Bool: push_hash(walk.keys, e ^ (node.as_bool() ? 2u : 4u)); return {};
    case JsonValue::Kind::String: push_hash(walk.keys, e ^ low32_hash(node.as_string())); return {};
    case JsonValue::Kind::Number: push_hash(walk.keys, e ^ hash_of_number(node.number_text())); return {};
  }
  return {};
}

// jsonb_path_ops keys read straight from a JSONB document, the keys
// path_keys gives for the tree it decodes to: an integer element hashes as
// its decimal text does, a real one as its shortest text reads back (that
// text is the real's exact value). False when the bytes are anything but
// what the encoder writes (a malformed header or type, a string that is not
// UTF-8, members out of key order or repeated, nesting past the decoder's
// limit, a non-finite real): the caller then decodes them, for the decoder's
// answer or refusal.
bool jsonb_bytes_path_keys(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint32_t h,
                           std::vector<std::string>& keys, int depth) {
  // `pos` moves past the element only on success. Keys pushed before a failure stay in the list,
  // so the caller must clear it before taking the general route.
  const Result<JsonbHeader, SqlError> header = jsonb_read_header(bytes.subspan(pos));
  if (!header) return false;
  const auto payload = bytes.subspan(pos + header->header_len, static_cast<std::size_t>(header->payload_len));
  const auto text = [](std::span<const std::uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::uint32_t e = std::rotl(h, 1);
  switch (header->type) {
    case kJsonbNull: push_hash(keys, e ^ 1u); break;
    case kJsonbTrue: push_hash(keys, e ^ 2u); break;
    case kJsonbFalse: push_hash(keys, e ^ 4u); break;
    case kJsonbInteger: push_hash(keys, e ^ hash_of_number_bits(load_u64_le(payload.data()))); break;
    case kJsonbReal: {
      const double x = std::bit_cast<double>(load_u64_le(payload.data()));
      if (!std::isfinite(x)) return false;
      push_hash(keys, e ^ hash_of_number_bits(real_number_bits(x)));
      break;
    }
    case kJsonbString:
      if (!is_valid_utf8(payload)) return false;
      push_hash(keys, e ^ low32_hash(text(payload)));
      break;
    case kJsonbArray:
      if (depth >= kJsonMaxDepth) return false;
      for (std::size_t at = 0; at < payload.size();) {
        // The call advances `at` past the element it read, which is what moves this loop on. As in
        // path_keys, elements take `h` and not `e`.
        if (!jsonb_bytes_path_keys(payload, at, h, keys, depth + 1)) return false;
      }
      break;
    case kJsonbObject: {
      if (depth >= kJsonMaxDepth) return false;
      std::string_view previous;
      for (std::size_t at = 0; at < payload.size();) {
        const Result<JsonbHeader, SqlError> kh = jsonb_read_header(payload.subspan(at));
        if (!kh || kh->type != kJsonbString) return false;
        const auto key = payload.subspan(at + kh->header_len, static_cast<std::size_t>(kh->payload_len));
        // The decoder sorts members and keeps the last of equal keys.
        if ((at != 0 && !(previous < text(key))) || !is_valid_utf8(key)) return false;
        previous = text(key);
        at += kh->total();
        // A key at the very end of the payload has no value to read.
        if (at >= payload.size()) return false;
        if (!jsonb_bytes_path_keys(payload, at, e ^ low32_hash(previous), keys, depth + 1)) return false;
      }
      break;
    }
    default: return false;
  }
  pos += header->total();
  return true;
}

// The 128-bit integer is a compiler extension; the marker keeps pedantic builds from warning about
// it.
__extension__ using U128 = unsigned __int128;

// Folds the high half of the product into the low half, so bits that overflow 64 still count: 2^63
// times 4 has a low half of 0 and a high half of 2, and gives 2.
std::uint64_t mix(std::uint64_t x, std::uint64_t y) {
  const U128 p = static_cast<U128>(x) * y;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Going from the last byte down puts the first byte lowest, whatever the machine's byte order or
  // the pointer's alignment.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t load32(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t byte_hash(std::span<const std::uint8_t> b) {
  constexpr std::uint64_t K = 0xf1357aea2e62a9c5ULL;
  constexpr std::uint64_t P = 0xa4093822299f31d0ULL;
  std::uint64_t s0 = 0x243f6a8885a308d3ULL;
  std::uint64_t s1 = 0x13198a2e03707344ULL;
  const std::size_t n = b.size();
  const std::uint8_t* d = b.data();
  // Short inputs are covered by two reads that may overlap, so no byte is left out: 10 bytes are
  // read as 0 to 7 and 2 to 9, and 5 bytes as 0 to 3 and 1 to 4. Empty input reads nothing.
  if (n <= 16) {
    if (n >= 8) {
      s0 ^= load64(d);
      s1 ^= load64(d + n - 8);
    } else if (n >= 4) {
      s0 ^= load32(d);
      s1 ^= load32(d + n - 4);
    } else if (n > 0) {
      // For one to three bytes, the first, middle and last together cover the input; with one
      // byte, all three are the same byte.
      s0 ^= d[0];
      s1 ^= (static_cast<std::uint64_t>(d[n - 1]) << 8) | d[n / 2];
    }
  } else {
    std::size_t off = 0;
    // Stopping with 1 to 16 bytes left guarantees that the final 16-byte read below lies within
    // the input. With 17 bytes, one block covers 0 to 15 and the tail read covers 1 to 16; with
    // 32, the two do not overlap.
    while (n - off > 16) {
      const std::uint64_t t = mix(s0 ^ load64(d + off), P ^ load64(d + off + 8));
      s0 = s1;
      s1 = t;
      off += 16;
    }
    s0 ^= load64(d + n - 16);
    s1 ^= load64(d + n - 8);
  }
  // The length has to take part because overlapping reads can hide it: "x", "xx" and "xxx" leave
  // the same s0 and s1.
  const std::uint64_t h = mix(s0, s1) ^ static_cast<std::uint64_t>(n);
  // The rotation brings the top 26 bits of the product to the bottom, where callers that keep only
  // the low 32 bits pick them up.
  return std::rotl((static_cast<std::uint64_t>(n) * K + h) * K, 26);
}

Result<std::vector<std::string>, SqlError> gin_index_keys(const Value& value, GinOpclass opclass,
                                                          const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  // An SQL NULL has no keys, whereas a JSON null under the path operator class does yield one.
  if (value.is_null()) return std::vector<std::string>{};
  std::vector<std::string> keys;
  // The direct byte walk never polls, so it is used only when there is no cancel token.
  if (opclass == GinOpclass::JsonbPathOps && cancel == nullptr && value.is(TypeTag::Jsonb)) {
    const std::span<const std::uint8_t> bytes = value.shared_bytes();
    std::size_t end = 0;
    // Bytes left over after the document also send the value to the decoder, which then accepts or
    // refuses it.
    if (jsonb_bytes_path_keys(bytes, end, 0, keys, 0) && end == bytes.size()) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      return keys;
    }
    // Drops what the failed walk had already pushed; the tree walk below would otherwise add to
    // keys from a document it reads anew.
    keys.clear();
  }
  CancelPoll poll(cancel);
  const JsonValue tree = ORV_TRY(json_from_sql_value(value, poll));
  KeyWalk walk{poll, keys};
  if (opclass == GinOpclass::JsonbOps) {
    ORV_CHECK(typed_keys(tree, walk, 0));
  } else {
    ORV_CHECK(path_keys(tree, 0, walk, 0));
  }
  // A document can repeat a key, as [1,1] does, and the sort puts the copies side by side for
  // std::unique. The direct route ends the same way, so both give the same list.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return keys;
}

Result<InvertedTerms, SqlError> inverted_index_terms(const Value& value, IndexKind kind, const CancelFlag* cancel) {
  switch (kind.tag) {
    case IndexKind::Tag::Fts: return fts_terms(value, kind.parameter, cancel);
    case IndexKind::Tag::Gin: {
      auto keys = ORV_TRY(gin_index_keys(value, static_cast<GinOpclass>(kind.parameter), cancel));
      InvertedTerms out;
      out.reserve(keys.size());
      // GIN keys carry no positions, so the payload is an empty string. The order set by
      // gin_index_keys is kept.
      for (std::string& k : keys) out.emplace_back(std::move(k), std::string());
      return out;
    }
    case IndexKind::Tag::BTree:
    // These kinds have no terms, so they get an empty list and not an error.
    case IndexKind::Tag::Ann: break;
  }
  return InvertedTerms{};
}

}  // namespace orvanta::sql
