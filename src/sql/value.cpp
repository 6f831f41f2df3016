#include "sql/value.h"

#include <fmt/format.h>

#include "common/internal_error.h"

namespace orvanta::sql {

Value Value::array(std::vector<Value> v) {
  return Value(in<14>(), std::make_shared<const std::vector<Value>>(std::move(v)));
}

Value Value::vector(std::vector<float> v) {
  return Value(in<15>(), std::make_shared<const std::vector<float>>(std::move(v)));
}

DataType Value::data_type() const noexcept {
  if (tag() == TypeTag::Vector) {
    return DataType::vector(static_cast<std::uint16_t>(std::get<15>(payload_)->size()));
  }
  return DataType(tag());
}

const SharedBytes& Value::shared_bytes_ptr() const {
  switch (payload_.index()) {
    case 11: return *std::get_if<11>(&payload_);
    case 12: return *std::get_if<12>(&payload_);
    case 13: return *std::get_if<13>(&payload_);
    default: wrong_tag(11);
  }
}

std::span<const std::uint8_t> Value::shared_bytes() const { return *shared_bytes_ptr(); }

std::span<const std::uint8_t> Value::byte_payload() const {
  auto as_bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()),
                                         s.size());
  };
  switch (payload_.index()) {
    case 3: return as_bytes(*std::get_if<3>(&payload_));
    case 4: return *std::get_if<4>(&payload_);
    case 10: return as_bytes(*std::get_if<10>(&payload_));
    case 11:
    case 12:
    case 13: return shared_bytes();
    default: wrong_tag(3);
  }
}

std::string Value::take_text() && {
  if (payload_.index() == 3) return std::move(*std::get_if<3>(&payload_));
  if (payload_.index() == 10) return std::move(*std::get_if<10>(&payload_));
  wrong_tag(3);
}

void Value::wrong_tag(std::size_t wanted) const {
  unreachable(fmt::format("value of type {} read as {}", type_tag_name(tag()),
                          type_tag_name(static_cast<TypeTag>(wanted))));
}

}  // namespace orvanta::sql
