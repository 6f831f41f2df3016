// The stored form of a table schema: the value of its "_schema" catalog entry.
//
// Layer: sql (schema). All integers little-endian. A short string is a u16 byte
// length and the bytes; a long string a u32 length and the bytes; an absent
// optional name is an empty short string. n columns, x indexes, c CHECKs,
// f foreign keys. Version 14, section by section:
//
//   #   FIELD                      ENCODING
//   1   format version             u8, 14
//   2   table name                 short string
//   3   column count n             u16
//   4   columns, n times           name short string; type u8 storage code (VECTOR:
//                                  then u16 dimension); nullable u8; position u16
//   5   primary key                u16 count, u16 logical positions in key order
//   6   indexes                    u16 x; per index: name short string; u16 key-part
//                                  count; per part u16 position (FFFF: expression);
//                                  unique u8
//   7   column texts, n times      u8 flags (bit 0 DEFAULT, bit 1 CHECK); DEFAULT
//                                  short string; CHECK short string, then its name
//   8   CHECK constraints          u16 c; per: name short string, SQL short string
//   9   foreign keys               u16 f; per: name; u16 count + u16 positions;
//                                  foreign table; u16 count + short string names
//   10  dropped physical slots     u16 count, u16 positions ascending
//   11  generated, n times         u8 0 none / 1 STORED / 2 VIRTUAL; then long string SQL
//   12  partial predicates, x      u8 0, or 1 and long string SQL
//   13  FK actions, f times        u8 on_delete, u8 on_update (0..4)
//   14  FK deferral, f times       u8: bit 0 deferrable, bit 1 initially deferred
//   15  column collations, n       u8 0 Binary, 1 NoCase, 2 Rtrim, 3 none
//   16  key-part collations, x     u16 part count; per part u8 (0 for expressions)
//   17  index kinds, x             u8 0 BTree; 1 GIN + opclass; 2 FTS + config_id;
//                                  3 ANN + metric
//   18  strict                     u8
//   19  expression parts, x        u16 count; per: u16 part index, long string SQL
//   20  ANN filter columns, x      u16 count, u16 positions
//   21  table flags (optional)     u8: bit 0 TEMP; written only when not 0, and
//                                  absent reads as 0, so other rows keep the
//                                  bytes older versions of this system wrote
//
// Older versions 1 to 13 lack the sections later versions appended (version
// added: indexes 2; texts, CHECKs, FKs 3; dropped 4; generated 5; predicates and
// actions 6; collations and strict 7; kinds 9; deferral 11; expression parts 12;
// ANN filter columns 14; strict is optional below 14).
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/rows/table_schema.h"
#include "sql/value/value.h"

namespace orvanta::sql {

inline constexpr std::uint8_t kSchemaFormatVersion = 14;
// The column position stored for an index part that is an expression.
inline constexpr std::uint16_t kExpressionPart = 0xFFFF;

Result<Bytes, SqlError> encode_table_schema(const TableSchema& schema);

// Reads any version 1 to 14 back into a schema whose SQL texts are set and whose
// parsed expressions are left empty: the catalog loader parses the texts.
Result<TableSchema, SqlError> decode_table_schema_bytes(std::span<const std::uint8_t> bytes);

}  // namespace orvanta::sql
