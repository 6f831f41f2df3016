// Debug renderings of the engine's trees, for diagnostics and tests only.
//
// Layer: sql/frontend. A record prints as its name followed by its fields in
// declaration order, `Name { field: value, ... }`; the single-field variants
// print `Name(value)` and the field-less ones their name alone. Texts are
// double-quoted with \" and \\ escaped, optional fields print None or
// Some(...), lists [a, b].
#pragma once

#include <string>

namespace orvanta::sql {
struct Expr;
class Value;
}

namespace orvanta::sql::frontend {

struct OrderByItem;
struct WindowSpec;
struct SelectItem;
struct SelectStmt;
struct QueryBody;
struct SelectQuery;
struct Statement;

std::string debug_string(const Expr& expr);
std::string debug_string(const OrderByItem& item);
std::string debug_string(const WindowSpec& spec);
std::string debug_string(const SelectItem& item);
std::string debug_string(const SelectStmt& select);
std::string debug_string(const QueryBody& body);
std::string debug_string(const SelectQuery& query);
std::string debug_string(const Statement& statement);

}  // namespace orvanta::sql::frontend
