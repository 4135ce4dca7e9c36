// Runs the tesvo executable as a user would and checks its console lines and
// exit codes. Every run uses a settings file in a temporary folder.

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_line.h"
#include "core/server_options.h"
#include "support/temp_dir.h"
#include "bridge/server/rpc_test_client.h"
#include "support/trickle_server.h"
#include "platform/net.h"
#include "platform/process.h"

extern char** environ;

namespace tesvo {
namespace {

// Stops have a goal of 1 s; tests bound them by 5 s, room for a loaded
// machine that still fails a stop waiting out a time-out of its own.
constexpr long long kStopBoundMs = 5000;

using testing::readFile;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kExe = TESVO_EXE;

// Its content is the command line tests' subject; here it is the whole of
// what the program prints.
const std::string kUsage = usageText(kExe);

// One run of the executable with its output collected.
class TesvoRun {
 public:
  explicit TesvoRun(const std::vector<std::string>& args) {
    started_ = child_.spawn(kExe, args, "") == platform::SpawnStatus::Ok;
  }

  bool started() const { return started_; }

  // Collects output until stdout holds a full line accepted by `accept`.
  bool waitForLine(const std::function<bool(const std::string&)>& accept, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      std::size_t start = 0;
      for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1)
        if (accept(out_.substr(start, nl - start))) return true;
      if (child_.hasExited()) {
        pump(0);
        return false;
      }
      pump(20);
    }
    return false;
  }

  void signal(int sig) { ::kill(child_.pid(), sig); }

  bool running() { return !child_.hasExited(); }

  int pid() const { return child_.pid(); }

  // Waits for the process to end; -1000 when it did not end in time (it is
  // then killed).
  int waitExit(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!child_.hasExited()) {
      if (Clock::now() >= deadline) {
        child_.reap();
        return -1000;
      }
      pump(20);
    }
    pump(0);
    return child_.reap();
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Collects output for up to waitMs.
  void pump(int waitMs) {
    child_.pumpOutput(waitMs, 4096, [this](platform::OutputStream s, const char* d, std::size_t n) {
      (s == platform::OutputStream::Stdout ? out_ : err_).append(d, n);
    });
  }

 private:
  platform::ChildProcess child_;
  bool started_ = false;
  std::string out_, err_;
};

// Standard error without the warnings of version probes that ran out of time:
// a loaded machine (the sanitizer builds run many tests at once) can keep
// kicad-cli from answering within the probe's 5 s.
std::string withoutSlowProbeWarnings(const std::string& err) {
  std::string kept;
  std::size_t start = 0;
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = err.substr(start, nl - start);
    const bool slowProbe = line.rfind("[tesvo] Warning: ", 0) == 0 &&
                           line.find(" is not usable: --version timed out after ") != std::string::npos;
    if (!slowProbe) kept += line + '\n';
  }
  return kept + err.substr(start);
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing of the real user's environment reaches the program.
    ::unsetenv("TESVO_EDA_AUTH_SECRET");
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("USERPROFILE");
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    ::setenv("HOME", dir.path().c_str(), 1);
    // Automatic plugin deployment (on by default) writes below this folder.
    ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The tray mode's automatic update check would ask the real release site.
    config = dir.write("cfg/settings.json",
                       R"({"connection_mode":"local","auto_deploy_plugins":true,"auto_check_updates":false})");
  }

  // Runs to the end; the exit code.
  int runToEnd(const std::vector<std::string>& args, TesvoRun*& run) {
    holder = std::make_unique<TesvoRun>(args);
    run = holder.get();
    EXPECT_TRUE(run->started());
    return run->waitExit(30000);
  }

  TempDir dir;
  std::string config;
  std::unique_ptr<TesvoRun> holder;
};

// Accepts "[tesvo] Listening on 127.0.0.1:<port> (AppPluginRelay on 127.0.0.1:<port>)"
// and stores both ports.
std::function<bool(const std::string&)> listeningLine(int& rpcPort, int& pluginPort) {
  return [&rpcPort, &pluginPort](const std::string& line) {
    const std::string head = "[tesvo] Listening on 127.0.0.1:";
    const std::string middle = " (AppPluginRelay on 127.0.0.1:";
    if (line.rfind(head, 0) != 0 || line.back() != ')') return false;
    const auto mid = line.find(middle);
    if (mid == std::string::npos) return false;
    const std::string first = line.substr(head.size(), mid - head.size());
    const std::string second = line.substr(mid + middle.size(), line.size() - 1 - mid - middle.size());
    auto digits = [](const std::string& t) {
      return !t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(first) || !digits(second)) return false;
    rpcPort = std::stoi(first);
    pluginPort = std::stoi(second);
    return true;
  };
}

TEST_F(EntryTest, UsageTextEndsAtOnce) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--port", "1", "-h"}, {"--secret", "--help"}, {"--bogus", "--help"}}) {
    TesvoRun* run = nullptr;
    EXPECT_EQ(runToEnd(args, run), 0) << args[0];
    EXPECT_EQ(run->out(), kUsage);
    EXPECT_EQ(run->err(), "");
  }
}

