// Deployment of the KiCad action plugin and the FreeCAD module into the
// folders from which those applications load their add-ons.

#include <sys/types.h>

#include <string>
#include <system_error>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/safe_write.h"
#include "plugins/companion_plugins.h"
#include "plugins/plugin_texts.h"

namespace tesvo {

namespace {

namespace fs = std::filesystem;

// File-system queries that never throw: a failed query reads as "missing".
bool isFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The entries of a folder in the order the file system gives them; a listing
// error ends the list.
std::vector<fs::path> listFolder(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  // The loop calls increment(ec) because ++ would throw on an error. A folder that cannot be
  // opened fails the first !ec test and gives an empty list, and entries read before a later error
  // are kept.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  return entries;
}

// "a/b/" and "a/b" name the same folder; the last component is what counts.
fs::path withoutTrailingSeparator(fs::path path) {
  // "a/b/" has an empty filename, so its parent path "a/b" is taken. A bare root such as "/" has
  // an empty filename too, but no relative path, and stays as it is. Callers compare filename()
  // with known names, which would fail on the empty component.
  if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

struct PluginFile {
  const char* name;
  std::string content;
  mode_t mode;
};

// One destination of a deployment. legacyFolder is the sibling of folder under the older name, and
// legacyPresent records whether it existed when the target was made; the writing step does not ask
// again.
struct Target {
  fs::path folder;
  fs::path legacyFolder;
  bool legacyPresent = false;
};

struct Application {
  const char* customMissing;  // error prefix for a custom folder that is not there
  const char* legacyName;
  PluginFile files[2];  // written in this order
};

Target makeTarget(const fs::path& pluginRoot, const fs::path& folder, const char* legacyName) {
  Target target;
  target.folder = folder;
  target.legacyFolder = pluginRoot / legacyName;
  // When the user picks the legacy folder itself, both paths are equal once normalized. The flag
  // then stays false, so that folder is handled once, as the main one, with its write errors
  // reported.
  target.legacyPresent =
      target.legacyFolder.lexically_normal() != folder.lexically_normal() && isFolder(target.legacyFolder);
  return target;
}

bool filesEqual(const fs::path& folder, const PluginFile (&files)[2]) {
  return fileContentEquals(folder / files[0].name, files[0].content) &&
         fileContentEquals(folder / files[1].name, files[1].content);
}

// Every file of a deployment starts with the line "# <its name> - <what it
// is> ... tesvo ..."; a file that does not is the user's own and is never
// replaced.
bool isOurPluginFile(const fs::path& path) {
  const std::string prefix = "# " + platform::utf8FromPath(path.filename()) + " - ";
  // Only the first line within the head counts; if the head holds no newline, the whole head is
  // taken as that line. The match is case-sensitive, so the "Tesvo" in "KiCadTesvoBridge.py" does
  // not satisfy the search by itself.
  return platform::mayReplaceOwnFile(platform::utf8FromPath(path), 512, [&](std::string_view head) {
    const std::string_view line = head.substr(0, head.find('\n'));
    return line.rfind(prefix, 0) == 0 && line.find("tesvo") != std::string_view::npos;
  });
}

// Success without a write when the content already matches. Otherwise the result and the error
// text are those of the atomic write.
bool writeIfDifferent(const fs::path& folder, const PluginFile& file, std::string& error) {
  const fs::path path = folder / file.name;
  if (fileContentEquals(path, file.content)) return true;
  return platform::writeFileAtomically(platform::utf8FromPath(path), file.content, file.mode, error);
}

// Writes every target in order; see deployKiCadPlugin.
bool deployTargets(const std::vector<Target>& targets, const Application& app, std::string& deployedDir,
                   std::string& error, bool* alreadyDeployed) {
  // A user's own file at one of the names stops the whole deployment before
  // anything is written.
  for (const Target& target : targets) {
    for (const PluginFile& file : app.files) {
      // This pass covers all targets before the first write: with version folders 8.0 and 9.0, a
      // foreign file in 9.0 leaves 8.0 untouched too. Legacy folders are not checked here, since a
      // foreign file there is skipped rather than refused.
      if (!isOurPluginFile(target.folder / file.name)) {
        error = platform::refuseForeignFile(platform::utf8FromPath(target.folder / file.name), "the tesvo plugin");
        return false;
      }
    }
  }
  bool updated = false;
  for (const Target& target : targets) {
    // A stale legacy copy alone is enough to enter the update branch; the main folder's files then
    // match in writeIfDifferent and are not rewritten.
    const bool upToDate =
        filesEqual(target.folder, app.files) && (!target.legacyPresent || filesEqual(target.legacyFolder, app.files));
    if (!upToDate) {
      for (const PluginFile& file : app.files) {
        // A failure here ends the run without undoing earlier writes. deployedDir then names the
        // last target completed before it, or is empty if there was none.
        if (!writeIfDifferent(target.folder, file, error)) return false;
      }
      if (target.legacyPresent) {
        // The older folder is kept in step when possible; it is not what the
        // deployment is judged by.
        std::string ignored;
        for (const PluginFile& file : app.files) {
          if (isOurPluginFile(target.legacyFolder / file.name)) writeIfDifferent(target.legacyFolder, file, ignored);
        }
      }
      updated = true;
    }
    // Set for unchanged targets too, so after success it names the last target in list order,
    // which for KiCad comes from the roots and the directory listing, not from comparing version
    // numbers.
    deployedDir = platform::utf8FromPath(target.folder);
  }
  if (alreadyDeployed != nullptr) *alreadyDeployed = !updated;
  return true;
}

// The one target inside a folder the user chose.
bool customTarget(const std::string& customDir, const Application& app, bool kicad, Target& target,
                  std::string& error) {
  const fs::path custom = withoutTrailingSeparator(platform::pathFromUtf8(customDir));
  if (customDir.empty() || !isFolder(custom)) {
    error = app.customMissing + customDir;
    return false;
  }
  const std::string name = platform::utf8FromPath(custom.filename());
  // The user chose the plugin folder itself, under its current or its legacy name. The files go
  // straight into it, and its parent serves as the plugin root, so no second folder is nested
  // inside.
  if (name == platform::utf8FromPath(appFolderName()) || name == app.legacyName) {
    target = makeTarget(custom.parent_path(), custom, app.legacyName);
    return true;
  }
  // Otherwise the choice is a plugin root or a folder above one. A KiCad version folder holding
  // scripting/plugins, or a FreeCAD folder holding Mod, is narrowed to that subfolder; any other
  // folder is used as the root directly.
  fs::path root = custom;
  if (kicad) {
    if (pathExists(custom / "scripting" / "plugins")) root = custom / "scripting" / "plugins";
  } else if (isFolder(custom / "Mod")) {
    root = custom / "Mod";
  }
  target = makeTarget(root, root / appFolderName(), app.legacyName);
  return true;
}

bool kicadTargets(const std::string& appDataDir, const Application& app, std::vector<Target>& targets,
                  std::string& error) {
  const fs::path base = withoutTrailingSeparator(platform::pathFromUtf8(appDataDir));
  std::vector<fs::path> roots;
  // From "C:/Users/x/AppData/Roaming", two steps up give "C:/Users/x", hence
  // "C:/Users/x/Documents/KiCad". The test needs the trailing separator removed first.
  if (base.filename() == "Roaming" && base.parent_path().filename() == "AppData") {
    roots.push_back(base.parent_path().parent_path() / "Documents" / "KiCad");
  }
  const std::optional<std::string> appData = platform::getEnv("APPDATA");
  const std::optional<std::string> profile = platform::getEnv("USERPROFILE");
  // The profile's Documents folder is added only when appDataDir is exactly the text of APPDATA,
  // so a caller passing another folder is not led to the current user's files.
  if (appData && *appData == appDataDir && profile && !profile->empty()) {
    roots.push_back(platform::pathFromUtf8(*profile) / "Documents" / "KiCad");
  }
  roots.push_back(base / "Documents" / "KiCad");
  roots.push_back(base / "KiCad");
  roots.push_back(base / "kicad");

  std::vector<fs::path> versions;
  for (const fs::path& root : roots) {
    if (!isFolder(root)) continue;
    for (const fs::path& entry : listFolder(root)) {
      const std::string name = platform::utf8FromPath(entry.filename());
      // Version folders are recognized by a leading digit: "8.0" is taken, "scripting" is not.
      if (name.empty() || name[0] < '0' || name[0] > '9' || !isFolder(entry)) continue;
      // Two roots can name the same folder, as when the Roaming rule and USERPROFILE agree. Paths
      // are compared as normalized text and the first occurrence keeps its place.
      const fs::path normal = entry.lexically_normal();
      bool seen = false;
      for (const fs::path& known : versions) seen = seen || known.lexically_normal() == normal;
      if (!seen) versions.push_back(entry);
    }
  }
  if (versions.empty()) {
    error = "KiCad user configuration directory not found under " + appDataDir;
    return false;
  }
  for (const fs::path& version : versions) {
    // scripting/plugins is not required to exist; the version folder alone makes a target.
    const fs::path root = version / "scripting" / "plugins";
    targets.push_back(makeTarget(root, root / appFolderName(), app.legacyName));
  }
  return true;
}

bool freecadTargets(const std::string& appDataDir, const Application& app, std::vector<Target>& targets,
                    std::string& error) {
  const fs::path root = platform::pathFromUtf8(appDataDir) / "FreeCAD";
  if (!isFolder(root)) {
    error = "FreeCAD user directory not found: " + platform::utf8FromPath(root);
    return false;
  }
  bool profiles = false;
  for (const fs::path& entry : listFolder(root)) {
    const std::string name = platform::utf8FromPath(entry.filename());
    if (name.empty() || (name[0] != 'v' && name[0] != 'V') || !isFolder(entry)) continue;
    profiles = true;
    const fs::path mod = entry / "Mod";
    targets.push_back(makeTarget(mod, mod / appFolderName(), app.legacyName));
  }
  // The unversioned Mod folder is also a target when FreeCAD's root shows signs of use, or when no
  // profile folder was found, so a successful search gives at least one target. It comes last, so
  // deployedDir reports it when present.
  if (pathExists(root / "Mod") || pathExists(root / "user.cfg") || !profiles) {
    const fs::path mod = root / "Mod";
    targets.push_back(makeTarget(mod, mod / appFolderName(), app.legacyName));
  }
  return true;
}

// Shared path of both public functions: validate, stamp the texts, choose targets, write. The
// outputs are reset first, so an early failure leaves no old values behind.
bool deploy(bool kicad, const std::string& appDataDir, std::string& deployedDir, std::string& error,
            const std::string& customDir, const std::string& relayToken, int relayPort, bool* alreadyDeployed) {
  deployedDir.clear();
  error.clear();
  if (alreadyDeployed != nullptr) *alreadyDeployed = false;
  // stampPluginText inserts whatever it is given, so the token (64 hex digits) and the port (1 to
  // 65535) must be checked before the texts are built.
  if (!isStampableRelayToken(relayToken)) {
    error = kRelayTokenInvalidMessage;
    return false;
  }
  if (!isStampableRelayPort(relayPort)) {
    error = kRelayPortInvalidMessage + std::to_string(relayPort);
    return false;
  }
  // The stamped plugin carries the relay token: readable by the user only.
  const Application app =
      kicad ? Application{"Custom KiCad plugin directory does not exist: ",
                          kLegacyKiCadFolderName,
                          {{"__init__.py", std::string(pluginText(PluginText::KiCadInit)), platform::kDefaultFileMode},
                           {"KiCadTesvoBridge.py",
                            stampPluginText(pluginText(PluginText::KiCadBridge), relayToken, relayPort), 0600}}}
            : Application{
                  "Custom FreeCAD Mod directory does not exist: ",
                  kLegacyFreeCadFolderName,
                  {{"InitGui.py", std::string(pluginText(PluginText::FreeCadInitGui)), platform::kDefaultFileMode},
                   {"TesvoFreeCadBridge.py",
                    stampPluginText(pluginText(PluginText::FreeCadBridge), relayToken, relayPort), 0600}}};
  std::vector<Target> targets;
  // A custom folder takes precedence: appDataDir is then not consulted and may be empty, and
  // exactly one target results.
  if (!customDir.empty()) {
    Target target;
    if (!customTarget(customDir, app, kicad, target, error)) return false;
    targets.push_back(std::move(target));
  } else if (appDataDir.empty()) {
    error = "appDataDir is empty";
    return false;
  } else if (!(kicad ? kicadTargets(appDataDir, app, targets, error)
                     : freecadTargets(appDataDir, app, targets, error))) {
    return false;
  }
  return deployTargets(targets, app, deployedDir, error, alreadyDeployed);
}

}  // namespace

bool deployKiCadPlugin(const std::string& appDataDir, std::string& deployedDir, std::string& error,
                       const std::string& customDir, const std::string& relayToken, int relayPort,
                       bool* alreadyDeployed) {
  return deploy(true, appDataDir, deployedDir, error, customDir, relayToken, relayPort, alreadyDeployed);
}

bool deployFreeCadPlugin(const std::string& appDataDir, std::string& deployedDir, std::string& error,
                         const std::string& customDir, const std::string& relayToken, int relayPort,
                         bool* alreadyDeployed) {
  return deploy(false, appDataDir, deployedDir, error, customDir, relayToken, relayPort, alreadyDeployed);
}

}  // namespace tesvo
