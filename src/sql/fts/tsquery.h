// The tsquery: a tree of lexemes joined by AND, OR, NOT and the phrase
// operator, its limits, its stored form and its text form.
//
// Stored form: the pre-order serialisation of one tree, little-endian, each
// node a tag byte then: 0 Lexeme (u16 length, bytes, weight mask byte, prefix
// byte), 1 And / 2 Or (left, right), 3 Not (child), 4 Phrase (u16 distance,
// left, right). No header or trailer; a decoder consumes the bytes exactly.
//
// Layer: sql (fts). Trees own their nodes; every stored tree keeps the limits
// (4096 nodes, 64 levels, 65,535-byte lexemes), which bounds the recursion of
// decoding and rendering.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/result.h"
#include "sql/fts/fts_common.h"
#include "sql/value/value.h"

namespace orvanta::sql::fts {

enum class TsQueryKind : std::uint8_t { Lexeme = 0, And = 1, Or = 2, Not = 3, Phrase = 4 };

// Weight mask bits of a query lexeme: A 8, B 4, C 2, D 1; 0 is any weight.
// A stored position of weight w passes a non-zero mask when bit w is set.
inline bool weight_passes(std::uint8_t mask, std::uint16_t stored) {
  return mask == 0 || ((mask >> (stored >> 14)) & 1) != 0;
}

struct TsQueryNode;
using TsQueryPtr = std::unique_ptr<TsQueryNode>;

struct TsQueryNode {
  TsQueryKind kind = TsQueryKind::Lexeme;
  std::string text;           // Lexeme
  bool prefix = false;        // Lexeme: matches every lexeme that begins with text
  std::uint8_t weights = 0;   // Lexeme
  std::uint16_t distance = 0; // Phrase
  TsQueryPtr left;            // And, Or, Phrase; the child of Not
  TsQueryPtr right;           // And, Or, Phrase

  static TsQueryPtr lexeme(std::string text, bool prefix = false, std::uint8_t weights = 0);
  static TsQueryPtr binary(TsQueryKind kind, TsQueryPtr left, TsQueryPtr right, std::uint16_t distance = 0);
  static TsQueryPtr negation(TsQueryPtr child);
};

// The three limits, checked in pre-order with an explicit stack; the first
// offending node decides the error.
Result<void, SqlError> tsquery_check_limits(const TsQueryNode& root);

// Validates, then writes the stored form; with a flag, polls every 256 nodes
// and once at the end.
Result<SharedBytes, SqlError> tsquery_encode(const TsQueryNode& root, const CancelFlag* cancel);
Result<Value, SqlError> tsquery_value(const TsQueryNode& root, const CancelFlag* cancel);

// Decodes a stored query that must use all its bytes ("trailing tsquery
// bytes"); with a flag, polls every 256 nodes and at the end.
Result<TsQueryPtr, SqlError> tsquery_decode(std::span<const std::uint8_t> bytes, const CancelFlag* cancel);

// The text form: 'cat':*A & !('a' | 'b') ... Every OR is bracketed, and every
// other operand the query parser would group otherwise ('a' <-> ('b' & 'c'),
// !('a' & 'b'), ('a' <-> 'b') <-> ('c' <-> 'd')); a quote or backslash inside
// a lexeme is doubled ('don''t'). The parser reads the text back as the same
// tree, except for an empty lexeme, which it refuses.
std::string format_tsquery_tree(const TsQueryNode& root);
// The text of stored bytes; with a flag, the decoding and the rendering poll.
Result<std::string, SqlError> format_tsquery_bytes(std::span<const std::uint8_t> bytes, const CancelFlag* cancel);

// Number of nodes of a tree; with a flag, polls every 256 nodes.
Result<std::int64_t, SqlError> tsquery_node_count(const TsQueryNode& root, const CancelFlag* cancel);

}  // namespace orvanta::sql::fts
