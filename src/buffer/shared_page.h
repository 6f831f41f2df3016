// SharedPage: a counted reference to one decrypted 8160-byte page body.
//
// The buffer pool, read transactions, the write transaction's page map and its
// savepoints all hold bodies this way. A body reachable from more than one
// holder is never changed: a writer copies it first unless its reference is the
// only one. The body wipes itself when the last reference goes (Page keeps its
// bytes in a SecretArray).
#pragma once

#include <memory>

namespace orvanta {

class Page;
using SharedPage = std::shared_ptr<Page>;

}  // namespace orvanta
