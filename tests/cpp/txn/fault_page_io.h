// FaultPageIo: a page I/O for crash tests. It keeps two images of the
// database: what a process sees (every write applied) and what survived the
// last sync, with the writes in between listed in order. It counts every
// write and sync as one operation and can stop at any of them: the stopping
// operation fails (a batch may first land partly: a torn write) and so does
// everything after it, as if the machine had gone down there.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/io_error.h"
#include "io/page_io.h"

namespace orvanta::test {

struct FaultDisk {
  struct Write {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };
  enum class OpKind { Write, Batch, Sync, SetLen };

  std::vector<std::uint8_t> current;  // every write applied
  std::vector<std::uint8_t> durable;  // as of the last sync
  std::vector<Write> pending;         // writes since the last sync, in order
  std::vector<OpKind> log;            // every operation attempted while armed
  std::vector<std::size_t> log_items; // writes carried by each logged operation
  std::vector<std::uint64_t> log_offsets;  // first byte written by each (0 for the rest)
  std::vector<std::size_t> batch_sizes;  // items of each batch call while armed
  std::vector<std::uint8_t> selectors;   // selector bytes written while armed
  bool armed = false;                 // count and stop only once armed
  std::optional<std::size_t> stop_at; // index into `log` of the failing operation
  std::size_t torn_items = 0;         // items of a stopped batch that still land
  bool stopped = false;

  std::size_t count(OpKind kind) const {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), kind));
  }
  // Images after a crash: everything written, only what was synced, and
  // everything written but pending write `skip`.
  std::vector<std::uint8_t> image_all() const { return current; }
  std::vector<std::uint8_t> image_synced() const { return durable; }
  std::vector<std::uint8_t> image_without(std::size_t skip) const {
    std::vector<std::uint8_t> out = durable;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i != skip) apply(out, pending[i]);
    }
    return out;
  }

  // Unsynced writes landing out of order: only those below (header) or only
  // those at or past (page slots) byte 512.
  std::vector<std::uint8_t> image_split(bool header) const {
    std::vector<std::uint8_t> out = durable;
    for (const Write& w : pending) {
      if ((w.offset < 512) == header) apply(out, w);
    }
    return out;
  }

  static void apply(std::vector<std::uint8_t>& image, const Write& w) {
    if (image.size() < w.offset + w.bytes.size()) image.resize(w.offset + w.bytes.size(), 0);
    std::copy(w.bytes.begin(), w.bytes.end(), image.begin() + static_cast<long>(w.offset));
  }
};

class FaultPageIo final : public PageIo {
 public:
  explicit FaultPageIo(std::shared_ptr<FaultDisk> disk) : disk_(std::move(disk)) {}

  Result<void, StorageError> read_at(std::uint64_t offset, std::span<std::uint8_t> dest) override {
    const auto& img = disk_->current;
    if (offset + dest.size() > img.size()) return fail();
    std::copy_n(img.begin() + static_cast<long>(offset), dest.size(), dest.begin());
    return {};
  }
  Result<void, StorageError> write_at(std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes) override {
    return write_items(FaultDisk::OpKind::Write, {{offset, bytes}});
  }
  Result<void, StorageError> sync() override {
    if (!begin(FaultDisk::OpKind::Sync)) return fail();
    for (const FaultDisk::Write& w : disk_->pending) FaultDisk::apply(disk_->durable, w);
    disk_->pending.clear();
    return {};
  }
  Result<std::uint64_t, StorageError> file_size() override { return disk_->current.size(); }
  Result<void, StorageError> set_len(std::uint64_t length) override {
    if (!begin(FaultDisk::OpKind::SetLen)) return fail();
    // Growth is metadata: treated as durable at once (zeros name no page).
    disk_->current.resize(length, 0);
    disk_->durable.resize(length, 0);
    return {};
  }
  Result<void, StorageError> write_pages(std::span<const PageItem> items) override {
    std::vector<Item> list;
    for (const PageItem& i : items) list.push_back({i.offset, i.slot});
    return write_items(FaultDisk::OpKind::Batch, list);
  }
  Result<void, StorageError> write_page_refs(std::span<const PageRef> items) override {
    std::vector<Item> list;
    for (const PageRef& i : items) list.push_back({i.offset, i.slot});
    return write_items(FaultDisk::OpKind::Batch, list);
  }
  Result<void, StorageError> write_at_with_byte(std::uint64_t byte_offset, std::uint8_t byte,
                                                std::uint64_t range_offset,
                                                std::span<const std::uint8_t> range) override {
    return write_items(FaultDisk::OpKind::Batch,
                       {{range_offset, range}, {byte_offset, std::span(&byte, 1)}});
  }

 private:
  struct Item {
    std::uint64_t offset;
    std::span<const std::uint8_t> bytes;
  };

  static Result<void, StorageError> fail() {
    return std::unexpected(
        StorageError::Io{IoError::custom(IoErrorKind::Other, "device stopped")});
  }
  enum class Step { Go, StopHere, Dead };
  // Records the operation and says whether it runs, is the one the device
  // stops at, or comes after the stop.
  Step step(FaultDisk::OpKind kind, std::size_t items = 0, std::uint64_t offset = 0) {
    if (disk_->stopped) return Step::Dead;
    if (!disk_->armed) return Step::Go;
    disk_->log.push_back(kind);
    disk_->log_items.push_back(items);
    disk_->log_offsets.push_back(offset);
    if (disk_->stop_at && disk_->log.size() - 1 == *disk_->stop_at) {
      disk_->stopped = true;
      return Step::StopHere;
    }
    return Step::Go;
  }
  bool begin(FaultDisk::OpKind kind) { return step(kind) == Step::Go; }  // no writes
  void land(const Item& item) {
    FaultDisk::Write w{item.offset, {item.bytes.begin(), item.bytes.end()}};
    FaultDisk::apply(disk_->current, w);
    if (disk_->armed) {
      if (w.offset <= 20 && w.offset + w.bytes.size() > 20) {
        disk_->selectors.push_back(w.bytes[20 - w.offset]);
      }
      disk_->pending.push_back(std::move(w));
    } else {
      FaultDisk::apply(disk_->durable, w);
    }
  }
  Result<void, StorageError> write_items(FaultDisk::OpKind kind, std::vector<Item> items) {
    const Step s = step(kind, items.size(), items.empty() ? 0 : items.front().offset);
    if (disk_->armed && kind == FaultDisk::OpKind::Batch) disk_->batch_sizes.push_back(items.size());
    if (s == Step::StopHere) {
      for (std::size_t i = 0; i < std::min(disk_->torn_items, items.size()); ++i) land(items[i]);
    }
    if (s != Step::Go) return fail();
    for (const Item& item : items) land(item);
    return {};
  }

  std::shared_ptr<FaultDisk> disk_;
};

}  // namespace orvanta::test
