/*
 * Decides whether a page body may be used and, for leaves and branches, collects its cells in slot
 * order. The validating entry point compares the stored page id first, then picks the layout check
 * by page type and turns a failure message into a storage error. The two decoding entry points
 * take one page type each, run the same layout checks with an output vector, and return the
 * failure message itself.
 */
#include "page/page_decode.h"

#include <fmt/core.h>

#include "page/page.h"
#include "page/page_layout_rules.h"

namespace orvanta::page {
namespace {

StorageError corrupted(std::string* diagnostic, std::string message) {
  if (diagnostic) *diagnostic = std::move(message);
  return StorageError::DatabaseCorrupted{};
}

}  // namespace

Result<void, StorageError> decode_checked(const Page& body, PageId expected,
                                          std::string* diagnostic) {
  const PageId id = body.page_id();
  if (id != expected) {
    return std::unexpected(corrupted(
        diagnostic, fmt::format("body holds page {}, expected page {}", page_id_display(id),
                                page_id_display(expected))));
  }
  // Kept as a raw number because a stored type outside the four enumerators falls past every case
  // below, where the message and the error both need it.
  const auto type = static_cast<std::uint16_t>(body.page_type());
  switch (body.page_type()) {
    case PageType::Overflow:
    case PageType::PendingFree:
      return {};
    case PageType::Branch:
    case PageType::Leaf: {
      // nullptr asks for the verdict alone, so no cells are collected.
      auto checked = body.page_type() == PageType::Leaf ? detail::check_leaf_layout(body, nullptr)
                                                        : detail::check_branch_layout(body, nullptr);
      if (!checked) return std::unexpected(corrupted(diagnostic, std::move(checked).error()));
      return {};
    }
  }
  if (diagnostic) *diagnostic = fmt::format("invalid page type {}", type);
  return std::unexpected(StorageError::InvalidPageType{id, type});
}

}  // namespace orvanta::page

namespace orvanta::leaf_node {

Result<std::vector<DecodedEntry>, std::string> decode_entries(const Page& body) {
  if (body.page_type() != PageType::Leaf) {
    return std::unexpected(fmt::format("checked leaf decode received page type {}",
                                       static_cast<std::uint16_t>(body.page_type())));
  }
  std::vector<DecodedEntry> entries;
  // The count is not validated yet, but it is a two-byte field, which bounds the reservation at
  // 65,535 entries.
  entries.reserve(body.cell_count());
  ORV_CHECK(page::detail::check_leaf_layout(body, &entries));
  return entries;
}

}  // namespace orvanta::leaf_node

namespace orvanta::branch_node {

Result<std::vector<DecodedChild>, std::string> decode_children(const Page& body) {
  if (body.page_type() != PageType::Branch) {
    return std::unexpected(fmt::format("checked branch decode received page type {}",
                                       static_cast<std::uint16_t>(body.page_type())));
  }
  std::vector<DecodedChild> children;
  children.reserve(body.cell_count());
  ORV_CHECK(page::detail::check_branch_layout(body, &children));
  return children;
}

}  // namespace orvanta::branch_node
