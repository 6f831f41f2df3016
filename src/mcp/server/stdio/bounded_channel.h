// A bounded channel between the threads of one stdio connection: any number
// of senders, one receiver, at most `capacity` items waiting.
//
// Layer: mcp (server/stdio). The channel closes for the receiver when every
// Sender is gone (recv then drains what is left and answers none), and for
// the senders when the Receiver is gone (send and offer then fail at once and
// hand the item back untouched). The connection uses three of them: the
// request queue (capacity 16, offered without waiting), the frame channel to
// the writer (capacity 1, sent with waiting) and the one-slot outcome of a
// legacy initialize (one bool).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvanta::mcp {

namespace channel_detail {

// The wait before a thread sleeps on the channel: some tens of microseconds
// of polling. A busy connection thus hands requests and frames between its
// threads without sleeping and waking, which costs more than the work of a
// small request; an idle one sleeps.
class BriefSpin {
 public:
  // False once the wait is over.
  bool keep_going() noexcept;

 private:
  int rounds_ = 0;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable readable;  // an item arrived, or the last sender left
  std::condition_variable writable;  // room was made, or the receiver left
  std::deque<T> items;
  std::size_t capacity;     // items that may wait; at least 1
  std::size_t senders = 1;  // live Sender handles
  bool receiver_alive = true;
  int receivers_waiting = 0;  // threads asleep on `readable`
  int senders_waiting = 0;    // threads asleep on `writable`
  // Mirrors of the state above, polled before sleeping (BriefSpin).
  std::atomic<std::size_t> size{0};
  std::atomic<bool> closed_for_receiver{false};
  std::atomic<bool> closed_for_senders{false};
};

// Polls `ready` for a brief while; true once it holds.
template <class Ready>
bool spin_until(Ready ready) {
  BriefSpin spin;
  while (!ready()) {
    if (!spin.keep_going()) return false;
  }
  return true;
}

}  // namespace channel_detail

enum class OfferOutcome : std::uint8_t {
  Sent,    // the item is in the channel
  Full,    // no room; the item was not taken
  Closed,  // the receiver is gone; the item was not taken
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Puts `item` in the channel without waiting; takes it only when Sent.
  OfferOutcome offer(T& item) {
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return OfferOutcome::Closed;
    if (state_->items.size() >= state_->capacity) return OfferOutcome::Full;
    push(lock, item);
    return OfferOutcome::Sent;
  }

  // Puts `item` in the channel, waiting while it is full. False when the
  // receiver is gone; the item was then not taken.
  bool send(T& item) {
    auto& state = *state_;
    channel_detail::spin_until([&] {
      return state.closed_for_senders.load(std::memory_order_acquire) ||
             state.size.load(std::memory_order_acquire) < state.capacity;
    });
    std::unique_lock lock(state.mutex);
    while (state.receiver_alive && state.items.size() >= state.capacity) {
      ++state.senders_waiting;
      state.writable.wait(lock);
      --state.senders_waiting;
    }
    if (!state.receiver_alive) return false;
    push(lock, item);
    return true;
  }
  bool send(T&& item) { return send(item); }

  // Lets go of this handle; the last one closes the channel for the receiver.
  void reset() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->closed_for_receiver.store(true, std::memory_order_release);
        state_->readable.notify_all();
      }
    }
    state_.reset();
  }

 private:
  // Appends under `lock`, then wakes a sleeping receiver after unlocking, so
  // that it does not wake only to wait for the mutex.
  void push(std::unique_lock<std::mutex>& lock, T& item) {
    state_->items.push_back(std::move(item));
    state_->size.store(state_->items.size(), std::memory_order_release);
    const bool wake = state_->receivers_waiting > 0;
    lock.unlock();
    if (wake) state_->readable.notify_one();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item, waiting while the channel is empty; none once every
  // sender is gone and nothing is left.
  std::optional<T> recv() {
    auto& state = *state_;
    channel_detail::spin_until([&] {
      return state.size.load(std::memory_order_acquire) > 0 ||
             state.closed_for_receiver.load(std::memory_order_acquire);
    });
    std::unique_lock lock(state.mutex);
    while (state.items.empty() && state.senders > 0) {
      ++state.receivers_waiting;
      state.readable.wait(lock);
      --state.receivers_waiting;
    }
    if (state.items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state.items.front()));
    state.items.pop_front();
    state.size.store(state.items.size(), std::memory_order_release);
    const bool wake = state.senders_waiting > 0;
    lock.unlock();
    if (wake) state.writable.notify_one();
    return item;
  }

  // Closes the channel for the senders; items still waiting are released.
  void reset() noexcept {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->closed_for_senders.store(true, std::memory_order_release);
      left.swap(state_->items);
      state_->size.store(0, std::memory_order_release);
      state_->writable.notify_all();
    }
    state_.reset();
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A new channel with one sender handle; copy it for more senders.
template <class T>
Channel<T> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return Channel<T>{Sender<T>(state), Receiver<T>(std::move(state))};
}

}  // namespace orvanta::mcp
