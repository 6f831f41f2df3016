// .audit without arguments: every entry of the audit log's retained history,
// oldest generation first, after the whole history verified.
//
// Layer: cli.
#pragma once

#include "cli/message_writer.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::cli {

// True after the listing and its total line; false after an error line.
bool audit_listing_command(DatabaseCore& database, MessageWriter& writer);

}  // namespace orvanta::cli
