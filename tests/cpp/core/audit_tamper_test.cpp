// Tampering with a log: every removed, reordered, altered or swapped piece
// breaks the chain at the right entry, and no damage makes verification
// crash, hang or report an intact chain.
#include "audit_test_support.h"

#include "common/endian.h"

namespace orvanta::testing {
namespace {

// The attacks are captureless lambdas turned into plain function pointers, so they reach the log
// only through the fixture passed to them and its public members.
class AuditTamper : public AuditFixture {
 public:
  // One segment of five entries (sequences 1-5).
  void single_segment() {
    AuditLog log = open_and_fill(5);
  }
  // Segments of two entries; generations 0-3 hold sequences 7-8, 5-6, 3-4, 1-2.
  void rotated() {
    AuditSettings settings;
    settings.size_limit = 200;
    settings.max_rotated_files = 3;
    AuditLog log = open_and_fill(8, settings);
  }

  // Tampering is not an error at this level: opening and verifying must succeed, and the damage
  // shows in the report of a generation.
  std::vector<AuditGenerationReport> history() {
    auto opened = open_audit_history(db());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    auto reports = verify_audit_history(*opened, key(), kFileId);
    EXPECT_TRUE(reports.has_value());
    return *reports;
  }

  // The offsets are taken once, before `fn` runs, and describe the old layout; an attack that
  // moves bytes must not use them on the changed image.
  void edit(const std::string& path,
            const std::function<void(std::vector<std::uint8_t>&, std::vector<std::size_t>&)>& fn) {
    auto image = read_file(path);
    auto offsets = entry_offsets(image);
    fn(image, offsets);
    write_file(path, image);
  }

  static std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& image,
                                         const std::vector<std::size_t>& offsets, std::size_t i) {
    // The last entry has no successor to mark its end, so it runs to the end of the image.
    std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : image.size();
    return {image.begin() + static_cast<std::ptrdiff_t>(offsets[i]),
            image.begin() + static_cast<std::ptrdiff_t>(end)};
  }
};

struct TamperCase {
  const char* name;
  bool rotated;                // the log under attack has four generations
  void (*attack)(AuditTamper&);
  // When a whole generation is at fault, its successor shows it: with generation 2 removed or
  // overwritten by sequences 1-2, generation 1 no longer finds its predecessor and breaks at its
  // first entry, 5.
  std::uint32_t generation;    // where the break must show
  std::uint64_t break_at;      // the sequence it must name
};

TEST_F(AuditTamper, EveryTamperingBreaksTheChainAtTheRightEntry) {
  const TamperCase cases[] = {
      {"flipped detail byte", false,
       [](AuditTamper& t) {
         // Index 2 is sequence 3, and offset 30 lies in its detail, so its own tag stops matching.
         t.edit(t.log(), [](auto& img, auto& off) { img[off[2] + 30] ^= 0x20; });
       },
       0, 3},
      {"removed entry", false,
       [](AuditTamper& t) {
         t.edit(t.log(), [](auto& img, auto& off) {
           // Sequence 2 goes. Entry 3 was tagged over the tag of 2 but now follows 1, so the break
           // names 3.
           img.erase(img.begin() + static_cast<std::ptrdiff_t>(off[1]),
                     img.begin() + static_cast<std::ptrdiff_t>(off[2]));
         });
       },
       0, 3},
      {"reordered entries", false,
       [](AuditTamper& t) {
         t.edit(t.log(), [](auto& img, auto& off) {
           auto third = slice(img, off, 2), fourth = slice(img, off, 3);
           // Built apart from `img`, which the offsets still describe. The order becomes 1, 2, 4,
           // 3, 5, so 4 is the first entry out of place.
           std::vector<std::uint8_t> out(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(off[2]));
           out.insert(out.end(), fourth.begin(), fourth.end());
           out.insert(out.end(), third.begin(), third.end());
           out.insert(out.end(), img.begin() + static_cast<std::ptrdiff_t>(off[4]), img.end());
           img = out;
         });
       },
       0, 4},
      {"re-tagged entry with a skipped sequence", false,
       [](AuditTamper& t) {
         t.edit(t.log(), [&t](auto& img, auto& off) {
           // Whoever holds the key can re-tag, but not hide the gap.
           MacTag chain;
           // An entry's tag also covers the tag before it, which is the 32 bytes just ahead of
           // this entry.
           std::copy(img.begin() + static_cast<std::ptrdiff_t>(off[2] - 32),
                     img.begin() + static_cast<std::ptrdiff_t>(off[2]), chain.begin());
           // This must precede the copy into `m`, so that the new tag covers 9. The tag then
           // holds, and the jump from 2 to 9 is what gives the change away.
           store_u64_le(img.data() + off[2] + 16, 9);
           std::vector<std::uint8_t> m(img.begin() + static_cast<std::ptrdiff_t>(off[2] + 4),
                                       img.begin() + static_cast<std::ptrdiff_t>(off[3] - 32));
           MacTag tag = audit_entry_tag(t.key(), chain, m);
           std::copy(tag.begin(), tag.end(), img.begin() + static_cast<std::ptrdiff_t>(off[3] - 32));
         });
       },
       0, 9},
      {"damaged entry followed by valid ones", false,
       [](AuditTamper& t) { t.edit(t.log(), [](auto& img, auto& off) { img[off[2]] = 'X'; }); },
       0, 3},
      {"swapped generations", true,
       [](AuditTamper& t) {
         // Generation 1 now ends at 4, while the live header still holds the tip of 5-6, so the
         // live segment breaks at its first entry, 7.
         std::filesystem::rename(t.gen(1), t.dir_->file("swap"));
         std::filesystem::rename(t.gen(2), t.gen(1));
         std::filesystem::rename(t.dir_->file("swap"), t.gen(2));
       },
       0, 7},
      {"changed header seed", true,
       [](AuditTamper& t) { t.edit(t.log(), [](auto& img, auto&) { img[40] ^= 0x01; }); },
       0, 7},
      {"removed middle generation", true,
       [](AuditTamper& t) { std::filesystem::remove(t.gen(2)); },
       1, 5},
      {"generation replaced by an older copy", true,
       [](AuditTamper& t) { std::filesystem::copy_file(t.gen(3), t.gen(2),
                                                       std::filesystem::copy_options::overwrite_existing); },
       1, 5},
  };
  for (const TamperCase& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_dir();
    c.rotated ? rotated() : single_segment();
    c.attack(*this);
    auto reports = history();
    ASSERT_FALSE(reports.empty());
    const AuditGenerationReport* hit = nullptr;
    for (const auto& r : reports)
      if (r.generation == c.generation) hit = &r;
    ASSERT_NE(hit, nullptr);
    EXPECT_FALSE(hit->report.chain_valid);
    EXPECT_EQ(hit->report.chain_break_at, std::optional<std::uint64_t>(c.break_at));
  }
}

TEST_F(AuditTamper, ForeignFileIdInvalidatesAnIntactChain) {
  single_segment();
  // Byte 8 belongs to the header's file id. The five entry tags still hold, so the chain is
  // refused for the id alone, reported as a break at the first entry.
  edit(log(), [](auto& img, auto&) { img[8] ^= 1; });
  auto reports = history();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].report.entries_verified, 5u);
  EXPECT_FALSE(reports[0].report.chain_valid);
  EXPECT_EQ(reports[0].report.chain_break_at, 1u);
}

