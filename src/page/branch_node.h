// Branch pages: cells of (child page id, separator key) in key order, plus the
// header's right_child. Child index i < cell_count is the child of cell i;
// index cell_count is right_child.
//
// As for leaves, lack of room is a false result and leaves the page unchanged;
// a broken invariant throws InternalError. Keys passed in must not borrow from
// the page being changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/page_id.h"
#include "common/secret_buffer.h"

namespace orvanta {
class Page;
}

namespace orvanta::branch_node {

using Bytes = std::span<const std::uint8_t>;

// A cell read in place; the key borrows from the page.
struct Separator {
  PageId child;
  Bytes key;
};

// The bytes of one branch cell: child, key length, key.
SecretBuffer encode_cell(PageId child, Bytes key);

// The child index to descend into for `key` (0..cell_count): the number of
// separators not greater than the key, so a key equal to separator i goes to
// child i + 1.
std::size_t search(const Page& page, Bytes key);

// The child of cell `index`, or right_child when index >= cell_count.
PageId child_at(const Page& page, std::size_t index);
// Cell `index` (below cell_count).
Separator separator_at(const Page& page, std::size_t index);
// Overwrites the child of cell `index`, or right_child when index >= cell_count.
void set_child_at(Page& page, std::size_t index, PageId child);

// The promotion step of a split: places cell (left, key) at slot `index` and
// points the child pointer that follows it (the next cell's child, or
// right_child when the cell is last) at `right`.
bool insert_separator(Page& page, std::size_t index, PageId left, Bytes key, PageId right);

// Removes slot `index` and returns key + 8 bytes to free_space; the cell bytes
// stay as a hole.
void delete_cell_at(Page& page, std::size_t index);

// Lays the cells back to back from 8160 down in slot order.
void compact_cells(Page& page);

}  // namespace orvanta::branch_node
