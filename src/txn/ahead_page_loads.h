// AheadPageLoads: committed pages loaded on pool threads while the writer
// goes on, for a walk that will read them next.
//
// A write-side scan loads the next siblings of its leaf side by side
// (WriteContext::prefetch_committed), but waits for them: a million-row walk
// spent a quarter of its time in those waits. Here the siblings after them
// are loaded while the writer works through the ones it has, and handed over
// when it asks for them. One batch is under way at a time; the loads run in
// an arena of their own that the writer never enters, so its own parallel
// loops neither pick them up nor wait behind them. Without pool threads
// nothing is loaded ahead.
//
// The writer never waits for a pool thread to come free: a batch no pool
// thread has started when the writer asks for it is withdrawn, and its pages
// are left to their own loads. Only a batch already loading is waited for.
//
// Lifetime: `take`, `drop` and the destructor end the batch under way
// (withdrawn or waited for), so no load runs after them and whatever the
// loads read outlives them.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "buffer/shared_page.h"
#include "common/page_id.h"

namespace orvanta {

class AheadPageLoads {
 public:
  // What runs once before a batch's loads (told its ids), and the load of
  // one page; a null result leaves the page to its own load.
  using Prepare = std::function<void(std::span<const PageId>)>;
  using Load = std::function<SharedPage(PageId)>;

  AheadPageLoads();
  ~AheadPageLoads();
  AheadPageLoads(const AheadPageLoads&) = delete;
  AheadPageLoads& operator=(const AheadPageLoads&) = delete;

  // Starts `prepare(ids)` and then `load(id)` for each of `ids` (a batch
  // under way is dropped first). Both must stay callable until the batch is
  // taken or dropped.
  void start(std::span<const PageId> ids, Prepare prepare, Load load);
  // Ends the batch under way and hands it over: its ids, and beside each the
  // page or null. Both empty when none was started or no pool thread had
  // started it yet.
  void take(std::vector<PageId>& ids, std::vector<SharedPage>& pages);
  // Ends the batch under way (withdrawn or waited for) and forgets it.
  void drop() noexcept;

 private:
  struct Batch;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvanta
