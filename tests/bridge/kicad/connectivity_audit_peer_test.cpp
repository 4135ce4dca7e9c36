// The connectivity audit of kicad_inspect_project against kicad-cli 9's DRC
// on copies of the KiCad demo boards: the audit's broken nets are exactly the
// nets of kicad-cli's unconnected items, and fully routed boards give no
// broken net and no dangling end. The boards also serve as real inputs for
// the audit's grid index against its all-pairs reference. Nets are compared by name only: KiCad joins
// through zone fills, the audit through zone outlines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_checks_support.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/rpc_server.h"
#include "solvers/audits/pcb_audit.h"

namespace tesvo {
namespace {

using namespace testing_support;

const char* const kKiCadCli = "/usr/bin/kicad-cli";
const fs::path kDemos = "/usr/share/kicad/demos";

struct DemoBoard {
  const char* folder;
  const char* name;
  std::size_t unconnectedNets;  // kicad-cli 9's figure, pinned so a misread report cannot pass
};

const DemoBoard kBoards[] = {
    {"ecc83", "ecc83-pp", 0},
    {"pic_programmer", "pic_programmer", 0},
    {"interf_u", "interf_u", 0},
    {"complex_hierarchy", "complex_hierarchy", 0},
    {"flat_hierarchy", "flat_hierarchy", 0},
    {"multichannel", "multichannel_mixer", 0},
    {"kit-dev-coldfire-xilinx_5213", "kit-dev-coldfire-xilinx_5213", 0},
    {"video", "video", 0},
    {"tiny_tapeout", "tinytapeout-demo", 1},
    {"multichannel", "multichannel_mixer-unrouted", 61},
};

// Net names in brackets in the item descriptions of kicad-cli's unconnected items.
std::set<std::string> drcUnconnectedNets(const json& drc) {
  std::set<std::string> nets;
  for (const json& entry : drc.value("unconnected_items", json::array())) {
    for (const json& item : entry.value("items", json::array())) {
      const std::string text = item.value("description", "");
      const auto open = text.find('[');
      const auto close = text.find(']', open == std::string::npos ? 0 : open);
      if (open != std::string::npos && close != std::string::npos) {
        nets.insert(text.substr(open + 1, close - open - 1));
      }
    }
  }
  return nets;
}

TEST(ConnectivityAuditPeer, BrokenNetsMatchKiCadDrcOnDemoBoards) {
  ASSERT_TRUE(fs::exists(kKiCadCli));
  ScratchFolder scratch;
  EdaRpcServer server(testServerOptions(""));

  // kicad-cli runs in parallel, one board each.
  std::vector<std::future<int>> runs;
  std::vector<fs::path> copies;
  for (const DemoBoard& b : kBoards) {
    const fs::path source = kDemos / b.folder / (std::string(b.name) + ".kicad_pcb");
    ASSERT_TRUE(fs::exists(source)) << source;
    const fs::path copy = scratch.path() / (std::string(b.name) + ".kicad_pcb");
    fs::copy_file(source, copy);
    copies.push_back(copy);
    const std::string command = std::string(kKiCadCli) + " pcb drc --format json -o '" + copy.string() +
                                ".drc.json' '" + copy.string() + "' > /dev/null 2>&1";
    runs.push_back(std::async(std::launch::async, [command] { return std::system(command.c_str()); }));
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(kBoards[i].name);
    const json inspection = handleKiCadTool(server, "kicad_inspect_project", json{{"pcb_path", copies[i].string()}});
    ASSERT_EQ(inspection["ok"], true);
    const json& audit = inspection["connectivity_audit"];
    ASSERT_EQ(audit["ok"], true) << audit.dump().substr(0, 500);
    std::set<std::string> broken;
    for (const json& u : audit["unrouted_nets"]) broken.insert(u["net"].get<std::string>());

    ASSERT_EQ(runs[i].get(), 0);
    std::ifstream in(copies[i].string() + ".drc.json");
    std::stringstream text;
    text << in.rdbuf();
    const json drc = json::parse(text.str(), nullptr, false);
    ASSERT_TRUE(drc.is_object());
    const std::set<std::string> kicad = drcUnconnectedNets(drc);
    EXPECT_EQ(kicad.size(), kBoards[i].unconnectedNets);
    EXPECT_EQ(broken, kicad) << audit["summary"];
    // Real boards: the grid index gives the all-pairs reference's report.
    std::string indexedSummary, referenceSummary;
    EXPECT_EQ(pcb_audit_detail::auditPcbConnectivityWith(inspection, AuditPairSearch::Indexed, indexedSummary),
              pcb_audit_detail::auditPcbConnectivityWith(inspection, AuditPairSearch::Reference, referenceSummary));
    if (kicad.empty()) {
      EXPECT_EQ(audit["dangling_tracks_count"], 0) << audit["dangling_tracks"].dump().substr(0, 800);
      EXPECT_EQ(audit["all_connected"], true);
    }
  }
}

}  // namespace
}  // namespace tesvo
