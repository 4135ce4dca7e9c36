// The nets of every KiCad 9 demo project against kicad-cli's own netlist,
// one test per demo: for each net of KiCad, the inspection holds exactly one
// net with the same pins, each pin once, named exactly as KiCad names it
// where a label or a power name names it, and no other net; the components
// agree with the netlist's components. Small projects in layouts no demo
// uses (KiCad 6's sheet instances, shared pins of multi-unit symbols) are
// checked the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "kicad/kicad_file.h"
#include "kicad/kicad_sch.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/project_inspection.h"
#include "kicad/sexp.h"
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
  std::map<std::string, std::pair<std::string, std::string>> parts;  // reference -> value, footprint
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
    for (const SexpNode* comp : findSexpChildren(*comps, "comp")) {
      const std::string ref = atom(findSexpChild(*comp, "ref"));
      out.components.insert(ref);
      out.parts[ref] = {atom(findSexpChild(*comp, "value")), atom(findSexpChild(*comp, "footprint"))};
    }
  if (const SexpNode* nets = findSexpChild(root, "nets"))
    for (const SexpNode* net : findSexpChildren(*nets, "net")) {
      NodeSet& nodes = out.nets[atom(findSexpChild(*net, "name"))];
      for (const SexpNode* node : findSexpChildren(*net, "node"))
        nodes.emplace(atom(findSexpChild(*node, "ref")), atom(findSexpChild(*node, "pin")));
    }
  return true;
}

std::string fileText(const fs::path& file) {
  std::string text;
  std::string error;
  EXPECT_TRUE(readKicadTextFile(file, text, error)) << error;
  return text;
}

// KiCad names a net after a pin when no label or power symbol names it; the
// inspection then gives its own automatic name.
bool namedByPin(const std::string& name) {
  return name.rfind("Net-(", 0) == 0 || name.rfind("unconnected-(", 0) == 0 || name.find("/Net-(") != std::string::npos;
}

// Every difference between the inspection's nets and KiCad's, one line each;
// counts of the kinds the closing figures use.
struct NetDiffs {
  std::vector<std::string> lines;
  std::size_t misnamed = 0;
  std::size_t extraPins = 0;
};

NetDiffs compareNets(const KicadNetlist& kicad, const json& ours) {
  NetDiffs diffs;
  std::set<std::string> ourParts;
  std::size_t ourPartCount = 0;
  for (const json& c : ours["components"]) {
    const std::string ref = c["reference"];
    if (!ref.empty() && ref[0] == '#') continue;
    ourParts.insert(ref);
    ++ourPartCount;
  }
  if (ourParts != kicad.components || ourPartCount != kicad.components.size())
    diffs.lines.push_back("components: ours " + std::to_string(ourPartCount) + ", KiCad " +
                          std::to_string(kicad.components.size()));

  std::map<NodeSet, std::vector<std::string>> ourNets;
  for (const json& n : ours["nets"]) {
    NodeSet nodes;
    std::size_t entries = 0;
    for (const json& node : n["nodes"]) {
      nodes.emplace(node["ref"], node["pin"]);
      ++entries;
    }
    if (entries != nodes.size()) {
      diffs.extraPins += entries - nodes.size();
      diffs.lines.push_back("net " + n["name"].get<std::string>() + " lists " + std::to_string(entries - nodes.size()) +
                            " pins twice");
    }
    ourNets[nodes].push_back(n["name"]);
  }
  std::set<NodeSet> kicadSets;
  for (const auto& [name, nodes] : kicad.nets) {
    kicadSets.insert(nodes);
    auto it = ourNets.find(nodes);
    if (it == ourNets.end()) {
      diffs.lines.push_back("KiCad net " + name + " (" + std::to_string(nodes.size()) + " pins) has no equal net");
    } else if (it->second.size() != 1) {
      diffs.lines.push_back("KiCad net " + name + " is " + std::to_string(it->second.size()) + " nets");
    } else if (namedByPin(name) ? !namedByPin(it->second.front()) : name != it->second.front()) {
      ++diffs.misnamed;
      diffs.lines.push_back("KiCad net " + name + " is named " + it->second.front());
    }
  }
  for (const auto& [nodes, names] : ourNets)
    if (kicadSets.count(nodes) == 0) diffs.lines.push_back("net " + names.front() + " is no KiCad net");
  return diffs;
}

std::string shown(const NetDiffs& diffs) {
  std::string out = std::to_string(diffs.lines.size()) + " differences (" + std::to_string(diffs.misnamed) +
                    " nets named otherwise, " + std::to_string(diffs.extraPins) + " pins listed twice)";
  for (std::size_t k = 0; k < diffs.lines.size() && k < 12; ++k) out += "\n  " + diffs.lines[k];
  return out;
}

