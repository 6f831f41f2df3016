// Value: a runtime SQL value of one DataType, and Row, the values of one row.
//
// Layer: sql (values).
//
// Ownership: TEXT, JSON and BLOB payloads belong to their value and are copied
// with it. JSONB, TSVECTOR, TSQUERY, ARRAY and VECTOR payloads are immutable,
// reference-counted buffers: a copy shares them, and no operation changes one in
// place (a changed array is a new buffer). Every other payload is a plain number.
//
// In-memory layout (32 bytes on 64-bit targets; not a stored format):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       2     tag: the TypeTag of the value
//   2       1     held: how the payload is kept (Held below)
//   3       1     inline size: byte length of a TEXT or JSON kept inline
//   8       24    payload: a number, an INTERVAL, up to 24 inline text bytes,
//                 or the owning handle of a heap text, a BLOB or a shared buffer
//
// TEXT and JSON of up to kInlineTextBytes bytes live in the payload itself, so
// building, copying and dropping them never allocates; longer ones own a heap
// block. A value whose payload is Held::Plain (NULL, numbers, INTERVAL, inline
// text) is copied as raw bytes. A view from as_text() or as_json() points into
// the value itself for an inline text: it lasts while the value stays in place
// (moving or changing the value ends it).
//
// The orders, the hash, the text forms and the casts of values are declared
// here and defined in value_compare.cpp, value_hash.cpp, value_text.cpp and
// value_cast.cpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/value/data_type.h"

namespace orvanta::sql {

class ValueHasher;

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;
class Value;
using SharedArray = std::shared_ptr<const std::vector<Value>>;
using SharedFloats = std::shared_ptr<const std::vector<float>>;

// An INTERVAL: three fields kept independently ('1 month' and '30 days' are
// different field values).
struct Interval {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t micros = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
inline constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
inline constexpr std::int64_t kMicrosPerMonth = 30 * kMicrosPerDay;
// TIME 24:00:00, the largest valid TIME.
inline constexpr std::int64_t kTimeEndOfDay = kMicrosPerDay;
inline constexpr std::int32_t kDateInfinity = INT32_MAX;
inline constexpr std::int32_t kDateNegInfinity = INT32_MIN;
inline constexpr std::int64_t kTimestampInfinity = INT64_MAX;
inline constexpr std::int64_t kTimestampNegInfinity = INT64_MIN;

class Value {
 public:
  // The longest TEXT or JSON, in bytes, kept inside the value.
  static constexpr std::size_t kInlineTextBytes = 24;

  Value() noexcept = default;  // NULL
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() {
    if (held_ != Held::Plain) destroy_owned();
  }

  static Value null() { return Value(); }
  static Value integer(std::int64_t v) { return plain(TypeTag::Integer, &Slot::i64, v); }
  static Value real(double v) { return plain(TypeTag::Real, &Slot::real, v); }
  // TEXT and JSON copy their bytes; up to kInlineTextBytes they stay inline.
  static Value text(std::string_view v) { return owned_text(TypeTag::Text, v); }
  // The pieces one after the other as one TEXT, copied once.
  static Value text_concat(std::span<const std::string_view> pieces);
  static Value blob(Bytes v) { return make(TypeTag::Blob, Held::Blob, &Slot::blob, std::move(v)); }
  static Value boolean(bool v) { return plain(TypeTag::Boolean, &Slot::boolean, v); }
  static Value time(std::int64_t micros) { return plain(TypeTag::Time, &Slot::i64, micros); }
  static Value date(std::int32_t days) { return plain(TypeTag::Date, &Slot::i32, days); }
  static Value timestamp(std::int64_t micros) {
    return plain(TypeTag::Timestamp, &Slot::i64, micros);
  }
  static Value interval(Interval v) { return plain(TypeTag::Interval, &Slot::interval, v); }
  static Value interval(std::int32_t months, std::int32_t days, std::int64_t micros) {
    return interval(Interval{months, days, micros});
  }
  static Value json(std::string_view v) { return owned_text(TypeTag::Json, v); }
  static Value jsonb(Bytes v) { return jsonb_shared(share(std::move(v))); }
  static Value jsonb_shared(SharedBytes v) { return shared(TypeTag::Jsonb, std::move(v)); }
  static Value tsvector(Bytes v) { return tsvector_shared(share(std::move(v))); }
  static Value tsvector_shared(SharedBytes v) { return shared(TypeTag::TsVector, std::move(v)); }
  static Value tsquery(Bytes v) { return tsquery_shared(share(std::move(v))); }
  static Value tsquery_shared(SharedBytes v) { return shared(TypeTag::TsQuery, std::move(v)); }
  static Value array(std::vector<Value> v);
  static Value array_shared(SharedArray v) {
    return make(TypeTag::Array, Held::Array, &Slot::array, std::move(v));
  }
  static Value vector(std::vector<float> v);
  static Value vector_shared(SharedFloats v) {
    return make(TypeTag::Vector, Held::Floats, &Slot::floats, std::move(v));
  }

