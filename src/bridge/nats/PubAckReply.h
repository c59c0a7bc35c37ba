// What the stream answered to one published sample: its acknowledgement, or why it refused it.
// Read from the reply's bytes without a parse tree, as one reply comes for every sample.
#pragma once

#include <string_view>

namespace bridge::nats {

struct PubAckReply {
    bool acknowledged = false;
    // For a refusal: the server's description, or what made the reply unreadable.
    std::string_view reason;
};

// `body` is a JetStream publish reply: {"stream":"S","seq":N[,"duplicate":true]} when the
// stream stored the message (or had it already), {"error":{...,"description":"..."}} when not.
// An empty body is not an acknowledgement (a "no responders" status carries none).
PubAckReply readPubAckReply(std::string_view body);

} // namespace bridge::nats
