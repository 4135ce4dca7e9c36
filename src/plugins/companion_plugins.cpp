#include "plugins/companion_plugins.h"

#include "common/version.h"
#include "platform/fs.h"

namespace tesvo {

namespace {

bool notBundled(const std::string& baseDirectory, std::string& deployedFolder, std::string& error,
                bool* alreadyDeployed) {
  deployedFolder.clear();
  error.clear();
  if (alreadyDeployed != nullptr) *alreadyDeployed = false;
  error = baseDirectory.empty() ? "appDataDir is empty" : kPluginsNotBundled;
  return false;
}

}  // namespace

std::filesystem::path appFolderName() { return kAppFolderName; }

bool writeTextFile(const std::filesystem::path& file, const std::string& content, std::string& error) {
  return platform::writeFileAtomically(file.string(), content, platform::kDefaultFileMode, error);
}

bool exportEextPackage(const std::string& outputPath, std::string& error) {
  error = outputPath.empty() ? "Output .eext file path is empty" : kPluginsNotBundled;
  return false;
}

bool deployKiCadPlugin(const std::string& baseDirectory, std::string& deployedFolder, std::string& error,
                       const std::string& /*customDirectory*/, bool /*force*/, bool* alreadyDeployed) {
  return notBundled(baseDirectory, deployedFolder, error, alreadyDeployed);
}

bool deployFreeCadPlugin(const std::string& baseDirectory, std::string& deployedFolder, std::string& error,
                         const std::string& /*customDirectory*/, bool /*force*/, bool* alreadyDeployed) {
  return notBundled(baseDirectory, deployedFolder, error, alreadyDeployed);
}

}  // namespace tesvo
