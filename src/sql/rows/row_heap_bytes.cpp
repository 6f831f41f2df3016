/*
 * Adds up estimated heap blocks, each rounded by heap_block, for a value's payload and for a whole
 * row.
 */
#include "sql/rows/row_heap_bytes.h"

namespace orvanta::sql {

std::uint64_t payload_bytes(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Text:
    case TypeTag::Json: {
      const std::size_t n = v.byte_payload().size();
      // With 8-byte pointers, a 40-byte text above the inline limit is charged (40 + 8 + 15) / 16
      // * 16 = 48.
      return n > Value::kInlineTextBytes ? heap_block(n) : 0;
    }
    case TypeTag::Blob:
    case TypeTag::Jsonb:
    case TypeTag::TsVector:
    case TypeTag::TsQuery: return heap_block(v.byte_payload().size() + 2 * sizeof(void*));
    case TypeTag::Array: return heap_block(v.as_array().size() * sizeof(Value));
    case TypeTag::Vector: return heap_block(v.as_vector().size() * sizeof(float));
    default: return 0;
  }
}

std::uint64_t row_bytes(const Row& row) {
  // Uses capacity because reserved, unfilled slots occupy the block too.
  std::uint64_t total = 2 * sizeof(Row) + heap_block(row.capacity() * sizeof(Value));
  for (const Value& v : row) total += payload_bytes(v);
  return total;
}

}  // namespace orvanta::sql
