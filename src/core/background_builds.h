// BackgroundBuilds: index builds that run beside the calls needing them, on
// the TBB pool, so that no query or recall waits for one. At most one job
// runs per key (an index, a region); a second start under a busy key is
// refused and the caller answers without the index meanwhile.
//
// Layer: core. A job receives a Lease: while the lease is held the engine
// that started the job stays open (its close waits for every lease after
// tripping the leases' cancel token), so the job may read the engine's
// snapshots and keys. Once it releases the lease it must touch nothing of the
// engine but shared objects it holds a reference to (a cache, a cache cell),
// and it stops its remaining work once the token trips (a copy of the token
// taken before the release stays valid). A job no thread has taken when the
// engine closes never runs: the close destroys it.
// Without pool threads (one core, or the pool limited to one) a job runs on
// a thread of its own. A process forked while jobs ran never waits for them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cancel_token.h"

namespace orvanta {

class BackgroundBuilds {
  struct State;

 public:
  class Lease {
   public:
    explicit Lease(std::shared_ptr<State> state) noexcept;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    // Tripped when the engine closes.
    const CancelTokenRef& cancel() const noexcept;
    // Gives the engine back; later calls do nothing.
    void release() noexcept;

   private:
    std::shared_ptr<State> state_;
  };

  using Job = std::function<void(Lease&)>;

  BackgroundBuilds();
  ~BackgroundBuilds();
  BackgroundBuilds(const BackgroundBuilds&) = delete;
  BackgroundBuilds& operator=(const BackgroundBuilds&) = delete;

  // Queues `job` under `key`; false when a job under `key` is queued or
  // running, the builds are closed or no thread could take it. A job's exceptions end it quietly.
  bool start(const std::string& key, Job job);
  // Whether a job under `key` is queued or running.
  bool busy(const std::string& key) const;
  // Waits until no job under `key` is queued or running; returns sooner once
  // `token` trips or the builds close, and at once in a forked process.
  void wait(const std::string& key, const CancelTokenRef& token) const;
  // Trips the cancel token, refuses later starts, destroys the jobs no
  // thread has taken yet and waits until every running job's lease is
  // released. Jobs past their lease may still run until they see the token.
  void close() noexcept;
  // Waits until no job is queued or running (tests and benchmarks).
  void wait_idle() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvanta
