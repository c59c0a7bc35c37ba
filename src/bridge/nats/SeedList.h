// The NATS server list a user gives as one text: "nats://a:4222, nats://b:4222".
// Split here so that more than one seed can go to nats.c as a list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bridge::nats {

// The comma-separated URLs of `urls`, blanks around each trimmed, empty entries dropped.
std::vector<std::string> splitSeedList(std::string_view urls);

} // namespace bridge::nats
