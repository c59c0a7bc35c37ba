// Secrets in NATS URLs are masked whatever characters they hold: user-info ends at the last '@'
// before the host, and a list is never split inside user-info.
#include "bridge/CredentialMask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MaskCase {
    const char* name;
    std::string url;
    std::string shown;
    std::vector<std::string> secretPieces;  // none of these may be left in the masked text
};

const std::vector<MaskCase> kCases = {
    {"Plain", "nats://alice:Zq9x@h:4222", "nats://alice:***@h:4222", {"Zq9x"}},
    {"Token", "nats://Zq9x@h:4222", "nats://***@h:4222", {"Zq9x"}},
    {"PasswordSlash", "nats://alice:Zq/9x@h:4222", "nats://alice:***@h:4222", {"Zq", "9x"}},
    {"PasswordQuestionMark", "nats://alice:Zq?9x@h:4222", "nats://alice:***@h:4222", {"Zq", "9x"}},
    {"PasswordHash", "nats://alice:Zq#9x@h:4222", "nats://alice:***@h:4222", {"Zq", "9x"}},
    {"PasswordAt", "nats://alice:Zq@9x@h:4222", "nats://alice:***@h:4222", {"Zq", "9x"}},
    {"PasswordComma", "nats://alice:Zq,9x@h:4222", "nats://alice:***@h:4222", {"Zq", "9x"}},
    {"PasswordEncodedSlash", "nats://alice:Zq%2F9x@h:4222", "nats://alice:***@h:4222", {"Zq", "9x"}},
    {"PasswordColon", "nats://alice:Zq:9x@h:4222", "nats://alice:***@h:4222", {"Zq", "9x"}},
    {"TokenEveryCharacter", "tls://Zq/?#,%2F@9x@h", "tls://***@h", {"Zq", "9x"}},
    {"UserNameKeptUpToFirstColon", "tls://al/ice:Zq/?#,@9x:1@h", "tls://al/ice:***@h", {"Zq", "9x"}},
    {"SchemeLess", "alice:Zq/9x@h:4222", "alice:***@h:4222", {"Zq", "9x"}},
    {"ListBothMasked", "nats://a:Zq,9x@h1:4222,nats://Kw/7y@h2:4222/x",
     "nats://a:***@h1:4222,nats://***@h2:4222/x", {"Zq", "9x", "Kw", "7y"}},
    {"ListWithBlanksAndPlainUrl", "nats://h0:1, nats://a:Zq?9x@h1 ,tls://h2",
     "nats://h0:1, nats://a:***@h1 ,tls://h2", {"Zq", "9x"}},
    {"ListOfSchemeLessServers", "a:Zq,9x@h1:4222,h2:4222", "a:***@h1:4222,h2:4222", {"Zq", "9x"}},
    {"NoCredentials", "nats://h1:4222,nats://h2:4222/p?q#f", "nats://h1:4222,nats://h2:4222/p?q#f", {}},
    {"Empty", "", "", {}},
};

class CredentialMask : public testing::TestWithParam<MaskCase> {};

TEST_P(CredentialMask, HidesEverySecretAndKeepsTheRest) {
    const MaskCase& c = GetParam();
    const std::string masked = bridge::maskCredentials(c.url);
    EXPECT_EQ(masked, c.shown);
    for (const std::string& piece : c.secretPieces) {
        EXPECT_EQ(masked.find(piece), std::string::npos) << piece << " left in " << masked;
    }
}

INSTANTIATE_TEST_SUITE_P(Urls, CredentialMask, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

} // namespace
