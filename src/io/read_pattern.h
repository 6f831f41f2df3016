// ReadPattern: what a page read tells the page I/O about the reads to come.
//
// Layer: io.
#pragma once

#include <cstdint>

namespace orvanta {

// How a page read expects the page to be read again. `scan`: one of a long
// walk over many pages, each read about once: a large mapped file copies
// such a slot through the descriptor rather than opening it in the mapping,
// whose first touch of a page sets up its page-table entries (per 4 KiB,
// several times the cost of a read call on a virtual machine) and which a
// walk over a large table would populate for pages it never reads again
// (MmapIo::read_page_for).
enum class ReadPattern : std::uint8_t { repeated, scan };

}  // namespace orvanta
