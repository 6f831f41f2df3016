// The memory tables as SQL sees them: the schema script that creates them
// (its text is the tables' stored format towards SQL) and the checks an
// engine runs on an existing database before it uses them.
//
// Layer: mem.
#pragma once

#include <memory>
#include <string_view>

#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::mem {

// Eleven statements, each ending with ";", separated by line feeds.
std::string_view memory_schema_script() noexcept;

// Runs the schema script, refuses a memory_regions table from before region
// erasure, and creates or checks the cursor index of every encrypted atom
// table, on a connection of its own.
Result<void, MemoryError> prepare_memory_tables(const std::shared_ptr<DatabaseCore>& core);

// Whether the database holds memory tables an embedder-free reader can use,
// without creating or changing anything: "memory schema is not present"
// without memory_regions, else "incompatible memory schema: memory_regions
// lacks '{}'" naming the first missing column it reads. The cancel token in
// force is polled before and after.
Result<void, MemoryError> check_maintenance_schema(const std::shared_ptr<DatabaseCore>& core);

}  // namespace orvanta::mem
