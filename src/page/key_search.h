// Searching the ascending keys of one page: the lower bound of a key and
// whether the key is there.
//
// Layer: page. Binary search touches about log2(n) cells scattered over the
// page, each a likely cache miss. The search here first guesses the position
// from where the key's leading bytes (after those the first and last keys
// share) fall between the first and last keys' — exact or nearly so on keys
// numbered densely, like consecutive integer ids — then gallops outward from
// the guess until the key is bracketed and bisects the bracket. The answer is
// the binary search's; only the cells visited differ, and the worst case
// stays logarithmic.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvanta::page {

struct KeySearch {
  bool found = false;
  std::size_t index = 0;  // the first key not below the searched one
};

namespace detail {

// Eight bytes of `key` from `from` on as a big-endian number, zero-padded.
inline std::uint64_t leading_word(std::span<const std::uint8_t> key, std::size_t from) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    word = (word << 8) | (from + i < key.size() ? key[from + i] : 0);
  }
  return word;
}

// How many leading bytes `a` and `b` share.
inline std::size_t shared_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin()).first -
                                  a.begin());
}

// Bisects [`lo`, `hi`), within which the key's lower bound lies.
template <class KeyAt, class Compare>
KeySearch bisect(std::size_t lo, std::size_t hi, std::span<const std::uint8_t> key, KeyAt& key_at,
                 Compare& compare) {
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const auto o = compare(key, key_at(mid));
    if (o > 0) {
      lo = mid + 1;
    } else if (o == 0) {
      return KeySearch{true, mid};
    } else {
      hi = mid;
    }
  }
  return KeySearch{false, lo};
}

// The key's lower bound lies in [`lo`, `hi`] and `guess` in [`lo`, `hi`):
// compares at the guess, then at guess ± 1, 2, 4, ... until the key is
// bracketed, and bisects the bracket.
template <class KeyAt, class Compare>
KeySearch gallop_from(std::size_t guess, std::size_t lo, std::size_t hi, std::span<const std::uint8_t> key,
                      KeyAt& key_at, Compare& compare) {
  const auto order = compare(key, key_at(guess));
  if (order == 0) return KeySearch{true, guess};
  if (order > 0) {
    std::size_t below = guess;  // key(below) < key
    const std::size_t end = hi;
    for (std::size_t step = 1; guess + step < end; step *= 2) {
      const std::size_t probe = guess + step;
      const auto o = compare(key, key_at(probe));
      if (o == 0) return KeySearch{true, probe};
      if (o < 0) {
        hi = probe;
        break;
      }
      below = probe;
    }
    lo = below + 1;
  } else {
    std::size_t above = guess;  // key < key(above)
    const std::size_t start = lo;
    for (std::size_t step = 1; step <= guess - start; step *= 2) {
      const std::size_t probe = guess - step;
      const auto o = compare(key, key_at(probe));
      if (o == 0) return KeySearch{true, probe};
      if (o > 0) {
        lo = probe + 1;
        break;
      }
      above = probe;
    }
    hi = above;
  }
  return bisect(lo, hi, key, key_at, compare);
}

}  // namespace detail

// `key_at(i)` gives the i-th of `count` ascending keys; `compare(a, b)` orders
// two keys.
template <class KeyAt, class Compare>
KeySearch search_sorted_keys(std::size_t count, std::span<const std::uint8_t> key, KeyAt key_at,
                             Compare compare) {
  if (count >= 8) {
    const std::span<const std::uint8_t> first = key_at(0);
    const std::span<const std::uint8_t> last = key_at(count - 1);
    const auto below_first = compare(key, first);
    if (below_first <= 0) return KeySearch{below_first == 0, 0};
    const auto above_last = compare(key, last);
    if (above_last > 0) return KeySearch{false, count};
    if (above_last == 0) return KeySearch{true, count - 1};
    // first < key < last: the key shares the bytes the two share.
    const std::size_t shared = detail::shared_prefix(first, last);
    const std::uint64_t low = detail::leading_word(first, shared);
    const std::uint64_t high = detail::leading_word(last, shared);
    const std::uint64_t at = std::clamp(detail::leading_word(key, shared), low, high);
    std::size_t guess = count / 2;
    if (high > low) {
      guess = static_cast<std::size_t>(static_cast<unsigned __int128>(at - low) * (count - 1) / (high - low));
    }
    guess = std::clamp<std::size_t>(guess, 1, count - 2);
    // Known: key(0) < key < key(count - 1), so the lower bound is in
    // [1, count - 1].
    return detail::gallop_from(guess, 1, count - 1, key, key_at, compare);
  }
  return detail::bisect(0, count, key, key_at, compare);
}

// The same answer as search_sorted_keys for keys known to lie in
// [`low`, `high`) (the separators around a leaf): the guess comes from the
// bounds, which the caller already holds, instead of the first and last
// keys, which a page not in the cache would have to load first. Empty bounds
// (the tree's edges) fall back to search_sorted_keys.
template <class KeyAt, class Compare>
KeySearch search_sorted_keys_within(std::size_t count, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> low, std::span<const std::uint8_t> high,
                                    KeyAt key_at, Compare compare) {
  if (count < 8 || low.empty() || high.empty()) return search_sorted_keys(count, key, key_at, compare);
  const std::size_t shared = detail::shared_prefix(low, high);
  const std::uint64_t from = detail::leading_word(low, shared);
  const std::uint64_t to = detail::leading_word(high, shared);
  std::size_t guess = count / 2;
  if (to > from) {
    const std::uint64_t at = std::clamp(detail::leading_word(key, shared), from, to);
    guess = static_cast<std::size_t>(static_cast<unsigned __int128>(at - from) * count / (to - from));
  }
  guess = std::min(guess, count - 1);
  return detail::gallop_from(guess, 0, count, key, key_at, compare);
}

}  // namespace orvanta::page
