// Reading a JetStream publish reply. Keys are matched with their quotes and colon, so a stream
// named "error" or "seq" cannot pass for the key.
#include "bridge/nats/PubAckReply.h"

namespace bridge::nats {
namespace {

// The text of a JSON string value that starts at `from` (just past its opening quote), escapes left as they are.
std::string_view stringValue(std::string_view body, std::size_t from) {
    std::size_t end = from;
    while (end < body.size() && body[end] != '"') {
        end += body[end] == '\\' ? 2 : 1;
    }
    return body.substr(from, std::min(end, body.size()) - from);
}

} // namespace

PubAckReply readPubAckReply(std::string_view body) {
    if (body.empty()) {
        return {false, "empty reply"};
    }
    if (body.find("\"error\":") != std::string_view::npos) {
        static constexpr std::string_view kDescription = "\"description\":\"";
        const std::size_t at = body.find(kDescription);
        return {false, at == std::string_view::npos ? body : stringValue(body, at + kDescription.size())};
    }
    if (body.find("\"seq\":") != std::string_view::npos && body.find("\"stream\":") != std::string_view::npos) {
        return {true, {}};
    }
    return {false, "not a JetStream acknowledgement"};
}

} // namespace bridge::nats
