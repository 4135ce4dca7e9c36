#pragma once

// Starting a program that outlives this process (the updater's relaunch and
// its helper scripts).

#include <sys/types.h>

#include <string>
#include <vector>

namespace tesvo::platform {

// Starts argv[0] (an exact path, no search) with argv as its arguments, in a
// session of its own, with standard input, output and error on /dev/null and
// no other descriptor of this process, default signal handling and this
// process's environment. The child is not waited for by the caller (a
// background reaper collects it should it end while this process runs).
// Returns its process id, or -1 when it could not be started.
pid_t spawnDetached(const std::vector<std::string>& argv);

}  // namespace tesvo::platform
