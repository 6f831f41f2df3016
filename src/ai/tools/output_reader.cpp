/*
 * Moves a child's output from pipes to one waiting receiver. Each reader thread polls its pipe
 * together with a stop event the whole set shares, gathers bytes up to a cap, then queues a single
 * message under the channel's mutex. The channel has no closed flag: the end is an empty queue
 * with no open sender left.
 */
#include "ai/tools/output_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvanta::ai {

struct CaptureChannel::Sender::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CapturedOutput> messages;
  std::size_t open_senders = 0;
};

CaptureChannel::Sender& CaptureChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    // Gives up the end held so far first; otherwise its channel would count that sender forever
    // and never report Closed.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CaptureChannel::Sender::~Sender() { release(); }

void CaptureChannel::Sender::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->open_senders;
  }
  // Needed even when nothing was queued, since a count reaching zero also ends the wait. Clearing
  // the pointer afterwards makes a second release do nothing.
  state_->changed.notify_all();
  state_.reset();
}

void CaptureChannel::Sender::send(CapturedOutput output) && {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->messages.push_back(std::move(output));
  }
  // The message is queued before the count drops, so a receiver cannot see Closed ahead of it.
  release();
}

CaptureChannel::CaptureChannel() : state_(std::make_shared<Sender::State>()) {}

CaptureChannel::Sender CaptureChannel::sender() {
  std::lock_guard lock(state_->mutex);
  ++state_->open_senders;
  return Sender(state_);
}

CaptureChannel::Received CaptureChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  const bool ready = state_->changed.wait_until(lock, deadline, [&] {
    return !state_->messages.empty() || state_->open_senders == 0;
  });
  // A queued message wins over Closed: after two senders have sent, two calls give messages and
  // the third gives Closed.
  if (!state_->messages.empty()) {
    Received received{Received::Status::Message, std::move(state_->messages.front())};
    state_->messages.pop_front();
    return received;
  }
  return Received{ready ? Received::Status::Closed : Received::Status::TimedOut, {}};
}

void read_captured_output(int fd, std::size_t cap, std::uint8_t stream, CaptureChannel::Sender sender,
                          int stop_fd) {
  constexpr std::size_t kChunk = 8192;
  CapturedOutput output{stream, {}, false};
  char chunk[kChunk];
  for (;;) {
    pollfd events[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(events, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // The stop event is tested before the pipe, so it ends the loop even while data keeps coming;
    // the bytes kept so far are still sent.
    if (ready < 0 || events[1].revents != 0) break;
    // Data, or the end of the stream (POLLHUP), which the read reports.
    const ssize_t got = ::read(fd, chunk, kChunk);
    // A signal that lands before any byte is not a failure of the stream.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const auto size = static_cast<std::size_t>(got);
    // Cannot wrap, as the kept bytes never exceed the cap. With a cap of 10000, a first read of
    // 8192 leaves room for 1808; a second full read adds those 1808 and sets truncated.
    const std::size_t room = cap - output.bytes.size();
    // Past the cap everything is read and dropped, so the child never blocks.
    if (size > room) output.truncated = true;
    output.bytes.append(chunk, size < room ? size : room);
  }
  ::close(fd);
  std::move(sender).send(std::move(output));
}

OutputReaders::StopEvent::~StopEvent() {
  if (fd >= 0) ::close(fd);
}

std::expected<OutputReaders, int> OutputReaders::create() {
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return std::unexpected(errno);
  OutputReaders readers(stop_fd);
  readers.threads_.reserve(2);  // one per output stream: starting one then allocates nothing
  return readers;
}

void OutputReaders::start(int fd, std::size_t cap, std::uint8_t stream, CaptureChannel::Sender sender) {
  try {
    threads_.emplace_back(read_captured_output, fd, cap, stream, std::move(sender), stop_fd_.fd);
  } catch (const std::system_error&) {
    ::close(fd);
    throw;
  }
}

void OutputReaders::stop_and_join() noexcept {
  // Lets the destructor run harmlessly after an explicit call, which has already emptied the
  // vector.
  if (threads_.empty()) return;
  // The counter stays non-zero, so the event stays readable for every reader.
  const std::uint64_t one = 1;
  while (::write(stop_fd_.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace orvanta::ai
