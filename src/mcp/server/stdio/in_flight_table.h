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

#include "common/cancel_token.h"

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
};

using InFlightEntryRef = std::shared_ptr<InFlightEntry>;

}  // namespace orvanta::mcp