TEST_F(EntryTest, UsageErrorsPrintUsageAndFail) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--config", config, "--bogus"}, "Unknown argument: --bogus"},
      {{"--config", config, "--headless", "--port"}, "--port needs a value"},
      {{"--config", config, "--export-eext"}, "--export-eext needs a value"},
      {{"--config", config, "--headless", "--port", "abc"}, "--port needs a whole number from 0 to 65535, not \"abc\""},
      {{"--config", config, "--headless", "--port", "3892x"},
       "--port needs a whole number from 0 to 65535, not \"3892x\""},
      {{"--config", config, "--headless", "--plugin-port", "70000"},
       "--plugin-port needs a whole number from 0 to 65535, not \"70000\""},
  };
  for (const auto& c : cases) {
    TesvoRun* run = nullptr;
    EXPECT_EQ(runToEnd(c.args, run), 1) << c.line;
    EXPECT_EQ(run->err(), c.line + "\n");
    EXPECT_EQ(run->out(), kUsage);
    // Nothing was written: no relay token, no deployed plugin.
    EXPECT_FALSE(std::filesystem::exists(dir.file("cfg/relay.token"))) << c.line;
    EXPECT_FALSE(std::filesystem::exists(dir.file("data"))) << c.line;
  }
}

TEST_F(EntryTest, VersionEndsAtOnce) {
  TesvoRun* run = nullptr;
  EXPECT_EQ(runToEnd({"--port", "1", "--version"}, run), 0);
  EXPECT_EQ(run->out(), "tesvo 1.3.3\n");
  EXPECT_EQ(run->err(), "");
}

