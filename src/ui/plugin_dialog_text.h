#pragma once

// Texts of the plugin deployment and extension export dialogs, built apart
// from the widgets so that every wording is checked without a window.

#include <QString>

#include <string>

namespace tesvo {

// The archive path both operations propose: the settings file's folder joined
// with "tesvo-easyeda-bridge.eext"; the bare file name when the settings path
// has no folder part.
std::string defaultEextPath(const std::string& configPath);

// One plugin's outcome: "Already deployed (not overwritten): <folder>",
// "Deployed to <folder>" or "Error: <error>".
QString pluginResultLine(bool ok, bool alreadyDeployed, const std::string& folder, const std::string& error);

// The settings card's status line: "KiCad: <line> | FreeCAD: <line>".
QString pluginStatusLine(const QString& kicadLine, const QString& freecadLine);

// The information box after every step succeeded.
QString pluginStatusBoxText(const QString& kicadLine, const QString& freecadLine, const QString& archivePath);

// The warning box when a step failed; `easyEdaOutcome` is "OK" or the
// export's error text.
QString pluginWarningBoxText(const QString& kicadLine, const QString& freecadLine, const QString& easyEdaOutcome);

QString eextExportedText(const QString& path);
QString eextExportFailedText(const QString& error);

}  // namespace tesvo
