#include "mcp/server/stdio/bounded_channel.h"

namespace orvanta::mcp::channel_detail {

namespace {

constexpr int kPauseRounds = 2048;  // some tens of microseconds on current cores

}  // namespace

bool BriefSpin::keep_going() noexcept {
  if (rounds_ >= kPauseRounds) return false;
  ++rounds_;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
  return true;
}

}  // namespace orvanta::mcp::channel_detail
