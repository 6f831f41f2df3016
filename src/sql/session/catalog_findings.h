// The SQL catalog's part of the integrity check: a permanent table's foreign
// key whose table is gone (a file written when a key could name a TEMP
// table) is reported as dangling_foreign_key; dropping the key's column
// removes it.
//
// Layer: sql/session.
#pragma once

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::sql::session {

// Registers the catalog's findings on the engine (once; later calls keep the
// first).
void register_catalog_findings(DatabaseCore& database);

}  // namespace orvanta::sql::session
