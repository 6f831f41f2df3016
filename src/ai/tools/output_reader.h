// Readers of a child process's output streams, one thread per stream, for the
// command tool. Each reader drains its pipe to the end whatever the child
// writes, so the child never blocks on a full pipe, keeps at most a cap of
// bytes, and hands what it kept to the waiting caller over one shared channel.
// A reader also stops when told to, so that a process holding a pipe open
// (one that left the child's process group) cannot keep it running.
//
// Layer: ai. These threads are the only threads of the tools; each owns its
// pipe's read end and closes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// Reads `fd` in chunks of at most 8192 bytes until end of stream, a failed
// read, or `stop_fd` turning readable, keeping the first `cap` bytes; then
// closes `fd` and sends one message {stream, kept bytes, truncated}.
void read_captured_output(int fd, std::size_t cap, std::uint8_t stream, CaptureChannel::Sender sender,
                          int stop_fd);

// The reader threads of one child, with the stop event they watch. Every
// thread has ended once stop_and_join returns, and so once the set is gone.
class OutputReaders {
 public:
  // A set without threads; the errno value when no stop event can be made.
  static std::expected<OutputReaders, int> create();
  OutputReaders(OutputReaders&&) noexcept = default;
  OutputReaders& operator=(OutputReaders&&) = delete;
  OutputReaders(const OutputReaders&) = delete;
  ~OutputReaders() { stop_and_join(); }

  // A reader of `fd` on a thread of its own. When no thread can be started,
  // `fd` is closed, the sender released, and the std::system_error of
  // std::thread passed on.
  void start(int fd, std::size_t cap, std::uint8_t stream, CaptureChannel::Sender sender);
  int started() const noexcept { return static_cast<int>(threads_.size()); }
  // Tells every reader to stop (one that reached its end already has) and
  // waits for all of them.
  void stop_and_join() noexcept;

 private:
  explicit OutputReaders(int stop_fd) : stop_fd_(stop_fd) {}
  struct StopEvent {
    explicit StopEvent(int fd) noexcept : fd(fd) {}
    StopEvent(StopEvent&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    ~StopEvent();
    int fd;
  };
  StopEvent stop_fd_;
  std::vector<std::thread> threads_;
};

}  // namespace orvanta::ai
