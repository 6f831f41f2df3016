#include "txn/pool_threads.h"

#include <tbb/global_control.h>
#include <tbb/info.h>

namespace orvanta {

bool pool_has_threads() noexcept {
  return tbb::info::default_concurrency() > 1 &&
         tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism) > 1;
}

}  // namespace orvanta
