// Replaces its own executable file the way an in-place update does (a new
// file renamed over the path) and prints what currentExecutablePath() gives
// afterwards. Arguments: "early" or "late" (whether the path is first read
// before or after the replacement), then the replacement file.

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/env.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool early = std::strcmp(argv[1], "early") == 0;
  if (early) (void)tesvo::platform::currentExecutablePath();
  if (std::rename(argv[2], argv[0]) != 0) return 3;
  std::printf("%s\n", tesvo::platform::currentExecutablePath().c_str());
  return 0;
}
