/*
 * Checks how the relay's token is created, stored, replaced and compared. The fixture gives each
 * test a scratch directory and a token folder path inside it that does not exist at first; the
 * loader gets a folder, and the tests read the file back to compare it with the token returned.
 * The last test needs no files and works on the token functions alone.
 */
#include "bridge/server/relay_token.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tesvo {
namespace {

class RelayTokenTest : public ::testing::Test {
 protected:
  std::string readFile() {
    std::ifstream in(relayTokenPath(dir_.string()));
    std::string s;
    std::getline(in, s);
    return s;
  }
  // Must stay declared before dir_, whose initializer calls path() on it; members are initialized
  // in declaration order.
  testing::TempDir scratch_{"relay-token"};
  // Not made yet: the token's folder is made by the code under test.
  std::filesystem::path dir_ = scratch_.path() / "config";
};

TEST_F(RelayTokenTest, CreatedOncePrivateAndReused) {
  std::string token, error;
  ASSERT_TRUE(loadOrCreateRelayToken((dir_ / "sub").string(), token, error)) << error;
  EXPECT_TRUE(isValidRelayToken(token));
  // Moves the fixture to the folder just used, since readFile() looks in dir_.
  dir_ /= "sub";
  EXPECT_EQ(readFile(), token);
#ifndef _WIN32  // on Windows an owner-only access list (sandbox_win32_test.cpp)
  struct stat st {};
  ASSERT_EQ(::stat(relayTokenPath(dir_.string()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  std::string again;
  ASSERT_TRUE(loadOrCreateRelayToken(dir_.string(), again, error)) << error;
  EXPECT_EQ(again, token);
  // No temporary files left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

TEST_F(RelayTokenTest, InvalidContentIsReplaced) {
  std::filesystem::create_directories(dir_);
  for (const char* bad : {"", "short", "ABCDEF0000000000000000000000000000000000000000000000000000000000"}) {
    { std::ofstream(relayTokenPath(dir_.string())) << bad; }
    std::string token, error;
    ASSERT_TRUE(loadOrCreateRelayToken(dir_.string(), token, error)) << error;
    EXPECT_TRUE(isValidRelayToken(token));
    EXPECT_EQ(readFile(), token);
  }
}

TEST_F(RelayTokenTest, ConcurrentFirstStartsAgree) {
  for (int round = 0; round < 30; ++round) {
    // Without the removal, later rounds would find a token already there and test no creation at
    // all.
    std::filesystem::remove_all(dir_);
    std::vector<std::string> tokens(8);
    std::vector<std::thread> threads;
    // Each thread writes to its own element and the vector keeps its size, so the results need no
    // lock.
    for (auto& t : tokens) {
      threads.emplace_back([&] {
        std::string error;
        EXPECT_TRUE(loadOrCreateRelayToken(dir_.string(), t, error)) << error;
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]) << "round " << round;
    EXPECT_EQ(readFile(), tokens[0]);
  }
}

TEST(RelayToken, GenerationAndComparison) {
  std::string a = generateRelayToken();
  std::string b = generateRelayToken();
  EXPECT_TRUE(isValidRelayToken(a));
  EXPECT_NE(a, b);
  EXPECT_TRUE(relayTokenMatches(a, a));
  EXPECT_FALSE(relayTokenMatches(a, b));
  // One character short here and one too many below: a shared prefix is not a match.
  EXPECT_FALSE(relayTokenMatches(a, a.substr(0, 63)));
  EXPECT_FALSE(relayTokenMatches(a, a + "0"));
  EXPECT_FALSE(relayTokenMatches(a, ""));
  EXPECT_FALSE(relayTokenMatches("", ""));
}

}  // namespace
}  // namespace tesvo
