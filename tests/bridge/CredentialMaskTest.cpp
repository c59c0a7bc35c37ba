// Secrets in NATS URLs are masked whatever characters they hold: user-info ends at the last '@'
// before the host, and a list is never split inside user-info.
#include "bridge/nats/CredentialMask.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct MaskCase {
    std::string name;
    std::string url;
    std::string shown;
    std::vector<std::string> secretPieces;  // none of these may be left in the masked text
};

// The table the gateway's test reads too, so that both sides are held to the same URL forms.
std::vector<MaskCase> loadCases() {
    std::ifstream file(CREDENTIAL_URLS_FILE);
    if (!file) {
        throw std::runtime_error("cannot read " CREDENTIAL_URLS_FILE);
    }
    std::vector<MaskCase> cases;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with('#')) {
            continue;
        }
        std::istringstream fields(line);
        MaskCase c;
        std::string pieces;
        std::getline(fields, c.name, '\t');
        std::getline(fields, c.url, '\t');
        std::getline(fields, c.shown, '\t');
        std::getline(fields, pieces);
        std::istringstream words(pieces);
        for (std::string piece; words >> piece;) {
            c.secretPieces.push_back(piece);
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

class CredentialMask : public testing::TestWithParam<MaskCase> {};

TEST_P(CredentialMask, HidesEverySecretAndKeepsTheRest) {
    const MaskCase& c = GetParam();
    const std::string masked = bridge::nats::maskCredentials(c.url);
    EXPECT_EQ(masked, c.shown);
    for (const std::string& piece : c.secretPieces) {
        EXPECT_EQ(masked.find(piece), std::string::npos) << piece << " left in " << masked;
    }
}

INSTANTIATE_TEST_SUITE_P(Urls, CredentialMask, testing::ValuesIn(loadCases()),
                         [](const testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

} // namespace
