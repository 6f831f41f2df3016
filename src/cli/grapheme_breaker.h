// Boundaries of user-perceived characters (grapheme clusters) in UTF-8 text,
// for moving the cursor and deleting in the line editor.
//
// Layer: cli.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace orvanta::cli {

class GraphemeBreaker {
 public:
  GraphemeBreaker();
  ~GraphemeBreaker();
  GraphemeBreaker(const GraphemeBreaker&) = delete;
  GraphemeBreaker& operator=(const GraphemeBreaker&) = delete;

  // The boundary after the cluster that starts at `at` (text.size() at most).
  std::size_t next(std::string_view text, std::size_t at);
  // The boundary before `at` (0 at least).
  std::size_t previous(std::string_view text, std::size_t at);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::cli
