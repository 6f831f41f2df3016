// Checked decoding: every page body that enters from the file is validated
// here before any cell operation touches it. A body that passes can be walked
// by the unchecked accessors of page/leaf_node.h and page/branch_node.h
// without leaving its 8160 bytes.
//
// Rules, in order (the first failure decides; its message is a diagnostic):
//   slot array  cell_count at most 4048; 64 + 2n <= cell_area_start <= 8160;
//               every slot offset in cell_area_start..8159
//   leaf        each cell's header, key, type byte and value inside the body;
//               type byte at most 2
//   branch      each cell's header and key inside the body
//   both        no two cells overlap; free_space = 8096 - 2n - (cell bytes);
//               keys strictly ascending
//   leaf        Overflow values are 8-byte references with a first page other
//               than 0 and 0xFFFFFFFF and a length of at most 1 GiB
//   branch      no child 0xFFFFFFFF, none equal to the page's own id, no child
//               twice (right_child counted as child n)
#pragma once

#include <string>
#include <vector>

#include "common/page_id.h"
#include "common/result.h"
#include "common/secret_buffer.h"
#include "common/storage_error.h"
#include "page/page_format.h"

namespace orvanta {
class Page;
}

namespace orvanta::page {

// Validates a body read for page `expected`: a different stored page id or a
// failed leaf or branch rule is DatabaseCorrupted, a page type of 0 or above 4
// is InvalidPageType. Overflow and pending-free pages pass after the type
// check; their readers bound every access. When `diagnostic` is given, a
// failure stores the failed rule's message there.
Result<void, StorageError> decode_checked(const Page& body, PageId expected,
                                          std::string* diagnostic = nullptr);

}  // namespace orvanta::page

namespace orvanta::leaf_node {

struct DecodedEntry {
  SecretBuffer key;
  SecretBuffer value;
  ValueType value_type;
};

// The entries of a leaf body in slot order, after the leaf rules; a non-leaf
// body or a failed rule gives the rule's message.
Result<std::vector<DecodedEntry>, std::string> decode_entries(const Page& body);

}  // namespace orvanta::leaf_node

namespace orvanta::branch_node {

struct DecodedChild {
  SecretBuffer key;  // the separator
  PageId child;      // the child left of it
};

// The (separator, child) pairs of a branch body in slot order, after the
// branch rules; right_child stays in the header.
Result<std::vector<DecodedChild>, std::string> decode_children(const Page& body);

}  // namespace orvanta::branch_node
