// SpillWriteback: starts the device on the pages a spill wrote, from a pool
// thread instead of the writer's.
//
// Starting write-back (sync_file_range) makes the calling thread build the
// device requests itself and, on a busy device, wait in the block layer's
// write throttling. Called by the writer after each spill, that cost a fill of
// ten million rows about a third of its time. Here one task of the TBB pool
// takes the ranges one after another; the ranges asked for while it runs are
// merged and taken next. It runs in an arena of its own that the writer never
// enters, so the writer's own parallel loops never pick it up.
//
// The hint changes no byte and reports nothing: the commit's sync covers the
// pages whether or not they were started. Without pool threads (one core, or
// the pool's parallelism limited to one) the range is started inline.
//
// Lifetime: the destructor waits for the task, so a page I/O that outlives
// this object outlives every start of it.
#pragma once

#include <cstdint>
#include <memory>

namespace orvanta {

class PageIo;

class SpillWriteback {
 public:
  SpillWriteback();
  ~SpillWriteback();
  SpillWriteback(const SpillWriteback&) = delete;
  SpillWriteback& operator=(const SpillWriteback&) = delete;

  // Starts write-back of file bytes [offset, offset + length) of `io` soon.
  void start(PageIo& io, std::uint64_t offset, std::uint64_t length) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvanta
