// Compiled INSERT plans of cached statements.
//
// Layer: sql/session. A plan runs one of four arms, each with the results
// of the general road for the same statement, transaction and parameters:
//   - the general INSERT (targets the compiler could not prepare: views,
//     materialized views);
//   - the INSERT executor fed the plan's prepared target columns and VALUES
//     slots;
//   - the direct row program (compiled_insert_direct.h): a single VALUES
//     row into a plain table (plain key columns, at most non-unique B-tree
//     indexes, no foreign key), encoded straight from the parameters, where
//     the trivial program does not apply;
//   - the trivial program, for a single VALUES row of parameters and
//     constants into a table whose stored columns are all INTEGER and whose
//     primary key is one INTEGER parameter: the stored row is a precomputed
//     image patched with the parameters, its index entries and foreign-key
//     probes come straight from the parameters, and a parent key once found
//     is remembered by the write transaction until rows of the parent table
//     are deleted or the transaction rolls back to a savepoint. Whatever the
//     program meets that it does not serve (a parameter that is not an
//     INTEGER, NULL among them) sends the row to the executor arm unwritten.
// The trivial program takes a conflict clause only on the primary key of a
// table without secondary index or foreign key: DO NOTHING, or a DO UPDATE
// whose every assignment adds a constant to a stored INTEGER column of a
// table no other table references.
#pragma once

#include "sql/session/compiled_plan.h"

namespace orvanta::sql::frontend {
struct InsertStmt;
}

namespace orvanta::sql::session {

// The plan of a cached INSERT for the current catalog, or null (the general
// road runs it and the compiler is asked again next time).
SharedPlan compile_insert_plan(Session& session, const frontend::InsertStmt& stmt);

// Whether `plan` is an INSERT plan that carries the trivial program, or the
// direct row program (compiled_insert_direct.h).
bool has_trivial_insert_program(const CompiledPlan& plan);
bool has_direct_insert_program(const CompiledPlan& plan);

}  // namespace orvanta::sql::session
