#pragma once

// Path sandbox of the tool arguments and the FreeCAD call guard. The checks
// are pure functions here; EdaRpcServer::validatePathArguments and
// EdaRpcServer::validateSandboxPath feed them the live plugin documents and
// the allowed root under the server's locks.
//
// Paths are compared as text after a Windows-style lexical normalisation
// (drive prefixes, both separators), so the same rules hold on every
// platform. When an allowed root is set, a path that passes the text check is
// also resolved on disk (the existing part, symbolic links followed) and must
// still lie under the resolved root, so a link inside the root cannot lead
// out of it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_util.h"

namespace tesvo {

inline constexpr std::size_t kMaxSandboxPathBytes = 4096;

// True for argument names that name file-system locations.
bool isPathArgumentKey(const std::string& key);

// Lexical normalisation: "." segments dropped, ".." folded into its parent,
// separators collapsed, drive prefix kept, backslashes written as "/" and
// trailing "/" removed (a lone "/" stays). No file-system access.
std::string normalizeSandboxPath(std::string_view path);

// Parent folder of a path as text with "/" separators; empty when the path is a
// bare name. "D:/a.kicad_pcb" gives "D:/", "/a" gives "/".
std::string parentFolderText(std::string_view path);

// The sandbox decision for one path. liveDocuments are the active documents of
// connected plugins (as reported, any separators); root is the allowed root as
// configured (empty: no restriction). Clears error first.
bool checkSandboxPath(const std::string& path, const std::vector<std::string>& liveDocuments,
                      const std::string& root, std::string& error);

// Walks tool arguments and checks every path-like string with checkPath; the
// first rejection ends the walk. Clears error first.
bool walkPathArguments(const json& value,
                       const std::function<bool(const std::string& path, std::string& error)>& checkPath,
                       std::string& error);

// Module whitelist and method-name check of a relayed FreeCAD API call.
bool validateFreeCadInvocation(const std::string& module, const std::string& method, std::string& error);

}  // namespace tesvo
