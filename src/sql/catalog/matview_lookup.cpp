// Catalog::lookup_matview: materialized views are held under their
// ASCII-lower-cased names; other bytes are compared unchanged.
#include "common/identifier.h"
#include "sql/catalog/catalog.h"

namespace orvanta::sql::catalog {

const MatviewDef* Catalog::lookup_matview(std::string_view name) const {
  if (materialized_views_.empty()) return nullptr;
  const auto it = materialized_views_.find(ascii_lowercase(name).view());
  return it == materialized_views_.end() ? nullptr : &it->second;
}

}  // namespace orvanta::sql::catalog
