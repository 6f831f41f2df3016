// CAST at evaluation: conversions among INTEGER, REAL, TEXT, BLOB, BOOLEAN and
// VECTOR decided here; the date/time, JSON, text-search and ARRAY targets go
// through Value::cast, whose refusal becomes the "cannot cast" message. TEXT
// cast to TSVECTOR or TSQUERY reads the value's text form (fts/text_form_read.h),
// so that the literals a dump writes load again; Value::cast itself has no
// such conversion, and a column of those types takes no TEXT.
//
// Layer: sql/eval. Every refusal is InvalidValue. With an interrupt flag the
// conversions whose cost grows with the value (JSON text, JSONB, tsvector,
// tsquery and array rendering) poll it, and a tripped flag is always the
// cancellation error, never a "cannot cast" message.
#pragma once

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/data_type.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta::sql::eval {

Result<Value, SqlError> eval_cast(Value value, DataType target);
Result<Value, SqlError> eval_cast_with_interrupt(Value value, DataType target,
                                                 const CancelFlag* interrupt);

}  // namespace orvanta::sql::eval
