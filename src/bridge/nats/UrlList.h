// Where the parts of each URL sit in nats_url, a comma-separated list of NATS server URLs.
// Secrets may hold any character, ',' '@' '/' included, so user-info ends at the LAST '@' of a URL
// and a ',' starts a new URL only where a scheme ("nats://", "tls://", ...) follows it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::nats {

struct UrlParts {
    std::string_view text;                  // the whole URL, as in the list
    std::string_view scheme;                // "nats://", "tls://", ... or empty
    std::optional<std::string_view> userInfo;  // between "scheme://" (or the start) and the last '@'
    std::vector<std::string_view> servers;  // "host[:port]" entries after the user-info, ',' separated
};

// Views into `urls`, which must outlive the result. Never fails: any text yields some split.
std::vector<UrlParts> splitUrlList(std::string_view urls);

// The list as the NATS client takes it, one URL per server, each with the scheme and user-info of
// the URL it is in ("nats://u:p@a:1,b:2" names two). Blank entries and paths (which NATS does not
// use) are left out.
std::vector<std::string> serverUrls(std::string_view urls);

// The port of one "host[:port]" entry ("[v6]:port" included), or nothing when the entry names none.
std::optional<std::string_view> serverPort(std::string_view server);

} // namespace bridge::nats