  TypeTag tag() const noexcept { return tag_; }
  bool is_null() const noexcept { return tag_ == TypeTag::Null; }
  bool is(TypeTag t) const noexcept { return tag_ == t; }
  // The value's type; a VECTOR's dimension is its element count (kept to 16 bits).
  DataType data_type() const noexcept;

  // Payload access. Each requires the matching tag (checked: a wrong tag is an
  // internal error).
  std::int64_t as_integer() const { return expect(TypeTag::Integer).i64; }
  double as_real() const { return expect(TypeTag::Real).real; }
  std::string_view as_text() const { return text_as(TypeTag::Text); }
  std::span<const std::uint8_t> as_blob() const { return expect(TypeTag::Blob).blob; }
  bool as_boolean() const { return expect(TypeTag::Boolean).boolean; }
  std::int64_t as_time() const { return expect(TypeTag::Time).i64; }
  std::int32_t as_date() const { return expect(TypeTag::Date).i32; }
  std::int64_t as_timestamp() const { return expect(TypeTag::Timestamp).i64; }
  const Interval& as_interval() const { return expect(TypeTag::Interval).interval; }
  std::string_view as_json() const { return text_as(TypeTag::Json); }
  // The bytes of a JSONB, TSVECTOR or TSQUERY value.
  std::span<const std::uint8_t> shared_bytes() const;
  const SharedBytes& shared_bytes_ptr() const;
  const std::vector<Value>& as_array() const { return *array_ptr(); }
  const SharedArray& array_ptr() const { return expect(TypeTag::Array).array; }
  const std::vector<float>& as_vector() const { return *vector_ptr(); }
  const SharedFloats& vector_ptr() const { return expect(TypeTag::Vector).floats; }
  // The bytes of any byte-string payload: TEXT, JSON, BLOB, JSONB, TSVECTOR,
  // TSQUERY.
  std::span<const std::uint8_t> byte_payload() const;

  // The text of a TEXT or JSON value, as an owned string.
  std::string take_text() &&;

  // ---- Orders (value_compare.cpp); results are -1, 0 or 1. ----
  // The engine's sort order: INTEGER pairs, INTERVAL pairs by total length and
  // ARRAY pairs element-wise; everything else through cmp_mixed. Not a
  // strict weak order (INTEGER/REAL mixes near 2^53 are not transitive): sort
  // with orvanta::stable_sort only.
  static int cmp(const Value& a, const Value& b);
  // The cross-type order of the comparison operators: a REAL NaN (of either
  // sign) equals a NaN and is above every other number, as in cmp.
  static int cmp_mixed(const Value& a, const Value& b);

  // ---- Hash (value_hash.cpp): values equal under the hash tables' equality
  // hash alike. ----
  void hash(ValueHasher& hasher) const;

  // ---- Text forms (value_text.cpp) ----
  // The display text; never fails (undecodable payloads show as markers).
  void fmt_display(std::string& out) const;
  std::string to_display() const;

