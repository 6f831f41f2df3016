// The diagnostic rendering of a Value: its kind's variant name with the
// content in parentheses (Null, Integer(5), Real(1.5), Text("x"),
// Blob([1, 2])). Every layer that names an offending stored value in a
// message or a debug tree uses this one form.
//
// Layer: sql (values).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::sql {

class Value;
enum class TypeTag : std::uint16_t;

// "Integer", "Text", ...: the variant name of a tag.
const char* type_tag_variant(TypeTag tag) noexcept;

// Appends s in double quotes, with '"' and '\\' escaped and control bytes
// as \xNN.
void append_debug_quoted(std::string& out, std::string_view s);

// Texts are quoted with '"' and '\' escaped and control bytes as \xNN; blobs
// list their bytes in decimal; other kinds show their display text.
std::string value_debug_string(const Value& value);

}  // namespace orvanta::sql
