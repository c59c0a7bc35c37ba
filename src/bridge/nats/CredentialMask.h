// Hides secrets that a NATS URL may carry before the URL is written to the log.
// "nats://user:secret@host:4222" -> "nats://user:***@host:4222", "nats://token@host" -> "nats://***@host".
#pragma once

#include <string>
#include <string_view>

namespace bridge::nats {

// Masks the password (user:password@) or token (token@) of every URL in a comma-separated list,
// whatever characters the secret holds; everything else is kept byte for byte.
std::string maskCredentials(std::string_view urls);

} // namespace bridge::nats
