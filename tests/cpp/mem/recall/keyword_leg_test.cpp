// The keyword leg: query terms and BM25 scores over a candidate window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mem/recall/kept_words.h"
#include "mem/recall/keyword_leg.h"

namespace orvanta::mem {
namespace {

std::vector<RecallCandidate> window(const std::vector<std::string>& texts) {
  std::vector<RecallCandidate> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    RecallCandidate candidate;
    candidate.id = static_cast<std::int64_t>(i + 1);
    candidate.text = texts[i];
    out.push_back(std::move(candidate));
  }
  return out;
}

std::vector<float> scores(const std::vector<std::string>& texts, std::string_view query) {
  std::vector<RecallCandidate> candidates = window(texts);
  const KeywordTerms terms = keyword_tokens(query);
  EXPECT_TRUE(bm25_scores(candidates, terms, nullptr));
  std::vector<float> out;
  for (const RecallCandidate& candidate : candidates) out.push_back(candidate.keyword);
  return out;
}

TEST(KeywordTokens, lower_cased_sorted_unique_words) {
  struct Case {
    std::optional<std::string_view> text;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"Cats, cats and DOGS!", {"and", "cats", "dogs"}},
      {"?!, ...", {}},
      {std::nullopt, {}},
      {"naïve NAÏVE", {"naïve"}},
      {"foo_bar 3.14 e-mail", {"3.14", "e", "foo_bar", "mail"}},
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},  // final sigma
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyword_tokens(c.text).terms(), c.terms) << c.text.value_or("<none>");
  }
}

TEST(Bm25Scores, planted_window_scores) {
  const std::vector<float> got =
      scores({"red apple pie", "green apple", "blue sky", "apple apple apple"}, "apple");
  // idf ln(1 + 1.5 / 3.5) = 0.356675, average length 2.5.
  EXPECT_NEAR(got[0], 0.329700f, 1e-6);
  EXPECT_NEAR(got[1], 0.388458f, 1e-6);
  EXPECT_EQ(got[2], 0.0f);
  EXPECT_NEAR(got[3], 0.537455f, 1e-6);
}

TEST(Bm25Scores, edge_cases) {
  // Punctuation only: no terms, nothing scored.
  EXPECT_EQ(scores({"apple", "pie"}, "?!"), (std::vector<float>{0, 0}));
  // A term in all N candidates keeps a positive idf; an empty text has length
  // 0 and the average length never falls below 1.
  {
    const std::vector<float> got = scores({"x", "", "x"}, "x");
    const float idf = std::log((3.0f - 2.0f + 0.5f) / (2.0f + 0.5f) + 1.0f);  // df 2 of 3
    const float average = 1.0f;                        // (1 + 0 + 1) / 3 raised to 1
    const float expected = idf * 2.2f / ((1.0f * 0.75f / average + 0.25f) * 1.2f + 1.0f);
    EXPECT_FLOAT_EQ(got[0], expected);
    EXPECT_EQ(got[1], 0.0f);
  }
  {
    const std::vector<float> got = scores({"cat", "cat cat"}, "cat");
    EXPECT_GT(got[0], 0.0f);  // idf ln(1 + 0.5 / 2.5)
    EXPECT_GT(got[1], got[0]);
  }
  // Unicode lower-casing on both sides; e-mail is two words, foo_bar one.
  EXPECT_GT(scores({"NAÏVE idea"}, "naïve")[0], 0.0f);
  EXPECT_GT(scores({"send an e-mail"}, "mail")[0], 0.0f);
  EXPECT_EQ(scores({"foo_bar"}, "foo")[0], 0.0f);
  EXPECT_EQ(scores({"pi is 3.14"}, "14")[0], 0.0f);
}

