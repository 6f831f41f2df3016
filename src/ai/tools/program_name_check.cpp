/*
 * Accepts or refuses a program name by its text alone, without touching the file system. Plain
 * substring tests run first, then every code point is decoded, and last the name without its
 * trailing dots is compared with the wrapper suffixes.
 */
#include "ai/tools/program_name_check.h"

#include <array>

#include "common/identifier.h"
#include "sql/parser/unicode_text.h"

namespace orvanta::ai {
namespace {

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Every code point decodes and none is a control character or white space.
bool all_printable(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t cp = 0;
    std::size_t length = sql::parser::decode_utf8(name, pos, cp);
    if (length == 0 || is_control(cp) || sql::parser::is_unicode_whitespace(cp)) return false;
    pos += length;
  }
  return true;
}

bool has_wrapper_suffix(std::string_view stem) {
  static constexpr std::array<std::string_view, 9> kSuffixes = {
      ".bat", ".cmd", ".com", ".vbs", ".vbe", ".js", ".jse", ".wsf", ".wsh"};
  for (std::string_view suffix : kSuffixes) {
    if (stem.size() >= suffix.size() &&
        eq_ignore_ascii_case(stem.substr(stem.size() - suffix.size()), suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool check_program_basename(std::string_view name) {
  if (name.empty()) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (!all_printable(name)) return false;
  // Trailing dots go first so that "run.bat." is still seen to end in .bat. "a." leaves "a" and
  // passes, while "." leaves nothing and is refused.
  std::string_view stem = name;
  while (!stem.empty() && stem.back() == '.') stem.remove_suffix(1);
  if (stem.empty()) return false;
  return !has_wrapper_suffix(stem);
}

}  // namespace orvanta::ai
