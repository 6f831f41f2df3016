// SyncMode: the durability level of commits (option texts "full", "normal",
// "off"). Only the commit acts on it.
#pragma once

#include <cstdint>

namespace orvanta {

enum class SyncMode : std::uint8_t {
  Full = 0,    // every commit step synced
  Normal = 1,  // the final sync after the selector byte is left out
  Off = 2,     // slot and selector written together, no sync, no digests
};

}  // namespace orvanta
