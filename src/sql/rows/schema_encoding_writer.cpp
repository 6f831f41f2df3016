// encode_table_schema: the version-14 "_schema" value (format in
// schema_encoding.h).
#include <string_view>

#include "sql/value/byte_append.h"
#include "sql/rows/schema_encoding.h"
#include "sql/value/value_extensions.h"

namespace orvanta::sql {

namespace {

// Errors stick: the methods return nothing, so the section functions write on without checking,
// and encode_table_schema looks at error once at the end. After an error, out is incomplete and
// must not be used.
class SchemaWriter {
 public:
  // The first limit violation; nothing is returned after one.
  std::optional<SqlError> error;
  Bytes out;

  void u8(std::uint8_t v) { out.push_back(v); }
  // Takes a size_t so that counts and lengths are checked before they are narrowed; a cast alone
  // would turn 65536 into 0.
  void u16(std::size_t v) {
    if (v > 0xFFFF) return fail_field();
    append_u16_le(out, static_cast<std::uint16_t>(v));
  }
  void short_str(std::string_view s) {
    u16(s.size());
    // Once a length has been refused its text is left out too. An earlier error also skips the
    // text, which does no harm because the output is dropped.
    if (!error) out.insert(out.end(), s.begin(), s.end());
  }
  void opt_str(const std::optional<std::string>& s) { short_str(s ? std::string_view(*s) : ""); }
  void long_str(std::string_view s) {
    if (s.size() > 0xFFFFFFFFull) {
      if (!error) error = invalid_value("schema metadata text exceeds 4294967295 bytes");
      return;
    }
    append_u32_le(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }

 private:
  void fail_field() {
    if (!error) error = invalid_value("schema metadata field exceeds 65535 bytes or entries");
  }
};

bool runtime_bound(const ExprPtr& e) { return e && ext::expr_has_runtime_bound_columns(*e); }

// Only the SQL texts are stored, but the test needs the parsed trees. A missing tree counts as not
// bound, so a schema holding texts alone passes.
bool any_runtime_bound(const TableSchema& s) {
  for (const auto& c : s.columns) {
    if (runtime_bound(c.default_expr) || runtime_bound(c.generated_expr) || runtime_bound(c.check_expr)) {
      return true;
    }
  }
  for (const auto& c : s.check_constraints) {
    if (runtime_bound(c.expr)) return true;
  }
  for (const auto& ix : s.indexes) {
    if (runtime_bound(ix.predicate_expr)) return true;
    for (const auto& k : ix.columns) {
      if (k.expression() && runtime_bound(k.expression()->expr)) return true;
    }
  }
  return false;
}

void write_columns(SchemaWriter& w, const TableSchema& s) {
  w.short_str(s.name);
  w.u16(s.columns.size());
  for (const auto& c : s.columns) {
    w.short_str(c.name);
    w.u8(static_cast<std::uint8_t>(storage_code_of(c.data_type.tag())));
    if (c.data_type.tag() == TypeTag::Vector) w.u16(c.data_type.dim());
    w.u8(c.nullable ? 1 : 0);
    w.u16(c.position);
  }
  w.u16(s.primary_key.size());
  for (auto p : s.primary_key) w.u16(p);
}

void write_indexes(SchemaWriter& w, const TableSchema& s) {
  w.u16(s.indexes.size());
  for (const auto& ix : s.indexes) {
    w.short_str(ix.name);
    w.u16(ix.columns.size());
    // An expression part puts the marker where a position would be; its text follows in
    // write_appended_sections, tied to it by index.
    for (const auto& k : ix.columns) w.u16(k.column() ? k.column()->position : kExpressionPart);
    w.u8(ix.unique ? 1 : 0);
  }
}

void write_texts_and_constraints(SchemaWriter& w, const TableSchema& s) {
  for (const auto& c : s.columns) {
    const bool has_default = c.default_sql.has_value();
    const bool has_check = c.check_sql.has_value();
    // Bit 0 announces the DEFAULT text and bit 1 the CHECK text with its name, so a column with
    // only a CHECK writes 2.
    w.u8(static_cast<std::uint8_t>((has_default ? 1 : 0) | (has_check ? 2 : 0)));
    if (has_default) w.short_str(*c.default_sql);
    if (has_check) {
      w.short_str(*c.check_sql);
      w.opt_str(c.check_name);
    }
  }
  w.u16(s.check_constraints.size());
  for (const auto& c : s.check_constraints) {
    w.opt_str(c.name);
    w.short_str(c.sql);
  }
  w.u16(s.foreign_keys.size());
  for (const auto& fk : s.foreign_keys) {
    w.opt_str(fk.name);
    w.u16(fk.columns.size());
    for (auto p : fk.columns) w.u16(p);
    w.short_str(fk.foreign_table);
    w.u16(fk.referred_columns.size());
    for (const auto& r : fk.referred_columns) w.short_str(r);
  }
  // The count is written even when it is 0, because the reader expects this list from version 4
  // on.
  w.u16(s.dropped_physical_positions().size());
  for (auto p : s.dropped_physical_positions()) w.u16(p);
}

// The order of these passes is the format: the reader meets the sections in the same sequence, and
// nothing in the bytes marks where one starts. A new section has to go in at the same place on
// both sides.
void write_appended_sections(SchemaWriter& w, const TableSchema& s) {
  for (const auto& c : s.columns) {
    if (!c.generated_kind) {
      w.u8(0);
      continue;
    }
    w.u8(*c.generated_kind == GeneratedKind::Stored ? 1 : 2);
    w.long_str(c.generated_sql.value_or(""));
  }
  for (const auto& ix : s.indexes) {
    w.u8(ix.predicate_sql ? 1 : 0);
    if (ix.predicate_sql) w.long_str(*ix.predicate_sql);
  }
  for (const auto& fk : s.foreign_keys) {
    w.u8(static_cast<std::uint8_t>(fk.on_delete));
    w.u8(static_cast<std::uint8_t>(fk.on_update));
  }
  for (const auto& fk : s.foreign_keys) {
    w.u8(static_cast<std::uint8_t>((fk.deferrable ? 1 : 0) | (fk.initially_deferred ? 2 : 0)));
  }
  for (const auto& c : s.columns) w.u8(static_cast<std::uint8_t>(c.collation));
  for (const auto& ix : s.indexes) {
    w.u16(ix.columns.size());
    // An expression part still writes a 0, to keep one byte per key part; the reader consumes it
    // and ignores it.
    for (const auto& k : ix.columns) w.u8(k.column() ? static_cast<std::uint8_t>(k.column()->collation) : 0);
  }
  for (const auto& ix : s.indexes) {
    w.u8(static_cast<std::uint8_t>(ix.kind.tag));
    if (ix.kind.tag != IndexKind::Tag::BTree) w.u8(ix.kind.parameter);
  }
  w.u8(s.strict ? 1 : 0);
  for (const auto& ix : s.indexes) {
    // The count goes before the entries, so it needs a pass of its own. For the key parts (column,
    // expression, expression) this writes 2, then entries with the indexes 1 and 2.
    std::size_t count = 0;
    for (const auto& k : ix.columns) count += k.expression() ? 1 : 0;
    w.u16(count);
    for (std::size_t i = 0; i < ix.columns.size(); ++i) {
      if (const auto* e = ix.columns[i].expression()) {
        w.u16(i);
        w.long_str(e->sql);
      }
    }
  }
  for (const auto& ix : s.indexes) {
    w.u16(ix.ann_filter_cols.size());
    for (auto p : ix.ann_filter_cols) w.u16(p);
  }
}

}  // namespace

Result<Bytes, SqlError> encode_table_schema(const TableSchema& schema) {
  if (any_runtime_bound(schema)) {
    return std::unexpected(invalid_value("runtime-bound columns cannot be stored in schema definitions"));
  }
  // The same check the decoder ends with, so a layout it would refuse is not written.
  ORV_CHECK(validate_physical_positions(schema));
  SchemaWriter w;
  w.u8(kSchemaFormatVersion);
  write_columns(w, schema);
  write_indexes(w, schema);
  write_texts_and_constraints(w, schema);
  write_appended_sections(w, schema);
  // Has to stay the last byte, and only when set: the reader learns of it from there being bytes
  // left.
  if (schema.temporary) w.u8(1);
  if (w.error) return std::unexpected(std::move(*w.error));
  return std::move(w.out);
}

}  // namespace orvanta::sql
