#include "platform/autostart.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/env.h"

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
    dir_ = std::filesystem::temp_directory_path() / ("tesvo-autostart-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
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
    std::filesystem::remove_all(dir_);
  }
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

}  // namespace
}  // namespace tesvo::platform
