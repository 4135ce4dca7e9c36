#include "platform/autostart.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tesvo::platform {
namespace {

TEST(Autostart, ExecQuotingHasTwoLayers) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/usr/bin/tesvo", R"("/usr/bin/tesvo")"},
      {"/opt/my \"app\"/tesvo", R"("/opt/my \\"app\\"/tesvo")"},
      {"/opt/a b/te$vo", R"("/opt/a b/te\\$vo")"},
      {"/opt/`x`/t", R"("/opt/\\`x\\`/t")"},
      {"/opt/back\\slash/t", R"("/opt/back\\\\slash/t")"},
      {"/opt/100%/t", R"("/opt/100%%/t")"},
      {"/opt/ü/t", "\"/opt/ü/t\""},
  };
  for (const Case& c : cases) EXPECT_EQ(desktopExecQuote(c.path), c.exec) << c.path;
  EXPECT_EQ(autostartDesktopEntry("/usr/bin/tesvo"),
            "[Desktop Entry]\nType=Application\nName=tesvo\nExec=\"/usr/bin/tesvo\"\n"
            "X-GNOME-Autostart-enabled=true\n");
}

class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not made yet: the code under test makes what it needs.
    dir_ = scratch_.path() / "config";
    const auto old = getEnv("XDG_CONFIG_HOME");
    oldXdg_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (oldXdg_) {
      ::setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  testing::TempDir scratch_{"autostart"};
  std::filesystem::path dir_;
  std::optional<std::string> oldXdg_;
};

TEST_F(AutostartFiles, EnableWritesTheEntryAndDisableRemovesIt) {
  const std::string path = (dir_ / "autostart" / "tesvo.desktop").string();
  EXPECT_EQ(autostartEntryPath(), path);
  EXPECT_EQ(setLaunchAtLogin(false), 0);  // nothing to remove is fine
  ASSERT_EQ(setLaunchAtLogin(true), 0);
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), autostartDesktopEntry(currentExecutablePath()));
  EXPECT_EQ(setLaunchAtLogin(false), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AutostartFiles, RelativeConfigHomeFallsBackToTheHomeFolder) {
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(autostartEntryPath(), homeDirectory() + "/.config/autostart/tesvo.desktop");
}

TEST_F(AutostartFiles, UnwritableFolderGivesAnErrno) {
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ / "autostart") << "a regular file where the folder should be";
  EXPECT_NE(setLaunchAtLogin(true), 0);
}

// Runs a program to its end; its exit code, with everything it printed.
// Reaping kills what is left of the program's process group, so a caller
// that waits for a grandchild passes `settled`, awaited first (60 s at most).
int runTool(
    const std::string& program, const std::vector<std::string>& args, std::string& output,
    const std::function<bool()>& settled = [] { return true; }) {
  ChildProcess child;
  if (child.spawn(program, args, "") != SpawnStatus::Ok) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(child.outputClosed() && child.hasExited()) && std::chrono::steady_clock::now() < deadline) {
    child.pumpOutput(100, 4096,
                     [&output](OutputStream, const char* data, std::size_t size) { output.append(data, size); });
  }
  const auto settleBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!settled() && std::chrono::steady_clock::now() < settleBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return child.reap();
}

// The desktop's own tools read the entry as written: desktop-file-validate
// accepts it, and gio starts the program from a folder whose name holds
// every character the Exec quoting escapes ('%' GIO refuses in a path, so
// the quoting table above covers it).
TEST_F(AutostartFiles, DesktopToolsAcceptTheEntryAndStartTheProgram) {
  for (const char* tool : {"/usr/bin/desktop-file-validate", "/usr/bin/gio"}) {
    ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is missing (scripts/setup-deps installs it)";
  }
  ASSERT_EQ(setLaunchAtLogin(true), 0);
  std::string output;
  EXPECT_EQ(runTool("/usr/bin/desktop-file-validate", {autostartEntryPath()}, output), 0) << output;
  EXPECT_EQ(output, "");

  const std::filesystem::path folder = dir_ / "my \"odd\" $dir `x` back\\slash";
  std::filesystem::create_directories(folder);
  const std::string stub = (folder / "stub").string();
  std::ofstream(stub) << "#!/bin/sh\n: > \"$(dirname \"$0\")/started\"\n";
  std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
  const std::string entry = (dir_ / "stub.desktop").string();
  std::ofstream(entry) << autostartDesktopEntry(stub);
  output.clear();
  EXPECT_EQ(runTool("/usr/bin/desktop-file-validate", {entry}, output), 0) << output;
  EXPECT_EQ(output, "");
  output.clear();
  const auto started = [&folder] { return std::filesystem::exists(folder / "started"); };
  EXPECT_EQ(runTool("/usr/bin/gio", {"launch", entry}, output, started), 0) << output;
  EXPECT_TRUE(std::filesystem::exists(folder / "started")) << output;
}

}  // namespace
}  // namespace tesvo::platform
