/*
 * Builds the wording for plugin deployment and extension export, plus the archive path that both
 * propose. pluginResultLine turns one plugin's outcome into a line, and the status line and the
 * two box texts take such lines as ready-made parts.
 */
#include "ui/plugin_dialog_text.h"

#include <filesystem>

#include "plugins/companion_plugins.h"

namespace tesvo {

// "conf/a.json" puts the archive in "conf", while a bare "a.json" has an empty parent path and
// yields the file name alone.
std::string defaultEextPath(const std::string& configPath) {
  const std::filesystem::path folder = std::filesystem::path(configPath).parent_path();
  if (folder.empty()) return kDefaultEextFileName;
  return (folder / kDefaultEextFileName).string();
}

// Failure is tested first, so alreadyDeployed and folder count only when ok is true, and error
// only when it is false.
QString pluginResultLine(bool ok, bool alreadyDeployed, const std::string& folder, const std::string& error) {
  if (!ok) return QStringLiteral("Error: ") + QString::fromStdString(error);
  if (alreadyDeployed) return QStringLiteral("Already deployed (not overwritten): ") + QString::fromStdString(folder);
  return QStringLiteral("Deployed to ") + QString::fromStdString(folder);
}

// The multi-argument arg() fills every placeholder in one pass, so a "%2" in
// the first value is never filled again.
QString pluginStatusLine(const QString& kicadLine, const QString& freecadLine) {
  return QStringLiteral("KiCad: %1 | FreeCAD: %2").arg(kicadLine, freecadLine);
}

QString pluginStatusBoxText(const QString& kicadLine, const QString& freecadLine, const QString& archivePath) {
  return QStringLiteral(
             "Companion plugins status:\n\n• KiCad Plugin:\n  %1\n\n• FreeCAD Plugin:\n  %2\n\n"
             "• EasyEDA Pro Extension:\n  %3")
      .arg(kicadLine, freecadLine, archivePath);
}

// Takes the outcome of all three steps, including those that succeeded, so the user sees which one
// failed.
QString pluginWarningBoxText(const QString& kicadLine, const QString& freecadLine, const QString& easyEdaOutcome) {
  return QStringLiteral("Plugin deployment reported issues:\nKiCad: %1\nFreeCAD: %2\nEasyEDA: %3")
      .arg(kicadLine, freecadLine, easyEdaOutcome);
}

QString eextExportedText(const QString& path) {
  return QStringLiteral(
             "Saved EasyEDA Pro extension archive to:\n%1\n\n"
             "Import in EasyEDA Pro via: Advanced -> Extensions -> Extension Manager -> Import.")
      .arg(path);
}

QString eextExportFailedText(const QString& error) {
  return QStringLiteral("Failed to write .eext archive: %1").arg(error);
}

}  // namespace tesvo
