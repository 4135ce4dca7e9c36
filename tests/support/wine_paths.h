#pragma once

// Paths for the Windows test programs, which run under wine on the build
// machine: the build folder's Linux paths are seen through drive Z:.

#include <string>

namespace tesvo::testing {

// "/work/build/x.exe" -> "Z:\work\build\x.exe"; a path with a drive stays.
inline std::string windowsPathOf(std::string path) {
  if (!path.empty() && path.front() == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace tesvo::testing
