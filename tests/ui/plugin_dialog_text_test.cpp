/*
 * Checks the texts about companion plugins: where the extension archive is saved by default, the
 * result line for one deployment, and the status, warning and export messages. The result lines
 * for KiCad and FreeCAD are passed as ready text into the combined messages, so these tests also
 * feed in values that look like format markers.
 */
#include "ui/plugin_dialog_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tesvo {
namespace {

// Only the part after the last slash is replaced. A bare file name or an empty path therefore
// gives a bare archive name, and "/settings.json" keeps its root slash.
TEST(PluginDialogText, DefaultArchivePathBesideTheSettingsFile) {
  struct Case {
    std::string configPath;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/home/u/.config/tesvo/settings.json", "/home/u/.config/tesvo/tesvo-easyeda-bridge.eext"},
      {"settings.json", "tesvo-easyeda-bridge.eext"},
      {"", "tesvo-easyeda-bridge.eext"},
      {"/settings.json", "/tesvo-easyeda-bridge.eext"},
      {"/a b/ü/settings.json", "/a b/ü/tesvo-easyeda-bridge.eext"},
  };
  for (const Case& c : cases) EXPECT_EQ(defaultEextPath(c.configPath), c.expected) << c.configPath;
}

// The flags are read in order: ok decides between error and success, and only then does already
// choose the wording.
TEST(PluginDialogText, ResultLinesAndBoxes) {
  struct Case {
    bool ok;
    bool already;
    std::string folder;
    std::string error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, true, "/k/tesvo", "", "Already deployed (not overwritten): /k/tesvo"},
      {true, false, "/k/tesvo", "", "Deployed to /k/tesvo"},
      {false, false, "", "KiCad user configuration directory not found under /x",
       "Error: KiCad user configuration directory not found under /x"},
      // A failure wins over a stale folder or flag.
      {false, true, "/old", "Relay token is missing or invalid", "Error: Relay token is missing or invalid"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pluginResultLine(c.ok, c.already, c.folder, c.error).toStdString(), c.expected) << c.expected;

  // Placeholders inside values are never filled again.
  const QString k = QStringLiteral("Deployed to /a/%2/%1");
  // With chained QString::arg calls, the %2 inside k would be filled with f, and the KiCad part
  // would come out wrong.
  const QString f = QStringLiteral("Error: %3");
  EXPECT_EQ(pluginStatusLine(k, f).toStdString(), "KiCad: Deployed to /a/%2/%1 | FreeCAD: Error: %3");
  EXPECT_EQ(pluginStatusBoxText(k, f, QStringLiteral("/c/tesvo-easyeda-bridge.eext")).toStdString(),
            "Companion plugins status:\n\n• KiCad Plugin:\n  Deployed to /a/%2/%1\n\n• FreeCAD Plugin:\n"
            "  Error: %3\n\n• EasyEDA Pro Extension:\n  /c/tesvo-easyeda-bridge.eext");
  EXPECT_EQ(pluginWarningBoxText(k, f, QStringLiteral("OK")).toStdString(),
            "Plugin deployment reported issues:\nKiCad: Deployed to /a/%2/%1\nFreeCAD: Error: %3\nEasyEDA: OK");
  // The %1 here is part of the file name and has to reach the user as it is.
  EXPECT_EQ(eextExportedText(QStringLiteral("/t/%1.eext")).toStdString(),
            "Saved EasyEDA Pro extension archive to:\n/t/%1.eext\n\n"
            "Import in EasyEDA Pro via: Advanced -> Extensions -> Extension Manager -> Import.");
  EXPECT_EQ(eextExportFailedText(QStringLiteral("Failed to create parent directory: Not a directory")).toStdString(),
            "Failed to write .eext archive: Failed to create parent directory: Not a directory");
}

}  // namespace
}  // namespace tesvo
