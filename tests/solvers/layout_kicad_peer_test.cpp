// Layouts drawn into KiCad: every result goes through kicad_edit_schematic
// (symbols with their pins at the layout's positions, the wires and labels as
// returned), and kicad-cli's netlist of the drawing must hold the requested
// nets: none split, none joined except the pairs listed in "merged_nets".

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_schematic_editor.h"
#include "bridge/kicad/peer_test_support.h"
#include "kicad/sexp.h"
#include "solvers/kernels/opencl_test_env.h"
#include "solvers/layout_request_generator.h"
#include "solvers/schematic_layout.h"

namespace tesvo {
namespace {

// Checks drawn layouts against KiCad's own reading of their connections. A request goes through
// layOut, drawing turns the result into editor arguments, drawnNets writes the sheet and has
// kicad-cli export its netlist, and netOfPins maps pins to net names; mergeGroups tells which
// request nets may share one. This constant is set during static initialisation, which puts the
// cache folders and the empty driver list into the environment before a test can load the OpenCL
// runtime.
const bool kCachesRedirected = [] {
  test_support::prepareOpenClRuntimeForTests(/*hideInstalledDrivers=*/true);
  return true;
}();

const char* const kKicadCli = "/usr/bin/kicad-cli";

// REF.PIN -> KiCad net name, from kicad-cli's S-expression netlist.
std::map<std::string, std::string> netOfPins(const std::string& text) {
  std::map<std::string, std::string> netOf;
  peer_test::KicadNetNodes nets;
  std::string error;
  // Only records a failure; the map is still returned and may lack pins.
  EXPECT_TRUE(peer_test::readKicadNetlistNodes(text, nets, error)) << error;
  for (const auto& [name, nodes] : nets)
    for (const auto& [ref, pin] : nodes) netOf[ref + "." + pin] = name;
  return netOf;
}

// Yields an empty string when the file cannot be opened; binary mode keeps the bytes unchanged.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The arguments of kicad_edit_schematic that draw a layout result.
json drawing(const json& layout, const std::string& path) {
  // Coordinates pass through unchanged under shorter keys, so wire ends still meet the pins in the
  // drawing. at() throws if the layout lacks a member, which fails the test instead of drawing an
  // incomplete sheet.
  json components = json::array();
  for (const json& s : layout.at("symbols")) {
    json pins = json::array();
    for (const json& p : s.at("pins")) {
      pins.push_back({{"number", p.at("number")}, {"name", p.at("name")}, {"x", p.at("x_mm")}, {"y", p.at("y_mm")}});
    }
    components.push_back({{"reference", s.at("reference")},
                          {"value", s.at("reference")},
                          {"x", s.at("x_mm")},
                          {"y", s.at("y_mm")},
                          {"pins", pins}});
  }
  json wires = json::array();
  for (const json& w : layout.at("wires")) {
    wires.push_back({{"x1", w.at("x1_mm")}, {"y1", w.at("y1_mm")}, {"x2", w.at("x2_mm")}, {"y2", w.at("y2_mm")}});
  }
  json labels = json::array();
  for (const json& l : layout.at("labels")) {
    labels.push_back({{"name", l.at("name")}, {"x", l.at("x_mm")}, {"y", l.at("y_mm")}});
  }
  return json{{"schematic_path", path}, {"add_components", components}, {"add_wires", wires}, {"add_labels", labels}};
}

class LayoutKicadPeer : public peer_test::PeerFolderTest {
 protected:
  LayoutKicadPeer() : PeerFolderTest("layout-peer") {}

  json layOut(const json& args) {
    static const AcceleratorState state;
    bool ok = false;
    std::string message;
    json result = runSchematicLayout(state, args, ok, message);
    EXPECT_TRUE(ok) << message;
    return result;
  }