// All-ASCII texts are matched in place; any other text takes the general
// road (Unicode segmentation, lower-casing into a buffer). A trailing " \u2014"
// adds no word but sends a text down the general road, so both windows must
// give the very same scores.
TEST(Bm25Scores, ascii_texts_score_as_the_general_road_does) {
  std::string long_text;
  for (int i = 0; i < 900; ++i) long_text += i % 7 == 0 ? "Apple pie, " : "crumble_top 3.14 ";
  const std::vector<std::string> texts = {
      "Red APPLE pie", "green apple's core", "don't e-mail me at 10:30",
      "U.S.A. 1,000;000 x:y a.b", "__init__ _ apple_pie", "", "...!?", "APPLE apple ApPlE",
      "pie.crust cafe", long_text, "mail: Email e-MAIL", "naive cafe"};
  const std::string_view queries[] = {"apple", "APPLE pie", "e mail 10 30", "don't u.s.a",
                                      "1,000;000 a.b x:y", "crumble_top 3.14 pie", "café naïve",
                                      "naïve naive apple", "_ __init__ apple_pie"};
  std::vector<std::string> general = texts;
  for (std::string& text : general) text += " \u2014";
  std::vector<std::string> mixed = texts;
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] += " \u2014";
  for (const std::string_view query : queries) {
    SCOPED_TRACE(query);
    const std::vector<float> fast = scores(texts, query);
    EXPECT_EQ(fast, scores(general, query));
    EXPECT_EQ(fast, scores(mixed, query));
    EXPECT_TRUE(std::any_of(fast.begin(), fast.end(), [](float s) { return s > 0; }) ||
                query == "café naïve");
  }
}

// Candidates whose words were counted when their texts were kept score as
// the split does: kept and split candidates mixed in one window, kept ones
// holding no text, a kept text in the window twice, texts of several pieces
// (over 4096 bytes), Unicode case folding and word boundaries, empty texts.
TEST(Bm25Scores, kept_words_score_as_the_split_texts) {
  std::string long_text;
  for (int i = 0; i < 1200; ++i) long_text += i % 5 == 0 ? "Äpfel und BIRNEN, " : "pie-crust ";
  const std::vector<std::string> texts = {
      "Red APPLE pie",  "green apple's core", "don't e-mail me at 10:30", "",
      "ΣΟΦΙΑ σοφία Σοφία", "naïve NAÏVE naive", "日本語のテキスト apple", long_text,
      "apple apple apple", "U.S.A. 1,000;000 x:y a.b", "...!?", "straße STRASSE Straße"};
  KeptWords kept;
  for (const std::string& text : texts) kept.add(text);
  ASSERT_EQ(kept.size(), texts.size());
  // Window places -> kept slots: a permutation with a repeat; every third
  // candidate is split from its own text instead.
  const std::vector<std::uint32_t> order = {7, 0, 4, 11, 2, 9, 5, 1, 8, 3, 10, 6, 7};
  const std::string_view queries[] = {"apple",        "äpfel birnen pie", "σοφία sofia",
                                      "naïve apple",  "e mail 10 30",     "u.s.a a.b x:y",
                                      "straße crust", "日本語のテキスト",   "?!", "missing"};
  for (const std::string_view query : queries) {
    SCOPED_TRACE(query);
    const KeywordTerms terms = keyword_tokens(query);
    std::vector<RecallCandidate> split;
    std::vector<RecallCandidate> mixed;
    for (std::size_t i = 0; i < order.size(); ++i) {
      RecallCandidate a;
      a.id = static_cast<std::int64_t>(i + 1);
      a.text = texts[order[i]];
      split.push_back(std::move(a));
      RecallCandidate b;
      b.id = static_cast<std::int64_t>(i + 1);
      if (i % 3 == 2) {
        b.text = texts[order[i]];
      } else {
        b.kept_slot = order[i];
      }
      mixed.push_back(std::move(b));
    }
    ASSERT_TRUE(bm25_scores(split, terms, nullptr));
    ASSERT_TRUE(bm25_scores(mixed, terms, nullptr, &kept));
    for (std::size_t i = 0; i < split.size(); ++i) EXPECT_EQ(mixed[i].keyword, split[i].keyword) << i;
  }
  // Positive scores were compared, not only zeros.
  std::vector<RecallCandidate> all;
  for (std::uint32_t slot = 0; slot < kept.size(); ++slot) {
    RecallCandidate c;
    c.kept_slot = slot;
    all.push_back(std::move(c));
  }
  ASSERT_TRUE(bm25_scores(all, keyword_tokens("äpfel σοφία"), nullptr, &kept));
  EXPECT_GT(all[4].keyword, 0.0f);
  EXPECT_GT(all[7].keyword, 0.0f);
  EXPECT_EQ(all[0].keyword, 0.0f);
}

