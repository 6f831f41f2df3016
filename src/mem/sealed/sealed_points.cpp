/*
 * Opens one sealed row's vector and appends it to the build as an index point, tagged with a
 * numeric code for its kind.
 */
#include "mem/sealed/sealed_points.h"

#include "mem/atoms/atom_keys.h"
#include "mem/atoms/atom_sealing.h"

namespace orvanta::mem {

Result<bool, MemoryError> collect_sealed_point(SealedPointBuild& build, std::int64_t atom_id,
                                               std::string_view kind,
                                               std::span<const std::uint8_t> sealed,
                                               const AtomKeyEntry& key) {
  WipingVector<float> vector =
      ORV_TRY(open_sealed_vector(build.atom_wrap_key, key.wrapped_key, atom_id, sealed));
  const auto code = static_cast<std::uint32_t>(build.kind_codes.size());
  // The map's size is the next free code, and try_emplace keeps a code already given: kinds a, b,
  // a get 0, 1, 0.
  const std::uint32_t kind_code = build.kind_codes.try_emplace(std::string(kind), code).first->second;
  build.points.push_back(
      vector::AnnBuildRow{std::move(vector), static_cast<std::uint64_t>(atom_id), {kind_code}});
  return true;
}

}  // namespace orvanta::mem
