// ShellHelper: what the shell lends its line editor: completion of
// dot-command names, SQL keywords, table and column names; history hints;
// colouring of the input as it is typed; and the test that decides whether
// Enter ends the input. Also the shell's five terminal colour styles.
//
// Layer: cli. Reads the catalog of the open connection only when the loop asks
// it to refresh its lists; between refreshes the lists do not change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/line_editor.h"

namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::cli {

enum class ColourStyle : std::uint8_t { BoldYellow, Green, Cyan, BoldBlue, BoldRed };

// Appends `text` wrapped in the style's escape sequences (bold before colour,
// default colour before the reset).
void paint_into(std::string& out, ColourStyle style, std::string_view text);
std::string paint(ColourStyle style, std::string_view text);

// Offered by completion and coloured by the highlighter, in this order.
extern const std::array<std::string_view, 68> kSqlKeywords;
// Offered by completion for a line that begins with "."; .upgrade is left out
// on purpose: a one-way command is typed in full.
extern const std::array<std::string_view, 26> kDotCommandNames;

class ShellHelper final : public EditorHelper {
 public:
  // Refills the table names (byte order) and the distinct column names of
  // those tables (byte order) from the connection's catalog.
  void refresh_completions(const sql::session::Connection& connection);

  Completion complete(std::string_view line, std::size_t pos) const override;
  std::optional<std::string> hint(std::string_view line, std::size_t pos,
                                  std::span<const std::string> history) const override;
  std::string highlight(std::string_view line, std::size_t pos) const override;
  Validation validate(std::string_view input) const override;

  const std::vector<std::string>& tables() const noexcept { return tables_; }
  const std::vector<std::string>& columns() const noexcept { return columns_; }

 private:
  std::vector<std::string> tables_;
  std::vector<std::string> columns_;
};

}  // namespace orvanta::cli
