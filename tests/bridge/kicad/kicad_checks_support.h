#pragma once

// Shared pieces of the KiCad handler tests: a temporary folder per test (HOME
// and KiCad's configuration folders point into it), small file helpers, a
// scripted stand-in for kicad-cli and a stand-in for the live pcbnew plugin
// on the relay port.

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server/rpc_server.h"
#include "common/json_util.h"
#include "platform/net.h"
#include "support/fake_line_plugin.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace tesvo::testing_support {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A scratch folder that is also the process's working directory, HOME and
// KiCad configuration home for the test (each test runs in its own process).
class ScratchFolder {
 public:
  ScratchFolder() {
    fs::create_directories(dir_ / "home");
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "KICAD_CONFIG_HOME"}) {
#ifdef _WIN32
      ::_putenv_s(var, (dir_ / "home").string().c_str());
#else
      ::setenv(var, (dir_ / "home").c_str(), 1);
#endif
    }
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::current_path(previous_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return dir_; }

 private:
  testing::TempDir scratch_{"kicad-checks"};
  fs::path dir_ = scratch_.path();
  fs::path previous_;
};

// A shell script standing in for kicad-cli. It logs each call's arguments
// (one per line, "--END--" after each call) to <script>.log and behaves as
// the text in <script>.mode says. On Windows a program does the same
// (fake_kicad_cli_win32.cpp), copied into the folder.
class FakeKiCadCli {
 public:
#ifdef _WIN32
  explicit FakeKiCadCli(const fs::path& dir) : script_(dir / "fake-kicad-cli.exe") {
#ifdef TESVO_FAKE_KICAD_CLI
    fs::copy_file(TESVO_FAKE_KICAD_CLI, script_);
#endif
  }
#else
  explicit FakeKiCadCli(const fs::path& dir) : script_(dir / "fake-kicad-cli") {
    writeText(script_, R"SH(#!/bin/sh
self="$0"
if [ "$1" = "--version" ]; then echo "9.0.0"; exit 0; fi
for a in "$@"; do printf '%s\n' "$a" >> "$self.log"; done
echo "--END--" >> "$self.log"
mode=$(cat "$self.mode" 2>/dev/null)
out=""; prev=""
for a in "$@"; do if [ "$prev" = "-o" ]; then out="$a"; fi; prev="$a"; done
case "$mode" in
  report) printf '{"source":"fake","ok":"text","truncated":"text","violations":[{"type":"fake_violation"}]}' > "$out"; exit 0;;
  report_fail) printf '{"source":"fake"}' > "$out"; exit 2;;
  report_file) cat "$self.report" > "$out"; exit 0;;
  report_array) printf '[1,2]' > "$out"; printf 'plain text'; exit 0;;
  stdout_json) printf '{"from":"stdout"}'; exit 0;;
  garbage) printf 'not json at all'; exit 3;;
  sleep) sleep 300 & echo $! > "$self.grandchild"; echo $$ > "$self.child"; sleep 300; exit 0;;
  flood) head -c 100000 /dev/zero | tr '\0' 'a'; exit 0;;
  export)
    case "$3" in
      gerbers) printf '%%TF.GenerationSoftware,KiCad,Pcbnew,9.0.0*%%\n' > "$out/board-F_Cu.gtl"; printf '{"Vendor": "KiCad"}' > "$out/board-job.gbrjob";;
      drill) printf 'M48\n; DRILL file {KiCad 9.0.0}\n' > "$out/board.drl";;
      pos) printf 'kicad pos' > "$out";;
      step) printf 'ISO-10303-21;\nREAL MODEL\n' > "$out";;
    esac
    exit 0;;
  fail) if [ ! -d "$out" ]; then printf 'partial' > "$out"; fi; exit 1;;
  *) exit 0;;
esac
)SH");
    fs::permissions(script_, fs::perms::owner_all);
  }
#endif

  std::string path() const { return script_.string(); }
  void setMode(const std::string& mode) const { writeText(script_.string() + ".mode", mode); }
  // Mode "report_file": the report written is this text.
  void setReport(const std::string& text) const {
    setMode("report_file");
    writeText(script_.string() + ".report", text);
  }

  // The arguments of every call so far.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> result(1);
    std::istringstream in(readText(script_.string() + ".log"));
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--END--") {
        result.emplace_back();
      } else {
        result.back().push_back(line);
      }
    }
    result.pop_back();
    return result;
  }

  std::optional<int> pidFromFile(const char* suffix) const {
    std::string text = readText(script_.string() + suffix);
    if (text.empty()) return std::nullopt;
    return std::atoi(text.c_str());
  }

 private:
  fs::path script_;
};

// True while the process exists and is not a zombie.
#ifdef _WIN32
inline bool processAlive(int pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}
#else
inline bool processAlive(int pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}
#endif

// Server options for the tests: loopback, free ports.
inline EdaServerOptions testServerOptions(const std::string& kicadCli) {
  EdaServerOptions options;
  options.listen_host = "127.0.0.1";
  options.rpc_port = 0;
  options.plugin_port = 0;
  options.kicad_binary_path = kicadCli;
  // These tests use no FreeCAD: the server's probe need not start one.
  options.freecad_binary_path = "/nonexistent/FreeCADCmd";
  // Without a kicad-cli of its own a test has none at all: discovery would
  // find the machine's (under wine the build machine's Linux one through
  // drive Z:), and the library search would read KiCad's whole installed
  // library beside it on every call.
  if (kicadCli.empty()) options.kicad_binary_path = "/nonexistent/kicad-cli";
  return options;
}

// The live pcbnew plugin's registration on the relay (the plugin itself is
// support/fake_line_plugin.h).
inline FakeLinePlugin::Registration livePcbnew(const std::string& token) {
  return FakeLinePlugin::Registration{"kicad", token, "9.0", json::object()};
}

}  // namespace tesvo::testing_support