// Tray mode without a screen ends with a line before anything is written.
TEST_F(EntryTest, TrayModeWithoutDisplayEndsFirst) {
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // No display named, then one whose X server is not there.
  for (const std::string& display : {std::string(), std::string(":65432")}) {
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    TesvoRun* run = nullptr;
    EXPECT_EQ(runToEnd({"--config", config, "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", "0"}, run),
              1);
    EXPECT_EQ(run->err(), display.empty() ? std::string(kNoDisplayLine) + "\n"
                                          : "[tesvo] No display for the tray window (no X server answers on DISPLAY " +
                                                display + "): run with --headless\n");
    EXPECT_EQ(run->out(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("cfg/relay.token")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("cfg/tesvo-easyeda-bridge.eext")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
  }
}

// The relay token is created beside the settings file; the archive and the
// deployed plugins carry it.
TEST_F(EntryTest, ExportAndDeployCarryTheRelayToken) {
  TesvoRun* run = nullptr;
  const std::string eext = dir.file("out/x.eext");
  EXPECT_EQ(runToEnd({"--config", config, "--export-eext", eext, "--deploy-plugins", dir.file("d")}, run), 0)
      << run->err();
  EXPECT_EQ(run->out(), "[tesvo] Exported EasyEDA Pro extension to " + eext + "\n");
  EXPECT_EQ(run->err(), "");
  std::string token = readFile(dir.file("cfg/relay.token"));
  ASSERT_EQ(token.size(), 65u);
  token.pop_back();
  EXPECT_NE(readFile(eext).find("\"" + token + "\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("d")));

  // A Linux-shaped data folder: KiCad 9 and FreeCAD user folders.
  std::filesystem::create_directories(dir.path() / "d/kicad/9.0");
  std::filesystem::create_directories(dir.path() / "d/FreeCAD");
  EXPECT_EQ(runToEnd({"--config", config, "--deploy-plugins", dir.file("d")}, run), 0) << run->err();
  const std::string kicad = dir.file("d/kicad/9.0/scripting/plugins/tesvo");
  const std::string freecad = dir.file("d/FreeCAD/Mod/tesvo");
  EXPECT_EQ(run->out(), "[tesvo] Deployed KiCad plugin to " + kicad + " and FreeCAD plugin to " + freecad + "\n");
  EXPECT_NE(readFile(kicad + "/KiCadTesvoBridge.py").find("RELAY_TOKEN = \"" + token + "\""), std::string::npos);
  EXPECT_NE(readFile(freecad + "/TesvoFreeCadBridge.py").find("RELAY_TOKEN = \"" + token + "\""), std::string::npos);

  std::filesystem::remove_all(dir.path() / "d/FreeCAD");
  EXPECT_EQ(runToEnd({"--config", config, "--deploy-plugins", dir.file("d")}, run), 1);
  EXPECT_EQ(run->err(), "[tesvo] Plugin deployment error: KiCad=OK FreeCAD=FreeCAD user directory not found: " +
                            dir.file("d/FreeCAD") + "\n");

  // A settings folder where the token cannot be created: nothing is written.
  const std::string blocked = dir.write("blocked", "x") + "/settings.json";
  EXPECT_EQ(runToEnd({"--config", blocked, "--export-eext", dir.file("out/y.eext")}, run), 1);
  EXPECT_EQ(run->err().rfind("[tesvo] Failed to export .eext to " + dir.file("out/y.eext") +
                                 ": Failed to read relay token file '" + dir.file("blocked/relay.token") + "': ",
                             0),
            0u)
      << run->err();
  EXPECT_FALSE(std::filesystem::exists(dir.file("out/y.eext")));
}

// The plugins are stamped with the relay port they are to connect to: the
// settings file's, or --plugin-port's; a port of 0 ("any free port") names
// none, so nothing is written then.
TEST_F(EntryTest, ExportAndDeployCarryTheConfiguredRelayPort) {
  std::filesystem::create_directories(dir.path() / "d/kicad/9.0");
  std::filesystem::create_directories(dir.path() / "d/FreeCAD");
  const std::string kicad = dir.file("d/kicad/9.0/scripting/plugins/tesvo/KiCadTesvoBridge.py");
  const std::string freecad = dir.file("d/FreeCAD/Mod/tesvo/TesvoFreeCadBridge.py");
  const std::string fixed = dir.write("cfg/fixed.json", R"({"connection_mode":"local","plugin_port":4567})");
  struct Case {
    std::vector<std::string> extra;
    std::string port;
  };
  for (const Case& c : {Case{{}, "4567"}, Case{{"--plugin-port", "4568"}, "4568"}}) {
    std::vector<std::string> args = {"--config", fixed, "--deploy-plugins", dir.file("d")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    TesvoRun* run = nullptr;
    EXPECT_EQ(runToEnd(args, run), 0) << run->err();
    EXPECT_NE(readFile(kicad).find("RELAY_PORT = int(\"" + c.port + "\")"), std::string::npos) << c.port;
    EXPECT_NE(readFile(freecad).find("RELAY_PORT = int(\"" + c.port + "\")"), std::string::npos) << c.port;
    args = {"--config", fixed, "--export-eext", dir.file("x.eext")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(runToEnd(args, run), 0) << run->err();
    const std::string eext = readFile(dir.file("x.eext"));
    EXPECT_NE(eext.find("\"ws://127.0.0.1:" + c.port + "\""), std::string::npos) << c.port;
    EXPECT_NE(eext.find("(127.0.0.1:" + c.port + ")"), std::string::npos) << c.port;
  }

  const std::string anyPort = dir.write("cfg/any.json", R"({"connection_mode":"local","plugin_port":0})");
  const std::string before = readFile(kicad);
  TesvoRun* run = nullptr;
  EXPECT_EQ(runToEnd({"--config", anyPort, "--deploy-plugins", dir.file("d")}, run), 1);
  EXPECT_EQ(run->err(),
            "[tesvo] Plugin deployment error: KiCad=Relay port is not a fixed port from 1 to 65535: 0 "
            "FreeCAD=Relay port is not a fixed port from 1 to 65535: 0\n");
  EXPECT_EQ(readFile(kicad), before);
  EXPECT_EQ(runToEnd({"--config", anyPort, "--export-eext", dir.file("y.eext")}, run), 1);
  EXPECT_EQ(run->err(), "[tesvo] Failed to export .eext to " + dir.file("y.eext") +
                            ": Relay port is not a fixed port from 1 to 65535: 0\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("y.eext")));
}

TEST_F(EntryTest, HeadlessListensUntilSignal) {
  std::filesystem::create_directories(dir.path() / "data/kicad/9.0");
  for (int sig : {SIGINT, SIGTERM}) {
    TesvoRun run({"--config", config, "--headless", "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", "0"});
    ASSERT_TRUE(run.started());
    int rpcPort = 0, pluginPort = 0;
    ASSERT_TRUE(run.waitForLine(listeningLine(rpcPort, pluginPort), 30000)) << run.out() << run.err();
    EXPECT_GT(rpcPort, 0);
    EXPECT_GT(pluginPort, 0);
    std::string error;
    EXPECT_TRUE(platform::connectTcp("127.0.0.1", rpcPort, 5000, error).valid()) << error;
    EXPECT_TRUE(platform::connectTcp("127.0.0.1", pluginPort, 5000, error).valid()) << error;

    run.signal(sig);
    EXPECT_EQ(run.waitExit(60000), 0) << sig;
    EXPECT_EQ(withoutSlowProbeWarnings(run.err()), "");
    // The relay token was created beside the settings file, nowhere else.
    EXPECT_TRUE(std::filesystem::exists(dir.file("cfg/relay.token")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("tesvo")));
    // Automatic deployment, after the token is set up: the archive beside the
    // settings file and the KiCad plugin in the data folder.
    std::string token = readFile(dir.file("cfg/relay.token"));
    ASSERT_EQ(token.size(), 65u);
    token.pop_back();
    EXPECT_NE(readFile(dir.file("cfg/tesvo-easyeda-bridge.eext")).find(token), std::string::npos);
    EXPECT_NE(readFile(dir.file("data/kicad/9.0/scripting/plugins/tesvo/KiCadTesvoBridge.py")).find(token),
              std::string::npos);
    // Asked for any free port, the relay got one; the plugins carry that one.
    const std::string port = std::to_string(pluginPort);
    EXPECT_NE(readFile(dir.file("cfg/tesvo-easyeda-bridge.eext")).find("\"ws://127.0.0.1:" + port + "\""),
              std::string::npos);
    EXPECT_NE(readFile(dir.file("data/kicad/9.0/scripting/plugins/tesvo/KiCadTesvoBridge.py"))
                  .find("RELAY_PORT = int(\"" + port + "\")"),
              std::string::npos);
  }
}

TEST_F(EntryTest, SettingsFileAndGatewayConnect) {
  // Values come from the settings file; --connect reaches a listening gateway.
  std::string error;
  platform::Socket gateway = platform::listenTcp("127.0.0.1", 0, 4, error);
  ASSERT_TRUE(gateway.valid()) << error;
  const int gatewayPort = platform::localPort(gateway);
  const std::string cfg = dir.write(
      "cfg2/settings.json", R"({"listen_host":"127.0.0.1","rpc_port":0,"plugin_port":0,"connection_mode":"local"})");
  TesvoRun run({"--config", cfg, "--headless", "--connect", "127.0.0.1:" + std::to_string(gatewayPort)});
  int rpcPort = 0, pluginPort = 0;
  ASSERT_TRUE(run.waitForLine(listeningLine(rpcPort, pluginPort), 30000)) << run.out() << run.err();
  const std::string connected = "[tesvo] Connected to tesvo TcpGateway at 127.0.0.1:" + std::to_string(gatewayPort);
  EXPECT_TRUE(run.waitForLine([&](const std::string& line) { return line == connected; }, 60000))
      << run.out() << run.err();
  run.signal(SIGINT);
  EXPECT_EQ(run.waitExit(60000), 0);

  // A gateway that is not there is only a warning.
  gateway.close();
  TesvoRun second({"--config", cfg, "--headless", "--connect", "127.0.0.1:" + std::to_string(gatewayPort)});
  ASSERT_TRUE(second.waitForLine(listeningLine(rpcPort, pluginPort), 30000)) << second.out() << second.err();
  // Other warnings may come too (a kicad-cli probe that is slow on a loaded
  // machine is reported as not usable), so only the gateway's line is looked for.
  const std::string warning =
      "[tesvo] Warning: initial gateway connect failed for 127.0.0.1:" + std::to_string(gatewayPort) + "\n";
  const auto hasWarning = [&] {
    const std::string& err = second.err();
    const std::size_t at = err.find(warning);
    return at != std::string::npos && (at == 0 || err[at - 1] == '\n');
  };
  for (int i = 0; i < 3000 && !hasWarning(); ++i) second.pump(20);
  EXPECT_TRUE(hasWarning()) << second.err();
  second.signal(SIGINT);
  EXPECT_EQ(second.waitExit(60000), 0);
}

// Waits until signal `sig`, sent to process `pid`, is pending in none of its
// threads any more (60 s at most): it has been delivered.
bool signalTaken(pid_t pid, int sig) {
  const unsigned long long bit = 1ull << (sig - 1);
  auto pending = [&] {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
      std::ifstream status(entry.path() / "status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
          if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
        }
      }
    }
    return false;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (pending()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(EntryTest, TrayModeRunsItsEventLoop) {
  // The offscreen platform has no notification area, so the window is shown
  // and only closing it would end the program; SIGINT does not.
  TesvoRun run({"--config", config, "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", "0"});
  int rpcPort = 0, pluginPort = 0;
  ASSERT_TRUE(run.waitForLine(listeningLine(rpcPort, pluginPort), 30000)) << run.out() << run.err();
  run.signal(SIGINT);
  // The handler has taken the signal once it is no longer pending; a short
  // look after that gives a wrongly ending event loop its chance to end.
  EXPECT_TRUE(signalTaken(run.pid(), SIGINT));
  run.pump(500);
  EXPECT_TRUE(run.running()) << run.err();
  std::string error;
  EXPECT_TRUE(platform::connectTcp("127.0.0.1", rpcPort, 5000, error).valid()) << error;
  run.signal(SIGKILL);
  EXPECT_EQ(run.waitExit(60000), 128 + SIGKILL);
}

// A logout, a service manager or kill end the tray program the way "Quit"
// does, also while its quota fetch hangs on a server that sends one byte a
// second.
TEST_F(EntryTest, TrayModeQuitsOnTerminationAndHangUp) {
  for (int sig : {SIGTERM, SIGHUP}) {
    testing::TrickleServer status;
    const std::string settings = dir.write(
        "cfg/trickle.json", R"({"connection_mode":"local","auto_deploy_plugins":false,"auto_check_updates":false,)"
                            R"("tesvo_host":"127.0.0.1","tesvo_web_port":)" +
                                std::to_string(status.port()) + "}");
    TesvoRun run({"--config", settings, "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", "0"});
    int rpcPort = 0, pluginPort = 0;
    ASSERT_TRUE(run.waitForLine(listeningLine(rpcPort, pluginPort), 30000)) << run.out() << run.err();
    const auto fetching = Clock::now() + std::chrono::seconds(30);
    while (status.connections() == 0 && Clock::now() < fetching) run.pump(20);
    ASSERT_GT(status.connections(), 0) << "no quota fetch reached the status server";
    // The status report answers once the start-up probes (kicad-cli, FreeCAD,
    // OpenCL) have ended; the server's destruction waits for those, and a
    // program that ran for a while has them long behind it.
    testing_support::RpcTestClient rpc;
    ASSERT_TRUE(rpc.connect(rpcPort));
    ASSERT_TRUE(rpc.send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eda/status\"}\n"));
    std::string reply;
    ASSERT_TRUE(rpc.readLine(reply, 60000)) << run.err();
    const auto sent = Clock::now();
    run.signal(sig);
    // Without the handler the program would never end. The goal is 1 s; the
    // bound of 5 s leaves a loaded machine room and still fails a stop that
    // waits for a time-out of its own.
    EXPECT_EQ(run.waitExit(120000), 0) << strsignal(sig) << ": " << run.err();
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    std::printf("[ figure ] tray exit after %s: %lld ms\n", strsignal(sig), static_cast<long long>(tookMs));
    EXPECT_LT(tookMs, kStopBoundMs) << strsignal(sig);
  }
}

TEST_F(EntryTest, ConsoleReaderGoneDoesNotEndTheBridge) {
  // Standard output is a pipe whose reader is already gone, so the listening
  // line and the gateway line go nowhere; the bridge still connects and runs.
  std::string error;
  platform::Socket gateway = platform::listenTcp("127.0.0.1", 0, 4, error);
  ASSERT_TRUE(gateway.valid()) << error;
  const std::vector<std::string> args = {kExe,
                                         "--config",
                                         config,
                                         "--headless",
                                         "--listen-host",
                                         "127.0.0.1",
                                         "--port",
                                         "0",
                                         "--plugin-port",
                                         "0",
                                         "--connect",
                                         "127.0.0.1:" + std::to_string(platform::localPort(gateway))};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, kExe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(rc, 0);

  platform::Socket link;
  platform::PeerAddress peer;
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 300 && !link.valid() && !exited; ++i) {
    platform::acceptClient(gateway, 100, link, peer);
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  EXPECT_TRUE(link.valid());
  if (!exited) {
    // As in the tests above, the bridge gets 60 s to end: probes still
    // running from its start (kicad-cli, freecadcmd, the compute kernels)
    // finish first, which takes seconds on a loaded machine.
    ::kill(pid, SIGINT);
    for (int i = 0; i < 6000 && !exited; ++i) {
      exited = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      ::kill(pid, SIGKILL);  // no hang when the signal is not honoured
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exit");
}

// CPU time the process has used so far, in clock ticks.
long long cpuTicks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(content.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// Running (not ended, not a zombie waiting to be reaped).
bool processAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  return close != std::string::npos && content.size() > close + 2 && content[close + 2] != 'Z';
}

// A line to the main port on a connection of its own; the connection is
// returned so that it stays open.
platform::Socket sendLine(int port, const std::string& line) {
  std::string error;
  platform::Socket socket = platform::connectTcp("127.0.0.1", port, 5000, error);
  if (socket.valid()) platform::sendAll(socket, line + "\n", 5000);
  return socket;
}

// The first reply line on a connection, or "" after timeoutMs.
std::string readReplyLine(const platform::Socket& socket, int timeoutMs) {
  std::string text;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
    char chunk[4096];
    std::size_t n = 0;
    if (platform::recvSome(socket, chunk, sizeof chunk, 100, n) == platform::IoStatus::Ok) text.append(chunk, n);
  }
  return text.substr(0, text.find('\n'));
}

TEST_F(EntryTest, HangUpAndSignalEndHeavyCalls) {
  TesvoRun run({"--config", config, "--headless", "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", "0"});
  int rpcPort = 0, pluginPort = 0;
  ASSERT_TRUE(run.waitForLine(listeningLine(rpcPort, pluginPort), 30000)) << run.out() << run.err();
  // Placements of 2,000 parts on one spot: long work each.
  std::string components = "[";
  for (int i = 0; i < 2000; ++i)
    components += std::string(i ? "," : "") + R"({"ref":"U)" + std::to_string(i) + R"(","x":5,"y":5})";
  components += "]";
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"eda_calc_pcb_placement","arguments":{"components":)" +
      components + "}}}";
  const int pid = run.pid();
  const long long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  // A client that hangs up: its call stops, and the process goes quiet (a
  // 200 ms window with at most 20 ms of CPU time).
  {
    const long long start = cpuTicks(pid);
    platform::Socket leaving = sendLine(rpcPort, call);
    ASSERT_TRUE(leaving.valid());
    const auto busyBy = Clock::now() + std::chrono::seconds(60);
    while (cpuTicks(pid) - start < ticksPerSecond / 2 && Clock::now() < busyBy) run.pump(20);
  }
  const auto hungUp = Clock::now();
  bool quiet = false;
  while (!quiet && Clock::now() - hungUp < std::chrono::seconds(30)) {
    const long long windowStart = cpuTicks(pid);
    run.pump(200);
    quiet = cpuTicks(pid) - windowStart <= ticksPerSecond / 50;
  }
  EXPECT_TRUE(quiet) << "the call went on after its client left";
  std::printf(
      "[ figure ] CPU released within %lld ms of the hang-up (end of the first quiet 200 ms window)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hungUp).count()));

  const long long before = cpuTicks(pid);
  platform::Socket first = sendLine(rpcPort, call);
  platform::Socket second = sendLine(rpcPort, call);
  ASSERT_TRUE(first.valid() && second.valid());
  // The calls are running once the process has used a fair amount of CPU.
  const auto busyBy = Clock::now() + std::chrono::seconds(60);
  while (cpuTicks(pid) - before < ticksPerSecond / 2 && Clock::now() < busyBy) run.pump(20);
  const auto signalled = Clock::now();
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(60000), 0) << run.err();
  const long long exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
  std::printf("[ figure ] exit %lld ms after SIGTERM with two heavy calls running\n", exitMs);
  EXPECT_LT(exitMs, kStopBoundMs);
}

// SIGTERM with the bridge under a full load: 64 clients, 10 autoroutes of a
// large board (their set-up fills some hundred megabytes of arrays each), 4
// inspections of a 3.5 MB schematic and 2 searches of a large library. Every
// call looks at its cancellation often enough that the process ends well
// within the stops' bound (the router's own set-up steps are held to it by
// the autoroute tests).
TEST_F(EntryTest, StopUnderFullLoad) {
  // The schematic and the library.
  std::string body;
  for (int i = 0; i < 14000; ++i) {
    const std::string x = std::to_string(10 + (i % 100) * 5), y = std::to_string(10 + (i / 100) * 10);
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", i + 10);
    body += "(symbol (lib_id \"Device:R\") (at " + x + " " + y + " 0) (unit 1) (uuid \"" + uuid +
            "\")\n (property \"Reference\" \"R" + std::to_string(i + 1) +
            "\" (at 0 0 0)) (property \"Value\" \"1k\" (at 0 0 0)) (pin \"1\") (pin \"2\"))\n(wire (pts (xy " + x +
            " " + y + ") (xy " + x + " " + y + ".5)))\n";
  }
  const std::string schematic = dir.write(
      "load/big.kicad_sch",
      "(kicad_sch (version 20250114) (generator \"eeschema\") (uuid \"00000000-0000-4000-8000-000000000001\") "
      "(paper \"A4\")\n(lib_symbols (symbol \"Device:R\" (in_bom yes) (on_board yes)\n"
      " (property \"Reference\" \"R\" (at 0 0 0)) (property \"Value\" \"R\" (at 0 0 0))\n"
      " (symbol \"R_1_1\" (pin passive line (at 0 3.81 270) (length 1.27) (name \"~\") (number \"1\"))\n"
      " (pin passive line (at 0 -3.81 90) (length 1.27) (name \"~\") (number \"2\")))))\n" +
          body + ")\n");
  std::string symbols = "(kicad_symbol_lib (version 20231120) (generator \"kicad_symbol_editor\")\n";
  for (int i = 0; i < 20000; ++i) {
    symbols +=
        " (symbol \"Part" + std::to_string(i) +
        "\" (in_bom yes) (on_board yes)\n  (property \"Reference\" \"U\" (at 0 0 0))\n"
        "  (property \"Value\" \"Part\" (at 0 0 0)) (property \"Description\" \"a part of the load\" (at 0 0 0))\n"
        "  (symbol \"Part" +
        std::to_string(i) +
        "_1_1\" (pin passive line (at 0 3.81 270) (length 1.27) "
        "(name \"~\") (number \"1\"))))\n";
  }
  dir.write("load/lib/Load.kicad_sym", symbols + ")\n");
  // The autoroutes: 300 nets on a board of 200 x 200 mm, 4 layers.
  std::vector<std::string> routes;
  unsigned seed = 7;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return 1 + ((seed >> 8) % 19800) / 100.0;
  };
  for (int r = 0; r < 10; ++r) {
    std::string nets;
    for (int n = 0; n < 300; ++n) {
      std::string pads;
      for (int k = 0; k < 2 + n % 3; ++k) {
        pads += std::string(k ? "," : "") + R"({"x":)" + std::to_string(next()) + R"(,"y":)" + std::to_string(next()) +
                R"(,"w_mm":1,"h_mm":1,"layer":"F.Cu"})";
      }
      nets += std::string(n ? "," : "") + R"({"name":"N)" + std::to_string(n) + R"(","pads":[)" + pads + "]}";
    }
    routes.push_back(
        R"({"jsonrpc":"2.0","id":)" + std::to_string(r) +
        R"(,"method":"tools/call","params":{"name":"eda_calc_pcb_autoroute","arguments":{"board":{"width_mm":200,"height_mm":200,"layers":4},"rules":{"grid_step_mm":0.1},"nets":[)" +
        nets + "]}}}");
  }

  TesvoRun run({"--config", config, "--headless", "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", "0"});
  int rpcPort = 0, pluginPort = 0;
  ASSERT_TRUE(run.waitForLine(listeningLine(rpcPort, pluginPort), 30000)) << run.out() << run.err();
  const int pid = run.pid();
  const long long before = cpuTicks(pid);
  std::vector<platform::Socket> clients;
  for (int c = 0; c < 64; ++c) {
    clients.push_back(sendLine(rpcPort, R"({"jsonrpc":"2.0","id":)" + std::to_string(c) + R"(,"method":"ping"})"));
  }
  for (const std::string& route : routes) clients.push_back(sendLine(rpcPort, route));
  // (The folder of the test's files needs no escapes in JSON.)
  for (int k = 0; k < 4; ++k) {
    clients.push_back(sendLine(
        rpcPort,
        R"({"jsonrpc":"2.0","id":)" + std::to_string(100 + k) +
            R"(,"method":"tools/call","params":{"name":"kicad_inspect_project","arguments":{"schematic_path":")" +
            schematic + R"("}}})"));
  }
  for (int k = 0; k < 2; ++k) {
    clients.push_back(sendLine(
        rpcPort, R"({"jsonrpc":"2.0","id":)" + std::to_string(200 + k) +
                     R"(,"method":"tools/call","params":{"name":"kicad_search_library","arguments":{"query":")" +
                     std::string(k ? "nothing" : "Part1999") + R"(","symbol_lib_dir":")" + dir.file("load/lib") +
                     R"("}}})"));
  }
  for (const platform::Socket& client : clients) ASSERT_TRUE(client.valid());
  // The calls are running once the process has used two seconds of CPU.
  const long long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const auto busyBy = Clock::now() + std::chrono::seconds(120);
  while (cpuTicks(pid) - before < 2 * ticksPerSecond && Clock::now() < busyBy) run.pump(20);
  ASSERT_TRUE(run.running());
  const auto signalled = Clock::now();
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(60000), 0) << run.err();
  const long long exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
  std::printf("[ figure ] exit %lld ms after SIGTERM under the full load\n", exitMs);
  EXPECT_LT(exitMs, kStopBoundMs);
}

