#pragma once

#include <string>
#include <string_view>

namespace base {

// Text from others made harmless on a terminal: C0 controls other than
// newline, tab and the CR of a CR LF, DEL and ESC become \xNN; C1 controls (U+0080-U+009F)
// become \u00NN; the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) become <U+NNNN>. Everything else, bytes
// that are not UTF-8 included, is kept as it is.
void AppendTerminalSafe(std::string& out, std::string_view text);
std::string TerminalSafe(std::string_view text);

// Whether AppendTerminalSafe would change text.
bool IsTerminalSafe(std::string_view text);

}  // namespace base
