// Thread-safe errno text: std::system_category().message() uses strerror_r underneath.
// Used only on failure paths.
#include "eipScanner/sockets/SystemError.h"

#include <system_error>

namespace eipScanner::sockets {

std::string errnoText(int error) { return std::system_category().message(error); }

} // namespace eipScanner::sockets
