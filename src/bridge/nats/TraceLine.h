// The per-packet trace line: "EIP RX [<received>] seq=<seq> size=<n> data=" and every byte as two
// lower-case hex digits and a blank. Composed only when level-4 lines are shown.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bridge::nats {

std::string composeTraceLine(std::uint64_t received, std::uint16_t sequence, std::span<const std::uint8_t> data);

} // namespace bridge::nats
