// decode_table_schema_bytes: reads a "_schema" value of any version 1 to 14
// (format in schema_encoding.h). Every count is checked against the bytes left
// before anything is allocated for it.
#include <string>

#include "common/endian.h"
#include "sql/rows/schema_encoding.h"
#include "sql/value/utf8.h"

namespace orvanta::sql {

namespace {

// The general text for a value that ends too early. long_str takes its text from the caller, and
// read_kind and read_expression_parts name the section that was cut short.
SqlError truncated() { return invalid_value("truncated schema metadata"); }

// A forward-only cursor over borrowed bytes, which must outlive it. pos_ moves only after a length
// check, so it never passes the end and left() cannot wrap below zero. There is no way to step
// back or skip, so sections have to be read in exactly the order they were written.
class SchemaReader {
 public:
  explicit SchemaReader(std::span<const std::uint8_t> b) : b_(b) {}

  bool at_end() const { return pos_ >= b_.size(); }
  std::size_t left() const { return b_.size() - pos_; }

  Result<std::uint8_t, SqlError> u8() {
    if (left() < 1) return std::unexpected(truncated());
    return b_[pos_++];
  }
  Result<std::uint16_t, SqlError> u16() {
    if (left() < 2) return std::unexpected(truncated());
    const std::uint16_t v = load_u16_le(b_.data() + pos_);
    pos_ += 2;
    return v;
  }
  // Stored texts are UTF-8; a damaged sequence reads as U+FFFD rather than
  // failing the whole catalog.
  Result<std::string, SqlError> bytes(std::size_t n) {
    if (left() < n) return std::unexpected(truncated());
    std::string s = utf8_lossy(b_.subspan(pos_, n));
    // Advances by the stored length, not by s.size(): a lone byte 0xFF becomes the three bytes of
    // U+FFFD, so the text can come out longer than what was read.
    pos_ += n;
    return s;
  }
  Result<std::string, SqlError> short_str() { return bytes(ORV_TRY(u16())); }
  // Length 0 stands for an absent text, so a present but empty one cannot be told apart from none.
  // SchemaWriter::opt_str writes both the same way.
  Result<std::optional<std::string>, SqlError> opt_str() {
    std::string s = ORV_TRY(short_str());
    if (s.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(s));
  }
  Result<std::string, SqlError> long_str(const char* truncated_text) {
    if (left() < 4) return std::unexpected(invalid_value(truncated_text));
    const std::uint32_t n = load_u32_le(b_.data() + pos_);
    pos_ += 4;
    // bytes() would also catch this, but with the general text; checking here keeps the caller's
    // wording for a cut inside the body.
    if (left() < n) return std::unexpected(invalid_value(truncated_text));
    return bytes(n);
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Collects the fields until all are known, because the data of one column or index is spread over
// several sections while TableSchema::create wants everything at once. The defaults stand for
// sections that an older version does not have.
struct Parts {
  std::uint8_t version = 0;
  std::string name;
  std::vector<TableColumn> columns;
  std::vector<std::uint16_t> primary_key;
  std::vector<IndexSchema> indexes;
  std::vector<TableCheckConstraint> checks;
  std::vector<ForeignKeyDef> fks;
  std::vector<std::uint16_t> dropped;
  bool strict = false;
  bool temporary = false;
};

Result<std::vector<std::uint16_t>, SqlError> read_positions(SchemaReader& r) {
  const std::uint16_t n = ORV_TRY(r.u16());
  // Each position takes two bytes, so n = 3 needs 6 bytes left. A large count in a short value
  // fails here, before the vector is sized.
  if (r.left() < 2u * n) return std::unexpected(truncated());
  std::vector<std::uint16_t> out(n);
  for (auto& p : out) p = ORV_TRY(r.u16());
  return out;
}

Result<void, SqlError> read_columns(SchemaReader& r, Parts& p) {
  p.name = ORV_TRY(r.short_str());
  const std::uint16_t n = ORV_TRY(r.u16());
  for (std::uint16_t i = 0; i < n; ++i) {
    TableColumn c;
    c.name = ORV_TRY(r.short_str());
    const std::uint8_t code = ORV_TRY(r.u8());
    const auto tag = tag_of_storage_code(code);
    // An unknown tag has to end the read: the record's length depends on the type, since a vector
    // column alone carries two more bytes for its dimension.
    if (!tag) return std::unexpected(invalid_value("unknown data type tag"));
    c.data_type = *tag == TypeTag::Vector ? DataType::vector(ORV_TRY(r.u16())) : DataType(*tag);
    c.nullable = ORV_TRY(r.u8()) != 0;
    c.position = ORV_TRY(r.u16());
    p.columns.push_back(std::move(c));
  }
  p.primary_key = ORV_TRY(read_positions(r));
  return {};
}

Result<void, SqlError> read_indexes(SchemaReader& r, Parts& p) {
  const std::uint16_t x = ORV_TRY(r.u16());
  for (std::uint16_t i = 0; i < x; ++i) {
    IndexSchema ix;
    ix.name = ORV_TRY(r.short_str());
    for (std::uint16_t pos : ORV_TRY(read_positions(r))) {
      // The marker keeps the key part's place in the list with an empty expression. From version
      // 12 on, read_expression_parts fills in its text by index.
      if (pos == kExpressionPart) {
        ix.columns.emplace_back(IndexKey::Expression{});
      } else {
        // Binary holds until read_collations_and_kinds replaces it; values before version 7 carry
        // no collation to replace it with.
        ix.columns.emplace_back(IndexKey::Column{pos, Collation::Binary});
      }
    }
    ix.unique = ORV_TRY(r.u8()) != 0;
    p.indexes.push_back(std::move(ix));
  }
  return {};
}

Result<void, SqlError> read_texts_and_constraints(SchemaReader& r, Parts& p) {
  // One flags byte per column already read, so read_columns must have run. Flags 3 means the
  // DEFAULT text, the CHECK text and the CHECK name follow in that order; flags 0 means nothing
  // follows.
  for (auto& c : p.columns) {
    const std::uint8_t flags = ORV_TRY(r.u8());
    if (flags & 1) c.default_sql = ORV_TRY(r.short_str());
    if (flags & 2) {
      c.check_sql = ORV_TRY(r.short_str());
      c.check_name = ORV_TRY(r.opt_str());
    }
  }
  const std::uint16_t checks = ORV_TRY(r.u16());
  for (std::uint16_t i = 0; i < checks; ++i) {
    TableCheckConstraint c;
    c.name = ORV_TRY(r.opt_str());
    c.sql = ORV_TRY(r.short_str());
    p.checks.push_back(std::move(c));
  }
  const std::uint16_t fks = ORV_TRY(r.u16());
  for (std::uint16_t i = 0; i < fks; ++i) {
    ForeignKeyDef fk;
    fk.name = ORV_TRY(r.opt_str());
    fk.columns = ORV_TRY(read_positions(r));
    fk.foreign_table = ORV_TRY(r.short_str());
    const std::uint16_t n = ORV_TRY(r.u16());
    for (std::uint16_t k = 0; k < n; ++k) fk.referred_columns.push_back(ORV_TRY(r.short_str()));
    p.fks.push_back(std::move(fk));
  }
  return {};
}

Result<FkAction, SqlError> read_action(SchemaReader& r, const char* error) {
  const std::uint8_t a = ORV_TRY(r.u8());
  // Checked before the cast so that only the declared actions, 0 to 4, become an FkAction.
  if (a > 4) return std::unexpected(invalid_value(error));
  return static_cast<FkAction>(a);
}

// Each version added whole sections at the end, so every loop here is a full pass over one list
// and not part of one record per item. A version 8 value has the GENERATED, predicate and action
// sections but no deferrable flags, which then stay false.
Result<void, SqlError> read_generated_and_actions(SchemaReader& r, Parts& p) {
  if (p.version >= 5) {
    for (auto& c : p.columns) {
      const std::uint8_t kind = ORV_TRY(r.u8());
      if (kind == 0) continue;
      // The text comes first, so a row cut inside it reads as truncated.
      c.generated_sql = ORV_TRY(r.long_str("truncated schema metadata"));
      if (kind > 2) return std::unexpected(invalid_value("unknown GENERATED kind tag"));
      // The stored byte is one above the enum value because 0 is taken by ordinary columns: 1
      // gives Stored (0) and 2 gives Virtual (1). A plain cast would be off by one.
      c.generated_kind = kind == 1 ? GeneratedKind::Stored : GeneratedKind::Virtual;
    }
  }
  if (p.version >= 6) {
    for (auto& ix : p.indexes) {
      // Only the flag 1 announces a predicate; any other byte means none.
      if (ORV_TRY(r.u8()) == 1) ix.predicate_sql = ORV_TRY(r.long_str("truncated schema metadata"));
    }
    for (auto& fk : p.fks) {
      fk.on_delete = ORV_TRY(read_action(r, "unknown FK on_delete tag"));
      fk.on_update = ORV_TRY(read_action(r, "unknown FK on_update tag"));
    }
  }
  if (p.version >= 11) {
    for (auto& fk : p.fks) {
      const std::uint8_t flags = ORV_TRY(r.u8());
      fk.deferrable = flags & 1;
      fk.initially_deferred = (flags & 2) != 0;
    }
  }
  return {};
}

Result<Collation, SqlError> read_collation(SchemaReader& r) {
  const auto c = collation_from_byte(ORV_TRY(r.u8()));
  if (!c) return std::unexpected(invalid_value("unknown collation tag"));
  return *c;
}

Result<IndexKind, SqlError> read_kind(SchemaReader& r) {
  IndexKind k;
  const std::uint8_t tag = ORV_TRY(r.u8());
  if (tag > 3) return std::unexpected(invalid_value("unknown IndexKind tag"));
  k.tag = static_cast<IndexKind::Tag>(tag);
  // A BTree entry has no parameter byte. Reading one would swallow the first byte of the next
  // entry or section.
  if (k.tag == IndexKind::Tag::BTree) return k;
  static constexpr const char* kMissing[] = {"", "GIN index missing opclass tag",
                                             "FTS index missing config_id",
                                             "ANN index missing metric tag"};
  // Tag 0 has already returned, so the empty first entry of kMissing is not reached.
  if (r.at_end()) return std::unexpected(invalid_value(kMissing[tag]));
  k.parameter = ORV_TRY(r.u8());
  // GIN and ANN parameters must fit their enums, 0 to 1 and 0 to 2. An FTS config_id is taken as
  // it is, with no range check here.
  if (k.tag == IndexKind::Tag::Gin && k.parameter > 1) {
    return std::unexpected(invalid_value("unknown GIN opclass tag"));
  }
  if (k.tag == IndexKind::Tag::Ann && k.parameter > 2) {
    return std::unexpected(invalid_value("unknown ANN metric tag"));
  }
  return k;
}

Result<void, SqlError> read_collations_and_kinds(SchemaReader& r, Parts& p) {
  if (p.version >= 7) {
    for (auto& c : p.columns) c.collation = ORV_TRY(read_collation(r));
    for (auto& ix : p.indexes) {
      const std::uint16_t n = ORV_TRY(r.u16());
      for (std::uint16_t k = 0; k < n; ++k) {
        const Collation c = ORV_TRY(read_collation(r));
        // The byte is consumed even when it has no use, for an expression part or an entry past
        // the key list, so that the cursor stays in step for the next index.
        if (k < ix.columns.size()) {
          if (auto* col = std::get_if<IndexKey::Column>(&ix.columns[k].part)) col->collation = c;
        }
      }
    }
  }
  if (p.version >= 9) {
    for (auto& ix : p.indexes) ix.kind = ORV_TRY(read_kind(r));
  }
  // In versions 7 to 13 the strict byte is optional, and a value that ends here is not strict.
  // Version 14 requires it, so there a missing byte reads as truncated.
  if (p.version >= 14 || (p.version >= 7 && !r.at_end())) p.strict = ORV_TRY(r.u8()) != 0;
  return {};
}

Result<void, SqlError> read_expression_parts(SchemaReader& r, Parts& p) {
  if (p.version < 12) return {};
  for (auto& ix : p.indexes) {
    const std::uint16_t n = ORV_TRY(r.u16());
    for (std::uint16_t k = 0; k < n; ++k) {
      // The fixed head of an entry is 6 bytes, 2 for the part index and 4 for the text length. An
      // entry with 10 bytes of text takes 16.
      if (r.left() < 6) return std::unexpected(invalid_value("truncated index expression key"));
      const std::uint16_t part = ORV_TRY(r.u16());
      std::string sql = ORV_TRY(r.long_str("truncated expression-key SQL"));
      // An entry naming a part past the key list has no effect.
      if (part < ix.columns.size()) ix.columns[part].part = IndexKey::Expression{nullptr, std::move(sql)};
    }
  }
  if (p.version < 14) return {};
  for (auto& ix : p.indexes) {
    auto cols = read_positions(r);
    // Replaces whatever read_positions reported with a text that names this section.
    if (!cols) return std::unexpected(invalid_value("truncated ANN filter columns"));
    ix.ann_filter_cols = std::move(*cols);
  }
  // The writer adds this byte only for temporary tables, so the end of the value means false. Only
  // bit 0 counts.
  if (!r.at_end()) p.temporary = (ORV_TRY(r.u8()) & 1) != 0;
  return {};
}

Result<Parts, SqlError> read_parts(std::span<const std::uint8_t> bytes) {
  // Empty input is reported as a bad version, not as truncated, which is what u8() would say.
  if (bytes.empty()) return std::unexpected(invalid_value("invalid schema version"));
  SchemaReader r(bytes);
  Parts p;
  p.version = ORV_TRY(r.u8());
  if (p.version < 1 || p.version > kSchemaFormatVersion) {
    return std::unexpected(invalid_value("invalid schema version"));
  }
  ORV_CHECK(read_columns(r, p));
  if (p.version >= 2) ORV_CHECK(read_indexes(r, p));
  if (p.version >= 3) ORV_CHECK(read_texts_and_constraints(r, p));
  if (p.version >= 4) p.dropped = ORV_TRY(read_positions(r));
  // The last three readers test the version themselves, because each covers sections from several
  // versions. They walk the columns, indexes and foreign keys read above, so they cannot move
  // ahead of them.
  ORV_CHECK(read_generated_and_actions(r, p));
  ORV_CHECK(read_collations_and_kinds(r, p));
  ORV_CHECK(read_expression_parts(r, p));
  return p;
}

}  // namespace

Result<TableSchema, SqlError> decode_table_schema_bytes(std::span<const std::uint8_t> bytes) {
  Parts p = ORV_TRY(read_parts(bytes));
  TableSchema schema = ORV_TRY(TableSchema::create(std::move(p.name), std::move(p.columns),
                                                   std::move(p.primary_key), std::move(p.indexes),
                                                   std::move(p.checks), std::move(p.fks),
                                                   std::move(p.dropped)));
  schema.strict = p.strict;
  schema.temporary = p.temporary;
  // create accepts any layout whose slots fit 16 bits; this adds the limit of kMaxRowSlots on what
  // an encoded row can hold.
  ORV_CHECK(validate_physical_positions(schema));
  return schema;
}

}  // namespace orvanta::sql
