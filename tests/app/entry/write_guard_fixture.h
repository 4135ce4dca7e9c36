#pragma once

// The fixture of the write-guard tests (write_guard_test.cpp and, for the
// cases that need POSIX modes and links, write_guard_posix_test.cpp): a
// scratch tree with an allowed root and a folder outside it, a server with the
// KiCad, EasyEDA and FreeCAD tools, and snapshots of the tree.

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "bridge/easyeda/easyeda_tool_handler.h"
#include "bridge/easyeda/jlcpcb_export.h"
#include "bridge/freecad/freecad_tool_handler.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "bridge/server/tool_dispatch.h"
#include "common/json_util.h"
#include "plugins/companion_plugins.h"
#include "support/temp_dir.h"

namespace tesvo::write_guard_support {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');
constexpr int kRelayPort = 3893;

inline std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every entry below a folder: its kind, bytes (files) or target (links), and
// permission bits.
using Snapshot = std::map<std::string, std::tuple<char, std::string, unsigned>>;

inline Snapshot snapshotOf(const fs::path& folder) {
  Snapshot entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    const fs::file_status st = fs::symlink_status(p, ec);
    if (ec) continue;
    const std::string name = p.lexically_relative(folder).string();
    const auto mode = static_cast<unsigned>(st.permissions() & fs::perms::mask);
    if (fs::is_symlink(st)) {
      entries[name] = {'l', fs::read_symlink(p).string(), 0};
    } else if (fs::is_directory(st)) {
      entries[name] = {'d', "", mode};
    } else {
      entries[name] = {'f', readAll(p), mode};
    }
  }
  return entries;
}

const std::string kForeignBoard =
    "(kicad_pcb (version 20240108) (generator \"pcbnew\")\n  (net 0 \"\")\n  (net 1 \"GND\")\n)\n";
const std::string kForeignSchematic =
    "(kicad_sch (version 20231120) (generator \"eeschema\") (uuid \"a-1\") (paper \"A4\")\n)\n";
const json kEasyEdaBoard = {{"tracks", json::array()}};

class WriteGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(scratch_.path());
    fs::create_directories(root());
    fs::create_directories(outside());
#ifndef _WIN32
    savedMask_ = ::umask(027);
#endif
    EdaServerOptions options;
    options.listen_host = "127.0.0.1";
    options.rpc_port = 0;
    options.plugin_port = 0;
#ifdef _WIN32
    // Under wine a probe of the real tools would start Linux's FreeCADCmd,
    // which never ends there; no case here needs either tool.
    options.kicad_binary_path = "C:\\nonexistent\\kicad-cli.exe";
    options.freecad_binary_path = "C:\\nonexistent\\FreeCADCmd.exe";
#endif
    server_ = std::make_unique<EdaRpcServer>(options);
    server_->setToolHandler("kicad", handleKiCadTool);
    server_->setToolHandler("easyeda", handleEasyEdaTool);
    server_->setToolHandler("freecad", freecadToolHandler());
  }
  void TearDown() override {
    server_.reset();
#ifndef _WIN32
    ::umask(savedMask_);
#endif
  }

  fs::path root() const { return base_ / "root"; }
  fs::path outside() const { return base_ / "outside"; }
  std::string in(const std::string& name) const { return (root() / name).string(); }

  // A call as a request makes it: the sandbox refusal is an answer too.
  json call(const std::string& tool, const json& args) {
    std::string error;
    if (!server_->validatePathArguments(args, error)) return json{{"ok", false}, {"sandbox", error}};
    return callToolTimed(*server_, tool, args);
  }

  testing::TempDir scratch_{"write-guard"};
  fs::path base_;
#ifndef _WIN32
  mode_t savedMask_ = 022;
#endif
  std::unique_ptr<EdaRpcServer> server_;
};

// One call of a writing tool: a tool with arguments, or a function of the
// system (plugin deployment and export, settings) that answers alike.
struct Row {
  std::string name;
  std::function<json()> run;
};

inline bool okOf(const json& r) { return r.is_object() && r.value("ok", false) == true; }

inline json fromFunction(bool ok, const std::string& error) { return json{{"ok", ok}, {"error", error}}; }

// The JLCPCB export's files as the extension's answer brings them.
inline json jlcpcbExport(const std::string& outputDir) {
  json result = {{"ok", true},
                 {"live_manufacture_api", true},
                 {"gerber_data_base64", "UEsDBGdlcmJlcnM="},
                 {"bom_csv", "Comment,Designator,Footprint,LCSC Part #\n"},
                 {"cpl_csv", "Designator,Mid X,Mid Y,Layer,Rotation\n"},
                 {"dsn_content", "(pcb \"b.dsn\")\n"}};
  writeJlcpcbExportFiles(platform::WriteGuard{}, json{{"output_dir", outputDir}}, result);
  return result;
}

// A fab pack folder as a kicad-cli run leaves it.
inline void writeKiCadCliPack(const fs::path& folder) {
  writeAll(folder / "b-F_Cu.gbr", "%TF.GenerationSoftware,KiCad,Pcbnew,9.0*%\n");
  writeAll(folder / "b.drl", "M48\n; DRILL file {KiCad 9.0} date\n");
  writeAll(folder / "bom.csv", "Comment,Designator,Footprint,LCSC Part #\n");
  writeAll(folder / "cpl.csv", "Designator,Val,Package,Mid X,Mid Y,Rotation,Layer\n");
}

}  // namespace tesvo::write_guard_support
