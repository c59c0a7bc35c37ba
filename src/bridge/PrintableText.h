// Settings written into log lines as the user gave them, but never able to break a line:
// control bytes (CR, LF, NUL, ...) and DEL appear as \xHH, everything else byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

std::string printableText(std::string_view text);

} // namespace bridge
