// The SQL syntax tree: what the parser builds and the lowering reads.
#pragma once

#include "sql/parser/ast_box.h"
#include "sql/parser/ast_common.h"
#include "sql/parser/ast_expr.h"
#include "sql/parser/ast_query.h"
#include "sql/parser/ast_statement.h"
