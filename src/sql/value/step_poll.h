// StepPoll: the cancellation poll of a long loop over values (tokens, nodes,
// join probes): it counts steps and reads the statement's cancel flag before
// every step whose 0-based number is a multiple of 256, the first included.
//
// Layer: sql (values). Without a flag it never fails.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "sql/value/cancel_flag.h"
#include "sql/value/sql_error.h"

namespace orvanta::sql {

class StepPoll {
 public:
  explicit StepPoll(const CancelFlag* flag) noexcept : flag_(flag) {}

  Result<void, SqlError> step() {
    if (flag_ != nullptr && steps_++ % 256 == 0 && is_cancelled(flag_)) {
      return std::unexpected(cancelled_error());
    }
    return {};
  }
  // Reads the flag now, outside the step count.
  Result<void, SqlError> check() const {
    if (is_cancelled(flag_)) return std::unexpected(cancelled_error());
    return {};
  }
  const CancelFlag* flag() const noexcept { return flag_; }

 private:
  const CancelFlag* flag_;
  std::uint64_t steps_ = 0;
};

}  // namespace orvanta::sql
