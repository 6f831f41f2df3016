#include "sql/value/value.h"

#include <type_traits>

#include <fmt/core.h>

#include "common/internal_error.h"

namespace orvanta::sql {

Value Value::owned_text(TypeTag tag, std::string_view v) {
  Value out;
  out.tag_ = tag;
  if (v.size() <= kInlineTextBytes) {
    if (!v.empty()) std::memcpy(out.slot_.chars, v.data(), v.size());
    out.inline_size_ = static_cast<std::uint8_t>(v.size());
    return out;
  }
  return make(tag, Held::HeapText, &Slot::heap, heap_text(v));
}

Value Value::text_concat(std::span<const std::string_view> pieces) {
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  if (total <= kInlineTextBytes) {
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    return owned_text(TypeTag::Text, joined);
  }
  auto bytes = std::make_unique_for_overwrite<char[]>(total);
  std::size_t at = 0;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(bytes.get() + at, piece.data(), piece.size());
    at += piece.size();
  }
  return make(TypeTag::Text, Held::HeapText, &Slot::heap, HeapText{std::move(bytes), total, total});
}

Value::HeapText Value::heap_text(std::string_view v) {
  auto bytes = std::make_unique_for_overwrite<char[]>(v.size());
  std::memcpy(bytes.get(), v.data(), v.size());
  return HeapText{std::move(bytes), v.size(), v.size()};
}

Value Value::array(std::vector<Value> v) {
  return array_shared(std::make_shared<const std::vector<Value>>(std::move(v)));
}

Value Value::vector(std::vector<float> v) {
  return vector_shared(std::make_shared<const std::vector<float>>(std::move(v)));
}

void Value::copy_owned(const Value& other) {
  with_held_member(other.held_, [&]<class T>(T Slot::*member) {
    if constexpr (std::is_same_v<T, HeapText>) {
      std::construct_at(&slot_.heap, heap_text(other.text_view()));
    } else {
      std::construct_at(&(slot_.*member), other.slot_.*member);
    }
  });
  tag_ = other.tag_;
  held_ = other.held_;
}

void Value::assign_owned(const Value& other) {
  if (held_ != other.held_) {
    Value copy(other);
    *this = std::move(copy);
    return;
  }
  // The same kind of resource: reuse it (a text block large enough takes the
  // new bytes, a BLOB keeps its capacity, a shared buffer swaps references).
  // These copy before they drop, so `other` may live inside the payload being
  // replaced, or be this value itself: nothing of `other` is read after them.
  const TypeTag tag = other.tag_;
  with_held_member(held_, [&]<class T>(T Slot::*member) {
    if constexpr (std::is_same_v<T, HeapText>) {
      HeapText& heap = slot_.heap;
      const std::string_view from = other.text_view();
      if (from.size() > heap.capacity) {
        heap = heap_text(from);
      } else {
        std::memmove(heap.bytes.get(), from.data(), from.size());
        heap.size = from.size();
      }
    } else {
      slot_.*member = other.slot_.*member;
    }
  });
  tag_ = tag;
}

void Value::copy_assign_owned(const Value& other) {
  if (other.held_ != Held::Plain) {
    assign_owned(other);
    return;
  }
  // `other` may live inside the payload this drops: copy it out first.
  Value kept(other);
  release();
  copy_plain(kept);
}

void Value::move_assign_owned(Value& other) noexcept {
  if (this == &other) return;
  if (held_ == Held::Array) {
    // `other` may be an element of the array this drops: move it out first.
    Value taken(std::move(other));
    release();
    take_owned_or_plain(taken);
    return;
  }
  // Any other payload holds bytes or floats, never a value: `other` lives
  // outside it.
  if (held_ != Held::Plain) release();
  take_owned_or_plain(other);
}

void Value::destroy_owned() noexcept {
  with_held_member(held_, [&](auto member) { std::destroy_at(&(slot_.*member)); });
}

DataType Value::data_type() const noexcept {
  if (tag_ == TypeTag::Vector) {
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

std::string Value::take_text() && {
  if (tag_ != TypeTag::Text && tag_ != TypeTag::Json) wrong_tag(TypeTag::Text);
  return std::string(text_view());
}

void Value::wrong_tag(TypeTag wanted) const {
  unreachable(fmt::format("value of type {} read as {}", type_tag_name(tag_), type_tag_name(wanted)));
}

}  // namespace orvanta::sql