// The demo projects (a project file beside a root schematic of the same
// name), relative to the demo folder.
std::vector<std::string> demoProjects() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kDemos, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".kicad_pro" || !fs::exists(p.parent_path() / (p.stem().string() + ".kicad_sch"))) continue;
    out.push_back(fs::relative(p, kDemos).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string testName(const std::string& project) {
  std::string name;
  for (char c : fs::path(project).stem().string()) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

std::string demoTestName(const ::testing::TestParamInfo<std::string>& param) { return testName(param.param); }

class NetlistPeerTest : public peer_test::PeerFolderTest {
 protected:
  NetlistPeerTest() : PeerFolderTest("netlist-peer") {}

  // Copies the demo's folder (schematics, project files and, when asked,
  // boards) into the scratch folder; answers the copied project file.
  fs::path copyDemo(const std::string& project, bool boards) {
    const fs::path folder = (kDemos / project).parent_path();
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      const std::string ext = it->path().extension().string();
      if (!it->is_regular_file() || (ext != ".kicad_sch" && ext != ".kicad_pro" && (!boards || ext != ".kicad_pcb")))
        continue;
      const fs::path target = dir_ / "demo" / fs::relative(it->path(), kDemos);
      fs::create_directories(target.parent_path());
      fs::copy_file(it->path(), target);
    }
    return dir_ / "demo" / project;
  }

  // kicad-cli's netlist of a root schematic.
  static void kicadNetlist(const fs::path& schematic, KicadNetlist& out) {
    fs::path net = schematic;
    net.replace_extension(".net");
    ASSERT_EQ(run("/usr/bin/kicad-cli",
                  {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", net.string(), schematic.string()}),
              0);
    std::string error;
    ASSERT_TRUE(readKicadNetlist(net, out, error)) << error;
  }

  void expectSameNets(const fs::path& project, const fs::path& schematic) {
    KicadNetlist kicad;
    ASSERT_NO_FATAL_FAILURE(kicadNetlist(schematic, kicad));
    json ours = inspectProject({{"project_path", project.string()}});
    ASSERT_EQ(ours["ok"], true) << ours.dump().substr(0, 300);
    const NetDiffs diffs = compareNets(kicad, ours);
    EXPECT_TRUE(diffs.lines.empty()) << shown(diffs);
  }
};

// Every difference between the values of the inspection's components and
// those of KiCad's netlist (text variables such as ${SIM.PARAMS} expanded).
std::vector<std::string> valueDifferences(const KicadNetlist& kicad, const json& ours) {
  std::vector<std::string> out;
  for (const json& c : ours["components"]) {
    auto it = kicad.parts.find(c["reference"].get<std::string>());
    if (it != kicad.parts.end() && c["value"] != it->second.first)
      out.push_back(it->first + ": " + c["value"].dump() + ", KiCad \"" + it->second.first + "\"");
  }
  return out;
}

class DemoNetlistTest : public NetlistPeerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(DemoNetlistTest, AgreesWithKicadCli) {
  const fs::path project = copyDemo(GetParam(), false);
  fs::path schematic = project;
  schematic.replace_extension(".kicad_sch");
  expectSameNets(project, schematic);
  KicadNetlist kicad;
  ASSERT_NO_FATAL_FAILURE(kicadNetlist(schematic, kicad));
  const std::vector<std::string> values = valueDifferences(kicad, inspectProject({{"project_path", project.string()}}));
  EXPECT_TRUE(values.empty()) << values.size() << " values differ, first " << values.front();
}

// The demos as KiCad 7.0 wrote them (every sheet's version set to 20230121,
// before power symbols were named by their Value): KiCad then names a power
// symbol's net by its hidden power pin, and so must the inspection.
class DemoLegacyNetlistTest : public NetlistPeerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(DemoLegacyNetlistTest, AgreesWithKicadCli) {
  const fs::path project = copyDemo(GetParam(), false);
  for (const auto& entry : fs::recursive_directory_iterator(project.parent_path())) {
    if (entry.path().extension() != ".kicad_sch") continue;
    std::string text = fileText(entry.path());
    const std::size_t at = text.find("(version ");
    ASSERT_NE(at, std::string::npos) << entry.path();
    const std::size_t end = text.find(')', at);
    if (std::stol(text.substr(at + 9, end - at - 9)) >= 20230221) text.replace(at, end - at, "(version 20230121");
    std::FILE* f = std::fopen(entry.path().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  fs::path schematic = project;
  schematic.replace_extension(".kicad_sch");
  expectSameNets(project, schematic);
}

INSTANTIATE_TEST_SUITE_P(Demos, DemoLegacyNetlistTest, ::testing::ValuesIn(demoProjects()), demoTestName);

INSTANTIATE_TEST_SUITE_P(Demos, DemoNetlistTest, ::testing::ValuesIn(demoProjects()), demoTestName);

// The pins of a root sheet that an edit can name ("R1.2"): pins of parts
// whose reference the sheet holds once, that no hidden power name already
// joins and that are not no-connect pins; with their positions.
struct SheetPin {
  std::string token;
  double x = 0;
  double y = 0;
};

std::vector<SheetPin> nameablePins(const fs::path& schematic) {
  std::string text;
  std::string error;
  EXPECT_TRUE(readKicadTextFile(schematic, text, error)) << error;
  SexpTree root;
  EXPECT_TRUE(parseSexp(text, root, error)) << error;
  std::vector<SchComponent> components;
  std::vector<SchWire> wires;
  std::vector<SchLabel> labels;
  readKicadSch(root, components, wires, labels);
  std::map<std::string, int> count;
  for (const SchComponent& c : components) ++count[c.reference];
  std::vector<SheetPin> out;
  for (const SchComponent& c : components) {
    if (c.reference.empty() || c.reference[0] == '#' || count[c.reference] != 1) continue;
    std::map<std::string, int> numbers;
    for (const SchPin& p : c.pins) ++numbers[p.number];
    for (const SchPin& p : c.pins)
      if (p.net.empty() && p.type != "no_connect" && numbers[p.number] == 1 && !p.number.empty())
        out.push_back({c.reference + "." + p.number, p.x, p.y});
  }
  return out;
}

class DemoEditNetlistTest : public NetlistPeerTest, public ::testing::WithParamInterface<std::string> {};

// Pin-to-pin wires and power ports drawn into each demo's root sheet (pins
// chosen with a fixed seed, on the grid or off it): kicad-cli loads the
// edited file, joins exactly the pins asked and sees the power ports as
// power symbols, and the inspection still agrees with its netlist.
TEST_P(DemoEditNetlistTest, ConnectionsAndPowerPortsAgreeWithKicadCli) {
  const fs::path project = copyDemo(GetParam(), false);
  fs::path schematic = project;
  schematic.replace_extension(".kicad_sch");
  std::vector<SheetPin> pins = nameablePins(schematic);
  if (pins.size() < 3) GTEST_SKIP() << "too few pins on the root sheet";
  unsigned seed = 39u;
  for (unsigned char c : GetParam()) seed = seed * 31u + c;
  std::shuffle(pins.begin(), pins.end(), std::mt19937(seed));
  // Up to four pairs of parts' pins, each pin used once, and a power port
  // on one more pin.
  json connect = json::array();
  std::vector<std::pair<std::string, std::string>> asked;
  for (std::size_t k = 0; k + 2 < pins.size() && asked.size() < 4; k += 2) {
    const SheetPin& a = pins[k];
    const SheetPin& b = pins[k + 1];
    if (a.token.substr(0, a.token.find('.')) == b.token.substr(0, b.token.find('.'))) continue;
    connect.push_back({{"from", a.token}, {"to", b.token}});
    asked.emplace_back(a.token, b.token);
  }
  const SheetPin& powered = pins.back();
  // The pin groups before the edit (the inspection agrees with KiCad on
  // them), joined as asked: what KiCad must read afterwards.
  json before = inspectProject({{"project_path", project.string()}});
  ASSERT_EQ(before["ok"], true);
  std::map<Node, Node> parent;
  std::function<Node(const Node&)> find = [&](const Node& n) {
    auto it = parent.find(n);
    if (it == parent.end() || it->second == n) return n;
    return it->second = find(it->second);
  };
  auto join = [&](const Node& a, const Node& b) { parent[find(a)] = find(b); };
  auto node = [](const std::string& token) {
    return Node{token.substr(0, token.find('.')), token.substr(token.find('.') + 1)};
  };
  for (const json& n : before["nets"])
    for (const json& m : n["nodes"]) join(Node{m["ref"], m["pin"]}, Node{n["nodes"][0]["ref"], n["nodes"][0]["pin"]});
  for (const auto& [from, to] : asked) join(node(from), node(to));
  json r = KiCadSchematicEditor::applySchematicEdits(
      {{"schematic_path", schematic.string()},
       {"connect_pins", connect},
       {"power_ports", {{{"name", "TESVO_PWR"}, {"x", powered.x}, {"y", powered.y}}}}});
  ASSERT_EQ(r["ok"], true) << connect.dump() << " " << r.dump().substr(0, 400);
  bool portRead = false;
  for (const json& l : r["labels"]) portRead = portRead || (l["name"] == "TESVO_PWR" && l["is_power"] == true);
  EXPECT_TRUE(portRead);

  KicadNetlist kicad;
  ASSERT_NO_FATAL_FAILURE(kicadNetlist(schematic, kicad));
  std::map<Node, NodeSet> groups;
  for (const auto& [name, nodes] : kicad.nets)
    for (const Node& n : nodes) groups[find(n)].insert(n);
  std::set<NodeSet> expected;
  for (auto& [root, nodes] : groups) expected.insert(std::move(nodes));
  std::set<NodeSet> got;
  for (const auto& [name, nodes] : kicad.nets) got.insert(nodes);
  EXPECT_TRUE(got == expected) << "KiCad joins other pins than those asked";
  json ours = inspectProject({{"project_path", project.string()}});
  ASSERT_EQ(ours["ok"], true) << ours.dump().substr(0, 300);
  const NetDiffs diffs = compareNets(kicad, ours);
  EXPECT_TRUE(diffs.lines.empty()) << shown(diffs);
}

INSTANTIATE_TEST_SUITE_P(Demos, DemoEditNetlistTest, ::testing::ValuesIn(demoProjects()), demoTestName);

// The demos are there: a missing folder is a failure, not an empty run.
TEST_F(NetlistPeerTest, DemosArePresent) { EXPECT_GT(demoProjects().size(), 25u); }

// A resistor (pins 1 and 2 at 3.81 mm above and below its origin) and a
// symbol of two units whose pin 3 belongs to both, as KiCad embeds them.
const char* const kSmallLibrary = R"(
  (lib_symbols
    (symbol "Device:R" (pin_numbers hide) (pin_names (offset 0)) (in_bom yes) (on_board yes)
      (property "Reference" "R" (id 0) (at 2.032 0 90) (effects (font (size 1.27 1.27))))
      (property "Value" "R" (id 1) (at 0 0 90) (effects (font (size 1.27 1.27))))
      (symbol "R_1_1"
        (pin passive line (at 0 3.81 270) (length 1.27) (name "~" (effects (font (size 1.27 1.27))))
          (number "1" (effects (font (size 1.27 1.27)))))
        (pin passive line (at 0 -3.81 90) (length 1.27) (name "~" (effects (font (size 1.27 1.27))))
          (number "2" (effects (font (size 1.27 1.27)))))))
    (symbol "Test:DUAL" (in_bom yes) (on_board yes)
      (property "Reference" "U" (id 0) (at 0 0 0) (effects (font (size 1.27 1.27))))
      (property "Value" "DUAL" (id 1) (at 0 0 0) (effects (font (size 1.27 1.27))))
      (symbol "DUAL_0_1"
        (pin power_in line (at 0 -5.08 90) (length 2.54) (name "V+" (effects (font (size 1.27 1.27))))
          (number "3" (effects (font (size 1.27 1.27))))))
      (symbol "DUAL_1_1"
        (pin passive line (at -5.08 0 0) (length 2.54) (name "A" (effects (font (size 1.27 1.27))))
          (number "1" (effects (font (size 1.27 1.27))))))
      (symbol "DUAL_2_1"
        (pin passive line (at -5.08 0 0) (length 2.54) (name "B" (effects (font (size 1.27 1.27))))
          (number "2" (effects (font (size 1.27 1.27))))))))
)";

std::string placed(const std::string& lib, const std::string& uuid, const std::string& ref, double x, double y,
                   int unit, const std::string& instances) {
  char at[64];
  std::snprintf(at, sizeof at, "(at %g %g 0) (unit %d)", x, y, unit);
  return "  (symbol (lib_id \"" + lib + "\") " + at + " (in_bom yes) (on_board yes)\n    (uuid " + uuid +
         ")\n    (property \"Reference\" \"" + ref + "\" (id 0) (at " + std::to_string(x + 2) + " " +
         std::to_string(y) + " 0) (effects (font (size 1.27 1.27))))\n    (property \"Value\" \"" +
         lib.substr(lib.find(':') + 1) + "\" (id 1) (at 0 0 0) (effects (font (size 1.27 1.27)) hide))\n" + instances +
         "  )\n";
}

std::string label(const std::string& name, double x, double y, const std::string& uuid) {
  char at[64];
  std::snprintf(at, sizeof at, "(at %g %g 0)", x, y);
  return "  (label \"" + name + "\" " + at + " (effects (font (size 1.27 1.27)) (justify left bottom)) (uuid " + uuid +
         "))\n";
}

// A root sheet in KiCad 6's layout (version 20211123) opening sub.kicad_sch
// twice: the references of both instances stand in one list at the root,
// not in the symbols. The root also names a net by a local label and holds
// a two-unit symbol whose shared pin 3 sits on one net from both units.
TEST_F(NetlistPeerTest, SmallProjectsAgreeWithKicadCli) {
  const std::string rootUuid = "8f7e3a52-0c1d-4c55-9a55-000000000001";
  const std::string sheet1 = "8f7e3a52-0c1d-4c55-9a55-0000000000a1";
  const std::string sheet2 = "8f7e3a52-0c1d-4c55-9a55-0000000000a2";
  const std::string subR = "8f7e3a52-0c1d-4c55-9a55-0000000000b1";
  const std::string rootR = "8f7e3a52-0c1d-4c55-9a55-0000000000b2";
  const std::string unitA = "8f7e3a52-0c1d-4c55-9a55-0000000000b3";
  const std::string unitB = "8f7e3a52-0c1d-4c55-9a55-0000000000b4";
  auto uuid = [n = 0]() mutable {
    char buf[48];
    std::snprintf(buf, sizeof buf, "8f7e3a52-0c1d-4c55-9a55-%012d", 100 + ++n);
    return std::string(buf);
  };
  auto sheet = [&](const std::string& id, const std::string& name, double y) {
    char at[96];
    std::snprintf(at, sizeof at, "(at 150 %g) (size 20 10)", y);
    return std::string("  (sheet ") + at +
           " (stroke (width 0) (type solid) (color 0 0 0 0)) (fill (color 0 0 0 0))\n    (uuid " + id +
           ")\n    (property \"Sheet name\" \"" + name +
           "\" (id 0) (at 150 0 0) (effects (font (size 1.27 1.27)) (justify left bottom)))\n"
           "    (property \"Sheet file\" \"sub.kicad_sch\" (id 1) (at 150 0 0) (effects (font (size 1.27 1.27)) "
           "(justify left top))))\n";
  };
  const std::string root =
      "(kicad_sch (version 20211123) (generator eeschema)\n  (uuid " + rootUuid + ")\n  (paper \"A4\")\n" +
      kSmallLibrary + placed("Device:R", rootR, "R1", 50.8, 50.8, 1, "") + label("X", 50.8, 46.99, uuid()) +
      placed("Test:DUAL", unitA, "U1", 101.6, 50.8, 1, "") + placed("Test:DUAL", unitB, "U1", 132.08, 50.8, 2, "") +
      label("VP", 101.6, 55.88, uuid()) + label("VP", 132.08, 55.88, uuid()) + label("A", 96.52, 50.8, uuid()) +
      label("B", 127, 50.8, uuid()) + sheet(sheet1, "amp1", 30) + sheet(sheet2, "amp2", 60) +
      "  (sheet_instances (path \"/\" (page \"1\")) (path \"/" + sheet1 + "\" (page \"2\")) (path \"/" + sheet2 +
      "\" (page \"3\")))\n  (symbol_instances\n" + "    (path \"/" + rootR +
      "\" (reference \"R1\") (unit 1) (value \"R\") (footprint \"\"))\n    (path \"/" + unitA +
      "\" (reference \"U1\") (unit 1) (value \"DUAL\") (footprint \"\"))\n    (path \"/" + unitB +
      "\" (reference \"U1\") (unit 2) (value \"DUAL\") (footprint \"\"))\n    (path \"/" + sheet1 + "/" + subR +
      "\" (reference \"R101\") (unit 1) (value \"10k\") (footprint \"\"))\n    (path \"/" + sheet2 + "/" + subR +
      "\" (reference \"R201\") (unit 1) (value \"22k\") (footprint \"\")))\n)\n";
  const std::string sub =
      "(kicad_sch (version 20211123) (generator eeschema)\n  (uuid 8f7e3a52-0c1d-4c55-9a55-000000000002)\n"
      "  (paper \"A4\")\n" +
      std::string(kSmallLibrary) + placed("Device:R", subR, "R201", 50.8, 50.8, 1, "") +
      label("IN", 50.8, 46.99, uuid()) + label("OUT", 50.8, 54.61, uuid()) + ")\n";
  fs::create_directories(dir_ / "k6");
  const auto put = [&](const char* name, const std::string& text) {
    std::FILE* f = std::fopen((dir_ / "k6" / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  put("k6.kicad_sch", root);
  put("sub.kicad_sch", sub);
  put("k6.kicad_pro", "{}");

  json ours = inspectProject({{"project_path", (dir_ / "k6/k6.kicad_pro").string()}});
  ASSERT_EQ(ours["ok"], true) << ours.dump().substr(0, 300);
  std::map<std::string, std::vector<std::string>> pinsOf;
  for (const json& net : ours["nets"])
    for (const json& node : net["nodes"])
      pinsOf[net["name"]].push_back(node["ref"].get<std::string>() + "." + node["pin"].get<std::string>());
  using Pins = std::vector<std::string>;
  EXPECT_EQ(pinsOf["/X"], Pins{"R1.1"});
  EXPECT_EQ(pinsOf["/VP"], Pins{"U1.3"});
  EXPECT_EQ(pinsOf["/amp1/IN"], Pins{"R101.1"});
  EXPECT_EQ(pinsOf["/amp2/OUT"], Pins{"R201.2"});
  std::map<std::string, std::string> values;
  for (const json& c : ours["components"]) values[c["reference"]] = c["value"];
  EXPECT_EQ(values,
            (std::map<std::string, std::string>{{"R1", "R"}, {"R101", "10k"}, {"R201", "22k"}, {"U1", "DUAL"}}));
  expectSameNets(dir_ / "k6/k6.kicad_pro", dir_ / "k6/k6.kicad_sch");
}

// A root sheet in KiCad 6's layout keeps its symbols' references, values
// and footprints in its symbol_instances list, where KiCad reads them: an
// edit of them reaches kicad-cli's netlist and the next inspection.
TEST_F(NetlistPeerTest, KicadSixLayoutEditsReachKicadCli) {
  const std::string rootUuid = "8f7e3a52-0c1d-4c55-9a55-000000000011";
  const std::string r1 = "8f7e3a52-0c1d-4c55-9a55-0000000000c1";
  const std::string r2 = "8f7e3a52-0c1d-4c55-9a55-0000000000c2";
  const std::string root = "(kicad_sch (version 20211123) (generator eeschema)\n  (uuid " + rootUuid +
                           ")\n  (paper \"A4\")\n" + kSmallLibrary + placed("Device:R", r1, "R1", 50.8, 50.8, 1, "") +
                           placed("Device:R", r2, "R2", 76.2, 50.8, 1, "") +
                           "  (sheet_instances (path \"/\" (page \"1\")))\n  (symbol_instances\n    (path \"/" + r1 +
                           "\" (reference \"R1\") (unit 1) (value \"R\") (footprint \"\"))\n    (path \"/" + r2 +
                           "\" (reference \"R2\") (unit 1) (value \"R\") (footprint \"\")))\n)\n";
  fs::create_directories(dir_ / "k6e");
  const fs::path schematic = dir_ / "k6e/k6e.kicad_sch";
  {
    std::FILE* f = std::fopen(schematic.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(root.data(), 1, root.size(), f);
    std::fclose(f);
  }
  json r = KiCadSchematicEditor::applySchematicEdits(
      {{"schematic_path", schematic.string()},
       {"set_properties", json::parse(R"([{"reference": "R1", "name": "Value", "value": "4k7"},
                                           {"reference": "R1", "name": "Footprint", "value": "Resistor_SMD:R_0805_2012Metric"},
                                           {"reference": "R2", "name": "Reference", "value": "R7"},
                                           {"reference": "R7", "name": "Value", "value": "100"}])")}});
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 400);
  KicadNetlist kicad;
  ASSERT_NO_FATAL_FAILURE(kicadNetlist(schematic, kicad));
  using Part = std::pair<std::string, std::string>;
  EXPECT_EQ(kicad.parts,
            (std::map<std::string, Part>{{"R1", {"4k7", "Resistor_SMD:R_0805_2012Metric"}}, {"R7", {"100", ""}}}));
  json ours = inspectProject({{"schematic_path", schematic.string()}});
  ASSERT_EQ(ours["ok"], true);
  std::map<std::string, Part> parts;
  for (const json& c : ours["components"]) parts[c["reference"]] = {c["value"], c["footprint"]};
  EXPECT_EQ(parts, kicad.parts);
}

// A sheet opened twice (complex_hierarchy's ampli_ht.kicad_sch) numbers
// each symbol once per instance (R201, R301). An edit naming the second
// instance's reference renames that instance; any edit of what the
// instances share (value, place) is refused, naming why, and writes nothing.
TEST_F(NetlistPeerTest, EditsOfASecondSheetInstance) {
  const fs::path project = copyDemo("complex_hierarchy/complex_hierarchy.kicad_pro", false);
  const fs::path root = project.parent_path() / "complex_hierarchy.kicad_sch";
  const fs::path sheet = project.parent_path() / "ampli_ht.kicad_sch";
  const std::string before = fileText(sheet);
  const json refused[] = {
      json::parse(R"({"set_properties": [{"reference": "R301", "name": "Value", "value": "2K2"}]})"),
      json::parse(R"({"components": [{"ref": "R301", "x": 120}]})"), json::parse(R"({"remove_references": ["R301"]})"),
      json::parse(R"({"connect_pins": [{"from": "R301.1", "to": "R201.2"}]})")};
  for (json args : refused) {
    args["schematic_path"] = sheet.string();
    json r = KiCadSchematicEditor::applySchematicEdits(args);
    EXPECT_EQ(r["ok"], false) << args.dump() << " " << r.dump().substr(0, 300);
    EXPECT_NE(r.value("error", "").find("R201"), std::string::npos) << r.dump().substr(0, 300);
    EXPECT_TRUE(fileText(sheet) == before) << args.dump();
  }
  json r = KiCadSchematicEditor::applySchematicEdits(
      {{"schematic_path", sheet.string()},
       {"set_properties", json::parse(R"([{"reference": "R301", "name": "Reference", "value": "R399"}])")}});
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 300);
  KicadNetlist kicad;
  ASSERT_NO_FATAL_FAILURE(kicadNetlist(root, kicad));
  EXPECT_EQ(kicad.components.count("R399"), 1u);
  EXPECT_EQ(kicad.components.count("R301"), 0u);
  EXPECT_EQ(kicad.components.count("R201"), 1u);
  expectSameNets(project, root);
}

// Resistors placed off the 1.27 mm grid, with a free label and a free
// junction where the straight wire and the first L would pass: the wires
// drawn between their pins, and a power port on another pin, join in
// kicad-cli's netlist exactly what was asked.
TEST_F(NetlistPeerTest, OffGridPinConnectionsAgreeWithKicadCli) {
  const std::string rootUuid = "5b0c39c0-0000-4000-8000-000000000001";
  std::string sheet = "(kicad_sch (version 20231120) (generator \"eeschema\")\n  (uuid \"" + rootUuid +
                      "\")\n  (paper \"A4\")\n" + kSmallLibrary;
  const double places[][2] = {{100, 50}, {120, 50}, {140, 60}, {100.5, 80.3}};
  for (int k = 0; k < 4; ++k) {
    char uuid[48];
    std::snprintf(uuid, sizeof uuid, "5b0c39c0-0000-4000-8000-0000000001%02d", k);
    const std::string ref = "R" + std::to_string(k + 1);
    sheet += placed("Device:R", uuid, ref, places[k][0], places[k][1], 1,
                    "    (pin \"1\") (pin \"2\")\n    (instances (project \"og\" (path \"/" + rootUuid +
                        "\" (reference \"" + ref + "\") (unit 1))))\n");
  }
  sheet += label("X", 110, 53.81, "5b0c39c0-0000-4000-8000-000000000201");
  sheet += "  (junction (at 140 53.81) (diameter 0) (color 0 0 0 0) (uuid 5b0c39c0-0000-4000-8000-000000000202))\n)\n";
  fs::create_directories(dir_ / "og");
  const fs::path schematic = dir_ / "og/og.kicad_sch";
  {
    std::FILE* f = std::fopen(schematic.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(sheet.data(), 1, sheet.size(), f);
    std::fclose(f);
  }
  json r = KiCadSchematicEditor::applySchematicEdits(
      {{"schematic_path", schematic.string()},
       {"connect_pins", json::parse(R"([{"from": "R1.1", "to": "R2.1"}, {"from": "R1.2", "to": "R2.2"},
                                        {"from": "R3.2", "to": "R4.1"}])")},
       {"power_ports", {{{"name", "VBAT"}, {"x", 140}, {"y", 56.19}}}}});
  ASSERT_EQ(r["ok"], true) << r.dump().substr(0, 400);
  KicadNetlist kicad;
  ASSERT_NO_FATAL_FAILURE(kicadNetlist(schematic, kicad));
  std::set<NodeSet> groups;
  for (const auto& [name, nodes] : kicad.nets) groups.insert(nodes);
  EXPECT_EQ(groups, (std::set<NodeSet>{{{"R1", "1"}, {"R2", "1"}},
                                       {{"R1", "2"}, {"R2", "2"}},
                                       {{"R3", "2"}, {"R4", "1"}},
                                       {{"R3", "1"}},
                                       {{"R4", "2"}}}));
  EXPECT_EQ(kicad.nets["VBAT"], (NodeSet{{"R3", "1"}}));
  // The inspection reads the same nets from the edited file.
  const NetDiffs diffs = compareNets(kicad, inspectProject({{"schematic_path", schematic.string()}}));
  EXPECT_TRUE(diffs.lines.empty()) << shown(diffs);
}

// Connects drawn on a sub-sheet of a demo between a pin on a net that reaches
// the other sheets as a member of a bus and a pin on a net that leaves the
// sheet through a hierarchical label (video's muxdata), and ordinary ones.
// KiCad resolves the first kind by the order in which it meets the sheet's
// items (VRAM0 joined to CLAMP: TVRAM0's RAM pins stay apart); whatever the
// edit answers, the nets after it are kicad-cli's: the project's nets as the
// inspection reads them and the sheet's own nets in the edit's answer, or,
// for a refused connect, the sheet is left as it was.
struct SheetConnect {
  const char* project;  // relative to the demo folder
  const char* sheet;    // the edited sheet, beside the project file
  const char* from;
  const char* to;
  bool mayRefuse;  // false: an ordinary connect, which must be made
};

// clang-format off
const SheetConnect kSheetConnects[] = {
    {"video/video.kicad_pro", "muxdata.kicad_sch", "U3.18", "U22.7", true},   // VRAM0 (bus member) to CLAMP
    {"video/video.kicad_pro", "muxdata.kicad_sch", "U3.2", "U22.21", true},   // DPC0 (bus member) to ACCES_RAM-
    {"video/video.kicad_pro", "muxdata.kicad_sch", "U22.7", "U22.13", false}, // CLAMP to ACQ_ON
};
// clang-format on

class SheetConnectTest : public NetlistPeerTest, public ::testing::WithParamInterface<SheetConnect> {};

TEST_P(SheetConnectTest, NetsAfterTheEditAreKicadClis) {
  const SheetConnect& c = GetParam();
  const fs::path project = copyDemo(c.project, false);
  fs::path root = project;
  root.replace_extension(".kicad_sch");
  const fs::path sheet = project.parent_path() / c.sheet;
  const std::string before = fileText(sheet);
  json r = KiCadSchematicEditor::applySchematicEdits(
      {{"schematic_path", sheet.string()}, {"connect_pins", {{{"from", c.from}, {"to", c.to}}}}});
  if (r["ok"] != true) {
    EXPECT_TRUE(c.mayRefuse) << r.dump().substr(0, 400);
    const std::string error = r.value("error", "");
    EXPECT_NE(error.find("nothing was written"), std::string::npos) << error;
    EXPECT_TRUE(fileText(sheet) == before);
  } else {
    // The sheet on its own, as the edit's answer reads it: the nets that
    // join pins (kicad-cli leaves out the pins with a no-connect flag, which
    // the answer lists as nets of one pin).
    KicadNetlist alone;
    ASSERT_NO_FATAL_FAILURE(kicadNetlist(sheet, alone));
    std::erase_if(alone.nets, [](const auto& net) { return net.second.size() < 2; });
    json joined = r;
    joined["nets"] = json::array();
    for (const json& n : r["nets"])
      if (n["nodes"].size() >= 2) joined["nets"].push_back(n);
    const NetDiffs answerDiffs = compareNets(alone, joined);
    EXPECT_TRUE(answerDiffs.lines.empty()) << "the answer: " << shown(answerDiffs);
  }
  expectSameNets(project, root);
}

std::string sheetConnectName(const ::testing::TestParamInfo<SheetConnect>& param) {
  std::string name = testName(param.param.project) + "_" + testName(param.param.sheet) + "_";
  for (const char* pin : {param.param.from, "_to_", param.param.to})
    for (const char* s = pin; *s != 0; ++s) name += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Demos, SheetConnectTest, ::testing::ValuesIn(kSheetConnects), sheetConnectName);

// Demo projects with a board beside their root schematic.
std::vector<std::string> demoBoards() {
  std::vector<std::string> out;
  for (const std::string& p : demoProjects())
    if (fs::exists((kDemos / p).replace_extension(".kicad_pcb"))) out.push_back(p);
  return out;
}

// Whether the pads of a board carry KiCad's nets: a pad of a pin takes its
// net's name (or, for a net KiCad names after a pin, one board name that
// only this net's pads carry); a numbered pad of no pin has no net. One line per pad
// that does not.
std::vector<std::string> padNetDifferences(const KicadNetlist& kicad, const json& board) {
  std::map<Node, std::string> padNet;
  for (const json& fp : board["footprints"])
    for (const json& pad : fp["pads"]) padNet[{fp["reference"], pad["number"]}] = pad["net"];
  std::vector<std::string> out;
  std::map<std::string, std::string> boardNameOf;  // KiCad pin-named net -> board name
  std::map<std::string, std::string> netOfBoardName;
  std::set<Node> pinned;
  for (const auto& [name, nodes] : kicad.nets)
    for (const Node& node : nodes) {
      pinned.insert(node);
      auto it = padNet.find(node);
      // A pad without a number (a mounting hole) never has a net.
      if (it == padNet.end() || node.second.empty()) continue;
      const std::string where = node.first + "." + node.second + " (KiCad " + name + ", board " + it->second + ")";
      if (!namedByPin(name)) {
        if (it->second != name) out.push_back(where);
        continue;
      }
      auto [b, fresh] = boardNameOf.try_emplace(name, it->second);
      auto [n, first] = netOfBoardName.try_emplace(it->second, name);
      if (b->second != it->second || n->second != name || it->second.empty()) out.push_back(where);
    }
  for (const auto& [node, net] : padNet)
    if (!node.second.empty() && !net.empty() && pinned.count(node) == 0)
      out.push_back(node.first + "." + node.second + " has net " + net + " and no pin");
  return out;
}

// A board in step with its schematic as KiCad sees it: the same parts with
// their values and footprints, and every pad on KiCad's net.
bool inStep(const KicadNetlist& kicad, const json& board) {
  std::map<std::string, std::pair<std::string, std::string>> parts;
  for (const json& fp : board["footprints"])
    if (!fp["reference"].get<std::string>().empty()) parts[fp["reference"]] = {fp["value"], fp["footprint"]};
  return parts == kicad.parts && padNetDifferences(kicad, board).empty();
}

class DemoSyncTest : public NetlistPeerTest, public ::testing::WithParamInterface<std::string> {};

// The sync reads the whole hierarchy: afterwards every pad is on KiCad's net;
// a board already in step gets an empty report and stays byte for byte.
TEST_P(DemoSyncTest, LeavesPadsOnKicadsNets) {
  const fs::path project = copyDemo(GetParam(), true);
  fs::path schematic = project;
  schematic.replace_extension(".kicad_sch");
  fs::path pcb = project;
  pcb.replace_extension(".kicad_pcb");
  KicadNetlist kicad;
  ASSERT_NO_FATAL_FAILURE(kicadNetlist(schematic, kicad));
  const std::string before = fileText(pcb);
  const json boardBefore = inspectProject({{"pcb_path", pcb.string()}});
  ASSERT_EQ(boardBefore["ok"], true);
  const bool wasInStep = inStep(kicad, boardBefore);

  json dry = KiCadSchematicEditor::syncSchematicToPcb(
      {{"schematic_path", schematic.string()}, {"pcb_path", pcb.string()}, {"dry_run", true}});
  ASSERT_EQ(dry["ok"], true) << dry.dump().substr(0, 300);
  // Nothing of the board is reported missing from the schematic unless
  // KiCad's netlist lacks it too.
  for (const json& c : dry["components_to_remove"]) EXPECT_EQ(kicad.components.count(c["reference"]), 0u) << c.dump();
  if (wasInStep) {
    for (const char* key :
         {"components_to_add", "components_to_remove", "footprint_mismatches", "pad_net_deltas", "orphaned_tracks"})
      EXPECT_TRUE(dry[key].empty()) << key << ": " << dry[key].size() << " " << dry[key].dump().substr(0, 400);
  }

  json synced =
      KiCadSchematicEditor::syncSchematicToPcb({{"schematic_path", schematic.string()}, {"pcb_path", pcb.string()}});
  ASSERT_EQ(synced["ok"], true) << synced.dump().substr(0, 300);
  const json boardAfter = inspectProject({{"pcb_path", pcb.string()}});
  ASSERT_EQ(boardAfter["ok"], true);
  std::vector<std::string> diffs = padNetDifferences(kicad, boardAfter);
  // The sync keeps the nets of pads no pin names, and of pads whose tracks
  // would not follow them (it answers those).
  std::set<std::string> notMade;
  if (const json* kept = findMember(synced, "pad_net_changes_not_made"))
    for (const json& p : *kept)
      notMade.insert(p["reference"].get<std::string>() + "." + p["pad"].get<std::string>() + " ");
  diffs.erase(std::remove_if(diffs.begin(), diffs.end(),
                             [&](const std::string& d) {
                               return d.find(" and no pin") != std::string::npos ||
                                      notMade.count(d.substr(0, d.find(' ') + 1)) != 0;
                             }),
              diffs.end());
  std::string lines;
  for (std::size_t k = 0; k < diffs.size() && k < 12; ++k) lines += "\n  " + diffs[k];
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " pads off KiCad's nets" << lines;
  // A pin the footprint has no pad for gets none (no pads made up for
  // mounting holes or for a symbol's extra power pins); the dry run named it.
  std::map<std::string, std::set<std::string>> padsBefore;
  std::map<std::string, int> footprintsOf;  // a reference on several footprints is left out
  for (const json& fp : boardBefore["footprints"]) {
    const std::string reference = fp["reference"].get<std::string>();
    ++footprintsOf[reference];
    for (const json& pad : fp["pads"]) padsBefore[reference].insert(pad["number"].get<std::string>());
  }
  for (const json& fp : boardAfter["footprints"]) {
    const std::string reference = fp["reference"].get<std::string>();
    auto it = padsBefore.find(reference);
    if (it == padsBefore.end() || reference.empty() || footprintsOf[reference] != 1) continue;
    std::set<std::string> after;
    for (const json& pad : fp["pads"]) after.insert(pad["number"].get<std::string>());
    EXPECT_EQ(after, it->second) << fp["reference"];
  }
  if (const json* padless = findMember(dry, "pins_without_pads")) {
    for (const json& pin : *padless) {
      EXPECT_EQ(padsBefore[pin["reference"].get<std::string>()].count(pin["pin"].get<std::string>()), 0u) << pin.dump();
    }
  }
  if (wasInStep) {
    EXPECT_TRUE(fileText(pcb) == before) << "a board in step was rewritten";
  }
}

INSTANTIATE_TEST_SUITE_P(Demos, DemoSyncTest, ::testing::ValuesIn(demoBoards()), demoTestName);

}  // namespace
}  // namespace tesvo
