// Masking of credentials in NATS server URLs for log lines.
#include "bridge/CredentialMask.h"

namespace bridge {
namespace {

constexpr std::string_view kMask = "***";

std::string maskOne(std::string_view url) {
    std::size_t authorityStart = 0;
    if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
        authorityStart = scheme + 3;
    }
    std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) {
        authorityEnd = url.size();
    }
    const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    const std::string_view userInfo = authority.substr(0, at);
    std::string masked(url.substr(0, authorityStart));
    if (auto colon = userInfo.find(':'); colon != std::string_view::npos) {
        masked.append(userInfo.substr(0, colon + 1)).append(kMask);  // user name stays readable
    } else {
        masked.append(kMask);  // a lone token is the secret itself
    }
    masked.append(url.substr(authorityStart + at));
    return masked;
}

} // namespace

std::string maskCredentials(std::string_view urls) {
    std::string result;
    result.reserve(urls.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = urls.find(',', start);
        result.append(maskOne(urls.substr(start, comma - start)));
        if (comma == std::string_view::npos) {
            break;
        }
        result.push_back(',');
        start = comma + 1;
    }
    return result;
}

} // namespace bridge
