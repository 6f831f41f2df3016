// Random and mutated datetime texts and templates: reading them never crashes
// or throws (also out of the zone library), every failure is one of the
// datetime errors with a message that is valid UTF-8, and every value read
// reads back equal to itself. Years at the ends of the ranges are mixed in.
// Bounded runs with a fixed seed.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "sql/json/path/path_datetime.h"
#include "sql/parser/unicode_text.h"

namespace orvanta::sql::jsonpath {
namespace datetime_fuzz {

using K = JsonPathError::Kind;

// Rounds for each of the two randomized tests. In the test without a template one round makes six
// checks: the ISO reading and five typed methods.
constexpr int kRounds = 10000;

// Seeds for mutation, which are also read verbatim in every context. A seed added here therefore
// runs both ways without further wiring.
const std::vector<std::string> kTexts = {
    "2024-01-01",
    "2024-01-01 10:00:00.123456",
    "2024-01-01T10:00:00+05:30",
    "12:00:00EST",
    "10:00:00 +5",
    "-0044-03-15",
    "5874897-12-31",
    "-4714-11-24",
    "294276-12-31 23:59:59.999999",
    "-4714-11-24 00:00:00",
    "294276-12-31T23:59:59-15:59",
    "-4714-11-24T00:00:00+15:59",
    "10000-01-01 10:00:00MSK",
    "12:00:00VLAT",
    "2024-03-10 02:30:00",
    "2024-11-03 01:30:00",
    "23:59:59.999999",
    "2024-02-29",
    "+5874897-12-31 00:00:00Z",
};

// These are always passed through mutate first, but some mutations change nothing, so an intact
// template can still reach the parser.
const std::vector<std::string> kTemplates = {
    "YYYY-MM-DD",
    "DD/MM/YYYY HH24:MI:SS.FF6",
    "HH:MI AM",
    "Mon DD YYYY",
    "YYYY-MM-DD\"T\"HH24:MI:SS TZH:TZM",
    "FMDDTH MONTH YYYY B.C.",
    "SSSSS.US OF",
    "RM DY J",
    "IYYY IW ID",
    "HH12:MI P.M. TZ",
};

// Pieces that mutations splice in: digits, separators, signs, keywords,
// markers, zone abbreviations and multi-byte characters.
const std::vector<std::string> kPieces = {
    "0",
    "9",
    "12",
    "99999",
    "-",
    "+",
    ":",
    ".",
    " ",
    "T",
    "Z",
    "\"",
    "\\",
    "YYYY",
    "MM",
    "DD",
    "HH24",
    "TZH",
    "TZM",
    "FF3",
    "AM",
    "p.m.",
    "BC",
    "a.d.",
    "FM",
    "TH",
    "SP",
    "EST",
    "MSK",
    "CLT",
    "zulu",
    "é",
    "\xE2\x80\x83",
    "\xF0\x9F\x98\x80",
    "\xC3",
    "-4713",
    "5874898",
    "294277",
    "24:00:00",
    "+15:59",
    "-25:59:59",
};

// Applies one to four edits, each an insertion, a deletion or a replacement at a random byte
// offset. Offsets ignore character boundaries, so an edit can split a multi-byte character and
// leave invalid UTF-8, which the readers must survive as well.
std::string mutate(std::string s, std::mt19937& rng) {
  std::uniform_int_distribution<int> steps(1, 4);
  for (int n = steps(rng); n > 0; --n) {
    const std::string& piece = kPieces[rng() % kPieces.size()];
    // The offset may equal the size: an insertion then appends, while the other two edits do
    // nothing. An empty string takes offset 0 without drawing from the generator.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 3) {
      case 0: s.insert(at, piece); break;
      case 1:
        // Removes one to three bytes; erase clips the count at the end of the string.
        if (at < s.size()) s.erase(at, 1 + rng() % 3);
        break;
      default:
        if (at < s.size()) s.replace(at, 1, piece);
        break;
    }
  }
  return s;
}

// Joins zero to seven pieces, so about one text in eight is empty.
std::string random_text(std::mt19937& rng) {
  std::string s;
  for (int n = static_cast<int>(rng() % 8); n > 0; --n) s += kPieces[rng() % kPieces.size()];
  return s;
}

// An allow-list: a kind missing here fails the test through the default branch. A new error kind
// that the datetime readers can return has to be added.
bool datetime_error(K kind) {
  switch (kind) {
    case K::DatetimeFormatNotRecognized:
    case K::DatetimeZonedButNotTimed:
    case K::InvalidDatetimeInput:
    case K::InvalidDatetimeFormatSeparator:
    case K::InvalidFieldValue:
    case K::TrailingCharacters:
    case K::UnmatchedFormatCharacter:
    case K::InputTooShort:
    case K::TimeZoneConversion:
    case K::InvalidDatetimeTemplate:
    case K::UnsupportedTemplateDirective:
    case K::FormatNotRecognized:
    case K::TimePrecisionOutOfRange: return true;
    default: return false;
  }
}

// Crosses five zones with three dates and both values of the flag, giving up to 5 * 3 * 2 = 30
// contexts.
std::vector<DatetimeContext> contexts() {
  std::vector<DatetimeContext> out;
  for (const char* name : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Kiritimati", "+05:45"}) {
    auto zone = parse_time_zone(name);
    // A zone name that does not parse is left out instead of failing the test, so the result can
    // be shorter than 30 or even empty.
    if (!zone) continue;
    for (const CivilDate date : {CivilDate{2024, 3, 10}, CivilDate{-4713, 11, 24}, CivilDate{9999, 12, 31}}) {
      out.push_back(DatetimeContext{*zone, date, true});
      out.push_back(DatetimeContext{*zone, date, false});
    }
  }
  return out;
}

// find_invalid_utf8 gives the offset of the first bad byte, or the size when there is none.
bool utf8(std::string_view t) { return parser::find_invalid_utf8(t) == t.size(); }

// The fixture owns the generator because the helpers draw from it too. An extra draw in check or
// read_everything shifts every later text of the same test.
class DatetimeFuzz : public ::testing::Test {
 protected:
  // A failure is a datetime error, whose message is UTF-8 when the texts
  // read were; a value reads back equal to itself (a template's may lie
  // outside the ranges: not comparable), and rounding keeps its kind or fails
  // as invalid input.
  void check(const DatetimeResult& r, const std::string& what, bool from_template, const DatetimeContext& ctx) {
    if (!r) {
      EXPECT_TRUE(datetime_error(r.error().kind)) << what << ": " << r.error().message();
      const std::string message = r.error().message();
      // The label carries the raw input, which may hold a lone \xC3 piece or a cut character. A
      // message that quotes such input is not held to UTF-8.
      if (utf8(what)) {
        EXPECT_TRUE(utf8(message)) << what;
      }
      return;
    }
    // The comparison itself can fail, so the presence of a result is asserted before it is
    // dereferenced below.
    const auto same = compare_datetimes(*r, *r, ctx);
    ASSERT_TRUE(same.has_value()) << what << " -> " << r->text;
    if (from_template) {
      EXPECT_TRUE(*same == DatetimeOrder::Equal || *same == DatetimeOrder::NotComparable) << what << " -> " << r->text;
    } else {
      EXPECT_EQ(*same, DatetimeOrder::Equal) << what << " -> " << r->text;
    }
    // Draws a precision from 0 to 6. A successful reading thus always uses one more random number
    // than a failed one.
    const auto rounded = apply_datetime_precision(*r, static_cast<int>(rng_() % 7));
    if (rounded) {
      EXPECT_EQ(rounded->kind, r->kind) << what;
    } else {
      EXPECT_EQ(rounded.error().kind, K::InvalidDatetimeInput) << what;
    }
  }

