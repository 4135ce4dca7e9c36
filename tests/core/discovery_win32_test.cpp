// Tool discovery's Windows search order on wine's real file system: the
// folders under C:\Program Files and %LOCALAPPDATA%\Programs are listed and
// the candidate found is probed for its version.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/discovery.h"
#include "support/temp_dir.h"
#include "support/wine_paths.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::windowsPathOf;

void installProbeAs(const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(fs::path(windowsPathOf(TESVO_CHILD_PROBE)), target, fs::copy_options::overwrite_existing);
}

struct ScopedVariable {
  std::wstring name;
  ScopedVariable(const wchar_t* n, const std::wstring& value) : name(n) { ::SetEnvironmentVariableW(n, value.c_str()); }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name.c_str(), nullptr); }
};

// The system's own discovery environment (wine's file system, environment
// and process runner), except that the fixed Unix candidates
// ("/usr/bin/kicad-cli") are not seen: under wine they name the Linux
// machine's own tools through drive Z:, which a Windows machine does not have.
DiscoveryEnvironment windowsMachine() {
  DiscoveryEnvironment sys = systemDiscoveryEnvironment();
  auto exists = sys.exists;
  sys.exists = [exists](const std::string& p) { return !p.empty() && p.front() != '/' && exists(p); };
  return sys;
}

TEST(DiscoveryWin32, FolderListingAndProbeOnTheRealFileSystem) {
  const DiscoveryEnvironment sys = windowsMachine();
  const fs::path kicadRoot = L"C:\\Program Files\\KiCad";
  ASSERT_FALSE(fs::exists(kicadRoot)) << "a KiCad installation in the test prefix";
  TempDir local;
  ScopedVariable localAppData(L"LOCALAPPDATA", fs::path(windowsPathOf(local.path().string())).wstring());
  ScopedVariable path(L"PATH", L"C:\\windows\\system32");

  // Nothing installed: the built-in engines.
  EXPECT_EQ(detectKiCadCli(sys, "", "", "").path, "builtin:KiCadSchematicEditor");
  EXPECT_EQ(detectFreeCadCmd(sys, "").path, "builtin:FreeCadRoboticsEngine");

  // KiCad 7.0 only in its own folder: found through the listing of the root.
  installProbeAs(kicadRoot / L"7.0" / L"bin" / L"kicad-cli.exe");
  ToolInfo kicad = detectKiCadCli(sys, "", "", "");
  EXPECT_EQ(kicad.path, "C:\\Program Files\\KiCad\\7.0\\bin\\kicad-cli.exe");
  EXPECT_EQ(kicad.version, "8.0.4");
  // 9.0 and 10.0 in the default folders come before any listed one, 10.0 first.
  installProbeAs(kicadRoot / L"9.0" / L"bin" / L"kicad-cli.exe");
  EXPECT_EQ(detectKiCadCli(sys, "", "", "").path, "C:\\Program Files\\KiCad\\9.0\\bin\\kicad-cli.exe");
  installProbeAs(kicadRoot / L"10.0" / L"bin" / L"kicad-cli.exe");
  EXPECT_EQ(detectKiCadCli(sys, "", "", "").path, "C:\\Program Files\\KiCad\\10.0\\bin\\kicad-cli.exe");
  std::error_code ec;
  fs::remove_all(kicadRoot, ec);

  // FreeCAD under %LOCALAPPDATA%\Programs in a folder that begins with
  // "FreeCAD"; a lower-case "freecad" folder is not searched.
  const fs::path programs = fs::path(windowsPathOf(local.path().string())) / L"Programs";
  installProbeAs(programs / L"freecad 0.20" / L"bin" / L"FreeCADCmd.exe");
  EXPECT_EQ(detectFreeCadCmd(sys, "").path, "builtin:FreeCadRoboticsEngine");
  installProbeAs(programs / L"FreeCAD-dev" / L"bin" / L"FreeCADCmd.exe");
  ToolInfo freecad = detectFreeCadCmd(sys, "");
  EXPECT_EQ(freecad.path, windowsPathOf(local.path().string()) + "\\Programs\\FreeCAD-dev\\bin\\FreeCADCmd.exe");
  EXPECT_EQ(freecad.version, "8.0.4");

  // PATH: folders outer, names inner, empty pieces skipped.
  fs::remove_all(programs, ec);
  const fs::path onPath = fs::path(windowsPathOf(local.path().string())) / L"tools";
  installProbeAs(onPath / L"kicad-cli.exe");
  ScopedVariable withTools(L"PATH", L"C:\\nowhere;;" + onPath.wstring() + L";");
  EXPECT_EQ(detectKiCadCli(sys, "", "", "").path, windowsPathOf(local.path().string()) + "\\tools\\kicad-cli.exe");
}

}  // namespace
}  // namespace tesvo