TEST_F(AuditTamper, NoSingleByteFlipInTheEntriesGoesUnnoticedOrCrashes) {
  {
    AuditLog log = open_and_fill(3);
  }
  const auto original = read_file(log());
  // Three entries of 74 bytes give 222 positions, with magic, length fields and tags among them. A
  // report must come back even when a flipped length points past the end of the file.
  for (std::size_t at = kAuditHeaderSize; at < original.size(); ++at) {
    auto image = original;
    image[at] ^= 0x01;
    write_file(log(), image);
    auto report = AuditLog::verify_segment(log(), key());
    ASSERT_TRUE(report.has_value()) << "byte " << at;
    // The last entry too: damage to a complete entry is no torn append.
    EXPECT_FALSE(report->chain_valid) << "byte " << at;
  }
}

// A reopen cuts only what an interrupted append leaves; a complete last entry
// whose length, kind or detail length changed stays, and the chain shows it.
TEST_F(AuditTamper, DamagedLastEntrySurvivesTheReopenAndBreaksTheChain) {
  {
    AuditLog log = open_and_fill(3);
  }
  const auto original = read_file(log());
  const std::size_t last = entry_offsets(original).back();
  // Bytes 4-7 hold the length, 25 is part of the kind, and 26-27 hold the detail length. The true
  // length is 70; flipping byte 4 makes it 71, one byte past the end of the file, which resembles
  // a torn append although the entry is complete.
  for (std::size_t field : {4, 5, 6, 7, 25, 26, 27}) {
    SCOPED_TRACE("byte " + std::to_string(field) + " of the last entry");
    auto image = original;
    image[last + field] ^= 0x01;
    write_file(log(), image);
    {
      AuditLog reopened = open_log();
      append_one(reopened);
    }
    // An entry with an empty detail takes 60 bytes, the least an append adds; a smaller file would
    // mean that the reopen had cut the damaged entry.
    EXPECT_GE(read_file(log()).size(), original.size() + 60);  // kept, then one more
    auto report = AuditLog::verify_segment(log(), key());
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->chain_valid);
    EXPECT_EQ(report->chain_break_at, 3u);
    EXPECT_EQ(report->entries_verified, 2u);
  }
  // A torn append, cut inside the entry, is still cut and the chain holds.
  write_file(log(), std::vector<std::uint8_t>(original.begin(), original.end() - 10));
  {
    // Entry 3 has 64 of its 74 bytes left. The reopen drops them and the append takes sequence 3
    // anew, which makes three verified entries.
    AuditLog reopened = open_log();
    append_one(reopened);
  }
  auto report = AuditLog::verify_segment(log(), key());
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->chain_valid);
  EXPECT_EQ(report->entries_verified, 3u);
}

}  // namespace
}  // namespace orvanta::testing
