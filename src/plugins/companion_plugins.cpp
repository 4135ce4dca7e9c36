// File routines shared by the extension export and plugin deployment.

#include "plugins/companion_plugins.h"

#include "platform/fs.h"

namespace tesvo {

bool fileContentEquals(const std::filesystem::path& file, const std::string& content) {
  std::string existing;
  // Capped at the expected size: a longer file is TooLarge without being read whole.
  if (platform::readRegularFile(platform::utf8FromPath(file), content.size(), existing) != platform::ReadFileStatus::Ok)
    return false;
  return existing == content;
}

bool writeTextFile(const std::filesystem::path& file, const std::string& content, std::string& error) {
  return platform::writeFileAtomically(platform::utf8FromPath(file), content, platform::kDefaultFileMode, error);
}

}  // namespace tesvo
