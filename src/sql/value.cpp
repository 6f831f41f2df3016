/*
 * Builds, copies, moves and destroys the payloads that values keep in slot_. tag_ gives the SQL
 * type, while held_ says which slot_ member is alive and needs destroying, so the two must change
 * together. The factories construct a member and set held_ to match; copy_owned and take_owned
 * carry it to another value, and release destroys it and leaves NULL. Copying shares arrays,
 * vectors and shared byte buffers by reference count but duplicates heap text and blobs.
 */
#include "sql/value.h"

#include <fmt/format.h>

#include "common/internal_error.h"

namespace orvanta::sql {

Value Value::blob(Bytes v) {
  Value out;
  out.tag_ = TypeTag::Blob;
  out.held_ = Held::Blob;
  std::construct_at(&out.slot_.blob, std::move(v));
  return out;
}

Value Value::owned_text(TypeTag tag, std::string_view v) {
  Value out;
  out.tag_ = tag;
  // Short text lives inside the value itself and held_ stays Plain, so release has nothing to
  // destroy.
  if (v.size() <= kInlineTextBytes) {
    if (!v.empty()) std::memcpy(out.slot_.chars, v.data(), v.size());
    out.inline_size_ = static_cast<std::uint8_t>(v.size());
    return out;
  }
  auto bytes = std::make_unique_for_overwrite<char[]>(v.size());
  std::memcpy(bytes.get(), v.data(), v.size());
  std::construct_at(&out.slot_.heap, HeapText{std::move(bytes), v.size()});
  out.held_ = Held::HeapText;
  return out;
}

Value Value::shared(TypeTag tag, SharedBytes v) {
  Value out;
  out.tag_ = tag;
  out.held_ = Held::Shared;
  std::construct_at(&out.slot_.shared, std::move(v));
  return out;
}

Value Value::array(std::vector<Value> v) {
  return array_shared(std::make_shared<const std::vector<Value>>(std::move(v)));
}

Value Value::array_shared(SharedArray v) {
  Value out;
  out.tag_ = TypeTag::Array;
  out.held_ = Held::Array;
  std::construct_at(&out.slot_.array, std::move(v));
  return out;
}

Value Value::vector(std::vector<float> v) {
  return vector_shared(std::make_shared<const std::vector<float>>(std::move(v)));
}

Value Value::vector_shared(SharedFloats v) {
  Value out;
  out.tag_ = TypeTag::Vector;
  out.held_ = Held::Floats;
  std::construct_at(&out.slot_.floats, std::move(v));
  return out;
}

// Constructs into slot_ without destroying what is there, so this value must own nothing
// beforehand. held_ is set last: if copying a blob throws, no unbuilt payload is marked as owned.
void Value::copy_owned(const Value& other) {
  tag_ = other.tag_;
  switch (other.held_) {
    case Held::HeapText: {
      // Through owned_text, which gives the same bytes their own block.
      Value copy = owned_text(other.tag_, other.text_view());
      // owned_text allocates only for text longer than kInlineTextBytes, so the copy is on the
      // heap again and take_owned can move it.
      take_owned(copy);
      return;
    }
    case Held::Blob: std::construct_at(&slot_.blob, other.slot_.blob); break;
    case Held::Shared: std::construct_at(&slot_.shared, other.slot_.shared); break;
    case Held::Array: std::construct_at(&slot_.array, other.slot_.array); break;
    case Held::Floats: std::construct_at(&slot_.floats, other.slot_.floats); break;
    case Held::Plain: unreachable("copy_owned called on a plain value");
  }
  held_ = other.held_;
}

// Needs a destination that owns nothing, as copy_owned does. From a Plain source only the tag
// crosses over, not its number or inline characters.
void Value::take_owned(Value& other) noexcept {
  tag_ = other.tag_;
  held_ = other.held_;
  inline_size_ = 0;
  switch (other.held_) {
    case Held::HeapText: std::construct_at(&slot_.heap, std::move(other.slot_.heap)); break;
    case Held::Blob: std::construct_at(&slot_.blob, std::move(other.slot_.blob)); break;
    case Held::Shared: std::construct_at(&slot_.shared, std::move(other.slot_.shared)); break;
    case Held::Array: std::construct_at(&slot_.array, std::move(other.slot_.array)); break;
    case Held::Floats: std::construct_at(&slot_.floats, std::move(other.slot_.floats)); break;
    case Held::Plain: break;
  }
  // A moved-from member is still alive and needs its destructor; this also turns the source into
  // NULL.
  other.release();
}

void Value::release() noexcept {
  switch (held_) {
    case Held::HeapText: std::destroy_at(&slot_.heap); break;
    case Held::Blob: std::destroy_at(&slot_.blob); break;
    case Held::Shared: std::destroy_at(&slot_.shared); break;
    case Held::Array: std::destroy_at(&slot_.array); break;
    case Held::Floats: std::destroy_at(&slot_.floats); break;
    case Held::Plain: break;
  }
  tag_ = TypeTag::Null;
  held_ = Held::Plain;
  inline_size_ = 0;
}

DataType Value::data_type() const noexcept {
  if (tag_ == TypeTag::Vector) {
    // Only the low 16 bits of the count survive: 1536 floats give dimension 1536, 65,537 give 1.
    return DataType::vector(static_cast<std::uint16_t>(slot_.floats->size()));
  }
  return DataType(tag_);
}

const SharedBytes& Value::shared_bytes_ptr() const {
  if (held_ != Held::Shared) wrong_tag(TypeTag::Jsonb);
  return slot_.shared;
}

std::span<const std::uint8_t> Value::shared_bytes() const { return *shared_bytes_ptr(); }

std::span<const std::uint8_t> Value::byte_payload() const {
  switch (tag_) {
    case TypeTag::Text:
    case TypeTag::Json: {
      const std::string_view s = text_view();
      return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }
    case TypeTag::Blob: return slot_.blob;
    case TypeTag::Jsonb:
    case TypeTag::TsVector:
    case TypeTag::TsQuery: return *slot_.shared;
    default: wrong_tag(TypeTag::Text);
  }
}

// Copies the characters, since std::string cannot adopt a char[] block or inline bytes; the value
// keeps its payload.
std::string Value::take_text() && {
  if (tag_ != TypeTag::Text && tag_ != TypeTag::Json) wrong_tag(TypeTag::Text);
  return std::string(text_view());
}

void Value::wrong_tag(TypeTag wanted) const {
  unreachable(fmt::format("value of type {} read as {}", type_tag_name(tag_), type_tag_name(wanted)));
}

}  // namespace orvanta::sql
