/*
 * Decides which paths a tool call may touch and which FreeCAD functions it may name. Path text is
 * first brought to one form, so that folders can be compared as prefixes that end at a separator.
 * With a root set, a path passes by lying in a live document's folder or under the root, and for
 * the root the location with links followed must agree too. A walk over the JSON arguments picks
 * out paths by their key and hands them to a callback. No state is kept between calls.
 */
#include "bridge/server/sandbox.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "common/text.h"
#include "platform/safe_write.h"

namespace tesvo {

namespace {

// The text with the rules' separators written as "/".
std::string withForwardSlashes(std::string_view text, PathRules rules) {
  std::string out(text);
  // Under other rules a backslash is an ordinary character of a file name, so it stays.
  if (rules == PathRules::Windows) std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the root name: "D:" or a UNC "//server" under the Windows rules;
// 0 when there is none.
std::size_t rootNameLength(const std::string& s, PathRules rules) {
  if (rules != PathRules::Windows) return 0;
  if (s.size() >= 2 && isAsciiLetter(s[0]) && s[1] == ':') return 2;
  // Expects separators already written as "/". "//server/share" gives 8, the length of "//server";
  // "///x" has no root name.
  if (s.size() >= 3 && s[0] == '/' && s[1] == '/' && s[2] != '/') {
    std::size_t end = s.find('/', 2);
    return end == std::string::npos ? s.size() : end;
  }
  return 0;
}

void stripTrailingSlashes(std::string& s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
}

// Prefix test at a folder boundary, for text already normalised.
bool isUnderFolder(const std::string& path, const std::string& folder) {
  if (!startsWith(path, folder)) return false;
  // The prefix match makes path at least as long as folder, so the index is in range once the
  // sizes differ. "/work/out" covers "/work/out/a" but not "/work/output", whose character at 9 is
  // 'p'.
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string outsideMessage(const std::string& path, const std::string& root) {
  return "Path '" + path + "' is outside allowed root '" + root + "'";
}

// The path with its existing part resolved (links followed, a dangling link
// taken as the place it points to) and the rest normalised; under the
// Windows rules with "/" separators, as the text checks compare.
std::string resolvedText(const std::string& normalised, PathRules rules) {
  std::string text = withForwardSlashes(platform::resolvePathLeniently(normalised), rules);
  stripTrailingSlashes(text);
  return text;
}

// A folder that still ends in "/" is the root itself: "/tmp" would fail the boundary test against
// "/", as its character at 1 is 't', so the prefix alone decides. The folder must not be empty,
// because back() needs a character.
bool isUnderResolved(const std::string& resolvedPath, const std::string& resolvedFolder) {
  return resolvedFolder.back() == '/' ? startsWith(resolvedPath, resolvedFolder)
                                      : isUnderFolder(resolvedPath, resolvedFolder);
}

}  // namespace

bool isPathArgumentKey(const std::string& key) {
  // These would match the "_path" suffix below, so they are ruled out first.
  if (key == "api_path" || key == "key_path" || key == "method_path") return false;
  static constexpr std::array<const char*, 9> kExact = {"path",  "file",      "directory", "project", "output",
                                                        "input", "schematic", "pcb",       "_dir"};
  for (const char* exact : kExact) {
    if (key == exact) return true;
  }
  // The bare "_dir" is too short for this test and stands in the exact list. "files" and "paths"
  // carry no underscore, so those words alone and keys such as "gerberfiles" match too.
  if (key.size() >= 5) {
    for (const char* suffix : {"_path", "_dir", "_file", "_root", "files", "paths"}) {
      if (endsWith(key, suffix)) return true;
    }
  }
  return false;
}

std::string normalizeSandboxPath(std::string_view path, PathRules rules) {
  if (path.empty()) return {};
  const std::string s = withForwardSlashes(path, rules);
  const std::size_t rootLen = rootNameLength(s, rules);
  const std::string rootName = s.substr(0, rootLen);
  // Without a slash after the name the path is relative to that drive: "D:a" stays "D:a" and is
  // not mixed up with "D:/a".
  const bool rootDir = rootLen < s.size() && s[rootLen] == '/';

  // Separators are collapsed by skipping empty segments; a trailing separator
  // would be removed below anyway.
  std::vector<std::string> segments;
  for (std::string& segment : splitString(std::string_view(s).substr(rootLen), '/')) {
    if (segment.empty() || segment == ".") continue;
    // A ".." removes the segment before it unless that is itself a kept "..": the relative
    // "a/../../b" becomes "../b", while "/a/../../b" becomes "/b".
    if (segment == ".." && !segments.empty() && segments.back() != "..") {
      segments.pop_back();
      continue;
    }
    if (segment == ".." && rootDir && segments.empty()) continue;  // nothing above the root
    segments.push_back(std::move(segment));
  }

  std::string out = rootName;
  if (rootDir) out += '/';
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += '/';
    out += segments[k];
  }
  if (out.empty()) out = ".";
  // Turns "D:/" into "D:", so that "D:/x" has its separator right after the prefix, as
  // isUnderFolder expects.
  stripTrailingSlashes(out);
  return out;
}

// Works on the text alone. "D:\boards\a.kicad_pcb" gives "D:/boards" under the Windows rules,
// "/a.txt" gives "/", and a bare "a.txt" gives an empty text, which the checks below take as no
// folder.
std::string parentFolderText(std::string_view path, PathRules rules) {
  const std::string s = withForwardSlashes(path, rules);
  const std::size_t rootLen = rootNameLength(s, rules);
  std::size_t rootEnd = rootLen;
  while (rootEnd < s.size() && s[rootEnd] == '/') ++rootEnd;
  if (rootEnd >= s.size()) return s;  // nothing but the root
  std::size_t end = s.size();
  while (end > rootEnd && s[end - 1] == '/') --end;  // trailing separators belong to the name
  std::size_t slash = s.rfind('/', end - 1);
  if (slash == std::string::npos || slash < rootEnd) return s.substr(0, rootEnd);
  std::size_t parentEnd = slash;
  while (parentEnd > rootEnd && s[parentEnd - 1] == '/') --parentEnd;
  return s.substr(0, parentEnd);
}

bool checkSandboxPath(const std::string& path, const std::vector<std::string>& liveDocuments, const std::string& root,
                      std::string& error, PathRules rules) {
  error.clear();
  if (path.empty()) {
    error = "Empty path argument";
    return false;
  }
  if (path.find('\0') != std::string::npos || path.size() > kMaxSandboxPathBytes) {
    error = "Invalid path argument";
    return false;
  }
  // Has to come before normalising, which would fold "/root/a/../b" into "/root/b" and leave no
  // trace of the "..".
  for (const std::string& segment : splitString(withForwardSlashes(path, rules), '/')) {
    if (segment == "..") {
      error = "Path traversal segment '..' rejected by sandbox";
      return false;
    }
  }
  const std::string p = normalizeSandboxPath(path, rules);

  // A live document's folder is enough on its own, so files beside an open document stay reachable
  // when it lies outside the root.
  for (const std::string& document : liveDocuments) {
    if (document.empty()) continue;
    const std::string parent = parentFolderText(document, rules);
    if (parent.empty()) continue;
    const std::string folder = normalizeSandboxPath(parent, rules);
    if (folder.empty() || folder == "." || folder == "/") continue;
    if (isUnderFolder(p, folder)) return true;
  }

  // Without a root the folder is not limited; the refusals above still apply.
  if (root.empty()) return true;
  const std::string r = normalizeSandboxPath(root, rules);
  if (!startsWith(p, r)) {
    error = outsideMessage(path, root);
    return false;
  }
  if (p.size() > r.size() && p[r.size()] != '/') {
    error = "Path '" + path + "' does not match allowed root boundary";
    return false;
  }

  // The text lies under the root; the file system must agree, so that a
  // symbolic link below the root cannot point elsewhere.
  if (!isUnderResolved(resolvedText(p, rules), resolvedText(r, rules))) {
    error = outsideMessage(path, root);
    return false;
  }
  return true;
}

// Expects a location whose links are already followed and compares it as given. The root and the
// document folders are resolved here, since either may itself be reached through a link and would
// then not match the real path.
bool checkResolvedSandboxPath(const std::string& realPath, const std::vector<std::string>& liveDocuments,
                              const std::string& root, std::string& error, PathRules rules) {
  error.clear();
  if (root.empty()) return true;
  const std::string real = withForwardSlashes(realPath, rules);
  if (isUnderResolved(real, resolvedText(normalizeSandboxPath(root, rules), rules))) return true;
  for (const std::string& document : liveDocuments) {
    if (document.empty()) continue;
    const std::string folder = normalizeSandboxPath(parentFolderText(document, rules), rules);
    if (folder.empty() || folder == "." || folder == "/") continue;
    if (isUnderResolved(real, resolvedText(folder, rules))) return true;
  }
  error = outsideMessage(realPath, root);
  return false;
}

namespace {

bool walkValue(const json& value, const std::function<bool(const std::string&, std::string&)>& checkPath,
               std::string& error, int depth);

bool walkPathArray(const json& array, const std::function<bool(const std::string&, std::string&)>& checkPath,
                   std::string& error, int depth) {
  for (const json& element : array) {
    if (element.is_string()) {
      const std::string& text = element.get_ref<const std::string&>();
      // An empty string counts as an argument not given and is not passed to checkPath;
      // checkSandboxPath, for one, would refuse it.
      if (!text.empty() && !checkPath(text, error)) return false;
    } else if (element.is_object() || element.is_array()) {
      if (!walkValue(element, checkPath, error, depth + 1)) return false;
    }
  }
  return true;
}

// depth: nesting level of value (1 for the arguments themselves).
bool walkValue(const json& value, const std::function<bool(const std::string&, std::string&)>& checkPath,
               std::string& error, int depth) {
  if (depth > kMaxJsonDepth) {
    // Parsed requests never nest this deep; a value built otherwise is refused
    // rather than walked without bound.
    error = "Arguments are nested too deeply";
    return false;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {  // keys ascending
      const json& member = it.value();
      if (member.is_string()) {
        const std::string& text = member.get_ref<const std::string&>();
        if (!text.empty() && isPathArgumentKey(it.key()) && !checkPath(text, error)) return false;
      } else if (member.is_array()) {
        // The key is known only here, so it decides for the array's strings: those in {"files":
        // ["a.step"]} are checked, those in {"layers": ["F.Cu"]} are not.
        const bool ok = isPathArgumentKey(it.key()) ? walkPathArray(member, checkPath, error, depth + 1)
                                                    : walkValue(member, checkPath, error, depth + 1);
        if (!ok) return false;
      } else if (member.is_object()) {
        if (!walkValue(member, checkPath, error, depth + 1)) return false;
      }
    }
    return true;
  }
  if (value.is_array()) {
    for (const json& element : value) {
      if ((element.is_object() || element.is_array()) && !walkValue(element, checkPath, error, depth + 1)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The first refusal ends the walk, and error then holds the reason checkPath gave, or the one for
// too deep nesting.
bool walkPathArguments(const json& value,
                       const std::function<bool(const std::string& path, std::string& error)>& checkPath,
                       std::string& error) {
  error.clear();
  return walkValue(value, checkPath, error, 1);
}

bool validateFreeCadInvocation(const std::string& module, const std::string& method, std::string& error) {
  error.clear();
  static constexpr std::array<const char*, 9> kModules = {
      "Part", "Mesh", "Import", "FreeCAD", "Sketcher", "MeshPart", "TechDraw", "PartDesign", "Spreadsheet"};
  if (std::none_of(kModules.begin(), kModules.end(), [&](const char* m) { return module == m; })) {
    error = "FreeCAD module '" + module + "' is not in the allowed workbench whitelist";
    return false;
  }
  // A double underscore is refused anywhere in the name, which keeps out Python's special names
  // such as "__import__".
  bool bad = method.empty() || method.find("__") != std::string::npos || method == "eval" || method == "exec";
  for (char c : method) {
    // Dots may join names, so "Shape.exportStep" passes, while "open('x')" fails at the bracket:
    // the name cannot carry call or argument text.
    const bool allowed = isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!allowed) bad = true;
  }
  if (bad) {
    error = "Forbidden FreeCAD method '" + method + "'";
    return false;
  }
  return true;
}

}  // namespace tesvo
