// nats_url as users write it: for each text, the URLs and user-info the masking and port check
// read, and the URLs nats.c is given. One table, so the three can never read a list differently.
#include "bridge/nats/UrlList.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A copy of one parsed URL in owning strings, so that the table can spell out expected values and
// compare them with ==.
struct ParsedUrl {
    std::string text;
    // No value means that the URL has no user-info at all, which is not the same as an empty one.
    std::optional<std::string> userInfo;
    std::vector<std::string> servers;

    bool operator==(const ParsedUrl&) const = default;
};

struct UrlListCase {
    const char* name;
    std::string text;
    std::vector<ParsedUrl> urls;
    std::vector<std::string> forClient;  // what nats.c is given, one URL per server
};

// googletest calls this when a comparison fails. It shows a missing user-info as "(none)", so it
// can be told from an empty one.
void PrintTo(const ParsedUrl& url, std::ostream* out) {
    *out << '{' << url.text << " user-info=" << url.userInfo.value_or("(none)") << " servers=";
    for (const auto& server : url.servers) *out << server << ' ';
    *out << '}';
}

const std::vector<UrlListCase> kCases = {
    {"One", "nats://a:4222", {{"nats://a:4222", std::nullopt, {"a:4222"}}}, {"nats://a:4222"}},
    {"Three", "nats://a:1,nats://b:2,tls://c:3",
     {{"nats://a:1", std::nullopt, {"a:1"}}, {"nats://b:2", std::nullopt, {"b:2"}}, {"tls://c:3", std::nullopt, {"c:3"}}},
     {"nats://a:1", "nats://b:2", "tls://c:3"}},
    {"BlanksAroundUrls", " nats://a:1 ,\tnats://b:2 ",
     {{"nats://a:1", std::nullopt, {"a:1"}}, {"nats://b:2", std::nullopt, {"b:2"}}}, {"nats://a:1", "nats://b:2"}},
    {"EmptyEntries", ",nats://a:1,, ,nats://b:2,",
     {{"", std::nullopt, {}}, {"nats://a:1,,", std::nullopt, {"a:1"}}, {"nats://b:2,", std::nullopt, {"b:2"}}},
     {"nats://a:1", "nats://b:2"}},
    {"CredentialsKeptPerUrl", "nats://u:p@a:1,tls://b:2",
     {{"nats://u:p@a:1", "u:p", {"a:1"}}, {"tls://b:2", std::nullopt, {"b:2"}}}, {"nats://u:p@a:1", "tls://b:2"}},
    {"CommaInPassword", "nats://alice:s3,cret@a:1", {{"nats://alice:s3,cret@a:1", "alice:s3,cret", {"a:1"}}},
     {"nats://alice:s3,cret@a:1"}},
    {"CommaInPasswordOfEachSeed", "nats://alice:s3,cret@a:1, nats://bob:,x,@b:2",
     {{"nats://alice:s3,cret@a:1", "alice:s3,cret", {"a:1"}}, {"nats://bob:,x,@b:2", "bob:,x,", {"b:2"}}},
     {"nats://alice:s3,cret@a:1", "nats://bob:,x,@b:2"}},
    {"AtAndCommaInToken", "tls://t,o@k@a:1,nats://b:2",
     {{"tls://t,o@k@a:1", "t,o@k", {"a:1"}}, {"nats://b:2", std::nullopt, {"b:2"}}}, {"tls://t,o@k@a:1", "nats://b:2"}},
    {"SchemeLessServersShareTheUrlsCredentials", "nats://u:p,w@a:1,b:2",
     {{"nats://u:p,w@a:1,b:2", "u:p,w", {"a:1", "b:2"}}}, {"nats://u:p,w@a:1", "nats://u:p,w@b:2"}},
    {"SchemeLessList", "h1:4222, h2:4223", {{"h1:4222, h2:4223", std::nullopt, {"h1:4222", "h2:4223"}}},
     {"h1:4222", "h2:4223"}},
    {"PathLeftOut", "nats://h1:4222,nats://h2:4222/p?q#f",
     {{"nats://h1:4222", std::nullopt, {"h1:4222"}}, {"nats://h2:4222/p?q#f", std::nullopt, {"h2:4222"}}},
     {"nats://h1:4222", "nats://h2:4222"}},
    {"Ipv6", "nats://[::1]:4222,nats://u:p@[::2]", {{"nats://[::1]:4222", std::nullopt, {"[::1]:4222"}},
                                                   {"nats://u:p@[::2]", "u:p", {"[::2]"}}},
     {"nats://[::1]:4222", "nats://u:p@[::2]"}},
    {"Nothing", "", {{"", std::nullopt, {}}}, {}},
    {"OnlySeparators", " , ,", {{", ,", std::nullopt, {}}}, {}},
};

class UrlList : public testing::TestWithParam<UrlListCase> {};

TEST_P(UrlList, SplitsIntoUrlsUserInfoAndServers) {
    std::vector<ParsedUrl> parsed;
    for (const bridge::nats::UrlParts& url : bridge::nats::splitUrlList(GetParam().text)) {
        // Stays without a value when the URL has no user-info, so the comparison can tell absent
        // from empty.
        std::optional<std::string> userInfo;
        if (url.userInfo) userInfo = std::string(*url.userInfo);
        // The table holds strings, so the text and each server are converted before they are
        // compared.
        parsed.push_back({std::string(url.text), userInfo, {url.servers.begin(), url.servers.end()}});
    }
    EXPECT_EQ(parsed, GetParam().urls);
}

TEST_P(UrlList, GivesTheClientOneWholeUrlPerServer) {
    EXPECT_EQ(bridge::nats::serverUrls(GetParam().text), GetParam().forClient);
}

INSTANTIATE_TEST_SUITE_P(Cases, UrlList, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<UrlListCase>& info) { return info.param.name; });

// The port is text, not a number: whether it is in range or numeric at all is not decided at this
// level.
struct PortCase {
    const char* name;
    const char* server;
    std::optional<std::string> port;
};

class ServerPort : public testing::TestWithParam<PortCase> {};

TEST_P(ServerPort, IsTheTextAfterTheHostsColon) {
    const auto port = bridge::nats::serverPort(GetParam().server);
    // The explicit optional gives both arms of the conditional one type, so that a port that is
    // absent and one that is empty remain different results.
    EXPECT_EQ(port ? std::optional<std::string>(*port) : std::nullopt, GetParam().port);
}

// "h:" has a colon with nothing behind it and yields an empty port, while "h" yields none. In
// "[::1]" the colons belong to the address, and without the closing bracket no port is found
// either.
INSTANTIATE_TEST_SUITE_P(Cases, ServerPort,
                         testing::Values(PortCase{"HostPort", "h:4222", "4222"}, PortCase{"HostOnly", "h", std::nullopt},
                                         PortCase{"Ipv6Port", "[::1]:7", "7"}, PortCase{"Ipv6Only", "[::1]", std::nullopt},
                                         PortCase{"Ipv6Unclosed", "[::1", std::nullopt}, PortCase{"EmptyPort", "h:", ""}),
                         [](const testing::TestParamInfo<PortCase>& info) { return info.param.name; });

} // namespace
