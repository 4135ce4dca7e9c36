#pragma once

// Sets and removes environment variables of the test process, the same way on
// POSIX and on Windows (where the C runtime's _putenv_s also changes the
// process environment that GetEnvironmentVariableW reads).

#include <cstdlib>
#include <string>

namespace tesvo::testing_support {

inline void setTestEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetTestEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

}  // namespace tesvo::testing_support
