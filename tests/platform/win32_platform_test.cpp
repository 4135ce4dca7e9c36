// The Win32 platform layer under wine: sockets, environment, loading, the
// Run key, whole-file writes and reads, detached processes.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "platform/autostart.h"
#include "platform/detached_process.h"
#include "platform/dynlib.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/win32_text.h"
#include "support/wine_paths.h"

namespace tesvo::platform {
namespace {

using tesvo::testing::TempDir;
using tesvo::testing::windowsPathOf;
using Clock = std::chrono::steady_clock;

// Runs on the steady clock, so a change of the system time cannot bend it. The cast drops
// fractions: 99.9 ms counts as 99.
std::int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Win32Net, EchoRecvTimeOutAndPeerClose) {
  std::string error;
  // Port 0 lets the system pick a free port, which localPort reads back, so the test depends on no
  // fixed number being free.
  Socket listener = listenTcp("127.0.0.1", 0, 8, error);
  ASSERT_TRUE(listener.valid()) << error;
  const int port = localPort(listener);
  ASSERT_GT(port, 0);
  // The listener is bound to the IPv4 loopback address only, so connecting by name must end up
  // there even where "localhost" also resolves to an IPv6 address.
  Socket conn = connectTcp("localhost", port, 5000, error);
  ASSERT_TRUE(conn.valid()) << error;
  Socket served;
  PeerAddress peer;
  // One thread can connect first and accept afterwards because the system completes the connection
  // in the listener's backlog.
  ASSERT_EQ(acceptClient(listener, 5000, served, peer), IoStatus::Ok);
  EXPECT_TRUE(peer.loopback);
  EXPECT_EQ(peer.address, "127.0.0.1");
  setNoDelay(conn);

  ASSERT_EQ(sendAll(conn, "ping"), IoStatus::Ok);
  char buf[16];
  std::size_t n = 0;
  ASSERT_EQ(recvSome(served, buf, sizeof buf, 5000, n), IoStatus::Ok);
  EXPECT_EQ(std::string(buf, n), "ping");
  // Nothing more: the wait ends with its time-out.
  const auto start = Clock::now();
  EXPECT_EQ(recvSome(served, buf, sizeof buf, 100, n), IoStatus::TimedOut);
  // The bound lies 10 ms under the time-out, which leaves room for a coarse timer and for msSince
  // rounding down.
  EXPECT_GE(msSince(start), 90);

  // A big send within its time-out while the peer reads.
  const std::string big(4u << 20, 'b');
  // 4u << 20 is 4194304 bytes, more than the socket buffers can be counted on to hold, so the send
  // needs someone reading at the same time. The loop also ends on the first status other than Ok,
  // so a send that fails midway costs at most one 10-second wait and the join still returns.
  std::thread reader([&] {
    std::size_t total = 0, got = 0;
    char chunk[65536];
    while (total < big.size() && recvSome(served, chunk, sizeof chunk, 10000, got) == IoStatus::Ok) total += got;
    EXPECT_EQ(total, big.size());
  });
  EXPECT_EQ(sendAllWithin(conn, big, 30000), IoStatus::Ok);
  reader.join();

  // The reader has taken all of the big send by now, so the next receive meets the end of the
  // stream and not leftover bytes.
  conn.close();
  EXPECT_EQ(recvSome(served, buf, sizeof buf, 5000, n), IoStatus::Closed);
}

TEST(Win32Net, ConnectFailuresAreTold) {
  std::string error;
  ConnectFailure failure = ConnectFailure::None;
  // A port that was just free: nobody listens there.
  int port = 0;
  {
    // The probe lives only in this block. Its end gives the port up, while the number stays in
    // port for the connect below.
    Socket probe = listenTcp("127.0.0.1", 0, 1, error);
    ASSERT_TRUE(probe.valid()) << error;
    port = localPort(probe);
  }
  Socket s = connectTcp("127.0.0.1", port, 5000, error, failure);
  EXPECT_FALSE(s.valid());
  EXPECT_EQ(failure, ConnectFailure::Refused) << error;
  EXPECT_EQ(error.rfind("connect() to 127.0.0.1:" + std::to_string(port) + " failed: ", 0), 0u) << error;

  // 70000 is above 65535, the highest TCP port. The failure still holds Refused from the call
  // before, so this also shows that each call sets it anew.
  s = connectTcp("127.0.0.1", 70000, 100, error, failure);
  EXPECT_EQ(failure, ConnectFailure::Socket);
  EXPECT_EQ(error, "Invalid port 70000");
}

// Another program cannot bind the port beside ours.
TEST(Win32Net, ListeningPortIsExclusive) {
  std::string error;
  Socket first = listenTcp("127.0.0.1", 0, 8, error);
  ASSERT_TRUE(first.valid()) << error;
  const int port = localPort(first);
  // This needs the first socket still open: it holds the port that the second bind asks for.
  Socket second = listenTcp("127.0.0.1", port, 8, error);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(error.rfind("bind() failed on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << error;
}

// shutdownBoth from another thread ends a blocked accept and a blocked
// receive, which Winsock's shutdown alone does not wake.
TEST(Win32Net, ShutdownWakesBlockedAcceptAndReceive) {
  std::string error;
  Socket listener = listenTcp("127.0.0.1", 0, 8, error);
  ASSERT_TRUE(listener.valid()) << error;
  Socket conn = connectTcp("127.0.0.1", localPort(listener), 5000, error);
  ASSERT_TRUE(conn.valid()) << error;
  Socket served;
  PeerAddress peer;
  ASSERT_EQ(acceptClient(listener, 5000, served, peer), IoStatus::Ok);

  std::atomic<int> accepted{-1};
  std::atomic<int> received{-1};
  // Both threads wait with -1, without a limit, so if shutdownBoth did not wake them the joins
  // below would hang.
  std::thread acceptor([&] {
    Socket c;
    PeerAddress p;
    accepted = static_cast<int>(acceptClient(listener, -1, c, p));
  });
  std::thread receiver([&] {
    char buf[8];
    std::size_t n = 0;
    received = static_cast<int>(recvSome(served, buf, sizeof buf, -1, n));
  });
  // Nothing makes sure that the threads are already blocked here. The shutdown may come before or
  // during their calls, and either way they must report Closed.
  shutdownBoth(listener);
  shutdownBoth(served);
  acceptor.join();
  receiver.join();
  EXPECT_EQ(accepted.load(), static_cast<int>(IoStatus::Closed));
  EXPECT_EQ(received.load(), static_cast<int>(IoStatus::Closed));
}

// The connection's own thread may read the data a watch has just seen
// readable: the watch still ends within its time (a peek would wait for the
// next data, and a server waiting for its watch would never stop).
TEST(Win32Net, HangUpWatchEndsWhenItsDataIsReadElsewhere) {
  std::string error;
  Socket listener = listenTcp("127.0.0.1", 0, 8, error);
  ASSERT_TRUE(listener.valid()) << error;
  Socket peer = connectTcp("127.0.0.1", localPort(listener), 5000, error);
  ASSERT_TRUE(peer.valid()) << error;
  Socket served;
  PeerAddress address;
  ASSERT_EQ(acceptClient(listener, 5000, served, address), IoStatus::Ok);
  // The watcher gets a descriptor of its own for the same connection, so data read through served
  // vanishes for watched too.
  Socket watched = duplicateSocket(served);
  ASSERT_TRUE(watched.valid());

  std::atomic<int> rounds{0};
  std::atomic<bool> quit{false};
  std::thread watcher([&] {
    std::vector<bool> hungUp;
    while (!quit.load()) {
      // What hungUp says is not checked; the test counts only that the call returns.
      waitForHangUps({watched.fd()}, 20, hungUp);
      rounds.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sendAll(peer, "x"), IoStatus::Ok);
    char byte = 0;
    std::size_t n = 0;
    ASSERT_EQ(recvSome(served, &byte, 1, 5000, n), IoStatus::Ok);
    // The round under way ends within its 20 ms once the data is gone.
    const int seen = rounds.load();
    // If seen is 7, the loop below waits for rounds to reach 8. The 10 seconds are far above the
    // 20 ms of a round, so a slow machine does not fail the test.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (rounds.load() <= seen && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Leaving by break lets the quit, close and join below run; destroying a std::thread that is
    // still joinable would end the whole process.
    if (rounds.load() <= seen) {
      ADD_FAILURE() << "the watch waits on data another thread read, round " << i;
      break;
    }
  }
  // Set before the close, so that a watcher freed by it finds quit true and starts no further
  // round.
  quit.store(true);
  peer.close();  // the end of the stream frees a watch that still waits
  watcher.join();
}

TEST(Win32Text, Utf8AndUtf16RoundTrip) {
  // Characters of two, three and four UTF-8 bytes. The last, U+1F50C, lies beyond 16 bits and
  // becomes the surrogate pair D83D DD0C in UTF-16.
  const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8C";
  const std::wstring wide = widen(text);
  EXPECT_EQ(wide, L"caf\u00e9 \u20ac \U0001F50C");
  EXPECT_EQ(narrow(wide), text);
  EXPECT_EQ(widen(""), L"");
  EXPECT_EQ(narrow(L""), "");
  // Command lines: the standard splitting gives each argument back.
  struct Case {
    const wchar_t* arg;
    const wchar_t* quoted;
  };
  // Empty text needs quotes or the argument would disappear. A backslash before the closing quote
  // is doubled, as it would otherwise escape that quote; in a\b it stands before an ordinary
  // character and stays single.
  for (auto c : {Case{L"plain", L"plain"}, Case{L"", L"\"\""}, Case{L"a b", L"\"a b\""}, Case{L"a\"b", L"\"a\\\"b\""},
                 Case{L"a b\\", L"\"a b\\\\\""}, Case{L"a\\b", L"a\\b"}}) {
    EXPECT_EQ(quoteCommandLineArgument(c.arg), c.quoted) << narrow(c.arg);
  }
}

TEST(Win32Env, VariablesFoldersAndExecutable) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TESVO_TEST_VALUE", L"\u00e9t\u00e9"));
  EXPECT_EQ(getEnv("TESVO_TEST_VALUE"), std::optional<std::string>("\xC3\xA9t\xC3\xA9"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TESVO_TEST_VALUE", nullptr));
  EXPECT_EQ(getEnv("TESVO_TEST_VALUE"), std::nullopt);
  // Set but empty differs from unset. GetEnvironmentVariableW returns 0 for both, and only the
  // last error tells them apart.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TESVO_TEST_VALUE", L""));
  EXPECT_EQ(getEnv("TESVO_TEST_VALUE"), std::optional<std::string>(""));

  const auto appData = getEnv("APPDATA");
  ASSERT_TRUE(appData && !appData->empty());
  EXPECT_EQ(userDataDir(), *appData);
  EXPECT_EQ(kPathSeparator, '\\');
  EXPECT_EQ(kPathListSeparator, ';');

  const std::string self = currentExecutablePath();
  // Keeps size() - 4 below from wrapping around on a short string.
  ASSERT_GT(self.size(), 4u);
  EXPECT_EQ(self.substr(self.size() - 4), ".exe");
  EXPECT_EQ(self[1], ':') << self;
  EXPECT_TRUE(std::filesystem::exists(widen(self)));
}

TEST(Win32Dynlib, LoadsSystemLibrariesAndReportsMissingOnes) {
  LibraryHandle kernel = loadLibrary("kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  EXPECT_NE(findSymbol(kernel, "GetCurrentProcessId"), nullptr);
  EXPECT_EQ(findSymbol(kernel, "NoSuchEntryPoint"), nullptr);
  unloadLibrary(kernel);
  EXPECT_EQ(loadLibrary("tesvo-no-such-library.dll"), nullptr);
  EXPECT_EQ(loadLibrary(""), nullptr);
  EXPECT_EQ(findSymbol(nullptr, "x"), nullptr);
  unloadLibrary(nullptr);
}

// Reads the registry directly, so the autostart code is not checked against itself. The size is in
// bytes, not characters, and RRF_RT_REG_SZ makes RegGetValueW accept only a string and end it with
// a null. Any failure gives nullopt, not just a missing value.
std::optional<std::wstring> runValue() {
  wchar_t buf[4096];
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKeyPath, kRunValueName, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buf);
}

TEST(Win32Autostart, RunKeyValueIsWrittenAndDeleted) {
  // Without the quotes, the space in "Program Files" could end the program name early.
  EXPECT_EQ(runKeyCommand(L"C:\\Program Files\\tesvo\\tesvo.exe"), L"\"C:\\Program Files\\tesvo\\tesvo.exe\"");
  ASSERT_EQ(setLaunchAtLogin(true), 0);
  EXPECT_EQ(runValue(), std::optional<std::wstring>(L"\"" + widen(currentExecutablePath()) + L"\""));
  ASSERT_EQ(setLaunchAtLogin(false), 0);
  EXPECT_EQ(runValue(), std::nullopt);
  EXPECT_EQ(setLaunchAtLogin(false), 0);  // nothing to delete is no failure
}

TEST(Win32Fs, WholeFileWritesAndReads) {
  TempDir dir;
  const std::string path = windowsPathOf(dir.file("sub\\f\xC3\xA9.txt"));
  std::string error;
  ASSERT_TRUE(writeFileAtomically(path, "first", kDefaultFileMode, error)) << error;
  ASSERT_TRUE(writeFileAtomically(path, "second", kDefaultFileMode, error)) << error;
  std::string text;
  EXPECT_EQ(readRegularFile(path, 100, text), ReadFileStatus::Ok);
  EXPECT_EQ(text, "second");
  // "second" has 6 bytes, over the limit of 3: the read reports this instead of returning a cut
  // text.
  EXPECT_EQ(readRegularFile(path, 3, text), ReadFileStatus::TooLarge);
  // Only the file itself is left: no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(widen(windowsPathOf(dir.file("sub")))), {}), 1);
  // Folders, devices and missing files are not read.
  for (const std::string& other : {windowsPathOf(dir.path().string()), std::string("NUL"), std::string("CON"),
                                   std::string("\\\\.\\NUL"), windowsPathOf(dir.file("missing"))}) {
    // Windows can open NUL and CON like files from any folder, so a successful open alone does not
    // prove a regular file.
    EXPECT_EQ(readRegularFile(other, 100, text), ReadFileStatus::CannotOpen) << other;
  }
  // A parent that is a file cannot become a folder.
  EXPECT_FALSE(writeFileAtomically(path + "\\x", "x", kDefaultFileMode, error));
  // The parent here is the text file written above, so the call fails at the folder step.
  EXPECT_EQ(error.rfind("Failed to create directory '", 0), 0u) << error;
}

TEST(Win32Detached, StartsAProgramThatRunsOnItsOwn) {
  // The process id keeps test runs at the same time from sharing one event.
  const std::wstring name = L"tesvo-detached-" + std::to_wstring(::GetCurrentProcessId());
  // Made before the child starts, so the name exists when the child looks for it. It is a
  // manual-reset event, initially unset, and stays set once signalled, even if that happens before
  // the wait begins.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  const pid_t pid = spawnDetached({windowsPathOf(TESVO_CHILD_PROBE), "event", narrow(name), "0"});
  EXPECT_GT(pid, 0);
  // A positive pid shows only that a process was started; the event shows that the program really
  // ran.
  EXPECT_EQ(::WaitForSingleObject(event, 60000), WAIT_OBJECT_0);
  ::CloseHandle(event);
  EXPECT_EQ(spawnDetached({}), -1);
  EXPECT_EQ(spawnDetached({windowsPathOf(TESVO_CHILD_PROBE) + ".missing"}), -1);
}

}  // namespace
}  // namespace tesvo::platform
