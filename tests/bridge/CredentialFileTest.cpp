// Credential files as the bridge reads them for nats.c: never waiting on a FIFO, regular files of
// at most 1 MiB, and the user JWT and seed found in a creds file or in files of their own.
#include "bridge/nats/CredentialFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace bridge::nats;

// The layout nsc writes (a shortened JWT and seed).
constexpr const char* kCreds = R"(-----BEGIN NATS USER JWT-----
eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJzdWIiOiJVQSJ9.c2ln
------END NATS USER JWT------

************************* IMPORTANT *************************
NKEY Seed printed below can be used to sign and prove identity.
NKEYs are sensitive and should be treated as secrets.

-----BEGIN USER NKEY SEED-----
SUAIBDPBAUTWCWBKIO6XHQNINK5FWJW4OHLXC3HQ2KFE4PEJUA44CNHTC4
------END USER NKEY SEED------

*************************************************************
)";

class CredentialFile : public testing::Test {
protected:
    std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                   ("quarvel-credential-file-" + std::to_string(::getpid()));
    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string write(const char* name, const std::string& text) {
        const auto path = folder / name;
        std::ofstream(path) << text;
        return path.string();
    }
};

TEST_F(CredentialFile, FindsTheJwtAndTheSeedOfACredsFileAndOfFilesOfTheirOwn) {
    EXPECT_EQ(userJwtOf(kCreds), "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ.eyJzdWIiOiJVQSJ9.c2ln");
    EXPECT_EQ(seedOf(kCreds), "SUAIBDPBAUTWCWBKIO6XHQNINK5FWJW4OHLXC3HQ2KFE4PEJUA44CNHTC4");
    EXPECT_EQ(userJwtOf("eyJhbGciOi.eyJzdWIi.c2ln\n"), "eyJhbGciOi.eyJzdWIi.c2ln");
    EXPECT_EQ(seedOf("  SUAIBDPBAUTWCWBKIO6XHQNINK5FWJW4OHLXC3HQ2KFE4PEJUA44CNHTC4\n"),
              "SUAIBDPBAUTWCWBKIO6XHQNINK5FWJW4OHLXC3HQ2KFE4PEJUA44CNHTC4");
}

TEST_F(CredentialFile, ReadsARegularFileWhole) {
    std::string contents;
    std::string error;
    ASSERT_TRUE(readCredentialFile(write("line1.creds", kCreds), contents, error)) << error;
    EXPECT_EQ(contents, kCreds);
}

TEST_F(CredentialFile, RefusesAFifoAtOnceAFileAbove1MiBAndAMissingOne) {
    const auto fifo = (folder / "line1.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string atLimit = write("limit.creds", "");
    ASSERT_EQ(::truncate(atLimit.c_str(), 1024 * 1024), 0);
    const std::string above = write("huge.creds", "");
    ASSERT_EQ(::truncate(above.c_str(), 1024 * 1024 + 1), 0);

    std::string contents;
    std::string error;
    EXPECT_FALSE(readCredentialFile(fifo, contents, error));  // returns: no writer is waited for
    EXPECT_EQ(error, "not a regular file");
    EXPECT_FALSE(readCredentialFile(above, contents, error));
    EXPECT_EQ(error, "larger than 1048576 bytes");
    EXPECT_FALSE(readCredentialFile((folder / "missing.creds").string(), contents, error));
    EXPECT_EQ(error, "cannot open: No such file or directory");
    EXPECT_TRUE(readCredentialFile(atLimit, contents, error)) << error;
    EXPECT_EQ(contents.size(), 1024u * 1024u);
}

} // namespace
