#include "cli/sync_commands.h"

#include <fmt/core.h>

#include <array>

#include "common/base64.h"
#include "common/lossy_utf8.h"
#include "core/database_core.h"
#include "crypto/random.h"
#include "sync/noise_handshake.h"
#include "sync/node_id.h"

namespace orvanta::cli {
namespace {

void put_line(MessageWriter& writer, std::string_view text) { (void)writer.write(text); }

}  // namespace

void keygen_command(MessageWriter& writer) {
  SecretArray<sync::kSyncKeySize> key;
  fill_random(key.span());
  // The text is the key too: built in a wiped buffer, with its line break.
  constexpr std::size_t kText = base64_encoded_size(sync::kSyncKeySize);
  SecretArray<kText + 1> line;
  base64_encode_into(key.span(), std::span(reinterpret_cast<char*>(line.data()), kText));
  line[kText] = '\n';
  put_line(writer, std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
}

bool nodeid_command(DatabaseCore& database, MessageWriter& writer) {
  const auto id = database.node_id();
  if (!id) {
    put_line(writer, fmt::format("Error: {}\n", id.error().message()));
    return false;
  }
  put_line(writer, sync::NodeId{*id}.text() + "\n");
  return true;
}

void print_sync_report(std::span<const sync::TableSyncResult> results, MessageWriter& writer) {
  if (results.empty()) {
    put_line(writer, "No tables synced.\n");
    return;
  }
  std::uint64_t total = 0;
  for (const sync::TableSyncResult& result : results) {
    const std::string name = lossy_utf8(
        {reinterpret_cast<const std::uint8_t*>(result.name.data()), result.name.size()});
    put_line(writer, fmt::format("  {}: {} entries\n", name, result.entries));
    total += result.entries;
  }
  put_line(writer, fmt::format("Synced {} table(s), {} total entries.\n", results.size(), total));
}

}  // namespace orvanta::cli
