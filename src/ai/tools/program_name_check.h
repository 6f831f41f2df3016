// The command tool's check that a program is named by a bare basename: no
// path, no parent step, no white space or control character, and no Windows
// batch or script-host wrapper (those run through an interpreter that reads
// the arguments as code).
//
// Layer: ai.
#pragma once

#include <string_view>

namespace orvanta::ai {

// How the command tool and its Python builder report a rejected name.
inline constexpr std::string_view kProgramBasenameRejection =
    "program must be a bare basename (no path separator, no '..', no whitespace, and not a "
    ".bat/.cmd/.com/script wrapper)";

// True when `name` is accepted. Rejected: empty; "/" or "\" anywhere; ".."
// anywhere; a control character (U+0000..U+001F, U+007F..U+009F) or Unicode
// white space; nothing left once trailing dots are removed; or, trailing dots
// removed and case ignored, a .bat, .cmd, .com, .vbs, .vbe, .js, .jse, .wsf or
// .wsh suffix. Bytes that are not UTF-8 are rejected as well.
bool check_program_basename(std::string_view name);

}  // namespace orvanta::ai
