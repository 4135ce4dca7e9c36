#pragma once

// A process locale whose decimal point is a comma, for tests of code that must
// read and write numbers the same way in every locale. de_DE.UTF-8 is used
// when the system has it; otherwise it is compiled once per process with
// localedef into a scratch folder that LOCPATH then names. On Windows the
// system's German locale is used.

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace tesvo::testing {

inline bool commaDecimalPoint() {
  const std::lconv* conv = std::localeconv();
  return conv != nullptr && conv->decimal_point != nullptr && std::strcmp(conv->decimal_point, ",") == 0;
}

// Switches LC_ALL to a comma locale while it lives and back afterwards.
// active() is false (and why() says why) when no such locale could be made.
class CommaLocale {
 public:
  CommaLocale() {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    saved_ = previous != nullptr ? previous : "C";
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && commaDecimalPoint()) {
      active_ = true;
      return;
    }
#ifdef _WIN32
    for (const char* name : {"de-DE", "German_Germany.1252", "German"}) {
      if (std::setlocale(LC_ALL, name) != nullptr && commaDecimalPoint()) {
        active_ = true;
        return;
      }
    }
    why_ = "no German locale on this system";
#else
    const std::string folder = generatedFolder();
    if (folder.empty()) {
      why_ = "no de_DE.UTF-8 locale, and localedef could not make one";
      return;
    }
    ::setenv("LOCPATH", folder.c_str(), 1);
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && commaDecimalPoint()) {
      active_ = true;
      return;
    }
    why_ = "the locale made by localedef in " + folder + " has no comma decimal point";
#endif
  }
  ~CommaLocale() { std::setlocale(LC_ALL, saved_.c_str()); }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  bool active() const { return active_; }
  const std::string& why() const { return why_; }

 private:
#ifndef _WIN32
  // The scratch folder holding de_DE.UTF-8, made on first use and removed
  // when the program ends; empty when localedef failed.
  static std::string generatedFolder() {
    static const TempDir dir("locale");
    static const std::string folder = [] {
      const std::string command = "localedef -c -i de_DE -f UTF-8 '" + dir.file("de_DE.UTF-8") + "' >/dev/null 2>&1";
      (void)std::system(command.c_str());
      std::error_code ec;
      return std::filesystem::exists(dir.path() / "de_DE.UTF-8", ec) ? dir.utf8() : std::string();
    }();
    return folder;
  }
#endif

  std::string saved_;
  std::string why_;
  bool active_ = false;
};

}  // namespace tesvo::testing
