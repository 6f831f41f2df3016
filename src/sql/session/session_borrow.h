// SessionBorrow: exclusive or shared use of a connection's session for one
// operation. An overlapping borrow cannot be served and is a broken
// invariant: the owners of a connection never let it happen.
//
// Layer: sql/session (internal).
#pragma once

namespace orvanta::sql::session {

class Connection;

class SessionBorrow {
 public:
  SessionBorrow(const Connection& connection, bool exclusive);
  ~SessionBorrow();
  SessionBorrow(const SessionBorrow&) = delete;
  SessionBorrow& operator=(const SessionBorrow&) = delete;

 private:
  int& borrow_;
  bool exclusive_;
};

}  // namespace orvanta::sql::session
