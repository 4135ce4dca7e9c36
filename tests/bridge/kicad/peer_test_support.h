#pragma once

// What the tests against KiCad itself share: a scratch folder per test that
// also holds KiCad's configuration, running a KiCad program to its end, and
// reading the nets of the netlists kicad-cli exports.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kicad/sexp.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tesvo::peer_test {

namespace fs = std::filesystem;

// Points HOME and the configuration folders of KiCad at home (created here),
// so the programs a test runs write nothing outside its folder.
inline void redirectKicadHome(const fs::path& home) {
  fs::create_directories(home);
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "KICAD_CONFIG_HOME"})
    ::setenv(var, home.c_str(), 1);
}

// Runs a program to its end; returns its exit code (-1 when it cannot be
// started) with its standard output and standard error.
inline int runProgram(const std::string& exe, const std::vector<std::string>& args, std::string& out,
                      std::string& err) {
  platform::ChildProcess child;
  if (child.spawn(exe, args, "") != platform::SpawnStatus::Ok) return -1;
  while (!child.outputClosed()) {
    child.pumpOutput(1000, 65536, [&](platform::OutputStream s, const char* data, std::size_t n) {
      (s == platform::OutputStream::Stdout ? out : err).append(data, n);
    });
  }
  return child.reap();
}

// A temporary folder per test (dir_, named after tag); KiCad's configuration
// goes there too, so the peers write nothing outside it.
class PeerFolderTest : public ::testing::Test {
 protected:
  explicit PeerFolderTest(const std::string& tag) : scratch_(tag), dir_(scratch_.path()) {}
  void SetUp() override { redirectKicadHome(dir_ / "home"); }

  // Runs a program to its end; returns its exit code and its standard output.
  // A failure is printed with the program's standard error.
  static int run(const std::string& exe, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string stdoutText;
    std::string stderrText;
    const int rc = runProgram(exe, args, stdoutText, stderrText);
    if (rc != 0) std::fprintf(stderr, "%s failed (%d): %s\n", exe.c_str(), rc, stderrText.c_str());
    if (out != nullptr) *out = std::move(stdoutText);
    return rc;
  }

  testing::TempDir scratch_;
  fs::path dir_;
};

// Net name -> its (reference, pin) nodes.
using KicadNetNodes = std::map<std::string, std::set<std::pair<std::string, std::string>>>;

// The nets of a netlist in kicad-cli's S-expression form; false with the
// parser's error when the text does not read.
inline bool readKicadNetlistNodes(std::string text, KicadNetNodes& nets, std::string& error) {
  SexpTree root;
  if (!parseSexp(std::move(text), root, error)) return false;
  const SexpNode* list = findSexpChild(root, "nets");
  if (list == nullptr) return true;
  for (const SexpNode* net : findSexpChildren(*list, "net")) {
    const SexpNode* name = findSexpChild(*net, "name");
    if (name == nullptr || name->children().size() < 2) continue;
    auto& nodes = nets[std::string(name->children()[1].text())];
    for (const SexpNode* node : findSexpChildren(*net, "node")) {
      const SexpNode* ref = findSexpChild(*node, "ref");
      const SexpNode* pin = findSexpChild(*node, "pin");
      if (ref && pin && ref->children().size() >= 2 && pin->children().size() >= 2)
        nodes.emplace(ref->children()[1].text(), pin->children()[1].text());
    }
  }
  return true;
}

}  // namespace tesvo::peer_test
