// The command tool's program-name check: bare basenames pass; paths, parent
// steps, white space, control characters and script wrappers do not.
#include "ai/tools/program_name_check.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta::ai {
namespace {

TEST(CheckProgramBasename, AcceptsBareNamesWithAnyOtherSuffix) {
  for (const char* name : {"make", "python3", "x.jsx", "a.exe", "cargo-build", "g++", "é"})
    EXPECT_TRUE(check_program_basename(name)) << name;
}

TEST(CheckProgramBasename, RejectsPathsWhiteSpaceAndWrappers) {
  const std::string rejected[] = {
      "",            // empty
      "./make",      // path
      "bin/make",    //
      "a\\b",        // Windows separator
      "..make",      // parent step
      "ma..ke",      //
      "ma ke",       // white space
      "make\t",      //
      "make\xC2\xA0",                  // U+00A0 no-break space
      "make\xE3\x80\x80",              // U+3000 ideographic space
      std::string("ma\0ke", 5),        // U+0000
      "make\xC2\x85",                  // U+0085, a C1 control
      "make\x7F",                      //
      "make\xFF",                      // not UTF-8
      "foo.BAT",     // wrapper, any case
      "foo.bat..",   // wrapper behind trailing dots
      "x.js.",       //
      ".js",         // nothing but the suffix
      "x.CMD",       //
      "run.wsf",     //
      "a.com", "a.vbs", "a.VbE", "a.jse", "a.wsh",
      "...",         // only dots
      ".",           //
  };
  for (const std::string& name : rejected) EXPECT_FALSE(check_program_basename(name)) << name;
}

}  // namespace
}  // namespace orvanta::ai