  // Runs one text through the ISO recognizer and then through each of the five typed methods,
  // under the same context.
  void read_everything(const std::string& text, const DatetimeContext& ctx) {
    static constexpr std::array<ItemMethod::Kind, 5> kMethods = {ItemMethod::Kind::Date, ItemMethod::Kind::Time,
                                                                 ItemMethod::Kind::TimeTz, ItemMethod::Kind::Timestamp,
                                                                 ItemMethod::Kind::TimestampTz};
    // A throw becomes a recorded failure that names the text. The methods left for that text are
    // skipped, but the caller's loop goes on.
    try {
      check(recognize_iso_datetime(text), text, false, ctx);
      for (ItemMethod::Kind m : kMethods) {
        std::optional<std::int64_t> precision;
        // Half the time the precision is a large negative number: a draw of 0 gives -4294967296
        // and the highest draw, 4294967295, gives -1. Half of these lie below the 32-bit range.
        if (rng_() % 2) precision = static_cast<std::int64_t>(rng_()) - (std::int64_t{1} << 31) * 2;
        // Half the time this replaces the value above with one from -2 to 7, near the usual
        // limits. About a quarter of the calls for the time kinds keep no precision.
        if (m != ItemMethod::Kind::Date && rng_() % 2) precision = static_cast<std::int64_t>(rng_() % 10) - 2;
        // Date is called without a precision, so whatever was drawn above is dropped.
        if (m == ItemMethod::Kind::Date) precision.reset();
        check(typed_datetime_method(text, m, precision, ctx), text + " ." + method_name(m), false, ctx);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << text << " threw " << e.what();
    }
  }

  // GoogleTest builds a new fixture for each test, so each one starts from this seed whatever ran
  // before it.
  std::mt19937 rng_{20240101};
};

TEST_F(DatetimeFuzz, texts_without_a_template) {
  const std::vector<DatetimeContext> ctxs = contexts();
  // Guards the modulo by ctxs.size() below, which would divide by zero on an empty list.
  ASSERT_FALSE(ctxs.empty());
  for (int i = 0; i < kRounds; ++i) {
    // One text in four is built from pieces alone; the others start from a seed, so they stay
    // closer to valid input.
    const std::string text = rng_() % 4 == 0 ? random_text(rng_) : mutate(kTexts[rng_() % kTexts.size()], rng_);
    read_everything(text, ctxs[rng_() % ctxs.size()]);
  }
  // The random rounds may never hit an unchanged seed in a given context, so each pair is run
  // here.
  for (const std::string& text : kTexts) {
    for (const DatetimeContext& ctx : ctxs) read_everything(text, ctx);
  }
}

TEST_F(DatetimeFuzz, templates_against_inputs) {
  const DatetimeContext ctx{TimeZone::utc(), CivilDate{2024, 1, 1}, true};
  for (int i = 0; i < kRounds; ++i) {
    const std::string templ = mutate(kTemplates[rng_() % kTemplates.size()], rng_);
    // Input and template are drawn independently, so they often do not match and the error paths
    // get much of the work.
    const std::string input = rng_() % 3 == 0 ? random_text(rng_) : mutate(kTexts[rng_() % kTexts.size()], rng_);
    try {
      // The true argument makes check accept NotComparable, since a template can build a value
      // outside the ranges.
      check(jsonpath_template_parse(input, templ), "'" + input + "' with '" + templ + "'", true, ctx);
    } catch (const std::exception& e) {
      ADD_FAILURE() << input << " / " << templ << " threw " << e.what();
    }
  }
}

// Years at the ends of the ranges, with every offset form and zone reading.
TEST_F(DatetimeFuzz, range_edges) {
  const std::vector<DatetimeContext> ctxs = contexts();
  // Several entries are neighbours on the two sides of a limit, such as 294276-12-31 and
  // 294277-01-01, the very next day.
  const std::vector<std::string> dates = {"-4714-11-24",    "-4714-11-25",     "-4714-11-23",   "-4713-01-01",
                                          "-0001-12-31",    "0000-01-01",      "9999-12-31",    "10000-01-01",
                                          "294276-12-31",   "294277-01-01",    "5874897-12-31", "5874898-01-01",
                                          "+5874897-12-31", "2147483647-01-01"};
  const std::vector<std::string> times = {"", " 00:00:00", "T23:59:59.999999", " 12:00:00.5"};
  // The empty entry leaves the text without a zone. Combined with an empty time, the others attach
  // the zone straight to the date, as in -4714-11-24+15:59.
  const std::vector<std::string> zones = {"", "+15:59", "-15:59", "Z", "MSK", "CLT", "+0", "-1:30", " 7"};
  for (const std::string& d : dates) {
    for (const std::string& t : times) {
      for (const std::string& z : zones) {
        // 14 dates, 4 times and 9 zones make 504 texts, each read in up to 30 contexts.
        for (const DatetimeContext& ctx : ctxs) read_everything(d + t + z, ctx);
      }
    }
  }
}

}  // namespace datetime_fuzz
}  // namespace orvanta::sql::jsonpath
