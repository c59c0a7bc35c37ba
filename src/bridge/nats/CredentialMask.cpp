// Masking of credentials in NATS server URLs for log lines and error texts.
#include "bridge/nats/CredentialMask.h"

#include "bridge/nats/UrlList.h"

namespace bridge::nats {
namespace {

constexpr std::string_view kMask = "***";

} // namespace

std::string maskCredentials(std::string_view urls) {
    std::string masked;
    masked.reserve(urls.size());
    std::size_t copied = 0;  // bytes of `urls` already in `masked`
    for (const UrlParts& url : splitUrlList(urls)) {
        if (!url.userInfo || url.userInfo->empty()) {
            continue;
        }
        const std::string_view userInfo = *url.userInfo;
        const auto start = static_cast<std::size_t>(userInfo.data() - urls.data());
        masked.append(urls.substr(copied, start - copied));
        // The user name stays readable; a lone token is the secret itself.
        if (const std::size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
            masked.append(userInfo.substr(0, colon + 1));
        }
        masked.append(kMask);
        copied = start + userInfo.size();
    }
    masked.append(urls.substr(copied));
    return masked;
}

} // namespace bridge::nats
