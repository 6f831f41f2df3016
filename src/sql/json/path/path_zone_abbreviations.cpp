// Zone abbreviations read at the end of a datetime text: those with one
// fixed offset, and those whose offset depends on the date in a named zone.
#include "sql/json/path/path_zone_abbreviations.h"

#include <algorithm>
#include <array>
#include <string>

namespace orvanta::sql::jsonpath {
namespace {

// Answers what a zone abbreviation means from two constant tables: one gives an offset directly,
// the other names a zone whose rules must be consulted for a date. Both lookups go through
// find_row, which upper-cases the text and binary-searches the table, so rows must be stored in
// upper case and in byte order of their names; a row out of order can make itself or its
// neighbours impossible to find. An abbreviation absent from a table gives nullopt, which lets a
// caller try one table and then the other. No state changes at run time.
struct FixedAbbreviation {
  std::string_view name;  // upper case
  // The sign applies to the whole offset, minutes included: NPT is 20700 = 5 h 45 min east, NST is
  // -12600 = 3 h 30 min west.
  std::int32_t offset;    // seconds east of UTC
};

struct ZoneAbbreviation {
  std::string_view name;  // upper case
  std::string_view zone;
};

// Sorted by name.
constexpr std::array<FixedAbbreviation, 145> kFixed{{
    {"ACDT", 37800}, {"ACSST", 37800}, {"ACST", 34200}, {"ACT", -18000}, {"ACWST", 31500}, {"ADT", -10800},
    {"AEDT", 39600}, {"AESST", 39600}, {"AEST", 36000}, {"AFT", 16200}, {"AKDT", -28800}, {"AKST", -32400},
    {"ALMST", 25200}, {"ALMT", 21600}, {"AMT", -14400}, {"AST", -14400}, {"AWSST", 32400}, {"AWST", 28800},
    {"AZOST", 0}, {"AZOT", -3600}, {"BDST", 7200}, {"BDT", 21600}, {"BNT", 28800}, {"BORT", 28800}, {"BOT", -14400},
    {"BRA", -10800}, {"BRST", -7200}, {"BRT", -10800}, {"BST", 3600}, {"BTT", 21600}, {"CADT", 37800},
    {"CAST", 34200}, {"CCT", 28800}, {"CDT", -18000}, {"CEST", 7200}, {"CET", 3600}, {"CETDST", 7200},
    {"CHADT", 49500}, {"CHAST", 45900}, {"CHUT", 36000}, {"CLST", -10800}, {"COT", -18000}, {"CST", -21600},
    {"CXT", 25200}, {"DDUT", 36000}, {"EAT", 10800}, {"EDT", -14400}, {"EEST", 10800}, {"EET", 7200},
    {"EETDST", 10800}, {"EGST", 0}, {"EGT", -3600}, {"EST", -18000}, {"FET", 10800}, {"FJST", 46800},
    {"FJT", 43200}, {"FNST", -3600}, {"FNT", -7200}, {"GALT", -21600}, {"GAMT", -32400}, {"GFT", -10800},
    {"GILT", 43200}, {"GMT", 0}, {"HKT", 28800}, {"HST", -36000}, {"ICT", 25200}, {"IDT", 10800}, {"IRT", 12600},
    {"IST", 7200}, {"JAYT", 32400}, {"JST", 32400}, {"KDT", 36000}, {"KGST", 21600}, {"KST", 32400},
    {"LHST", 37800}, {"LIGT", 36000}, {"MART", -34200}, {"MDT", -21600}, {"MEST", 7200}, {"MESZ", 7200},
    {"MET", 3600}, {"METDST", 7200}, {"MEZ", 3600}, {"MHT", 43200}, {"MMT", 23400}, {"MPT", 36000}, {"MSD", 14400},
    {"MST", -25200}, {"MUST", 18000}, {"MUT", 14400}, {"MVT", 18000}, {"MYT", 28800}, {"NDT", -9000},
    {"NFT", -12600}, {"NPT", 20700}, {"NST", -12600}, {"NZDT", 46800}, {"NZST", 43200}, {"NZT", 43200},
    {"PDT", -25200}, {"PET", -18000}, {"PGT", 36000}, {"PHT", 28800}, {"PKST", 21600}, {"PKT", 18000},
    {"PMDT", -7200}, {"PMST", -10800}, {"PONT", 39600}, {"PST", -28800}, {"PWT", 32400}, {"PYST", -10800},
    {"RET", 14400}, {"SADT", 37800}, {"SAST", 7200}, {"SCT", 14400}, {"TAHT", -36000}, {"TFT", 18000},
    {"TJT", 18000}, {"TOT", 46800}, {"TRUT", 36000}, {"TVT", 43200}, {"UCT", 0}, {"ULAST", 32400}, {"UT", 0},
    {"UTC", 0}, {"UYST", -7200}, {"UYT", -10800}, {"UZST", 21600}, {"UZT", 18000}, {"VUT", 39600}, {"WADT", 28800},
    {"WAKT", 43200}, {"WAST", 25200}, {"WAT", 3600}, {"WDT", 32400}, {"WET", 0}, {"WETDST", 3600}, {"WFT", 43200},
    {"WGST", -7200}, {"WGT", -10800}, {"XJT", 21600}, {"YAPT", 36000}, {"YEKST", 21600}, {"Z", 0}, {"ZULU", 0},
}};

// Sorted by name.
constexpr std::array<ZoneAbbreviation, 50> kDynamic{{
    {"AMST", "Asia/Yerevan"},
    {"ANAST", "Asia/Anadyr"},
    {"ANAT", "Asia/Anadyr"},
    {"ARST", "America/Argentina/Buenos_Aires"},
    {"ART", "America/Argentina/Buenos_Aires"},
    {"AZST", "Asia/Baku"},
    {"AZT", "Asia/Baku"},
    {"CKT", "Pacific/Rarotonga"},
    {"CLT", "America/Santiago"},
    {"DAVT", "Antarctica/Davis"},
    {"EASST", "Pacific/Easter"},
    {"EAST", "Pacific/Easter"},
    {"FKST", "Atlantic/Stanley"},
    {"FKT", "Atlantic/Stanley"},
    {"GEST", "Asia/Tbilisi"},
    {"GET", "Asia/Tbilisi"},
    {"GYT", "America/Guyana"},
    {"IOT", "Indian/Chagos"},
    {"IRKST", "Asia/Irkutsk"},
    {"IRKT", "Asia/Irkutsk"},
    {"KGT", "Asia/Bishkek"},
    {"KOST", "Pacific/Kosrae"},
    {"KRAST", "Asia/Krasnoyarsk"},
    {"KRAT", "Asia/Krasnoyarsk"},
    {"LHDT", "Australia/Lord_Howe"},
    {"LINT", "Pacific/Kiritimati"},
    {"LKT", "Asia/Colombo"},
    {"MAGST", "Asia/Magadan"},
    {"MAGT", "Asia/Magadan"},
    {"MAWT", "Antarctica/Mawson"},
    {"MSK", "Europe/Moscow"},
    {"NOVST", "Asia/Novosibirsk"},
    {"NOVT", "Asia/Novosibirsk"},
    {"NUT", "Pacific/Niue"},
    {"OMSST", "Asia/Omsk"},
    {"OMST", "Asia/Omsk"},
    {"PETST", "Asia/Kamchatka"},
    {"PETT", "Asia/Kamchatka"},
    {"PYT", "America/Asuncion"},
    {"SGT", "Asia/Singapore"},
    {"TKT", "Pacific/Fakaofo"},
    {"TMT", "Asia/Ashgabat"},
    {"ULAT", "Asia/Ulaanbaatar"},
    {"VET", "America/Caracas"},
    {"VLAST", "Asia/Vladivostok"},
    {"VLAT", "Asia/Vladivostok"},
    {"VOLT", "Europe/Volgograd"},
    {"YAKST", "Asia/Yakutsk"},
    {"YAKT", "Asia/Yakutsk"},
    {"YEKT", "Asia/Yekaterinburg"},
}};

// Works on a copy and changes only the bytes a to z, whatever the locale, so digits, signs and
// non-ASCII bytes pass through and simply fail to match. For example 'm' (109) becomes 109 - 97 +
// 65 = 77, 'M'.
std::string upper_ascii(std::string_view t) {
  std::string out(t);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// One template serves both tables, which differ in row type and length; a row type only needs a
// `name` that compares with a string. The result points into the constant table, so it stays valid
// for the whole program, and is null when there is no match.
template <typename Row, std::size_t N>
const Row* find_row(const std::array<Row, N>& rows, std::string_view abbrev) {
  const std::string key = upper_ascii(abbrev);
  // lower_bound gives the first row whose name is not less than the key, which need not be a
  // match.
  const auto it = std::lower_bound(rows.begin(), rows.end(), key,
                                   [](const Row& r, const std::string& k) { return r.name < k; });
  // The end test must come first, since a key after the last name, such as "ZZZ", leaves nothing
  // to dereference. The equality test rejects near misses: "AMS" in kDynamic lands on AMST and
  // yields null, as does an empty text, which lands on the first row.
  return it != rows.end() && it->name == key ? &*it : nullptr;
}

}  // namespace

// Zero is a real answer, given for GMT, UTC and Z, so callers must test whether the optional holds
// a value and not whether the offset is non-zero. "est" gives -18000, five hours west.
std::optional<std::int32_t> fixed_zone_abbreviation(std::string_view abbrev) {
  const FixedAbbreviation* row = find_row(kFixed, abbrev);
  if (row == nullptr) return std::nullopt;
  return row->offset;
}

// Gives a zone name and no offset, because the offset depends on the date being read: "msk" is not
// in kFixed, and here gives "Europe/Moscow". The view refers to a string literal, so it never
// dangles.
std::optional<std::string_view> dynamic_zone_abbreviation(std::string_view abbrev) {
  const ZoneAbbreviation* row = find_row(kDynamic, abbrev);
  if (row == nullptr) return std::nullopt;
  return row->zone;
}

}  // namespace orvanta::sql::jsonpath
