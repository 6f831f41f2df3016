// The licence texts of /usr/share/common-licenses cut at blank lines into
// paragraphs, in file-name order: the text corpus of the full-text benchmarks.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvanta::bench {

inline std::vector<std::string> license_paragraphs() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses")) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line, paragraph;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) {
        if (!paragraph.empty()) out.push_back(std::move(paragraph));
        paragraph.clear();
        continue;
      }
      paragraph += line + "\n";
    }
    if (!paragraph.empty()) out.push_back(std::move(paragraph));
  }
  return out;
}

}  // namespace orvanta::bench
