// The hang-up watch of the main port, on either system's sockets.

#include "platform/net.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesvo::platform {
namespace {

// Only a connection that is reset or broken counts as hung up: a peer that
// ended its sending side (a FIN) is reported once as such when asked, and
// data waiting to be read does not count. A peer that closed sends the same
// FIN; the probe's one space makes it answer with a reset, while a peer that
// is only done sending reads the space and then the answer.
TEST(Net, HangUpsAreResetsNotTheEndOfSending) {
  std::string error;
  Socket listener = listenTcp("127.0.0.1", 0, 8, error);
  ASSERT_TRUE(listener.valid()) << error;
  enum { kLive, kHalfClosed, kClosed, kAborted, kPeers };
  Socket peers[kPeers];
  Socket served[kPeers];
  Socket watched[kPeers];
  std::vector<int> fds;
  for (int k = 0; k < kPeers; ++k) {
    peers[k] = connectTcp("127.0.0.1", localPort(listener), 5000, error);
    ASSERT_TRUE(peers[k].valid()) << error;
    PeerAddress address;
    ASSERT_EQ(acceptClient(listener, 5000, served[k], address), IoStatus::Ok);
    watched[k] = duplicateSocket(served[k]);
    ASSERT_TRUE(watched[k].valid());
    fds.push_back(watched[k].fd());
  }
  ASSERT_EQ(sendAll(peers[kLive], "unread"), IoStatus::Ok);
  shutdownWrite(peers[kHalfClosed]);
  peers[kClosed].close();
  // Both ends of sending have arrived once each reader is at its end.
  for (int k : {kHalfClosed, kClosed}) {
    char byte = 0;
    std::size_t n = 0;
    ASSERT_EQ(recvSome(served[k], &byte, 1, 30000, n), IoStatus::Closed) << k;
  }
  std::vector<bool> hungUp;
  waitForHangUps(fds, 100, hungUp);
  EXPECT_EQ(hungUp, (std::vector<bool>{false, false, false, false}));
  // Asked for, each end of sending is reported once.
  std::vector<bool> ended(kPeers, false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(ended[kHalfClosed] && ended[kClosed]) && std::chrono::steady_clock::now() < deadline)
    waitForHangUps(fds, 200, hungUp, &ended);
  EXPECT_EQ(ended, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(hungUp, (std::vector<bool>{false, false, false, false}));

  abortConnection(peers[kAborted]);
  const auto waitFor = [&](int k) {
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      waitForHangUps(fds, 200, hungUp, &ended);
    } while (!hungUp[k] && std::chrono::steady_clock::now() < by);
  };
  waitFor(kAborted);
  EXPECT_EQ(hungUp, (std::vector<bool>{false, false, false, true}));

  // The probe: the closed peer answers with a reset, the half-closed one
  // reads the space and then the answer.
  EXPECT_TRUE(probePeer(watched[kClosed]));
  EXPECT_TRUE(probePeer(watched[kHalfClosed]));
  ASSERT_EQ(sendAll(served[kHalfClosed], "answer"), IoStatus::Ok);
  waitFor(kClosed);
  EXPECT_EQ(hungUp, (std::vector<bool>{false, false, true, true}));
  std::string got;
  char buf[16];
  std::size_t n = 0;
  while (got.size() < 7 && recvSome(peers[kHalfClosed], buf, sizeof buf, 5000, n) == IoStatus::Ok) got.append(buf, n);
  EXPECT_EQ(got, " answer");
  // The data is still there for the reader.
  ASSERT_EQ(recvSome(served[kLive], buf, sizeof buf, 5000, n), IoStatus::Ok);
  EXPECT_EQ(std::string(buf, n), "unread");
}

}  // namespace
}  // namespace tesvo::platform
