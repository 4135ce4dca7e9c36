// The nets of every KiCad 9 demo project against kicad-cli's own netlist:
// for each net of KiCad, the inspection holds exactly one net with the same
// pins, named alike where KiCad names it by a label or a power name, and no
// other net; the components agree with the netlist's components.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/kicad/kicad_file.h"
#include "bridge/kicad/project_inspection.h"
#include "bridge/kicad/sexp.h"
#include "peer_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const fs::path kDemos = "/usr/share/kicad/demos";

using Node = std::pair<std::string, std::string>;  // reference, pin
using NodeSet = std::set<Node>;

struct KicadNetlist {
  std::set<std::string> components;
  std::map<std::string, NodeSet> nets;
};

std::string atom(const SexpNode* list) {
  return list != nullptr && list->children().size() >= 2 ? std::string(list->children()[1].text()) : std::string();
}

bool readKicadNetlist(const fs::path& file, KicadNetlist& out, std::string& error) {
  std::string text;
  if (!readKicadTextFile(file, text, error)) return false;
  SexpTree root;
  if (!parseSexp(text, root, error)) return false;
  if (const SexpNode* comps = findSexpChild(root, "components"))
    for (const SexpNode* comp : findSexpChildren(*comps, "comp")) out.components.insert(atom(findSexpChild(*comp, "ref")));
  if (const SexpNode* nets = findSexpChild(root, "nets"))
    for (const SexpNode* net : findSexpChildren(*nets, "net")) {
      NodeSet& nodes = out.nets[atom(findSexpChild(*net, "name"))];
      for (const SexpNode* node : findSexpChildren(*net, "node"))
        nodes.emplace(atom(findSexpChild(*node, "ref")), atom(findSexpChild(*node, "pin")));
    }
  return true;
}

// KiCad names a net after a pin when no label or power symbol names it.
bool namedByPin(const std::string& name) {
  return name.rfind("Net-(", 0) == 0 || name.rfind("unconnected-(", 0) == 0 || name.find("/Net-(") != std::string::npos;
}

// The answer shows a root-sheet local name "/X" as "X" (and as "/X" where
// that would meet another net's name).
bool sameNetName(const std::string& kicad, const std::string& ours) {
  if (kicad == ours) return true;
  return kicad.size() > 1 && kicad[0] == '/' && kicad.find('/', 1) == std::string::npos && ours == kicad.substr(1);
}

// Every difference between the inspection's nets and KiCad's, one line each.
std::vector<std::string> compareNets(const KicadNetlist& kicad, const json& ours) {
  std::vector<std::string> diffs;
  std::set<std::string> ourParts;
  std::size_t ourPartCount = 0;
  for (const json& c : ours["components"]) {
    const std::string ref = c["reference"];
    if (!ref.empty() && ref[0] == '#') continue;
    ourParts.insert(ref);
    ++ourPartCount;
  }
  if (ourParts != kicad.components || ourPartCount != kicad.components.size())
    diffs.push_back("components: ours " + std::to_string(ourPartCount) + ", KiCad " +
                    std::to_string(kicad.components.size()));

  std::map<NodeSet, std::vector<std::string>> ourNets;
  for (const json& n : ours["nets"]) {
    NodeSet nodes;
    for (const json& node : n["nodes"]) nodes.emplace(node["ref"], node["pin"]);
    ourNets[nodes].push_back(n["name"]);
  }
  std::set<NodeSet> kicadSets;
  for (const auto& [name, nodes] : kicad.nets) {
    kicadSets.insert(nodes);
    auto it = ourNets.find(nodes);
    if (it == ourNets.end()) {
      diffs.push_back("KiCad net " + name + " (" + std::to_string(nodes.size()) + " pins) has no equal net");
    } else if (it->second.size() != 1) {
      diffs.push_back("KiCad net " + name + " is " + std::to_string(it->second.size()) + " nets");
    } else if (!namedByPin(name) && !sameNetName(name, it->second.front())) {
      diffs.push_back("KiCad net " + name + " is named " + it->second.front());
    }
  }
  for (const auto& [nodes, names] : ourNets)
    if (kicadSets.count(nodes) == 0) diffs.push_back("net " + names.front() + " is no KiCad net");
  return diffs;
}

class NetlistPeerTest : public peer_test::PeerFolderTest {
 protected:
  NetlistPeerTest() : PeerFolderTest("netlist-peer") {}
};

// Each demo's project file, copied with its schematics into the scratch
// folder, its netlist written by kicad-cli (several at a time), then
// compared.
TEST_F(NetlistPeerTest, EveryDemoProjectAgreesWithKicadCli) {
  const fs::path copy = dir_ / "demos";
  std::vector<fs::path> projects;
  for (auto it = fs::recursive_directory_iterator(kDemos); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    const std::string ext = p.extension().string();
    if (!it->is_regular_file() || (ext != ".kicad_sch" && ext != ".kicad_pro")) continue;
    const fs::path target = copy / fs::relative(p, kDemos);
    fs::create_directories(target.parent_path());
    fs::copy_file(p, target);
    fs::path sch = target;
    if (ext == ".kicad_pro" && fs::exists(p.parent_path() / (p.stem().string() + ".kicad_sch")))
      projects.push_back(target);
  }
  std::sort(projects.begin(), projects.end());
  ASSERT_GT(projects.size(), 25u);

  std::vector<int> rc(projects.size(), -1);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < projects.size();) {
        fs::path sch = projects[i];
        sch.replace_extension(".kicad_sch");
        fs::path net = projects[i];
        net.replace_extension(".net");
        std::string out;
        std::string err;
        rc[i] = peer_test::runProgram("/usr/bin/kicad-cli",
                                      {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", net.string(),
                                       sch.string()},
                                      out, err);
      }
    });
  for (std::thread& t : workers) t.join();

  std::size_t nets = 0;
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const std::string demo = fs::relative(projects[i], copy).string();
    SCOPED_TRACE(demo);
    ASSERT_EQ(rc[i], 0);
    fs::path netFile = projects[i];
    netFile.replace_extension(".net");
    KicadNetlist kicad;
    std::string error;
    ASSERT_TRUE(readKicadNetlist(netFile, kicad, error)) << error;
    json ours = inspectProject({{"project_path", projects[i].string()}});
    ASSERT_EQ(ours["ok"], true) << ours.dump().substr(0, 300);
    std::vector<std::string> diffs = compareNets(kicad, ours);
    std::string shown;
    for (std::size_t k = 0; k < diffs.size() && k < 12; ++k) shown += "\n  " + diffs[k];
    EXPECT_TRUE(diffs.empty()) << demo << ": " << diffs.size() << " differences" << shown;
    nets += kicad.nets.size();
  }
  EXPECT_GT(nets, 3000u);
}

}  // namespace
}  // namespace tesvo
