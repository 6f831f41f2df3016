// The requests of one connection that carry an id and are not yet answered.
//
// Layer: mcp (server/stdio). An entry is shared by the table, the queued
// request and the response frame on its way to the writer; its state moves
// only forward, from pending to answered or from pending to cancelled, each
// by one compare-and-swap, so a request is answered or cancelled, never both.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/cancel_token.h"
#include "mcp/server/stdio/request_id.h"

namespace orvanta::mcp {

enum class InFlightState : std::uint8_t {
  Pending = 0,
  Answered = 1,   // a response has been claimed for the request
  Cancelled = 2,  // the request gets no response
};

struct InFlightEntry {
  CancelTokenRef cancel = std::make_shared<CancelToken>();  // tripped once, by a cancellation
  std::atomic<InFlightState> state{InFlightState::Pending};
  bool cancellable = true;  // false only for an "initialize" request

  // Pending to answered; false when the request was cancelled first.
  bool claim() noexcept {
    InFlightState expected = InFlightState::Pending;
    return state.compare_exchange_strong(expected, InFlightState::Answered);
  }
  // Pending to cancelled, for a cancellable entry, tripping its token; false
  // when the entry cannot be cancelled or was answered or cancelled before.
  bool cancel_if_pending() noexcept {
    InFlightState expected = InFlightState::Pending;
    if (!cancellable) return false;
    if (!state.compare_exchange_strong(expected, InFlightState::Cancelled)) return false;
    cancel->trip();
    return true;
  }
};

using InFlightEntryRef = std::shared_ptr<InFlightEntry>;

// The entries of one connection by request id. Its mutex is held only for one
// lookup, insertion, removal or collection, never while an entry changes and
// never together with another lock.
class InFlightTable {
 public:
  // A new pending entry under `id`, or none when the id is already in flight
  // (the table is then unchanged).
  InFlightEntryRef insert(const RequestId& id, bool cancellable);
  bool contains(const RequestId& id) const;

 private:
  friend void cancel_in_flight(InFlightTable& table, const RequestId& id);
  friend void cancel_all_in_flight(InFlightTable& table);
  friend void in_flight_remove(InFlightTable& table, const RequestId& id,
                               const InFlightEntryRef& entry);

  mutable std::mutex mutex_;
  std::unordered_map<RequestId, InFlightEntryRef, RequestIdHash> entries_;
};

// Cancels the pending, cancellable entry of `id`, if any; the entry stays.
void cancel_in_flight(InFlightTable& table, const RequestId& id);
// Cancels every pending, cancellable entry; the entries stay.
void cancel_all_in_flight(InFlightTable& table);
// Removes the entry of `id` only while it is `entry` itself, so that a later
// request under a reused id is never removed in its place. Wakes nobody.
void in_flight_remove(InFlightTable& table, const RequestId& id, const InFlightEntryRef& entry);

}  // namespace orvanta::mcp
