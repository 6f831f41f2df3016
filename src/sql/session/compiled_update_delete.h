// Compiled UPDATE and DELETE plans: cached statements that change rows by
// primary key without the general executors' target collection, triggers,
// foreign-key actions and index upkeep.
//
// Layer: sql/session. A plan gets a fast program only for a table where none
// of those can apply (no secondary index, no child table, no trigger of the
// event; UPDATE also: no foreign key, no CHECK, no assigned key column).
// Every statement or parameter set the program does not take runs the
// general road with the same session and transaction, so results and errors
// are those of the general executors. A plan never holds a pointer into the
// session catalog: it copies the schema it was planned against, valid for the
// catalog generation of the cache entry that keeps it.
#pragma once

#include "sql/session/compiled_plan.h"

namespace orvanta::sql::session {

// The plan of an UPDATE or DELETE, or null (the general road runs it, and the
// statement is compiled again next time): a missing table, an unknown or
// generated SET column, or another statement kind.
SharedPlan compile_update_delete_plan(Session& session, const frontend::Statement& stmt);

}  // namespace orvanta::sql::session
