// Readers of a child process's output streams, one thread per stream, for the
// command tool. Each reader drains its pipe to the end whatever the child
// writes, so the child never blocks on a full pipe, keeps at most a cap of
// bytes, and hands what it kept to the waiting caller over one shared channel.
//
// Layer: ai. These threads are the only threads of the tools; each owns its
// pipe's read end and closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvanta::ai {

// What one reader kept of one stream.
struct CapturedOutput {
  std::uint8_t stream = 0;  // 0 standard output, 1 standard error
  std::string bytes;        // the first bytes of the stream, at most the cap
  bool truncated = false;   // the stream held more than the cap
};

// Several sending ends (one per reader), one receiving caller. The channel's
// state is shared with the senders, so a reader that outlives the caller's
// wait still sends safely.
class CaptureChannel {
 public:
  class Sender {
   public:
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();
    // Delivers the message and releases this sending end.
    void send(CapturedOutput output) &&;

   private:
    friend class CaptureChannel;
    struct State;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
  };

  struct Received {
    enum class Status : std::uint8_t {
      Message,   // `output` holds the next message
      TimedOut,  // the deadline passed first
      Closed,    // no message left and every sending end released
    };
    Status status = Status::Closed;
    CapturedOutput output;
  };

  CaptureChannel();
  // A new sending end; the channel stays open while one is held.
  Sender sender();
  // The next message, in arrival order.
  Received receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Sender::State> state_;
};

// Reads `fd` in chunks of at most 8192 bytes until end of stream or a failed
// read, keeping the first `cap` bytes; then closes `fd` and sends one message
// {stream, kept bytes, truncated}.
void read_captured_output(int fd, std::size_t cap, std::uint8_t stream, CaptureChannel::Sender sender);

// The same on a thread of its own; the caller joins or detaches it. When no
// thread can be started, `fd` is closed, the sender released, and the
// std::system_error of std::thread passed on.
std::thread start_output_reader(int fd, std::size_t cap, std::uint8_t stream,
                                CaptureChannel::Sender sender);

}  // namespace orvanta::ai
