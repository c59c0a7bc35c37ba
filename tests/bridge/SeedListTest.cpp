// Seed lists as users write them: each case is a text and the URLs nats.c must be given.
#include "bridge/nats/SeedList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The name may contain blanks, as the instantiation below turns them into underscores.
struct SeedCase {
    const char* name;
    std::string text;
    std::vector<std::string> seeds;
};

class SeedList : public testing::TestWithParam<SeedCase> {};

TEST_P(SeedList, SplitsIntoTrimmedUrls) {
    // Compares the whole vector, so the order and the number of URLs count too. In "empty
    // entries", six pieces lie between the commas and only two of them are URLs.
    EXPECT_EQ(bridge::nats::splitSeedList(GetParam().text), GetParam().seeds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SeedList,
    testing::Values(
        SeedCase{"one", "nats://a:4222", {"nats://a:4222"}},
        SeedCase{"three", "nats://a:1,nats://b:2,nats://c:3", {"nats://a:1", "nats://b:2", "nats://c:3"}},
        SeedCase{"blanks", " nats://a:1 ,\tnats://b:2 ", {"nats://a:1", "nats://b:2"}},
        SeedCase{"empty entries", ",nats://a:1,, ,nats://b:2,", {"nats://a:1", "nats://b:2"}},
        SeedCase{"credentials kept", "nats://u:p@a:1,tls://b:2", {"nats://u:p@a:1", "tls://b:2"}},
        SeedCase{"nothing", "", {}},
        SeedCase{"only separators", " , ,", {}}),
    [](const testing::TestParamInfo<SeedCase>& info) {
        // googletest accepts only letters, digits and underscores here, and each name must be
        // unique: "empty entries" becomes "empty_entries".
        std::string name = info.param.name;
        for (char& c : name) {
            if (c == ' ') c = '_';
        }
        return name;
    });

} // namespace
