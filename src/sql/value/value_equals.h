// value_equals: the value equality behind the `=` operator, IN lists and the
// probes of value sets.
//
// Layer: sql (values). Unlike Value::cmp it compares INTERVAL values field by
// field ('1 month' is not '30 days' here), takes every REAL NaN (of either
// sign, any payload) as one value and VECTOR elements bit for bit. Two NULLs are equal (which matters for ARRAY
// elements); the operators return NULL for a NULL operand before asking.
#pragma once

#include "sql/value/value.h"

namespace orvanta::sql {

bool value_equals(const Value& a, const Value& b) noexcept;

// A REAL NaN, of either sign and any payload.
bool is_real_nan(const Value& v) noexcept;

}  // namespace orvanta::sql
