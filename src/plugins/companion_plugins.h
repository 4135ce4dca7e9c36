#pragma once

// Companion plugins: the EasyEDA Pro extension archive and the KiCad and
// FreeCAD plugin folders. This build does not carry the plugin texts, so the
// export and deploy operations report that and write nothing.

#include <filesystem>
#include <string>

namespace tesvo {

inline constexpr const char* kPluginsNotBundled = "The companion plugins are not bundled in this build";

// "tesvo": the settings folder's name, also used for the deployed plugin folders.
std::filesystem::path appFolderName();

// Creates missing parent folders, then replaces the file's whole content
// atomically (temporary file in the same folder, then rename).
bool writeTextFile(const std::filesystem::path& file, const std::string& content, std::string& error);

bool exportEextPackage(const std::string& outputPath, std::string& error);

bool deployKiCadPlugin(const std::string& baseDirectory, std::string& deployedFolder, std::string& error,
                       const std::string& customDirectory = {}, bool force = false, bool* alreadyDeployed = nullptr);

bool deployFreeCadPlugin(const std::string& baseDirectory, std::string& deployedFolder, std::string& error,
                         const std::string& customDirectory = {}, bool force = false,
                         bool* alreadyDeployed = nullptr);

}  // namespace tesvo
