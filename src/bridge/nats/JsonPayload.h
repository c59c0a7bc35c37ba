// The JSON NATS payload of one sample, one line without blanks:
// {"timestamp":<seconds>,"sequence":<seq>,"size":<n>,"data":"<lower-case hex>"}
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace bridge::nats {

// Replaces the content of `out` with the document; unixSeconds is the wall-clock time the caller
// read for this sample. The capacity of `out` is kept, so a warm buffer allocates nothing.
void encodeJsonPayload(std::int64_t unixSeconds, std::uint16_t sequence, std::span<const std::uint8_t> data,
                       std::string& out);

// Whole seconds since 1970-01-01 00:00:00 UTC, the timestamp of a JSON payload.
std::int64_t currentUnixSeconds();

} // namespace bridge::nats
