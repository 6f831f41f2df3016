/*
 * Checks the byte format of encoded ANN segments and how decoding reacts to damaged ones. Small
 * indexes are built and encoded, and the image is compared with sections written out by hand or
 * damaged and decoded again. Damage takes two routes: raw edits of the image exercise the frame
 * checks, while edits made through split and join get a fresh digest and so reach the payload
 * parsers. Further tests cover cancellation tokens, the build-parameter fingerprint, and digests
 * pinned for larger graph-built indexes.
 */
#include "vector/segment.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <optional>
#include <thread>

#include "ann/binary_codes.h"
#include "ann/distance.h"
#include "crypto/blake3_hash.h"
#include "vector/ann_index.h"
#include "segment_image.h"
#include "vector_test_rows.h"

namespace orvanta::vector {
namespace {

using testing::Bytes;
using testing::Section;
using U32s = std::vector<std::uint32_t>;
using Kind = SegmentError::Kind;

using testing::row;

// Rows 10 (1, 2) code 1, 20 (3, 4) code 0, 30 (5, 6) code 1.
AnnIndex three_rows(AnnMetric metric = AnnMetric::L2) {
  std::vector<AnnBuildRow> rows;
  rows.push_back(row({1, 2}, 10, {1}));
  rows.push_back(row({3, 4}, 20, {0}));
  rows.push_back(row({5, 6}, 30, {1}));
  return AnnIndex::build(std::move(rows), 1, metric, 2).value();
}

// Copies the encoded bytes into a plain Bytes, so tests can edit, split and compare them. The null
// argument is the place where the cancellation tests pass a token.
Bytes encode(const AnnIndex& ix) {
  const auto bytes = encode_ann_segment(ix, nullptr).value();
  return Bytes(bytes.begin(), bytes.end());
}

// If the image decodes after all, the failure is recorded and a placeholder error is returned,
// since r.error() may not be read on a success. The placeholder's kind and text differ from those
// the callers expect.
SegmentError decode_error(const Bytes& image) {
  auto r = decode_ann_segment(image, nullptr);
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? SegmentError{Kind::Palix, {}, "decoded", 0, 0} : r.error();
}

// Points are stored grouped by attribute code, not in input order. Code 0 holds row 20 and code 1
// holds rows 10 and 30, so the internal order is 20, 10, 30, and the ids, attributes and vectors
// below all follow it.
TEST(SegmentFormat, ThreeRowImageSectionBySection) {
  const AnnIndex ix = three_rows();
  const Bytes image = encode(ix);
  std::vector<Section> expected(7);
  Section& g = expected[0];
  Section& s = expected[1];
  Section& b = expected[2];
  Section& t = expected[3];
  Section& i = expected[4];
  Section& a = expected[5];
  Section& v = expected[6];
  g.tag = 1;
  testing::put_u64(g.payload, 3);
  // Three nodes need 3 + 1 = 4 offsets. All are zero because the neighbour list that follows is
  // empty.
  testing::put_u32_list(g.payload, {0, 0, 0, 0});
  testing::put_u32_list(g.payload, {});
  s.tag = 3;
  testing::put_u64(s.payload, 2);
  testing::put_u64(s.payload, 0);  // no codes: scan-only
  testing::put_f32_list(s.payload, {0, 0});
  testing::put_f32_list(s.payload, {1, 1});
  b.tag = 4;
  testing::put_u64(b.payload, 1);
  testing::put_u64(b.payload, 2);
  testing::put_u64(b.payload, 0);
  // The sign flips come from the library itself, so this section checks where and how they are
  // stored, not their values.
  const auto flips = ann::binary_sign_flips(2).value();
  testing::put_f32_list(b.payload, std::vector<float>(flips.begin(), flips.end()));
  t.tag = 5;
  testing::put_u64(t.payload, 1);
  testing::put_u64(t.payload, 1);
  testing::put_u64(t.payload, 0);  // split order [0]
  testing::put_u64(t.payload, 2);
  // Each cell is two lists, its attribute tuple and its internal points: code 0 owns point 0, code
  // 1 owns points 1 and 2.
  testing::put_u32_list(t.payload, {0});
  testing::put_u32_list(t.payload, {0});
  testing::put_u32_list(t.payload, {1});
  testing::put_u32_list(t.payload, {1, 2});
  i.tag = 6;
  // Fixed head of the ids payload: the maximum row id in bytes 0-7, the metric tag in byte 8, the
  // dimension 2 as two little-endian bytes, and the global medoid from byte 11. The edge-case
  // table edits these same offsets.
  testing::put_u64(i.payload, 30);
  i.payload.push_back(0);
  i.payload.push_back(2);
  i.payload.push_back(0);
  testing::put_u64(i.payload, 0);
  testing::put_u32_list(i.payload, {0, 1});     // medoids
  testing::put_u32_list(i.payload, {0, 1, 1});  // point_cell
  // Entry k is the input position of internal point k: internal point 0 is row 20, which was input
  // row 1.
  testing::put_u32_list(i.payload, {1, 0, 2});  // original ids
  testing::put_u64(i.payload, 3);
  for (const std::uint64_t id : {20, 10, 30}) testing::put_u64(i.payload, id);
  a.tag = 7;
  testing::put_u64(a.payload, 1);
  testing::put_u64(a.payload, 3);
  testing::put_u32_list(a.payload, {0, 1, 1});
  v.tag = 8;
  testing::put_u64(v.payload, 2);
  testing::put_f32_list(v.payload, {3, 4, 1, 2, 5, 6});

  const auto actual = testing::split(image);
  ASSERT_EQ(actual.size(), 7u);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(actual[k].tag, expected[k].tag) << k;
    EXPECT_EQ(actual[k].payload, expected[k].payload) << "section " << int(expected[k].tag);
  }
  // split() drops the digests, so only this comparison of whole images covers them. The loop above
  // serves to name the section that differs.
  EXPECT_EQ(image, testing::join(expected));
  EXPECT_EQ(image.size(), ann_segment_length(ix, nullptr).value());
}

// Recomputes the image size from the element counts of the index, so a field added to or dropped
// from the format shows up as a wrong length. Arity 0 covers an image without attribute columns.
TEST(SegmentFormat, LengthFollowsTheFixedFormula) {
  struct Case {
    std::size_t n, dim, arity;
    std::uint32_t values;
    AnnMetric metric;
  };
  const Case cases[] = {
      {1, 1, 0, 1, AnnMetric::L2},       {57, 3, 2, 3, AnnMetric::Inner},
      {300, 16, 3, 2, AnnMetric::Cosine}, {40, 130, 1, 5, AnnMetric::L2},
  };
  for (const auto& c : cases) {
    auto rows = testing::make_rows(c.n, c.dim, c.arity, c.values, c.n);
    const AnnIndex ix = AnnIndex::build(std::move(rows), c.arity, c.metric,
                                        static_cast<std::uint16_t>(c.dim)).value();
    const auto& p = ix.index();
    // Four-byte values, floats included; their list counts are not part of this sum.
    std::size_t u32_values = p.graph.offsets.size() + p.graph.neighbors.size() + p.sq8.mins.size() +
                             p.sq8.scales.size() + p.binary.signs.size() + p.medoids.size() +
                             p.point_cell.size() + p.original_ids.size() + p.store.vectors.size();
    for (const auto& cell : p.partition.cells) u32_values += cell.tuple.size() + cell.points.size();
    for (const auto& col : p.store.attributes) u32_values += col.size();
    const std::size_t u64_values =
        p.binary.words.size() + p.partition.split_order.size() + ix.row_ids().size();
    // The constant 482 is 7 frames of 1 + 8 + 32 = 41 bytes, 287 in all, plus 195 bytes of fixed
    // payload fields and list counts. Each cell adds two counts (16 bytes) and each column one
    // (8). The three-row image has 32 four-byte values, 4 eight-byte values, no codes, 2 cells and
    // 1 column: 482 + 128 + 32 + 32 + 8 = 682.
    const std::size_t expected = 482 + 4 * u32_values + 8 * u64_values + p.sq8.codes.size() +
                                 16 * p.partition.cells.size() + 8 * p.store.attributes.size();
    EXPECT_EQ(encode(ix).size(), expected) << c.n;
  }
}

// Every prefix and every single-byte change fails with a SegmentError; changes
// inside a payload or its digest fail that section's check.
TEST(SegmentDecode, EveryTruncationAndFlipFails) {
  const Bytes image = encode(three_rows());
  ASSERT_TRUE(decode_ann_segment(image, nullptr).has_value());
  // Cuts that fall exactly between two frames count too: a missing section must also read as
  // truncation.
  for (std::size_t len = 0; len < image.size(); ++len) {
    const Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(len));
    const auto r = decode_ann_segment(cut, nullptr);
    ASSERT_FALSE(r.has_value()) << len;
    EXPECT_EQ(r.error().kind, Kind::Truncated) << len;
  }
  const char* names[] = {"graph", "sq8", "binary", "tree", "ids", "attrs", "vectors"};
  std::size_t section = 0, start = 0;
  for (std::size_t at = 0; at < image.size(); ++at) {
    // The length is taken from the intact image, so the walk over the frames does not depend on
    // the flipped byte. `start` is the tag of the current frame.
    const std::uint64_t len = testing::get_u64(image, start + 1);
    if (at >= start + 9 + len + 32) {
      start = at;
      ++section;
    }
    for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes flipped = image;
      flipped[at] ^= mask;
      const SegmentError e = decode_error(flipped);
      // Flips in the eight length bytes match neither branch. They must still fail, but the kind
      // is left open because it depends on the length that results.
      if (at == start) {
        EXPECT_EQ(e.kind, Kind::TagMismatch) << at;
      } else if (at >= start + 9) {
        EXPECT_EQ(e, (SegmentError{Kind::ChecksumMismatch, {}, names[section], 0, 0})) << at;
      }
    }
  }
}