// A text uncounted (its atom forgotten) leaves no posting: a word only it
// held is gone, a shared word keeps the other texts' postings, and the texts
// left score as their split does.
TEST(Bm25Scores, an_uncounted_text_leaves_no_words_behind) {
  const std::vector<std::string> texts = {"Red apple pie", "secret plum APPLE", "apple core", "plum jam"};
  KeptWords kept;
  for (const std::string& text : texts) kept.add(text);
  kept.remove(1, texts[1]);
  EXPECT_TRUE(kept.postings("secret").empty());
  ASSERT_EQ(kept.postings("apple").size(), 2u);
  EXPECT_EQ(kept.postings("apple")[0].slot, 0u);
  EXPECT_EQ(kept.postings("apple")[1].slot, 2u);
  ASSERT_EQ(kept.postings("plum").size(), 1u);
  EXPECT_EQ(kept.postings("plum")[0].slot, 3u);
  EXPECT_EQ(kept.length(1), 0u);
  for (const std::string_view query : {"apple plum", "secret", "jam core"}) {
    SCOPED_TRACE(query);
    std::vector<RecallCandidate> split;
    std::vector<RecallCandidate> counted;
    for (const std::uint32_t slot : {0u, 2u, 3u}) {
      RecallCandidate a;
      a.text = texts[slot];
      split.push_back(std::move(a));
      RecallCandidate b;
      b.kept_slot = slot;
      counted.push_back(std::move(b));
    }
    ASSERT_TRUE(bm25_scores(split, keyword_tokens(query), nullptr));
    ASSERT_TRUE(bm25_scores(counted, keyword_tokens(query), nullptr, &kept));
    for (std::size_t i = 0; i < split.size(); ++i) EXPECT_EQ(counted[i].keyword, split[i].keyword) << i;
  }
}

TEST(Bm25Scores, nothing_happens_without_candidates_or_terms) {
  std::vector<RecallCandidate> none;
  EXPECT_TRUE(bm25_scores(none, keyword_tokens("apple"), nullptr));
  auto token = std::make_shared<CancelToken>();
  token->trip();
  std::vector<RecallCandidate> some = window({"apple"});
  EXPECT_TRUE(bm25_scores(some, keyword_tokens(std::nullopt), token));
}

TEST(Bm25Scores, a_token_tripped_during_a_long_text_stops_the_leg) {
  std::string text;
  for (int i = 0; i < 1'000'000; ++i) text += "word apple ";
  const KeywordTerms terms = keyword_tokens("apple");
  // The trip lands while the text is counted, unless a loaded machine lets
  // the count end first: that attempt proves nothing and is made again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<RecallCandidate> candidates = window({text});
    auto token = std::make_shared<CancelToken>();
    std::thread tripper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      token->trip();
    });
    const Result<void, MemoryError> done = bm25_scores(candidates, terms, token);
    tripper.join();
    if (done) continue;
    EXPECT_EQ(done.error().message(), "the operation was cancelled");
    EXPECT_EQ(candidates[0].keyword, 0.0f);
    return;
  }
  FAIL() << "every count ended before its token was tripped";
}

}  // namespace
}  // namespace orvanta::mem
