// Transports for the session tests: one that plays a script of received
// messages and records what was sent, and one that answers digest requests
// from another database's tree, as a responder would.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sync/page_digest.h"
#include "sync/sync_transport.h"

namespace orvanta::sync::db_test {

class ScriptedTransport : public SyncTransport {
 public:
  std::deque<SyncMessage> inbound;
  std::vector<SyncMessage> sent;
  // Runs before each receive, with the number of messages received so far.
  std::function<void(std::size_t)> before_recv;

  Result<void, SyncError> send(const SyncMessage& message) override {
    sent.push_back(message);
    on_sent(message);
    return {};
  }
  Result<SyncMessage, SyncError> recv() override {
    if (before_recv) before_recv(received_);
    if (inbound.empty()) return fail(SyncError(SyncError::Closed{}));
    SyncMessage next = std::move(inbound.front());
    inbound.pop_front();
    ++received_;
    return next;
  }
  void close() noexcept override {}

  // What was sent, one line per message: its name, or "Error: <text>".
  std::vector<std::string> sent_lines() const {
    std::vector<std::string> out;
    for (const SyncMessage& m : sent) {
      if (const auto* e = std::get_if<message::Error>(&m)) {
        out.push_back("Error: " + e->message);
      } else {
        out.emplace_back(message_name(m));
      }
    }
    return out;
  }

 protected:
  virtual void on_sent(const SyncMessage&) {}

 private:
  std::size_t received_ = 0;
};

// Answers each DigestRequest from `remote`, the responder's tree.
class TreePeer final : public ScriptedTransport {
 public:
  explicit TreePeer(SyncTree& remote) : remote_(remote) {}
  int requests = 0;

 protected:
  void on_sent(const SyncMessage& message) override {
    const auto* request = std::get_if<message::DigestRequest>(&message);
    if (request == nullptr) return;
    ++requests;
    auto digest = page_digest(remote_, request->page_ids.at(0));
    if (!digest) {
      inbound.push_back(message::Error{digest.error().message()});
      return;
    }
    message::DigestResponse response;
    response.digests.push_back(std::move(*digest));
    inbound.push_back(std::move(response));
  }

 private:
  SyncTree& remote_;
};

}  // namespace orvanta::sync::db_test
