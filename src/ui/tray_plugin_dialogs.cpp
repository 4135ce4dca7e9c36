/*
 * Runs the two plugin actions of the tray window and reports each outcome through dialogs_.
 * Deployment handles KiCad, then FreeCAD, then the EasyEDA archive, and a failure in one does not
 * stop the next; a single box sums them up at the end. Export writes only the archive, to a path
 * the user picks. Both hand the relay's token and port from server_ to the code that writes the
 * files.
 */
#include "ui/tray_window.h"

// The plugin dialogs: deploying the companion plugins and exporting the
// EasyEDA Pro extension, with their message boxes.

#include <QLabel>

#include <string>
#include <utility>

#include "bridge/server/rpc_server.h"
#include "plugins/companion_plugins.h"
#include "ui/plugin_dialog_text.h"

namespace tesvo {

// ---- plugin deployment and extension export ---------------------------------

void EdaTrayWindow::deployCompanionPlugins() {
  // userDataDir_ may be unset, and calling an empty std::function throws, so that case is turned
  // into an empty path and ends in the warning below.
  const std::string appData = userDataDir_ ? userDataDir_() : std::string();
  if (appData.empty()) {
    dialogs_.message(this, MessageKind::Warning, QStringLiteral("tesvo — Deploy Plugins"),
                     QStringLiteral("Could not determine %APPDATA% directory."));
    return;
  }
  // Without a server the token is empty and the port is 0, and deployment still goes ahead with
  // those values.
  const std::string token = server_ != nullptr ? server_->relayToken() : std::string();
  // The plugins connect to the port the relay listens on.
  const int relayPort = server_ != nullptr ? server_->pluginPort() : 0;
  using DeployFn =
      bool (*)(const std::string&, std::string&, std::string&, const std::string&, const std::string&, int, bool*);
  // One plugin: deploy, and when its folder cannot be found let the user pick
  // one, remember it (saved at once) and try that folder.
  auto deployOne = [&](DeployFn deployFn, std::string& customDir, const QString& pickerTitle) {
    std::string folder;
    std::string error;
    bool already = false;
    bool ok = deployFn(appData, folder, error, customDir, token, relayPort, &already);
    if (!ok) {
      const QString picked = dialogs_.pickFolder(this, pickerTitle, QString::fromStdString(appData));
      if (!picked.isEmpty()) {
        // customDir refers to a field of settings_, so this assignment already changes the
        // settings that the next call writes to disk.
        customDir = picked.toStdString();
        std::string saveError;
        saveSettingsFile(configPath_, settings_, saveError);  // the folder stays in memory when this fails
        // The second attempt overwrites ok, so the line shown reports the retry. After a cancelled
        // picker the first result stands.
        ok = deployFn(appData, folder, error, customDir, token, relayPort, &already);
      }
    }
    return std::make_pair(ok, pluginResultLine(ok, already, folder, error));
  };
  // The title is the picker's caption and appears only when the first attempt fails.
  const auto kicad =
      deployOne(&deployKiCadPlugin, settings_.kicad_plugin_dir,
                QStringLiteral("KiCad Plugin Directory Not Found — Select KiCad 'scripting/plugins' Folder"));
  const auto freecad = deployOne(&deployFreeCadPlugin, settings_.freecad_mod_dir,
                                 QStringLiteral("FreeCAD Mod Directory Not Found — Select FreeCAD 'Mod' Folder"));
  const std::string archive = defaultEextPath(configPath_);
  std::string exportError;
  const bool exported = exportEextPackage(archive, token, relayPort, exportError);

  // The status line is updated on success and on failure alike, before the message box opens.
  if (configStatusLabel_ != nullptr) configStatusLabel_->setText(pluginStatusLine(kicad.second, freecad.second));
  // All three steps must succeed for the information box; one failure brings the warning with
  // every outcome.
  if (kicad.first && freecad.first && exported) {
    dialogs_.message(this, MessageKind::Information, QStringLiteral("tesvo — Companion Plugins Status"),
                     pluginStatusBoxText(kicad.second, freecad.second, QString::fromStdString(archive)));
  } else {
    dialogs_.message(this, MessageKind::Warning, QStringLiteral("tesvo — Plugin Deployment Warning"),
                     pluginWarningBoxText(kicad.second, freecad.second,
                                          exported ? QStringLiteral("OK") : QString::fromStdString(exportError)));
  }
}

void EdaTrayWindow::exportEasyEdaExtension() {
  const QString path = dialogs_.pickSaveFile(this, QStringLiteral("Export EasyEDA Pro Extension (.eext)"),
                                             QString::fromStdString(defaultEextPath(configPath_)),
                                             QStringLiteral("EasyEDA Pro Extension (*.eext);;All Files (*)"));
  // An empty path means the dialog was cancelled, so nothing is written and no message appears.
  if (path.isEmpty()) return;
  const std::string token = server_ != nullptr ? server_->relayToken() : std::string();
  const int relayPort = server_ != nullptr ? server_->pluginPort() : 0;
  std::string error;
  if (exportEextPackage(path.toStdString(), token, relayPort, error)) {
    dialogs_.message(this, MessageKind::Information, QStringLiteral("tesvo — EasyEDA Extension Exported"),
                     eextExportedText(path));
  } else {
    dialogs_.message(this, MessageKind::Critical, QStringLiteral("tesvo — Export Failed"),
                     eextExportFailedText(QString::fromStdString(error)));
  }
}

}  // namespace tesvo
