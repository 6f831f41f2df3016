// Memory::fetch_one: the fetch by ids of a single atom.
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"

namespace orvanta::mem {

Result<std::optional<UnsealedAtom>, MemoryError> Memory::fetch_one(std::string_view region,
                                                                   std::int64_t id) {
  std::vector<std::optional<UnsealedAtom>> fetched =
      ORV_TRY(fetch_by_ids(region, std::span<const std::int64_t>(&id, 1)));
  return std::move(fetched.front());
}

}  // namespace orvanta::mem
