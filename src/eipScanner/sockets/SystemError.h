// Text of the current errno for exception messages ("Connection refused").
// strerror is not thread-safe; this is.
#pragma once

#include <string>

namespace eipScanner::sockets {

std::string errnoText(int error);

} // namespace eipScanner::sockets
