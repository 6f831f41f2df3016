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
};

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
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return OfferOutcome::Closed;
    if (state_->items.size() >= state_->capacity) return OfferOutcome::Full;
    state_->items.push_back(std::move(item));
    state_->readable.notify_one();
    return OfferOutcome::Sent;
  }

  // Puts `item` in the channel, waiting while it is full. False when the
  // receiver is gone; the item was then not taken.
  bool send(T& item) {
    std::unique_lock lock(state_->mutex);
    state_->writable.wait(lock, [&] {
      return !state_->receiver_alive || state_->items.size() < state_->capacity;
    });
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->readable.notify_one();
    return true;
  }
  bool send(T&& item) { return send(item); }

  // Lets go of this handle; the last one closes the channel for the receiver.
  void reset() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->readable.notify_all();
    }
    state_.reset();
  }

 private:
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
    std::unique_lock lock(state_->mutex);
    state_->readable.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->writable.notify_one();
    return item;
  }

  // Closes the channel for the senders; items still waiting are released.
  void reset() noexcept {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->items);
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
