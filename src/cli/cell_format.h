// The text and JSON forms of one result cell, and CSV field quoting.
//
// Layer: cli.
#pragma once

#include <string>
#include <string_view>

#include "sql/json/json_value.h"
#include "sql/value/value.h"

namespace orvanta::cli {

// The display text of a value in the box, table, csv and line layouts: REAL
// in plain digits (3, 1 and 21 zeros, 0.000001), BLOB as X'0AFF', BOOLEAN as
// true / false, NULL as `null_value`.
std::string cell_text(const sql::Value& value, std::string_view null_value);

// cell_text appended to `out`; NULL, INTEGER and TEXT without a copy.
void append_cell_text(std::string& out, const sql::Value& value, std::string_view null_value);

// The JSON form of a value in the json layout: REAL and VECTOR elements as
// JSON floats (1.0, 1e21, 1e-6; null when not finite), BLOB as
// {"$blob": "0AFF"}, a JSON value as its parsed structure with its number
// digits kept (a string when it does not parse), date and time types as their
// display text.
sql::JsonValue cell_json(const sql::Value& value);

// The text of cell_json for a value whose JSON form is a scalar (every type
// but BLOB, JSON, JSONB, arrays and vectors), appended to `out`; false, with
// nothing appended, for the others.
bool append_scalar_json(std::string& out, const sql::Value& value);

// One CSV field: quoted, with inner quotes doubled, when the text holds a
// comma, a double quote, a line feed or a carriage return; otherwise as is.
std::string csv_quote(std::string_view text);
// The same field appended to `out`.
void append_csv_field(std::string& out, std::string_view text);

}  // namespace orvanta::cli
