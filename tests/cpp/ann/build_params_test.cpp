/*
 * Tests the rules for the index build's parameters, the condition under which a build gets a
 * global traversal, and the texts of the error type. The rule table starts every row from fresh
 * defaults, applies one edit and compares the validator's outcome as a single string, so it fixes
 * both the message and which rule wins when several are broken. The traversal test instead changes
 * one parameter object step by step, so there the order of the lines matters.
 */
#include "ann/build_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace orvanta::ann {
namespace {

// NaN compares false with every number, so a check that only asks whether a value is below its
// minimum would let it through. The NaN rows below guard against that.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Reduces the result to "ok" or the error's debug text, which includes the error kind, so a right
// message under the wrong kind also fails.
std::string params_outcome(const PalixBuildParams& p) {
  const auto r = palix_validate_params(p);
  return r ? "ok" : r.error().debug();
}

TEST(PalixParams, DefaultsPassAndMatchTheSystemValues) {
  const PalixBuildParams p;
  EXPECT_EQ(params_outcome(p), "ok");
  EXPECT_EQ(p.seed, 0x50414C4958414E4EULL);
  EXPECT_EQ(p.m_local, 48u);
  EXPECT_EQ(p.scan_only_max_points, 20000u);
  // The sizes 20001 and 5000000 lie above the scan-only limit of 20000, and 2 and 100 cells are
  // enough cells, so here it is the default selectivity thresholds that keep the traversal off.
  // The last but one test changes only those two and gets true for 20001 points in 2 cells.
  for (std::size_t n : {1u, 20001u, 5000000u}) {
    for (std::size_t cells : {0u, 1u, 2u, 100u}) EXPECT_FALSE(has_global_traversal(p, n, cells));
  }
}

TEST(PalixParams, EachRuleReportsItsMessageInCheckOrder) {
  struct Case {
    const char* name;
    // Takes the parameters by reference and changes them in place. Fields a row does not touch
    // keep their defaults, which are valid, so the reported error can come only from the edit.
    std::function<void(PalixBuildParams&)> edit;
    const char* expected;
  };
  // Rows sit on both sides of each limit: 8192 passes and 8193 fails, and 4294967295 passes while
  // 4294967296 overflows. Negative zero is accepted for alpha, since it equals zero. Overflow is
  // tested after all other rules, so an oversized m_greedy together with a zero graph_expansion
  // reports the expansion. Among the overflows m_local comes before beam_width, hence 2^40 is
  // named and not 2^41.
  const Case cases[] = {
      {"m_local zero before beam zero", [](auto& p) { p.m_local = 0; p.beam_width = 0; },
       "InvalidInput(\"m_local must be greater than zero\")"},
      {"beam zero", [](auto& p) { p.beam_width = 0; },
       "InvalidInput(\"beam_width must be greater than zero\")"},
      {"m_random 1", [](auto& p) { p.m_random = 1; },
       "InvalidInput(\"m_random must be 0 or an even value of at least 4\")"},
      {"m_random 2", [](auto& p) { p.m_random = 2; },
       "InvalidInput(\"m_random must be 0 or an even value of at least 4\")"},
      {"m_random 3", [](auto& p) { p.m_random = 3; },
       "InvalidInput(\"m_random must be 0 or an even value of at least 4\")"},
      {"m_random 5", [](auto& p) { p.m_random = 5; },
       "InvalidInput(\"m_random must be 0 or an even value of at least 4\")"},
      {"m_random 0", [](auto& p) { p.m_random = 0; }, "ok"},
      {"m_random 6", [](auto& p) { p.m_random = 6; }, "ok"},
      {"alpha -0.0", [](auto& p) { p.alpha = -0.0f; }, "ok"},
      {"alpha negative", [](auto& p) { p.alpha = -0.5f; },
       "InvalidInput(\"alpha must be finite and nonnegative\")"},
      {"alpha inf", [](auto& p) { p.alpha = kInf; },
       "InvalidInput(\"alpha must be finite and nonnegative\")"},
      {"vamana 1.0", [](auto& p) { p.vamana_alpha = 1.0f; }, "ok"},
      {"vamana below 1", [](auto& p) { p.vamana_alpha = 0.99f; },
       "InvalidInput(\"vamana_alpha must be finite and at least 1\")"},
      {"vamana NaN", [](auto& p) { p.vamana_alpha = kNaN; },
       "InvalidInput(\"vamana_alpha must be finite and at least 1\")"},
      {"sigmas reversed", [](auto& p) { p.sigma_low = 0.5f; p.sigma_high = 0.4f; },
       "InvalidInput(\"selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1\")"},
      {"sigmas both 1", [](auto& p) { p.sigma_low = 1.0f; p.sigma_high = 1.0f; }, "ok"},
      {"sigmas 0 and 1", [](auto& p) { p.sigma_low = 0.0f; p.sigma_high = 1.0f; }, "ok"},
      {"sigma NaN", [](auto& p) { p.sigma_high = kNaN; },
       "InvalidInput(\"selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1\")"},
      {"sigma above 1", [](auto& p) { p.sigma_high = 1.5f; },
       "InvalidInput(\"selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1\")"},
      {"epsilon NaN", [](auto& p) { p.epsilon = kNaN; },
       "InvalidInput(\"epsilon must be finite and nonnegative\")"},
      {"beta negative", [](auto& p) { p.beta = -1.0f; },
       "InvalidInput(\"beta must be finite and nonnegative\")"},
      {"expansion zero", [](auto& p) { p.graph_expansion = 0; },
       "InvalidInput(\"graph_expansion must be greater than zero\")"},
      {"ranking 8192", [](auto& p) { p.cross_cell_exact_ranking_limit = 8192; }, "ok"},
      {"ranking 8193", [](auto& p) { p.cross_cell_exact_ranking_limit = 8193; },
       "InvalidInput(\"cross_cell_exact_ranking_limit must be between 0 and 8192\")"},
      {"m_greedy overflow", [](auto& p) { p.m_greedy = 4294967296ULL; },
       "Overflow(\"m_greedy=4294967296 exceeds the maximum representable graph parameter "
       "4294967295\")"},
      {"m_local overflow first", [](auto& p) { p.m_local = 1ULL << 40; p.beam_width = 1ULL << 41; },
       "Overflow(\"m_local=1099511627776 exceeds the maximum representable graph parameter "
       "4294967295\")"},
      {"overflow only after the other rules",
       [](auto& p) { p.m_greedy = 4294967296ULL; p.graph_expansion = 0; },
       "InvalidInput(\"graph_expansion must be greater than zero\")"},
      {"u32 max itself", [](auto& p) { p.beam_width = 4294967295ULL; }, "ok"},
  };
  for (const auto& c : cases) {
    // Must be created inside the loop, or the edits of earlier rows would pile up and hide the
    // rule under test.
    PalixBuildParams p;
    c.edit(p);
    EXPECT_EQ(params_outcome(p), c.expected) << c.name;
  }
}

TEST(PalixParams, GlobalTraversalNeedsCellsSizeBandsAndEdges) {
  PalixBuildParams p;
  p.sigma_low = 0.001f;
  p.sigma_high = 0.01f;
  // One point above the default limit of 20000 is enough. The next line shows that the limit
  // itself still counts as scan-only.
  EXPECT_TRUE(has_global_traversal(p, 20001, 2));
  EXPECT_FALSE(has_global_traversal(p, 20000, 2));  // scan-only size
  EXPECT_FALSE(has_global_traversal(p, 20001, 1));
  // With the limit at zero even three points qualify, so the size no longer decides any of the
  // checks that follow.
  p.scan_only_max_points = 0;
  EXPECT_TRUE(has_global_traversal(p, 3, 2));
  p.m_greedy = 0;
  EXPECT_TRUE(has_global_traversal(p, 3, 2));  // the overlay alone suffices
  // m_greedy is still 0 from above, so this removes the last source of global edges and the
  // traversal goes with it.
  p.m_random = 0;
  EXPECT_FALSE(has_global_traversal(p, 3, 2));
  // Restores the overlay, which brings back the state that gave true, so the false below is due to
  // the metric alone.
  p.m_random = 4;
  p.metric = kMetricInner;
  EXPECT_FALSE(has_global_traversal(p, 3, 2));
}

TEST(PalixError, DisplayAndBothDebugForms) {
  const auto fmt_err = PalixError::invalid_format("graph offsets must start at zero");
  EXPECT_EQ(fmt_err.display(), "invalid format: graph offsets must start at zero");
  EXPECT_EQ(PalixError::invalid_input("x").display(), "invalid input: x");
  EXPECT_EQ(PalixError::overflow("y").display(), "overflow: y");
  const auto in = PalixError::invalid_input("m_local must be greater than zero");
  EXPECT_EQ(in.debug(), "InvalidInput(\"m_local must be greater than zero\")");
  // The pretty form puts the text on its own line, indented by four spaces and followed by a
  // comma. The one-line form has neither.
  EXPECT_EQ(in.debug_pretty(), "InvalidInput(\n    \"m_local must be greater than zero\",\n)");
  // Quotes, backslashes and line breaks inside a message come out escaped, so the debug text stays
  // on one line and its closing quote is unambiguous.
  EXPECT_EQ(PalixError::overflow("a \"q\" \\ b\n").debug(),
            "Overflow(\"a \\\"q\\\" \\\\ b\\n\")");
  // Pins the numeric values of the kinds, so reordering the enum or inserting an entry ahead of
  // these fails here.
  EXPECT_EQ(static_cast<int>(PalixErrorKind::InvalidFormat), 1);
  EXPECT_EQ(static_cast<int>(PalixErrorKind::Overflow), 2);
}

}  // namespace
}  // namespace orvanta::ann