// `index` is the position in the image, not the tag: index 4 is the ids section, whose tag is 6.
// Joining recomputes the digest, so decoding gets past the checksum and fails on the payload
// itself.
Bytes with_section(const Bytes& image, std::size_t index, const Bytes& payload) {
  auto sections = testing::split(image);
  sections[index].payload = payload;
  return testing::join(sections);
}

TEST(SegmentDecode, EdgeCasesAsTable) {
  const Bytes image = encode(three_rows());
  const auto sections = testing::split(image);
  const Bytes& ids = sections[4].payload;
  std::vector<std::pair<const char*, Bytes>> inputs;
  std::vector<std::string> texts;
  // inputs[k] and texts[k] belong together, so both must be filled through this helper.
  const auto add = [&](const char* name, Bytes b, std::string text) {
    inputs.push_back({name, std::move(b)});
    texts.push_back(std::move(text));
  };
  add("empty", {}, "segment truncated in graph");
  // One byte is enough for this error: the tag is judged before the missing length is noticed.
  add("first tag 2", Bytes{2}, "segment section tag mismatch: expected 1, got 2");
  {
    Bytes b = image;
    b.push_back(0);
    add("byte after the last frame", b, "segment has trailing data in body");
  }
  for (std::size_t k = 0; k < 7; ++k) {
    Bytes p = sections[k].payload;
    p.push_back(0);
    const char* names[] = {"graph", "sq8", "binary", "tree", "ids", "attrs", "vectors"};
    add(names[k], with_section(image, k, p),
        std::string("segment has trailing data in ") + names[k]);
  }
  {
    // Nine bytes end right after the metric tag. An unknown tag must be reported before the
    // missing rest, while a known one lets parsing go on to the truncation.
    Bytes p(ids.begin(), ids.begin() + 9);
    p[8] = 3;
    add("ids of 9 bytes, metric 3", with_section(image, 4, p), "segment metric tag 3 unknown");
    p[8] = 1;
    add("ids of 9 bytes, metric 1", with_section(image, 4, p), "segment truncated in ids");
  }
  {
    Bytes p = ids;
    testing::set_u64(p, 11, 1ULL << 32);
    add("global medoid 2^32", with_section(image, 4, p),
        "segment value in global medoid exceeds its supported range");
  }
  {
    Bytes p = ids;
    testing::set_u64(p, 0, 31);
    add("stored max differs", with_section(image, 4, p),
        "segment snapshot max 31 does not match maximum row id 30");
    // Row ids [20, 10, 30] by internal point; make the second equal the first.
    testing::set_u64(p, 0, 30);
    // The last 16 bytes hold the second and third row ids, so this turns [20, 10, 30] into [20,
    // 20, 30].
    testing::set_u64(p, p.size() - 16, 20);
    add("duplicate row id", with_section(image, 4, p), "segment contains duplicate external row id 20");
    // Now [20, 25, 30]: no duplicate, but in input order, through original ids {1, 0, 2}, the rows
    // read 25, 20, 30 and no longer ascend.
    testing::set_u64(p, p.size() - 16, 25);
    add("row ids out of order", with_section(image, 4, p),
        "segment internal inconsistency: external row ids do not follow original-id order");
  }
  // Counts of 2^64 - 1 and near it, in every kind of list and in the frames.
  const std::uint64_t huge[] = {~0ULL, 1ULL << 62, 1ULL << 61, (1ULL << 61) - 1};
  for (const std::uint64_t count : huge) {
    Bytes g = sections[0].payload;
    testing::set_u64(g, 8, count);
    add("graph offsets count", with_section(image, 0, g), "segment truncated in graph");
    Bytes s = sections[1].payload;
    testing::set_u64(s, 8, count);
    add("sq8 blob length", with_section(image, 1, s), "segment truncated in sq8");
    Bytes bw = sections[2].payload;
    testing::set_u64(bw, 16, count);
    add("binary words count", with_section(image, 2, bw), "segment truncated in binary");
    Bytes t = sections[3].payload;
    testing::set_u64(t, 8, count);
    add("split order count", with_section(image, 3, t),
        "segment count in tree split order exceeds the available payload");
    t = sections[3].payload;
    // Offset 24 follows the arity, the split-order count and its single entry, eight bytes each.
    testing::set_u64(t, 24, count);
    add("cell count", with_section(image, 3, t),
        "segment count in tree cells exceeds the available payload");
    Bytes i = ids;
    testing::set_u64(i, 19, count);
    add("medoid count", with_section(image, 4, i), "segment truncated in ids");
    Bytes a = sections[5].payload;
    testing::set_u64(a, 0, count);
    add("column count", with_section(image, 5, a),
        "segment count in attribute columns exceeds the available payload");
    Bytes v = sections[6].payload;
    testing::set_u64(v, 8, count);
    add("vector count", with_section(image, 6, v), "segment truncated in vectors");
    Bytes framed = image;
    // Written straight into the first frame's length field, because join() would derive the
    // correct length again.
    testing::set_u64(framed, 1, count);
    add("frame length", framed, "segment truncated in graph");
  }
  {
    Bytes a = sections[5].payload;
    // Changes the row count stored before the columns from 3 to 4, while the column itself still
    // holds 3 values.
    testing::set_u64(a, 8, 4);
    add("column length differs from n", with_section(image, 5, a),
        "segment internal inconsistency: attr column length != n");
    Bytes v = sections[6].payload;
    testing::set_u64(v, 0, 3);
    add("vector dimension", with_section(image, 6, v),
        "segment internal inconsistency: vector section dimension disagrees with ids dimension");
    Bytes g = sections[0].payload;
    // n + 1 wraps to 0 in 64 bits, while the list still holds 4 offsets; the mismatch must be
    // reported all the same.
    testing::set_u64(g, 0, ~0ULL);
    add("node count 2^64-1", with_section(image, 0, g),
        "segment internal inconsistency: graph offsets length != n+1");
  }
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const auto r = decode_ann_segment(inputs[k].second, nullptr);
    ASSERT_FALSE(r.has_value()) << inputs[k].first;
    EXPECT_EQ(r.error().display(), texts[k]) << inputs[k].first;
  }
}