  // ---- Casts (value_cast.cpp) ----
  // The general conversion to `target`, or none when no conversion exists.
  static std::optional<Value> cast(Value v, DataType target);

  // ---- Canonical forms (key_encoding.cpp) ----
  // TEXT under NoCase or Rtrim becomes the TEXT of its collation key; an
  // INTERVAL, when no collation is given (none or IntervalLength), becomes its
  // canonical form; every other value is returned unchanged.
  Value normalize_for_collation(std::optional<Collation> collation) const;

 private:
  // How the payload is kept; every kind but Plain owns a resource to release.
  enum class Held : std::uint8_t {
    Plain,     // nothing, a number, an INTERVAL or an inline text
    HeapText,  // TEXT or JSON longer than kInlineTextBytes
    Blob,      // BLOB
    Shared,    // JSONB, TSVECTOR, TSQUERY
    Array,     // ARRAY
    Floats,    // VECTOR
  };

  // A text too long to keep inline: `size` bytes, no terminator, in a block
  // of `capacity` bytes (larger only after an assignment reused the block).
  struct HeapText {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };

  // The payload; the active member follows from (tag_, held_).
  union Slot {
    Slot() noexcept : chars{} {}
    ~Slot() {}
    std::int64_t i64;  // INTEGER, TIME, TIMESTAMP
    double real;
    bool boolean;
    std::int32_t i32;  // DATE
    Interval interval;
    char chars[kInlineTextBytes];  // inline TEXT, JSON: inline_size_ bytes
    HeapText heap;
    Bytes blob;
    SharedBytes shared;
    SharedArray array;
    SharedFloats floats;
  };

  // A value whose payload is `v` in the given member of the slot.
  template <class T>
  static Value make(TypeTag tag, Held held, T Slot::*member, T v) noexcept {
    Value out;
    out.tag_ = tag;
    out.held_ = held;
    std::construct_at(&(out.slot_.*member), std::move(v));
    return out;
  }
  template <class T>
  static Value plain(TypeTag tag, T Slot::*member, T v) noexcept {
    return make(tag, Held::Plain, member, v);
  }
  static Value shared(TypeTag tag, SharedBytes v) noexcept {
    return make(tag, Held::Shared, &Slot::shared, std::move(v));
  }
  static Value owned_text(TypeTag tag, std::string_view v);
  // A heap block holding a copy of `v` (longer than kInlineTextBytes).
  static HeapText heap_text(std::string_view v);
  static SharedBytes share(Bytes v) { return std::make_shared<const Bytes>(std::move(v)); }

  const Slot& expect(TypeTag wanted) const {
    if (tag_ != wanted) wrong_tag(wanted);
    return slot_;
  }
  [[noreturn]] void wrong_tag(TypeTag wanted) const;

  std::string_view text_as(TypeTag wanted) const {
    expect(wanted);
    return text_view();
  }
  // The bytes of a TEXT or JSON value; the tag is the caller's to check.
  std::string_view text_view() const noexcept {
    return held_ == Held::HeapText ? std::string_view(slot_.heap.bytes.get(), slot_.heap.size)
                                   : std::string_view(slot_.chars, inline_size_);
  }