TEST_F(EntryTest, HangingProbeDelaysNeitherPingNorStop) {
  // A FreeCAD command that hangs: its version probe runs for its whole
  // time-out unless it is ended.
  const std::string pidFile = dir.file("probe.pid");
  const std::string freecad =
      dir.write("bin/freecadcmd", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 30\n", true);
  TesvoRun run({"--config", config, "--headless", "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", "0",
                "--freecad-bin", freecad});
  int rpcPort = 0, pluginPort = 0;
  ASSERT_TRUE(run.waitForLine(listeningLine(rpcPort, pluginPort), 30000)) << run.out() << run.err();
  const auto probeStarted = Clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(pidFile) && Clock::now() < probeStarted) run.pump(20);
  std::string text;
  for (int i = 0; i < 500 && (text = readFile(pidFile)).find('\n') == std::string::npos; ++i) run.pump(10);
  ASSERT_NE(text.find('\n'), std::string::npos);
  const int probe = std::stoi(text);

  const auto asked = Clock::now();
  platform::Socket ping = sendLine(rpcPort, R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  const std::string reply = readReplyLine(ping, 30000);
  const long long pingMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  EXPECT_NE(reply.find("\"id\":5"), std::string::npos) << reply;
  // Answered while the probe still runs.
  EXPECT_TRUE(processAlive(probe));
  std::printf("[ figure ] first ping answered in %lld ms while the FreeCAD probe hung\n", pingMs);

  const auto signalled = Clock::now();
  run.signal(SIGINT);
  EXPECT_EQ(run.waitExit(60000), 0) << run.err();
  const long long exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
  std::printf("[ figure ] exit %lld ms after SIGINT with the probe hanging\n", exitMs);
  // Goal 1 s; the probe's own time-out (30 s here) is far beyond the bound.
  EXPECT_LT(exitMs, kStopBoundMs);
  // The probe's process group was ended with the bridge.
  bool ended = false;
  for (int i = 0; i < 1000 && !(ended = !processAlive(probe)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended);
}

TEST_F(EntryTest, OccupiedPortFailsToStart) {
  std::string error;
  platform::Socket taken = platform::listenTcp("127.0.0.1", 0, 4, error);
  ASSERT_TRUE(taken.valid()) << error;
  const std::string port = std::to_string(platform::localPort(taken));
  // The line names the listener that failed and the system's reason.
  const std::string reason = "bind() failed on 127.0.0.1:" + port + ": " + std::strerror(EADDRINUSE) + "\n";
  TesvoRun* run = nullptr;
  EXPECT_EQ(
      runToEnd({"--config", config, "--headless", "--listen-host", "127.0.0.1", "--port", port, "--plugin-port", "0"},
               run),
      1);
  EXPECT_EQ(run->out(), "");
  EXPECT_EQ(run->err(), "[tesvo] Failed to start RPC server on 127.0.0.1:" + port + ": " + reason);
  EXPECT_EQ(
      runToEnd({"--config", config, "--headless", "--listen-host", "127.0.0.1", "--port", "0", "--plugin-port", port},
               run),
      1);
  EXPECT_EQ(run->out(), "");
  EXPECT_EQ(run->err(), "[tesvo] Failed to start plugin relay on 127.0.0.1:" + port + ": " + reason);
}

// An IPv4 address of this machine other than a loopback one; empty when it has none.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Accepts "[tesvo] Listening on <host>:<port> (AppPluginRelay on 127.0.0.1:<port>)".
std::function<bool(const std::string&)> listeningOn(const std::string& host, int& rpcPort) {
  return [host, &rpcPort](const std::string& line) {
    const std::string head = "[tesvo] Listening on " + host + ":";
    if (line.rfind(head, 0) != 0) return false;
    const auto end = line.find(" (AppPluginRelay on 127.0.0.1:", head.size());
    if (end == std::string::npos || line.back() != ')') return false;
    rpcPort = std::stoi(line.substr(head.size(), end - head.size()));
    return true;
  };
}

// Settings that ask for every address, as the defaults do: without a secret
// the port stays on loopback, and the file is left as it is.
TEST_F(EntryTest, NoSecretKeepsTheMainPortOnLoopback) {
  const std::string text =
      R"({"auto_deploy_plugins":false,"connection_mode":"local","listen_host":"0.0.0.0","plugin_port":0,"rpc_port":0})";
  const std::string settings = dir.write("open/settings.json", text);
  const std::string address = nonLoopbackAddress();

  TesvoRun closed({"--config", settings, "--headless", "--allowed-root", dir.file("open")});
  int port = 0;
  ASSERT_TRUE(closed.waitForLine(listeningOn("127.0.0.1", port), 30000)) << closed.out() << closed.err();
  // The lines after the listening line, in order.
  const std::string stop = "[tesvo] Ctrl+C or SIGTERM stops the bridge";
  ASSERT_TRUE(closed.waitForLine([&](const std::string& line) { return line == stop; }, 30000)) << closed.out();
  const std::string out = closed.out();
  std::size_t at = out.find("[tesvo] Listening on 127.0.0.1:");
  for (const std::string& line : {std::string(kNoSecretLoopbackLine), "[tesvo] Files: allowed root " + dir.file("open"),
                                  std::string("[tesvo] kicad-cli: "), std::string("[tesvo] freecadcmd: "), stop}) {
    const std::size_t next = out.find("\n" + line, at);
    EXPECT_NE(next, std::string::npos) << line << "\n" << out;
    if (next != std::string::npos) at = next + 1;
  }
  std::string error;
  EXPECT_TRUE(platform::connectTcp("127.0.0.1", port, 5000, error).valid()) << error;
  if (!address.empty()) {
    EXPECT_FALSE(platform::connectTcp(address, port, 5000, error).valid()) << "reached on " << address;
  }
  closed.signal(SIGTERM);
  EXPECT_EQ(closed.waitExit(60000), 0);
  EXPECT_EQ(readFile(settings), text);
  if (address.empty()) GTEST_SKIP() << "this machine has no IPv4 address besides loopback to try";

  // With a secret the configured address holds, and the secret is never printed.
  TesvoRun open({"--config", settings, "--headless", "--secret", "s3cret-Value"});
  ASSERT_TRUE(open.waitForLine(listeningOn("0.0.0.0", port), 30000)) << open.out() << open.err();
  const auto stopLine = [](const std::string& line) { return line.find("stops the bridge") != std::string::npos; };
  ASSERT_TRUE(open.waitForLine(stopLine, 30000));
  const std::string secretLine = "\n[tesvo] Secret set: every RPC call must carry it as \"auth_token\"\n";
  EXPECT_NE(open.out().find(secretLine), std::string::npos) << open.out();
  EXPECT_NE(open.out().find("\n[tesvo] Files: no allowed root: every path the user can write\n"), std::string::npos);
  testing_support::RpcTestClient client;
  ASSERT_TRUE(client.connect(port, address));
  ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":3,"method":"eda/ping","auth_token":"s3cret-Value"})"
                          "\n"));
  std::string reply;
  ASSERT_TRUE(client.readLine(reply, 60000));
  EXPECT_NE(reply.find("\"result\""), std::string::npos) << reply;
  open.signal(SIGTERM);
  EXPECT_EQ(open.waitExit(60000), 0);
  EXPECT_EQ(open.out().find("s3cret-Value"), std::string::npos);
  EXPECT_EQ(open.err().find("s3cret-Value"), std::string::npos);
  EXPECT_EQ(readFile(settings), text);
}

}  // namespace
}  // namespace tesvo