  // Draws the layout into name.kicad_sch and returns kicad-cli's netlist.
  std::map<std::string, std::string> drawnNets(const json& layout, const std::string& name) {
    // The name picks both files, so calls that run at the same time need different names.
    const std::string sch = (dir_ / (name + ".kicad_sch")).string();
    const std::string net = (dir_ / (name + ".net")).string();
    const json edit = KiCadSchematicEditor::applySchematicEdits(drawing(layout, sch));
    EXPECT_TRUE(edit.value("ok", false)) << edit.dump().substr(0, 300);
    // kicad-cli reads the file the edit has just written. Failures are recorded with EXPECT, since
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(run(kKicadCli, {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", net, sch}), 0);
    return netOfPins(readFile(net));
  }
};

TEST_F(LayoutKicadPeer, TwoSymbolsGiveOneNetOfTheirTwoPins) {
  ASSERT_TRUE(kCachesRedirected);
  const json layout = layOut(json::parse(R"({"components": [
      {"ref": "J1", "category": "connector"}, {"ref": "U2"}],
    "nets": [{"name": "SIG", "connections": ["J1.2", "U2.1"]}]})"));
  const auto netOf = drawnNets(layout, "two");
  ASSERT_EQ(netOf.count("J1.2"), 1u);
  // KiCad puts the sheet path before a local label's name, and on the root sheet that path is a
  // single slash.
  EXPECT_EQ(netOf.at("J1.2"), "/SIG");
  EXPECT_EQ(netOf.at("U2.1"), "/SIG");
  // Counts over the whole netlist, so a further pin of J1 or U2 pulled into the net would give 3.
  int members = 0;
  for (const auto& [pin, net] : netOf) members += net == "/SIG" ? 1 : 0;
  EXPECT_EQ(members, 2);
}

// Groups of request nets that "merged_nets" joins: net name -> group id.
std::map<std::string, std::string> mergeGroups(const json& request, const json& layout) {
  // A union-find forest: a net that is its own parent is a root and names its group. Listed pairs
  // chain, so A-B followed by B-C leads from A to B to C, and the three share group C.
  std::map<std::string, std::string> parent;
  for (const json& net : request.at("nets")) parent[net.at("name")] = net.at("name");
  auto find = [&](std::string x) {
    while (parent.at(x) != x) x = parent.at(x);
    return x;
  };
  for (const json& pair : layout.at("merged_nets")) {
    // Roots are linked, not the nets themselves, which keeps earlier merges intact and the parent
    // chains free of cycles. A name that is not in the request makes at() throw.
    const std::string a = find(pair[0]), b = find(pair[1]);
    if (a != b) parent[a] = b;
  }
  std::map<std::string, std::string> group;
  for (const auto& [name, unused] : parent) group[name] = find(name);
  return group;
}

TEST_F(LayoutKicadPeer, GeneratedSheetsKeepTheirNetsInKiCad) {
  const int requests = 10;
  std::vector<json> inputs, layouts;
  for (int r = 0; r < requests; ++r) {
    // Sheets of 10, 31 and so on up to 10 + 21 · 9 = 199 symbols, with seeds 500 to 509, so a
    // failing request can be generated again.
    inputs.push_back(testing_support::generatedLayoutRequest(10 + 21 * r, 500u + static_cast<unsigned>(r)));
    layouts.push_back(layOut(inputs.back()));
  }
  // Sized before the threads start: a task writes only its own slot, and the vector never
  // reallocates under them.
  std::vector<std::map<std::string, std::string>> drawn(requests);
  // Runs at most four drawings at once: requests 0 to 3, 4 to 7, then 8 and 9.
  for (int first = 0; first < requests; first += 4) {
    std::vector<std::future<void>> batch;
    for (int r = first; r < std::min(requests, first + 4); ++r) {
      // r is captured by value, as the loop moves on while the task runs; what is captured by
      // reference outlives the tasks.
      batch.push_back(std::async(std::launch::async, [&, r] {
        drawn[static_cast<std::size_t>(r)] = drawnNets(layouts[static_cast<std::size_t>(r)], "g" + std::to_string(r));
      }));
    }
    // Waits for the task and rethrows an exception it ended with.
    for (auto& f : batch) f.get();
  }
  int clean = 0;
  for (int r = 0; r < requests; ++r) {
    const json& request = inputs[static_cast<std::size_t>(r)];
    const json& layout = layouts[static_cast<std::size_t>(r)];
    const auto& netOf = drawn[static_cast<std::size_t>(r)];
    const auto group = mergeGroups(request, layout);
    // Together the two maps demand a one-to-one match between groups and KiCad nets: the first
    // catches a split, the second a join.
    std::map<std::string, std::string> kicadNetOfGroup;  // group -> KiCad net
    std::map<std::string, std::string> groupOfKicadNet;  // KiCad net -> group
    std::set<std::string> inRequest;
    for (const json& net : request.at("nets")) {
      const std::string g = group.at(net.at("name"));
      for (const json& member : net.at("connections")) {
        const std::string pin = member.get<std::string>();
        inRequest.insert(pin);
        // Guards the at() below, which would throw for a pin KiCad did not export.
        ASSERT_EQ(netOf.count(pin), 1u) << pin;
        const std::string& kicadNet = netOf.at(pin);
        // Not split: every pin of a group lands in one KiCad net...
        auto [it, fresh] = kicadNetOfGroup.emplace(g, kicadNet);
        // emplace keeps an existing entry, so it->second is the net of the group's first pin and
        // later pins are compared with that.
        EXPECT_EQ(it->second, kicadNet) << "request " << r << ": " << net.at("name") << " split at " << pin;
        // ...and no KiCad net holds two groups.
        auto [back, first] = groupOfKicadNet.emplace(kicadNet, g);
        EXPECT_EQ(back->second, g) << "request " << r << ": " << kicadNet << " joins unlisted nets";
      }
    }
    // Pins in no net stay alone.
    for (const auto& [pin, kicadNet] : netOf) {
      // Has to follow the loop over the nets, because groupOfKicadNet must already hold the nets
      // that requested pins landed on.
      if (inRequest.count(pin) == 0) {
        EXPECT_EQ(groupOfKicadNet.count(kicadNet), 0u)
            << "request " << r << ": free pin " << pin << " joined " << kicadNet;
      }
    }
    if (layout.at("merged_nets").empty()) ++clean;
  }
  // With 10 requests, 95 percent means all ten: nine clean ones give 900, below 950.
  EXPECT_GE(clean * 100, 95 * requests) << clean << " of " << requests << " requests without merged nets";
}

}  // namespace
}  // namespace tesvo