// Fuzz target: any bytes give parts or a SegmentError, and parts that decode
// give an index or an error on assembly; never a crash. Run briefly from a
// fixed seed over mutations of valid images.
struct FuzzCounts {
  // `assembled` cannot exceed `decoded`, since an input is counted there only after it has
  // decoded.
  std::size_t decoded = 0, assembled = 0;
};

void fuzz_one(const Bytes& input, FuzzCounts& counts) {
  auto parts = decode_ann_segment(input, nullptr);
  if (!parts) return;
  ++counts.decoded;
  // The vectors are copied out before the parts are moved from, because assemble() takes the two
  // separately.
  WipingVector<float> vectors = parts->vectors;
  auto ix = AnnIndex::assemble(std::move(*parts), std::move(vectors));
  if (!ix) return;
  ++counts.assembled;
  (void)ix->search(std::vector<float>(ix->dim(), 0.5f), 3, 3, {});
}

TEST(SegmentDecode, FuzzMutationsOfValidImages) {
  std::vector<Bytes> seeds{encode(three_rows()), encode(three_rows(AnnMetric::Cosine))};
  {
    auto rows = testing::make_rows(60, 3, 2, 3, 5);
    seeds.push_back(encode(AnnIndex::build(std::move(rows), 2, AnnMetric::Inner, 3).value()));
  }
  ann::testing::Lcg rng(99);
  FuzzCounts counts;
  for (int iter = 0; iter < 6000; ++iter) {
    const Bytes& base = seeds[rng.next() % seeds.size()];
    auto sections = testing::split(base);
    Section& s = sections[rng.next() % sections.size()];
    const int edits = 1 + static_cast<int>(rng.next() % 4);
    // Erasing can empty the payload, and the loop must then stop: the next position would be taken
    // modulo zero.
    for (int e = 0; e < edits && !s.payload.empty(); ++e) {
      const std::size_t at = rng.next() % s.payload.size();
      switch (rng.next() % 4) {
        case 0: s.payload[at] = static_cast<std::uint8_t>(rng.next()); break;
        case 1: s.payload[at] ^= static_cast<std::uint8_t>(1u << (rng.next() % 8)); break;
        case 2: s.payload.erase(s.payload.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default:
          // Plants a number from 0 to 7 over eight bytes, which keeps counts and indexes small
          // enough to be plausible. Too near the end, this edit does nothing.
          if (at + 8 <= s.payload.size()) testing::set_u64(s.payload, at, rng.next() % 8);
      }
    }
    // Digests are refreshed so that the payload parsers see the mutations.
    fuzz_one(testing::join(sections), counts);
  }
  // The run reaches the structural checks and assembly, not only the frames.
  EXPECT_GT(counts.decoded, 100u);
  EXPECT_GT(counts.assembled, 10u);
}

// A token tripped beforehand must stop encoding, decoding and hashing alike, and the hash may not
// report any progress.
TEST(SegmentCancel, TrippedTokensStopEveryOperation) {
  const AnnIndex ix = three_rows();
  const Bytes image = encode(ix);
  auto token = std::make_shared<CancelToken>();
  token->trip();
  EXPECT_EQ(encode_ann_segment(ix, token).error().kind, Kind::Cancelled);
  EXPECT_EQ(decode_ann_segment(image, token).error().kind, Kind::Cancelled);
  std::uint64_t progress = 0;
  EXPECT_EQ(blake3_hash_cancellable(image, token, progress).error().kind, Kind::Cancelled);
  EXPECT_EQ(progress, 0u);
  // Without a trip: the digest of the whole input, the progress grown by its length.
  const Bytes big(200000, 7);
  // Only 5 below the maximum, so adding 200000 would wrap to 199994. The counter is expected to
  // stay at the maximum instead.
  progress = ~0ULL - 5;
  EXPECT_EQ(blake3_hash_cancellable(big, std::make_shared<CancelToken>(), progress).value(),
            blake3_hash(big));
  EXPECT_EQ(progress, ~0ULL);
}

TEST(SegmentCancel, HashingStopsAtAStepBoundary) {
  // 64 MiB take tens of milliseconds to hash; the token trips after 1 ms. A
  // loaded machine may let a whole hash finish first, so a few attempts are
  // allowed; every cancelled one must stop at a step boundary.
  const Bytes big(std::size_t{64} << 20, 3);
  bool stopped_midway = false;
  for (int attempt = 0; attempt < 20 && !stopped_midway; ++attempt) {
    auto token = std::make_shared<CancelToken>();
    std::uint64_t progress = 0;
    // The worker writes both `result` and `progress` without a lock, so they may be read only
    // after join().
    std::optional<Result<std::array<std::uint8_t, 32>, SegmentError>> result;
    std::thread worker([&] { result = blake3_hash_cancellable(big, token, progress); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token->trip();
    worker.join();
    // The hash finished before the trip, so this attempt proves nothing and another is made.
    if (result->has_value()) continue;
    EXPECT_EQ(result->error().kind, Kind::Cancelled);
    EXPECT_LT(progress, big.size());
    // Steps are 64 KiB, 1024 of them in this input. Zero passes too, when the trip came before the
    // first step.
    EXPECT_EQ(progress % 65536, 0u);
    stopped_midway = true;
  }
  EXPECT_TRUE(stopped_midway);
}

// Seed, metric and beta are each changed alone on a copy of the base, so a failure points to one
// field. Parameters built a second time must give the same fingerprint.
TEST(SegmentFingerprint, DependsOnEveryParameter) {
  const auto base = ann_build_params(0);
  auto seed = base;
  seed.seed ^= 1;
  auto metric = base;
  metric.metric = 2;
  auto beta = base;
  beta.beta = 0.25f;
  const auto f = ann_config_fingerprint(base);
  EXPECT_EQ(f, ann_config_fingerprint(ann_build_params(0)));
  EXPECT_NE(f, ann_config_fingerprint(seed));
  EXPECT_NE(f, ann_config_fingerprint(metric));
  EXPECT_NE(f, ann_config_fingerprint(beta));
}

// The segment of a graph-built index pinned to a digest of its bytes: the
// build may get faster, never different. The squared-L2 image depends on the
// processor's kernel; the digest is the wide kernel's.
TEST(SegmentFormat, GraphIndexImagesMatchTheirDigests) {
  // The digest covers the whole encoded image, frames included. Two digits per byte keep leading
  // zeros (5 becomes "05"), so the text has 64 characters.
  const auto hex = [](const AnnIndex& ix) {
    const auto bytes = encode_ann_segment(ix, nullptr).value();
    const auto digest = blake3_hash(bytes);
    std::string out;
    for (const std::uint8_t b : digest) out += fmt::format("{:02x}", b);
    return out;
  };
  EXPECT_EQ(hex(testing::shared_graph_index(AnnMetric::Cosine)),
            "c8db536a84f4993433b7f1c1c1d9dd408eee164fb8aa6be6c8437bcabc486ce4");
  // Without the wide kernel the L2 digest is not compared at all, while the cosine digest above is
  // checked on every machine.
  if (ann::wide_l2_kernel_available()) {
    EXPECT_EQ(hex(testing::shared_graph_index(AnnMetric::L2)),
              "fe2b54d24a26fb9c6ae25e2f7979b3c42863744972d83a567f6b861bf55438e5");
  }
}

}  // namespace
}  // namespace orvanta::vector
