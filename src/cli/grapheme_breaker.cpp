#include "cli/grapheme_breaker.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>

namespace orvanta::cli {

// Without ICU's break iterator (its data failed to load), clusters fall back
// to code points, which is still safe to cut at. The iterator is made at the
// first text that needs it: a shell waiting at its prompt has loaded none of
// ICU's break rules.
struct GraphemeBreaker::Impl {
  std::unique_ptr<icu::BreakIterator> iterator;
  bool made = false;

  bool attach(std::string_view text) {
    if (!made) {
      made = true;
      UErrorCode status = U_ZERO_ERROR;
      iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status)) iterator.reset();
    }
    if (!iterator) return false;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    iterator->setText(ut, status);
    utext_close(ut);  // the iterator keeps its own clone
    return U_SUCCESS(status);
  }
};

GraphemeBreaker::GraphemeBreaker() : impl_(std::make_unique<Impl>()) {}

GraphemeBreaker::~GraphemeBreaker() = default;

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::size_t GraphemeBreaker::next(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  if (impl_->attach(text)) {
    const int32_t boundary = impl_->iterator->following(static_cast<int32_t>(at));
    if (boundary != icu::BreakIterator::DONE) {
      return std::min(static_cast<std::size_t>(boundary), text.size());
    }
    return text.size();
  }
  std::size_t end = at + 1;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return end;
}

std::size_t GraphemeBreaker::previous(std::string_view text, std::size_t at) {
  if (at == 0) return 0;
  at = std::min(at, text.size());
  if (impl_->attach(text)) {
    const int32_t boundary = impl_->iterator->preceding(static_cast<int32_t>(at));
    return boundary == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(boundary);
  }
  std::size_t start = at - 1;
  while (start > 0 && is_continuation(text[start])) --start;
  return start;
}

}  // namespace orvanta::cli
