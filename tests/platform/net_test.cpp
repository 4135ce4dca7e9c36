/*
 * Runs the socket functions over loopback within one process. Listeners ask for port 0, so the
 * system picks a free port, and localPort gives the number to connect or bind to; no fixed port
 * has to be free. The echo test puts the server in its own thread, then reuses the listener to
 * check that a shutdown ends an accept that has no timeout.
 */
#include "platform/net.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/blocked_thread.h"

namespace tesvo::platform {
namespace {

TEST(Net, LoopbackAddressTable) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (auto c : {Case{"127.0.0.1", true}, Case{"127.1.2.3", true}, Case{"::1", true}, Case{"::ffff:127.0.0.1", true},
                 Case{"10.0.0.1", false}, Case{"0.0.0.0", false}, Case{"", false}, Case{"128.0.0.1", false}}) {
    EXPECT_EQ(isLoopbackAddress(c.address), c.loopback) << c.address;
  }
}

TEST(Net, EchoOverLoopbackAndShutdownWakesAccept) {
  std::string error;
  Socket listener = listenTcp("127.0.0.1", 0, 8, error);
  ASSERT_TRUE(listener.valid()) << error;
  int port = localPort(listener);
  ASSERT_GT(port, 0);

  std::thread server([&] {
    Socket client;
    PeerAddress peer;
    ASSERT_EQ(acceptClient(listener, 5000, client, peer), IoStatus::Ok);
    EXPECT_TRUE(peer.loopback);
    char buf[16];
    std::size_t n = 0;
    ASSERT_EQ(recvSome(client, buf, sizeof buf, 5000, n), IoStatus::Ok);
    EXPECT_EQ(sendAll(client, std::string_view(buf, n)), IoStatus::Ok);
  });
  Socket conn = connectTcp("127.0.0.1", port, 2000, error);
  ASSERT_TRUE(conn.valid()) << error;
  ASSERT_EQ(sendAll(conn, "ping"), IoStatus::Ok);
  char buf[16];
  std::size_t n = 0;
  ASSERT_EQ(recvSome(conn, buf, sizeof buf, 5000, n), IoStatus::Ok);
  EXPECT_EQ(std::string(buf, n), "ping");
  server.join();
  // The server's socket ended with its thread's lambda, so after the join the client reads the end
  // of the stream.
  EXPECT_EQ(recvSome(conn, buf, sizeof buf, 5000, n), IoStatus::Closed);

  std::atomic<pid_t> waiterId{0};
  std::thread waiter([&] {
    waiterId = testing_support::currentThreadId();
    Socket client;
    PeerAddress peer;
    EXPECT_NE(acceptClient(listener, -1, client, peer), IoStatus::Ok);
  });
  // The shutdown comes once the waiter sits in its poll.
  while (waiterId.load() == 0) std::this_thread::yield();
  // An id of 0 means the waiter has not started. A shutdown sent before it blocks would not show
  // that a sleeping accept is woken.
  EXPECT_TRUE(testing_support::waitUntilBlockedIn(waiterId.load(), {SYS_poll, SYS_ppoll}));
  shutdownBoth(listener);
  waiter.join();
}

TEST(Net, ConnectToClosedPortFailsQuickly) {
  std::string error;
  int port = 0;
  {
    Socket probe = listenTcp("127.0.0.1", 0, 1, error);
    // Read while the listener is still open; leaving the scope then closes it, which leaves a port
    // number that was just given up.
    port = localPort(probe);
  }
  Socket conn = connectTcp("127.0.0.1", port, 2000, error);
  EXPECT_FALSE(conn.valid());
  EXPECT_NE(error.find("failed"), std::string::npos) << error;
}

TEST(Net, BindingAnOccupiedPortFails) {
  std::string error;
  Socket first = listenTcp("127.0.0.1", 0, 1, error);
  ASSERT_TRUE(first.valid());
  Socket second = listenTcp("127.0.0.1", localPort(first), 1, error);
  EXPECT_FALSE(second.valid());
  EXPECT_NE(error.find("bind"), std::string::npos);
}

}  // namespace
}  // namespace tesvo::platform
