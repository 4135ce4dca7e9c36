#pragma once

// Path sandbox of the tool arguments and the FreeCAD call guard. The checks
// are pure functions here; EdaRpcServer::validatePathArguments and
// EdaRpcServer::validateSandboxPath feed them the live plugin documents and
// the allowed root under the server's locks.
//
// Paths are compared as text after a lexical normalisation under the path
// rules of a platform: on Windows drive prefixes and both separators, on
// POSIX only "/" (a backslash is part of a name there, so "R\\x" is a file
// beside R, not in it). When an allowed root is set, a path that passes the
// text check is also resolved on disk (links followed, a dangling link taken
// as the place it points to) and must still lie under the resolved root, so a
// link inside the root cannot lead out of it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

inline constexpr std::size_t kMaxSandboxPathBytes = 4096;

// How path text is read: separators, and whether a drive or UNC prefix is a
// root name.
enum class PathRules { Posix, Windows };

// The rules of the system the bridge runs on.
#ifdef _WIN32
inline constexpr PathRules kNativePathRules = PathRules::Windows;
#else
inline constexpr PathRules kNativePathRules = PathRules::Posix;
#endif

// True for argument names that name file-system locations.
bool isPathArgumentKey(const std::string& key);

// Lexical normalisation: "." segments dropped, ".." folded into its parent,
// separators collapsed and trailing "/" removed (a lone "/" stays); under the
// Windows rules also a drive prefix kept and backslashes written as "/". No
// file-system access.
std::string normalizeSandboxPath(std::string_view path, PathRules rules);

// Parent folder of a path as text with "/" separators; empty when the path is a
// bare name. "D:/a.kicad_pcb" gives "D:/" (Windows rules), "/a" gives "/".
std::string parentFolderText(std::string_view path, PathRules rules);

// The sandbox decision for one path as a tool names it. liveDocuments are the
// active documents of connected plugins (as reported); root is the allowed
// root as configured (empty: no restriction). Clears error first.
bool checkSandboxPath(const std::string& path, const std::vector<std::string>& liveDocuments, const std::string& root,
                      std::string& error, PathRules rules);

// The decision for a location where a write really lands: an absolute path
// with every link resolved. It must lie under the resolved root or under the
// resolved folder of a live document ("Path '<path>' is outside allowed root
// '<root>'" otherwise); with no root everything is allowed. Clears error
// first.
bool checkResolvedSandboxPath(const std::string& realPath, const std::vector<std::string>& liveDocuments,
                              const std::string& root, std::string& error, PathRules rules);

// Walks tool arguments and checks every path-like string with checkPath; the
// first rejection ends the walk. Clears error first.
bool walkPathArguments(const json& value,
                       const std::function<bool(const std::string& path, std::string& error)>& checkPath,
                       std::string& error);

// Module whitelist and method-name check of a relayed FreeCAD API call.
bool validateFreeCadInvocation(const std::string& module, const std::string& method, std::string& error);

}  // namespace tesvo
