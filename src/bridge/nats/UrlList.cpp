// Splitting of nats_url into URLs, user-info and servers; see UrlList.h.
#include "bridge/nats/UrlList.h"

namespace bridge::nats {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Length of "scheme://" at the start of `text`, 0 when there is none.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !isLetter(text.front())) {
        return 0;
    }
    std::size_t i = 1;
    while (i < text.size() && isSchemeChar(text[i])) {
        ++i;
    }
    return text.substr(i).starts_with("://") ? i + 3 : 0;
}

UrlParts parseOne(std::string_view url) {
    UrlParts parts{url, url.substr(0, schemeLength(url)), std::nullopt, {}};
    std::string_view rest = url.substr(parts.scheme.size());
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        parts.userInfo = rest.substr(0, at);
        rest.remove_prefix(at + 1);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    while (true) {
        const std::size_t comma = rest.find(',');
        if (const std::string_view server = trimBlanks(rest.substr(0, comma)); !server.empty()) {
            parts.servers.push_back(server);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return parts;
}

} // namespace

std::vector<UrlParts> splitUrlList(std::string_view urls) {
    std::vector<UrlParts> list;
    std::size_t start = 0;
    std::size_t searchFrom = 0;
    while (true) {
        const std::size_t comma = urls.find(',', searchFrom);
        if (comma != std::string_view::npos && schemeLength(trimBlanks(urls.substr(comma + 1))) == 0) {
            searchFrom = comma + 1;  // a comma inside user-info or between scheme-less servers
            continue;
        }
        list.push_back(parseOne(trimBlanks(urls.substr(start, comma - start))));
        if (comma == std::string_view::npos) {
            return list;
        }
        start = searchFrom = comma + 1;
    }
}

std::vector<std::string> serverUrls(std::string_view urls) {
    std::vector<std::string> list;
    for (const UrlParts& url : splitUrlList(urls)) {
        for (const std::string_view server : url.servers) {
            std::string one(url.scheme);
            if (url.userInfo) {
                one.append(*url.userInfo).append("@");
            }
            one.append(server);
            list.push_back(std::move(one));
        }
    }
    return list;
}

std::optional<std::string_view> serverPort(std::string_view server) {
    std::size_t hostEnd = 0;
    if (server.starts_with('[')) {
        hostEnd = server.find(']');
        if (hostEnd == std::string_view::npos) {
            return std::nullopt;
        }
    }
    const std::size_t colon = server.find(':', hostEnd);
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return server.substr(colon + 1);
}

} // namespace bridge::nats
