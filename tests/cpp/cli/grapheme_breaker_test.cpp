// Cluster boundaries for the line editor's cursor: a breaker makes ICU's
// iterator at the first text that needs one, and keeps serving later texts.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cli/grapheme_breaker.h"

namespace orvanta::cli {
namespace {

// Every boundary after 0, walking forward with next().
std::vector<std::size_t> forward_boundaries(GraphemeBreaker& breaker, const std::string& text) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at < text.size();) {
    at = breaker.next(text, at);
    out.push_back(at);
  }
  return out;
}

// Every boundary before text.size(), walking back with previous().
std::vector<std::size_t> backward_boundaries(GraphemeBreaker& breaker, const std::string& text) {
  std::vector<std::size_t> out;
  for (std::size_t at = text.size(); at > 0;) {
    at = breaker.previous(text, at);
    out.insert(out.begin(), at);
  }
  return out;
}

TEST(GraphemeBreaker, WalksClustersBothWaysFromAFreshBreaker) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::size_t> ends;  // cluster ends, in bytes
  };
  const std::vector<Case> cases = {
      {"ascii", "ab", {1, 2}},
      {"combining acute", "e\xcc\x81x", {3, 4}},
      {"flag of two regional indicators", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7!", {8, 9}},
      {"family joined by ZWJ", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7x", {11, 12}},
      {"CRLF is one cluster", "a\r\nb", {1, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphemeBreaker fresh;
    EXPECT_EQ(forward_boundaries(fresh, c.text), c.ends);
    std::vector<std::size_t> starts = {0};
    starts.insert(starts.end(), c.ends.begin(), c.ends.end() - 1);
    GraphemeBreaker other;
    EXPECT_EQ(backward_boundaries(other, c.text), starts);
  }
  // One breaker over all the texts in turn gives the same boundaries.
  GraphemeBreaker shared;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forward_boundaries(shared, c.text), c.ends);
  }
  EXPECT_EQ(shared.next("", 0), 0u);
  EXPECT_EQ(shared.previous("", 0), 0u);
}

}  // namespace
}  // namespace orvanta::cli
