#include "sql/select/ann_segment_loader.h"

#include "sql/select/ann_index_build.h"

namespace orvanta::sql::select {

Result<SharedAnnEntry, SqlError> load_sql_ann_segment(const AnnLoadRequest& request) {
  return ORV_TRY(rebuild_sql_ann_index(request.source, request.table, request.spec, std::nullopt,
                                       request.generation, request.cancel));
}

}  // namespace orvanta::sql::select
