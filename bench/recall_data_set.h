// The synthetic recall data of the memory recall benches: unit vectors of
// dimension 384 scattered around 256 random centroids and short English
// texts, the same on every run (splitmix64, Box-Muller), with the timing
// helpers the benches share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::bench {

// A small deterministic generator drives everything here: the data set's constructor draws the
// centroids from its own generator, and later vectors and sentences come from whichever generator
// the caller passes in. Each draw advances that generator, so the results depend on the seed and
// on the exact order and number of calls. The timing helpers are independent of the data.
inline constexpr std::size_t kRecallDim = 384;
inline constexpr std::size_t kRecallCentroids = 256;

// Sentences pick words by index modulo the list's length, so adding, removing or reordering
// entries changes the generated texts.
inline const char* const kRecallWords[] = {
    "the", "user", "prefers", "tea", "coffee", "in", "morning", "evening", "meeting", "with",
    "team", "about", "project", "deadline", "next", "week", "travel", "to", "paris", "berlin",
    "london", "book", "flight", "hotel", "dinner", "friend", "birthday", "gift", "likes",
    "music", "jazz", "rock", "reading", "novels", "history", "science", "fiction", "garden",
    "plants", "water", "daily", "doctor", "appointment", "on", "monday", "tuesday", "friday",
    "report", "budget", "quarterly", "review", "notes", "from", "call", "client", "asked",
    "for", "update", "feature", "release", "bug", "fixed", "server", "database", "backup",
    "password", "changed", "account", "bank", "payment", "due", "rent", "apartment", "moving",
    "city", "new", "job", "interview", "salary", "vacation", "beach", "mountain", "hiking",
    "running", "marathon", "training", "diet", "vegetarian", "allergic", "peanuts", "cat",
    "dog", "walk", "park", "weather", "rain", "sunny", "cold", "warm", "recipe", "pasta",
    "bread", "cake", "chocolate", "wine", "cheese", "market", "shopping", "list", "milk",
    "eggs", "apples", "car", "repair", "insurance", "renewal", "school", "kids", "homework",
    "piano", "lesson", "language", "spanish", "french", "course", "online", "podcast",
    "episode", "movie", "theater", "tickets", "concert", "saturday", "sunday", "family",
    "visit", "parents", "sister", "brother", "wedding", "anniversary", "photo", "album",
    "phone", "laptop", "broken", "screen", "ordered", "package", "delivery", "late"};
inline constexpr std::size_t kRecallWordCount = sizeof(kRecallWords) / sizeof(kRecallWords[0]);

// splitmix64 and Box-Muller: the same data on every run.
struct Rng {
  std::uint64_t state;
  // The state advances by an odd constant, so it visits all 2^64 values before repeating, and any
  // seed works, zero included. The shifts and multiplications only scramble the returned copy.
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1). A
  // shifted value of 2^52 gives 0.5; 1.0 is never reached.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  float gauss() {
    // uniform() can return 0, whose logarithm is minus infinity, hence the floor. Drawing u in its
    // own statement also fixes which draw sets the radius and which the angle.
    const double u = std::max(uniform(), 1e-300);
    return static_cast<float>(std::sqrt(-2.0 * std::log(u)) *
                              std::cos(6.283185307179586 * uniform()));
  }
};

// Scales v to length 1: (3, 4) has the squared sum 25 and becomes (0.6, 0.8). The floor under the
// sum avoids a division by zero, so an all-zero vector stays zero.
inline void normalise(std::vector<float>& v) {
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  const float scale = static_cast<float>(1.0 / std::sqrt(std::max(norm, 1e-30)));
  for (float& x : v) x *= scale;
}

struct RecallDataSet {
  std::vector<std::vector<float>> centroids;
  Rng rng{42};

  RecallDataSet() {
    for (std::size_t c = 0; c < kRecallCentroids; ++c) {
      std::vector<float> v(kRecallDim);
      for (float& x : v) x = rng.gauss();
      normalise(v);
      centroids.push_back(std::move(v));
    }
  }
  std::vector<float> near_centroid(Rng& r) {
    std::vector<float> v = centroids[r.next() % kRecallCentroids];
    // The noise is large next to the unit centroid: over 384 coordinates its expected squared
    // length is 384 * 0.0064, about 2.46. The cosine to the centroid is thus typically near 1 /
    // sqrt(3.46), or 0.54. v is a copy, so the stored centroid is unchanged.
    for (float& x : v) x += 0.08f * r.gauss();
    normalise(v);
    return v;
  }
  // Uses one draw per word, with repeats possible; zero words gives an empty string and leaves r
  // where it was.
  std::string sentence(Rng& r, std::size_t words) {
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
      if (i) out += ' ';
      out += kRecallWords[r.next() % kRecallWordCount];
    }
    return out;
  }
};

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// p is a fraction from 0 to 1, and values must not be empty. The copy is sorted and indexed at p *
// size, rounded down: ten values with p = 0.5 give index 5, the sixth smallest, and p = 1 is
// clamped to the last.
inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace orvanta::bench
