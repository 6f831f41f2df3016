// The overflow chain reader and the write transaction's chain operations.
#include "txn/overflow_chain.h"

#include <fmt/core.h>

#include <unordered_set>
#include <vector>

#include "buffer/page_id_hash.h"
#include "common/internal_error.h"
#include "page/overflow_page.h"
#include "page/page.h"
#include "txn/overflow_digest.h"
#include "txn/write_txn.h"

namespace orvanta {
namespace {

constexpr std::uint64_t kChainPageData = kOverflowPageCapacity;  // 8092

StorageError chain_corrupt(std::string detail) {
  return StorageError::CorruptOverflowChain{std::move(detail)};
}

// Rounds up, so 8092 bytes take one page and 8093 take two. An empty payload still counts as one
// page, which leaves a zero-length chain room for its head.
std::uint64_t pages_for(std::uint64_t n) { return n == 0 ? 1 : (n + kChainPageData - 1) / kChainPageData; }

}  // namespace

// Each page is made available through fetch and then looked up, and its pointer is used only until
// the next fetch. An error drops the partly filled buffer, so the caller gets either exactly
// total_length bytes or no data.
Result<SecretBuffer, StorageError> read_overflow_chain(const ChainFetch& fetch,
                                                       const ChainLookup& lookup,
                                                       PageId first_page,
                                                       std::uint32_t total_length,
                                                       const CancelTokenRef& token,
                                                       const ReadBudgetRef& budget) {
  const std::uint64_t n = total_length;
  // Has to come before the budget charge and the resize, so that a corrupt length cannot lead to a
  // huge allocation.
  if (n > kMaxOverflowLength) {
    return std::unexpected(
        chain_corrupt(fmt::format("declared length {} exceeds maximum {}", n, kMaxOverflowLength)));
  }
  if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
  ORV_CHECK(charge_read_budget(budget, n));
  SecretBuffer out;
  out.resize(static_cast<std::size_t>(n));
  const std::uint64_t allowed = pages_for(n);
  // Counts down the pages the declared length allows. This also ends a looping chain without a set
  // of visited ids: 10000 bytes allow two pages, and a link to a third fails before that page is
  // fetched.
  std::uint64_t left = allowed;
  std::uint64_t read = 0;
  PageId id = first_page;
  while (id != 0) {
    if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
    if (left == 0) {
      return std::unexpected(
          chain_corrupt(fmt::format("chain has more than {} pages for {} bytes", allowed, n)));
    }
    ORV_CHECK(fetch(id));
    const Page* page = lookup(id);
    if (page == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
    if (page->page_type() != PageType::Overflow) {
      return std::unexpected(
          StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
    const std::uint32_t d = load_u32_le(page->data() + kOverflowDataLengthOffset);
    if (d > kChainPageData) {
      return std::unexpected(chain_corrupt(fmt::format("page {} declares {} data bytes (capacity {})",
                                                 page_id_display(id), d, kChainPageData)));
    }
    // read never exceeds n, so the unsigned subtraction cannot wrap, and this test keeps the copy
    // below inside out. With n = 10000 and 8092 bytes read, the second page may declare at most
    // 1908.
    if (d > n - read) {
      return std::unexpected(chain_corrupt(
          fmt::format("page {} exceeds declared total length {}", page_id_display(id), n)));
    }
    const auto data = overflow::page_data(*page);
    if (d > 0) std::copy(data.begin(), data.end(), out.data() + read);
    read += d;
    id = page->next_page();
    --left;
  }
  if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
  // Catches a chain that ends early. A first_page of 0 skips the loop, giving an empty buffer for
  // length 0 and this error for any other length.
  if (read != n) {
    return std::unexpected(chain_corrupt(
        fmt::format("chain length mismatch (expected {} bytes, got {})", n, read)));
  }
  return out;
}

// A value of up to kMaxInline bytes is handed back for the leaf cell and no page is touched. A
// longer one gets its pages here, but no tree refers to them until the caller stores the returned
// reference in a cell.
Result<StagedValue, StorageError> WriteTxn::write_overflow_chain(Bytes value, ChainUse use) {
  StagedValue staged;
  if (value.size() <= kMaxInline) {
    staged.inline_value = value;
    return staged;
  }
  const std::size_t allocated_before = ctx_.allocated_pages.size();
  // Once this call has allocated a page, an error goes through poison, because the transaction
  // then holds pages that no cell refers to. Before that the plain error is returned.
  auto fail = [&](StorageError e) {
    return ctx_.allocated_pages.size() > allocated_before ? poison(std::move(e)) : std::move(e);
  };
  const std::uint64_t n = value.size();
  OverflowDigest digest(static_cast<std::uint32_t>(n));
  const std::uint64_t count = pages_for(n);
  if (cancel_requested(cancel_token)) return std::unexpected(StorageError::Interrupted{});
  // All ids are collected before the first page is built, because page k stores the id of page k +
  // 1.
  std::vector<PageId> ids;
  ids.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    if (cancel_requested(cancel_token)) return std::unexpected(fail(StorageError::Interrupted{}));
    auto id = ctx_.allocate_chain();
    if (!id) return std::unexpected(fail(std::move(id).error()));
    ids.push_back(*id);
  }
  for (std::uint64_t k = 0; k < count; ++k) {
    if (cancel_requested(cancel_token)) return std::unexpected(fail(StorageError::Interrupted{}));
    auto page = Page::create_shared(ids[k], PageType::Overflow, ctx_.txn_id);
    // A 10000-byte value makes two pages: k = 0 takes 8092 bytes and links to ids[1], k = 1 takes
    // the remaining 1908 from offset 8092 and gets link 0.
    const std::uint64_t from = k * kChainPageData;
    const Bytes data = value.subspan(from, std::min<std::uint64_t>(kChainPageData, n - from));
    overflow::set_page_data(*page, data);
    page->set_next_page(k + 1 < count ? ids[k + 1] : 0);
    page->set_checksum(page->compute_checksum());
    digest.update(data);
    ctx_.pages.insert(ids[k], std::move(page));
  }
  // The digest is complete only after the last page's data went in. By then the head is already in
  // the page map, so it is updated there.
  ctx_.resident_mut(ids[0]).set_subtree_digest(digest.finish());
  if (use == ChainUse::stored_value) {
    ctx_.fresh_value_chains.insert(ctx_.fresh_value_chains.end(), ids.begin(), ids.end());
  }
  staged.value_type = ValueType::Overflow;
  staged.overflow_ref = OverflowRef{ids[0], static_cast<std::uint32_t>(n)}.encode();
  return staged;
}

// The new chain is written before the tree is touched, so a failure there leaves the old value in
// place, and write_overflow_chain has already decided whether to poison. From the insert on, every
// failure poisons, since tree and chains may no longer agree.
Result<bool, StorageError> WriteTxn::stage_overflow(std::string_view table, Bytes key,
                                                    Bytes value,
                                                    std::optional<LocatedPath>& located) {
  const StagedValue staged = ORV_TRY(write_overflow_chain(value));
  TableState& state = opened_state(table);
  auto inserted = insert_staged(state, key, staged, located);
  if (!inserted) return std::unexpected(poison(std::move(inserted).error()));
  // The old chain is known only from the outcome of the insert, and it is freed once the cell has
  // stopped referring to it.
  if (inserted->replaced_overflow) {
    auto freed = free_overflow_chain(*inserted->replaced_overflow, cancel_token);
    if (!freed) return std::unexpected(poison(std::move(freed).error()));
  }
  return inserted->new_key;
}

// Without a located path the key must belong at the append position: any result but Appended is an
// internal error, not a reason to search. An append replaces no cell, so it reports a new key and
// no old chain.
Result<WriteTxn::Staged, StorageError> WriteTxn::insert_staged(
    TableState& state, Bytes key, const StagedValue& value, std::optional<LocatedPath>& located) {
  if (!located) {
    const btree::AppendResult r = ORV_TRY(
        btree::try_append(ctx_, state, key, value.value_type, value.cell_value()));
    if (r != btree::AppendResult::Appended) {
      unreachable("staged insert without a path needs the append path");
    }
    return Staged{true, std::nullopt};
  }
  std::optional<PositionHint> hint;
  if (located->slot) {
    hint = PositionHint{1, located->leaf, static_cast<std::uint16_t>(*located->slot)};
  }
  const btree::InsertOutcome out =
      ORV_TRY(btree::insert(ctx_, state, key, value.value_type, value.cell_value(),
                            located->path, located->leaf, hint ? &*hint : nullptr));
  return Staged{out.new_key, out.replaced_overflow};
}

// Chains written earlier in this transaction can be read too, since write_overflow_chain puts
// their pages into the same page map.
Result<SecretBuffer, StorageError> WriteTxn::read_overflow(PageId first_page,
                                                           std::uint32_t length) {
  return read_overflow_chain([this](PageId id) { return ctx_.page_map_get(id); },
                             [this](PageId id) { return ctx_.pages.get(id); }, first_page,
                             length, cancel_token, read_budget);
}

// Works in two passes: the whole chain is walked and checked first, and only then are its ids
// listed as freed. An error during the walk therefore leaves freed_pages as it was.
Result<void, StorageError> WriteTxn::free_overflow_chain(PageId first_page,
                                                         const CancelTokenRef& token) {
  std::vector<PageId> chain;
  std::unordered_set<PageId, PageIdHash> visited;
  for (PageId id = first_page; id != 0;) {
    if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
    // The chain's length is not known here, so visited ids stop a loop instead of a page count.
    // Links 5, 9, 5 fail at the second 5, before any page could be listed twice.
    if (!visited.insert(id).second) {
      return std::unexpected(chain_corrupt(
          fmt::format("cycle or duplicate reference to page {}", page_id_display(id))));
    }
    chain.push_back(id);
    ORV_CHECK(ctx_.page_map_get(id));
    const Page* page = ctx_.pages.get(id);
    if (page == nullptr) return std::unexpected(StorageError::PageOutOfBounds{id});
    if (page->page_type() != PageType::Overflow) {
      return std::unexpected(
          StorageError::InvalidPageType{id, static_cast<std::uint16_t>(page->page_type())});
    }
    id = page->next_page();
  }
  if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
  for (PageId id : chain) {
    // Stopping here leaves part of the chain in freed_pages, so a caller must not carry on after
    // an error; stage_overflow and free_overflow both poison.
    if (cancel_requested(token)) return std::unexpected(StorageError::Interrupted{});
    ctx_.freed_pages.push_back(id);
  }
  return {};
}

// Every failure poisons, cancellation included, even when the walk stopped before a page was
// listed.
Result<void, StorageError> WriteTxn::free_overflow(PageId first_page) {
  auto freed = free_overflow_chain(first_page, cancel_token);
  if (!freed) return std::unexpected(poison(std::move(freed).error()));
  return {};
}

}  // namespace orvanta
