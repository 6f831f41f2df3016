// JSONB to compact JSON text without building a tree, for documents whose
// objects hold their keys in strictly ascending order (all that the encoder
// writes). Others are left to the decode-then-write path, whose sorting and
// duplicate rules the text must follow.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "common/endian.h"
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/utf8.h"
#include "sql/value/value_extensions.h"

namespace orvanta::sql {

namespace {

// NeedsTree is not an error: it says the keys were out of order or repeated, and that the text
// written so far must be dropped.
enum class Outcome { Written, NeedsTree };

class DirectWriter {
 public:
  DirectWriter(std::string& out, CancelPoll& poll) : out_(out), poll_(poll) {}

  // Recursive: `pos` is relative to `bytes` and moves past the element only when Written is
  // returned. `depth` is the number of containers already open around this element.
  Result<Outcome, SqlError> element(std::span<const std::uint8_t> bytes, std::size_t& pos, int depth) {
    ORV_CHECK(poll_.poll());
    const JsonbHeader h = ORV_TRY(jsonb_read_header(bytes.subspan(pos)));
    const auto payload = bytes.subspan(pos + h.header_len, static_cast<std::size_t>(h.payload_len));
    switch (h.type) {
      case kJsonbNull: out_ += "null"; break;
      case kJsonbTrue: out_ += "true"; break;
      case kJsonbFalse: out_ += "false"; break;
      case kJsonbInteger: {
        const fmt::format_int text(static_cast<std::int64_t>(load_u64_le(payload.data())));
        out_.append(text.data(), text.size());
        break;
      }
      case kJsonbReal: {
        const std::uint64_t bits = load_u64_le(payload.data());
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) return std::unexpected(invalid_value("non-finite JSONB number"));
        out_ += jsonb_real_text(d);
        break;
      }
      case kJsonbString: ORV_CHECK(string(payload)); break;
      case kJsonbArray: {
        // The outermost container arrives with depth 0, so exactly kJsonMaxDepth nested containers
        // pass and the next one is refused before its bracket is written.
        if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
        out_ += '[';
        for (std::size_t at = 0; at < payload.size();) {
          if (at != 0) out_ += ',';
          // The nested call advances `at` by at least the header byte, which is what ends this
          // loop. NeedsTree is handed straight up through every level.
          if (ORV_TRY(element(payload, at, depth + 1)) == Outcome::NeedsTree) return Outcome::NeedsTree;
        }
        out_ += ']';
        break;
      }
      case kJsonbObject: {
        if (depth >= kJsonMaxDepth) return std::unexpected(json_depth_error());
        out_ += '{';
        std::span<const std::uint8_t> previous;
        bool first = true;
        for (std::size_t at = 0; at < payload.size();) {
          const JsonbHeader kh = ORV_TRY(jsonb_read_header(payload.subspan(at)));
          if (kh.type != kJsonbString) return std::unexpected(invalid_value("JSONB object key not string"));
          const auto key = payload.subspan(at + kh.header_len, static_cast<std::size_t>(kh.payload_len));
          // Equal keys fail this test as well as descending ones, so duplicates go to the tree
          // path. The `first` flag is needed because an opening key of "" would compare equal to
          // the empty `previous` and be turned away.
          if (!first && !key_after(previous, key)) return Outcome::NeedsTree;
          if (!first) out_ += ',';
          ORV_CHECK(poll_.poll());
          ORV_CHECK(string(key));
          out_ += ':';
          at += kh.total();
          if (ORV_TRY(element(payload, at, depth + 1)) == Outcome::NeedsTree) return Outcome::NeedsTree;
          previous = key;
          first = false;
        }
        out_ += '}';
        break;
      }
      default: return std::unexpected(invalid_value("invalid JSONB type tag"));
    }
    pos += h.total();
    return Outcome::Written;
  }

 private:
  static bool key_after(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Bytes compare as unsigned, and on a shared prefix the shorter key comes first: "ab" is after
    // "a", and "b" is after "ab".
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c < 0 || (c == 0 && a.size() < b.size());
  }

  Result<void, SqlError> string(std::span<const std::uint8_t> bytes) {
    if (!is_valid_utf8(bytes)) return std::unexpected(invalid_value("JSONB string not UTF-8"));
    ORV_CHECK(poll_.check());
    append_json_string(out_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return {};
  }

  std::string& out_;
  CancelPoll& poll_;
};

}  // namespace

namespace ext {

Result<std::string, SqlError> jsonb_to_text(std::span<const std::uint8_t> jsonb, const CancelFlag* cancel) {
  CancelPoll poll(cancel);
  std::string out;
  // Room for quotes, commas and escapes beyond the binary size: 400 bytes reserve 516. It is only
  // a starting guess, and the string can still grow.
  out.reserve(jsonb.size() + jsonb.size() / 4 + 16);
  std::size_t pos = 0;
  auto outcome = DirectWriter(out, poll).element(jsonb, pos, 0);
  // Cancellation is tested before the outcome, so a tripped poll is reported as cancelled whatever
  // the writer returned.
  if (poll.tripped()) return std::unexpected(cancelled_error());
  if (!outcome) return std::unexpected(std::move(outcome).error());
  if (*outcome == Outcome::Written) {
    // The writer stops at the end of its one element, so the check for leftover bytes has to be
    // made here.
    if (pos != jsonb.size()) return std::unexpected(invalid_value("trailing bytes in JSONB"));
    return out;
  }
  // Starts again from the first byte with the same poll. The partial text in `out` is not reused.
  const JsonValue tree = ORV_TRY(jsonb_decode(jsonb, poll));
  return render_json(tree, false, poll);
}

}  // namespace ext

}  // namespace orvanta::sql