  // Copies the header and the raw payload bytes of a Plain value. Everything
  // is read before anything is written, and the payload moves as three 8-byte
  // words: a value built just before (Value::integer(x) assigned into a
  // parameter vector) then forwards from its constructor's stores into
  // registers, where one 16-byte copy would stall on the narrower stores that
  // built it.
  void copy_plain(const Value& other) noexcept {
    static_assert(sizeof(Slot) == 24, "the payload copies as three words");
    const TypeTag tag = other.tag_;
    const std::uint8_t inline_size = other.inline_size_;
    std::uint64_t words[3];
    const auto* from = reinterpret_cast<const unsigned char*>(&other.slot_);
    for (std::size_t i = 0; i < 3; ++i) std::memcpy(&words[i], from + 8 * i, 8);
    tag_ = tag;
    held_ = Held::Plain;
    inline_size_ = inline_size;
    auto* to = reinterpret_cast<unsigned char*>(&slot_);
    for (std::size_t i = 0; i < 3; ++i) std::memcpy(to + 8 * i, &words[i], 8);
  }
  // Calls f(&Slot::m) with the slot member that `held` names; nothing for Plain.
  template <class F>
  static void with_held_member(Held held, F&& f);
  void copy_owned(const Value& other);
  // Copy assignment from a value that is not Plain.
  void assign_owned(const Value& other);
  // The assignments where this value or `other` is not Plain.
  void copy_assign_owned(const Value& other);
  void move_assign_owned(Value& other) noexcept;
  // Takes over the resource of `other`, which must not be Plain; `other`
  // becomes NULL. `*this` must hold nothing to release.
  void take_owned(Value& other) noexcept {
    with_held_member(other.held_, [&](auto member) {
      std::construct_at(&(slot_.*member), std::move(other.slot_.*member));
    });
    tag_ = other.tag_;
    held_ = other.held_;
    inline_size_ = 0;
    // The moved-from handle (a vector or smart pointer) owns nothing now, so
    // its destructor would do nothing: the storage is simply taken as plain.
    other.tag_ = TypeTag::Null;
    other.held_ = Held::Plain;
  }
  // Takes `other` over into this value, which must hold nothing to release;
  // `other` is left NULL when it owned a resource.
  void take_owned_or_plain(Value& other) noexcept {
    if (other.held_ == Held::Plain) {
      copy_plain(other);
    } else {
      take_owned(other);
    }
  }
  // Ends the owned resource (held_ must not be Plain), leaving the header as
  // it was: for the destructor, and for release.
  void destroy_owned() noexcept;
  // Releases the owned resource (held_ must not be Plain); leaves NULL.
  void release() noexcept {
    destroy_owned();
    tag_ = TypeTag::Null;
    held_ = Held::Plain;
    inline_size_ = 0;
  }

  TypeTag tag_ = TypeTag::Null;
  Held held_ = Held::Plain;
  std::uint8_t inline_size_ = 0;  // bytes of slot_.chars in use (inline TEXT, JSON)
  Slot slot_;
};

template <class F>
inline void Value::with_held_member(Held held, F&& f) {
  switch (held) {
    case Held::HeapText: return f(&Slot::heap);
    case Held::Blob: return f(&Slot::blob);
    case Held::Shared: return f(&Slot::shared);
    case Held::Array: return f(&Slot::array);
    case Held::Floats: return f(&Slot::floats);
    case Held::Plain: return;
  }
}

inline Value::Value(const Value& other) {
  if (other.held_ == Held::Plain) {
    copy_plain(other);
  } else {
    copy_owned(other);
  }
}

inline Value::Value(Value&& other) noexcept {
  if (other.held_ == Held::Plain) {
    copy_plain(other);
  } else {
    take_owned(other);
  }
}

// Both assignments keep only the case of two Plain values inline (numbers,
// NULL, inline texts: nothing to release or take over, and a self-assignment
// copies the value onto itself); everything else is out of line, so that the
// inline part stays small enough to be inlined wherever a value is assigned.
inline Value& Value::operator=(const Value& other) {
  if (held_ == Held::Plain && other.held_ == Held::Plain) {
    copy_plain(other);
  } else {
    copy_assign_owned(other);
  }
  return *this;
}

inline Value& Value::operator=(Value&& other) noexcept {
  if (held_ == Held::Plain && other.held_ == Held::Plain) {
    copy_plain(other);
  } else {
    move_assign_owned(other);
  }
  return *this;
}

static_assert(sizeof(Value) <= 32, "a value is a header and a 24-byte payload");

// The values of one table or result row, in column order.
using Row = std::vector<Value>;

}  // namespace orvanta::sql
