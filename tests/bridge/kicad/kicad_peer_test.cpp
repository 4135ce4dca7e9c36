// Checks the KiCad file engine against KiCad itself: kicad-cli 9 must load
// every file the writers produce, pcbnew's view of pads, tracks and vias must
// agree with the board records, and KiCad's own libraries and demo projects
// must parse.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kicad/kicad_file.h"
#include "kicad/kicad_pcb.h"
#include "kicad/kicad_sch.h"
#include "kicad/netlist.h"
#include "bridge/kicad/project_inspection.h"
#include "common/json_util.h"
#include "peer_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

const fs::path kKicadShare = "/usr/share/kicad";
const char* const kKicadCli = "/usr/bin/kicad-cli";
const char* const kPython = "/usr/bin/python3";

class KicadPeerTest : public peer_test::PeerFolderTest {
 protected:
  KicadPeerTest() : PeerFolderTest("kicad-peer") {}

  void save(const fs::path& path, const std::string& text) {
    std::string error;
    ASSERT_TRUE(writeKicadTextFile(path, text, error)) << error;
  }

  // kicad-cli loads the schematic and writes its ERC report.
  void expectErcLoads(const fs::path& sch) {
    fs::path report = dir_ / (sch.stem().string() + ".erc.json");
    ASSERT_EQ(run(kKicadCli, {"sch", "erc", "--format", "json", "-o", report.string(), sch.string()}), 0) << sch;
    std::string text, error;
    ASSERT_TRUE(readKicadTextFile(report, text, error)) << error;
    auto doc = parseJson(text);
    ASSERT_TRUE(doc && doc->contains("sheets")) << text.substr(0, 400);
  }

  // kicad-cli loads the board; returns the violation types of its DRC report.
  std::multiset<std::string> drcViolations(const fs::path& pcb) {
    fs::path report = dir_ / (pcb.stem().string() + ".drc.json");
    std::multiset<std::string> types;
    EXPECT_EQ(run(kKicadCli, {"pcb", "drc", "--format", "json", "-o", report.string(), pcb.string()}), 0) << pcb;
    std::string text, error;
    EXPECT_TRUE(readKicadTextFile(report, text, error)) << error;
    auto doc = parseJson(text);
    EXPECT_TRUE(doc && doc->is_object()) << text.substr(0, 400);
    if (doc && doc->is_object())
      for (const char* list : {"violations", "unconnected_items"})
        if (const json* v = findMember(*doc, list); v && v->is_array())
          for (const json& item : *v) types.insert(stringOr(item, "type", ""));
    return types;
  }

  // pcbnew's view of a board (see pcbnew_dump.py).
  json pcbnewView(const fs::path& pcb) {
    std::string out;
    EXPECT_EQ(run(kPython, {TESVO_SOURCE_DIR "/tests/bridge/kicad/pcbnew_dump.py", pcb.string()}, &out), 0);
    auto doc = parseJson(out);
    EXPECT_TRUE(doc.has_value()) << out.substr(0, 400);
    return doc ? *doc : json::object();
  }

  // KiCad's netlist of a schematic: net name to its (reference, pin) nodes.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> kicadNets(const fs::path& sch) {
    std::map<std::string, std::set<std::pair<std::string, std::string>>> nets;
    const fs::path file = dir_ / (sch.stem().string() + ".net");
    EXPECT_EQ(run(kKicadCli, {"sch", "export", "netlist", "-o", file.string(), sch.string()}), 0) << sch;
    std::string text, error;
    if (!readKicadTextFile(file, text, error) || !peer_test::readKicadNetlistNodes(std::move(text), nets, error))
      ADD_FAILURE() << file << ": " << error;
    return nets;
  }
};

using Board = KiCadDocument;

std::string writeBoard(const Board& b) {
  return writeKicadPcb(b.netNames, b.boardWidth, b.boardHeight, b.edgeLines, b.footprints, b.tracks, b.vias, b.zones);
}

Board readBoard(const fs::path& path) {
  std::string text, error;
  EXPECT_TRUE(readKicadTextFile(path, text, error)) << error;
  SexpTree root;
  EXPECT_TRUE(parseSexp(text, root, error)) << path << ": " << error;
  Board b;
  readKicadPcb(root, b.netNames, b.netCodes, b.edgeLines, b.boardWidth, b.boardHeight, b.footprints, b.tracks, b.vias,
               b.zones, b.mountingHoles);
  return b;
}

double at(const json& arr, std::size_t i) { return arr.at(i).get<double>(); }

// Every pad's board position and copper side, every segment and via of the
// records, agree with pcbnew's view of the same file.
// tol: 1e-5 for the same file (pcbnew rounds to whole nanometres), more when
// comparing a rewrite (four decimals) with the original.
void expectBoardAgrees(const Board& b, const json& view, const std::string& what, double tol = 1e-5) {
  const json& fps = view.at("footprints");
  ASSERT_EQ(fps.size(), b.footprints.size()) << what;
  // pcbnew may list footprints in another order: match them by reference and position.
  std::multimap<std::tuple<std::string, long, long>, const json*> byKey;
  auto key = [](const std::string& ref, double x, double y) {
    return std::make_tuple(ref, std::lround(x * 1000), std::lround(y * 1000));
  };
  for (const json& f : fps)
    byKey.emplace(key(f.at("reference").get<std::string>(), at(f.at("pos"), 0), at(f.at("pos"), 1)), &f);
  std::size_t padsChecked = 0;
  for (const KiCadFootprint& fp : b.footprints) {
    auto it = byKey.find(key(fp.reference, fp.x, fp.y));
    ASSERT_NE(it, byKey.end()) << what << ": footprint " << fp.reference;
    const json& pads = it->second->at("pads");
    byKey.erase(it);
    ASSERT_EQ(pads.size(), fp.pads.size()) << what << ": " << fp.reference;
    for (std::size_t i = 0; i < fp.pads.size(); ++i) {
      const KiCadPad& pad = fp.pads[i];
      const json& theirs = pads[i];
      auto [x, y] = padBoardPosition(fp, pad);
      EXPECT_NEAR(x, at(theirs.at("pos"), 0), tol) << what << ": " << fp.reference << " pad " << pad.number;
      EXPECT_NEAR(y, at(theirs.at("pos"), 1), tol) << what << ": " << fp.reference << " pad " << pad.number;
      const std::string layer = pad.layers.empty() ? fp.layer : pad.layers;
      bool front = theirs.at("front").get<bool>();
      bool back = theirs.at("back").get<bool>();
      if (layer == "*.Cu" || layer == "F&B.Cu") {
        EXPECT_TRUE(front && back) << what << ": " << fp.reference << " pad " << pad.number;
      } else if (layer == "F.Cu" || layer == "B.Cu") {
        EXPECT_EQ(front, layer == "F.Cu") << what << ": " << fp.reference << " pad " << pad.number;
        EXPECT_EQ(back, layer == "B.Cu") << what << ": " << fp.reference << " pad " << pad.number;
      }
      ++padsChecked;
    }
  }
  EXPECT_GT(padsChecked, 0u);
  // Tracks and vias: every one of ours has its own counterpart in pcbnew's list.
  auto matchAll = [&](const json& list, std::size_t count, auto&& near, const char* kind) {
    ASSERT_EQ(list.size(), count) << what << ": " << kind;
    std::vector<bool> used(list.size(), false);
    for (std::size_t i = 0; i < count; ++i) {
      bool found = false;
      for (std::size_t j = 0; j < list.size() && !found; ++j)
        if (!used[j] && near(i, list[j])) used[j] = found = true;
      EXPECT_TRUE(found) << what << ": " << kind << " " << i << " has no counterpart";
    }
  };
  matchAll(
      view.at("segments"), b.tracks.size(),
      [&](std::size_t i, const json& s) {
        const KiCadTrack& t = b.tracks[i];
        return std::fabs(t.x1 - at(s, 0)) < tol && std::fabs(t.y1 - at(s, 1)) < tol &&
               std::fabs(t.x2 - at(s, 2)) < tol && std::fabs(t.y2 - at(s, 3)) < tol;
      },
      "segment");
  matchAll(
      view.at("vias"), b.vias.size(),
      [&](std::size_t i, const json& v) {
        return std::fabs(b.vias[i].x - at(v, 0)) < tol && std::fabs(b.vias[i].y - at(v, 1)) < tol;
      },
      "via");
}

SchPin pin(const char* number, double x, double y, const char* net) {
  SchPin p;
  p.number = number;
  p.name = number;
  p.x = x;
  p.y = y;
  p.net = net;
  return p;
}

TEST_F(KicadPeerTest, WrittenSchematicsLoadAndPinNetsReachKicad) {
  std::vector<SchComponent> comps;
  SchComponent r1;
  r1.reference = "R1";
  r1.value = "10k";
  r1.x = 101.6;
  r1.y = 50.8;
  r1.pins = {pin("1", 97.79, 50.8, "VCC"), pin("2", 105.41, 50.8, "")};
  comps.push_back(r1);
  SchComponent u1;
  u1.reference = "U1";
  u1.value = "AMS1117";
  u1.lib_id = "Regulator_Linear:AMS1117-3.3";
  u1.x = 50.8;
  u1.y = 50.8;
  u1.rotation = 90;
  u1.pins = builtinSymbolPins(u1.lib_id, u1.x, u1.y);
  u1.pins[0].net = "GND";
  u1.pins[1].net = "+3V3";
  u1.pins[2].net = "VIN";
  comps.push_back(u1);
  SchComponent c1;
  c1.reference = "C1";
  c1.value = "100n";
  c1.lib_id = "Device:C";
  c1.x = 76.2;
  c1.y = 76.2;
  c1.rotation = -90;  // written as 270: KiCad refuses other symbol angles
  c1.pins = builtinSymbolPins(c1.lib_id, c1.x, c1.y);
  c1.pins[0].net = "+3V3";
  c1.pins[1].net = "GND";
  comps.push_back(c1);
  SchComponent u7;
  u7.reference = "U7";
  u7.lib_id = "";
  u7.x = 127;
  u7.y = 76.2;
  u7.pins = {pin("1", 129.54, 73.66, "SIG \"q\"")};
  u7.pins[0].type = "weird";
  u7.properties[""] = "a property KiCad cannot hold";
  comps.push_back(u7);
  std::vector<SchWire> wires(1);
  wires[0] = {97.79, 50.8, 97.79, 45.72, "VCC"};
  std::vector<SchLabel> labels(1);
  labels[0].name = "GND";
  labels[0].x = 105.41;
  labels[0].y = 55.88;
  labels[0].isPower = true;

  const fs::path sch = dir_ / "written.kicad_sch";
  save(sch, writeKicadSch(comps, wires, labels));
  expectErcLoads(sch);

  // KiCad's netlist of the written file puts every pin with a net into the net of that name.
  std::set<std::tuple<std::string, std::string, std::string>> nodes;  // net, ref, pin
  for (const auto& [name, members] : kicadNets(sch)) {
    std::string netName = name;
    if (!netName.empty() && netName.front() == '/') netName.erase(0, 1);
    for (const auto& [ref, number] : members) nodes.emplace(netName, ref, number);
  }
  std::size_t checked = 0;
  for (const SchComponent& c : comps)
    for (const SchPin& p : c.pins)
      if (!p.net.empty()) {
        EXPECT_TRUE(nodes.count({p.net, c.reference, p.number}))
            << c.reference << " pin " << p.number << " net " << p.net;
        ++checked;
      }
  EXPECT_EQ(checked, 7u);

  // Real schematics read and written again: KiCad loads them and finds the
  // same connections (power symbols, unnamed nets and labels included).
  // Multi-unit parts (sonde xilinx, ecc83, pic_programmer) keep their units.
  for (const char* demo :
       {"tiny_tapeout/rp2040.kicad_sch", "stickhub/StickHub.kicad_sch", "sonde xilinx/sonde xilinx.kicad_sch",
        "ecc83/ecc83-pp.kicad_sch", "pic_programmer/pic_programmer.kicad_sch"}) {
    const fs::path original = dir_ / ("original-" + fs::path(demo).filename().string());
    fs::copy_file(kKicadShare / "demos" / demo, original);
    std::string text, error;
    SexpTree root;
    ASSERT_TRUE(readKicadTextFile(original, text, error)) << error;
    ASSERT_TRUE(parseSexp(text, root, error)) << error;
    std::vector<SchComponent> dc;
    std::vector<SchWire> dw;
    std::vector<SchLabel> dl;
    readKicadSch(root, dc, dw, dl);
    EXPECT_GT(dc.size(), 20u);
    const fs::path rewritten = dir_ / fs::path(demo).filename();
    save(rewritten, writeKicadSch(dc, dw, dl));
    expectErcLoads(rewritten);
    std::set<std::set<std::pair<std::string, std::string>>> before, after;
    for (const auto& [name, members] : kicadNets(original))
      if (members.size() > 1) before.insert(members);
    for (const auto& [name, members] : kicadNets(rewritten))
      if (members.size() > 1) after.insert(members);
    EXPECT_GT(before.size(), 5u) << demo;
    // Every connection KiCad sees in the original is still there. (A sheet
    // opened by itself may show more in the rewrite: KiCad leaves unnamed
    // nets out of the netlist for symbols whose instance path names another
    // root sheet.)
    std::size_t kept = 0;
    for (const auto& n : before) kept += after.count(n);
    EXPECT_EQ(kept, before.size()) << demo << ": " << before.size() << " connected nets before, " << after.size()
                                   << " after";
  }
}

// The netlist of real schematics read by this reader against KiCad's: no net
// joins pins KiCad keeps apart (units of one part sit at their own places),
// and power symbols and hidden power pins make one global net per name.
TEST_F(KicadPeerTest, ReadNetsOfRealSchematicsMatchKicad) {
  const struct {
    const char* demo;
    const char* powerNet;
    std::size_t minSame;  // KiCad nets with two or more nodes that come out identical
  } demos[] = {{"sonde xilinx/sonde xilinx.kicad_sch", "GND", 25},
               {"stickhub/StickHub.kicad_sch", "GND", 45},
               {"ecc83/ecc83-pp.kicad_sch", "GND", 9},
               {"pic_programmer/pic_programmer.kicad_sch", "VPP", 32}};
  for (const auto& d : demos) {
    const fs::path copy = dir_ / fs::path(d.demo).filename();
    fs::copy_file(kKicadShare / "demos" / d.demo, copy);
    std::map<std::pair<std::string, std::string>, std::string> kicadNetOf;
    std::map<std::string, std::set<std::pair<std::string, std::string>>> theirs = kicadNets(copy);
    for (const auto& [name, members] : theirs)
      for (const auto& node : members) kicadNetOf[node] = name;
    std::string text, error;
    SexpTree root;
    ASSERT_TRUE(readKicadTextFile(copy, text, error)) << error;
    ASSERT_TRUE(parseSexp(text, root, error)) << error;
    std::vector<SchComponent> comps;
    std::vector<SchWire> wires;
    std::vector<SchLabel> labels;
    readKicadSch(root, comps, wires, labels);
    std::map<std::string, std::set<std::pair<std::string, std::string>>> ours;
    for (const json& net : buildNetlist(comps, wires, labels))
      for (const json& node : net.at("nodes"))
        ours[net.at("name").get<std::string>()].emplace(node.at("ref").get<std::string>(),
                                                        node.at("pin").get<std::string>());
    for (const auto& [name, members] : ours) {
      std::set<std::string> kicadNames;
      for (const auto& node : members) kicadNames.insert(kicadNetOf.count(node) ? kicadNetOf[node] : "?");
      EXPECT_EQ(kicadNames.size(), 1u) << d.demo << ": net " << name << " joins " << kicadNames.size()
                                       << " of KiCad's nets, first " << *kicadNames.begin();
    }
    std::size_t same = 0;
    for (const auto& [name, members] : theirs)
      if (members.size() >= 2)
        for (const auto& entry : ours) same += entry.second == members ? 1 : 0;
    EXPECT_GE(same, d.minSame) << d.demo;
    ASSERT_TRUE(theirs.count(d.powerNet)) << d.demo;
    EXPECT_EQ(ours[d.powerNet], theirs[d.powerNet]) << d.demo << ": power net " << d.powerNet;
  }
}

// Pin positions read from real schematics (instance pins carry no position)
// are where KiCad has its pins: every pin that KiCad's netlist connects lies
// on a wire end, label, junction or another pin.
TEST_F(KicadPeerTest, PinPositionsOfRealSchematicsMatchKicad) {
  for (const char* demo :
       {"tiny_tapeout/tinytapeout-demo.kicad_sch", "stickhub/StickHub.kicad_sch", "tiny_tapeout/rp2040.kicad_sch"}) {
    const fs::path copy = dir_ / fs::path(demo).filename();
    fs::copy_file(kKicadShare / "demos" / demo, copy);
    const fs::path netFile = dir_ / "demo.net";
    ASSERT_EQ(run(kKicadCli, {"sch", "export", "netlist", "-o", netFile.string(), copy.string()}), 0);
    std::string text, error;
    peer_test::KicadNetNodes theirNets;
    ASSERT_TRUE(readKicadTextFile(netFile, text, error)) << error;
    ASSERT_TRUE(peer_test::readKicadNetlistNodes(text, theirNets, error)) << error;
    std::map<std::pair<std::string, std::string>, std::string> netOfPin;
    for (const auto& [name, nodes] : theirNets)
      for (const auto& node : nodes) netOfPin[node] = name;

    ASSERT_TRUE(readKicadTextFile(copy, text, error)) << error;
    SexpTree root;
    ASSERT_TRUE(parseSexp(text, root, error)) << error;
    std::vector<SchComponent> comps;
    std::vector<SchWire> wires;
    std::vector<SchLabel> labels;
    readKicadSch(root, comps, wires, labels);
    auto key = [](double x, double y) { return std::make_pair(std::lround(x * 1000), std::lround(y * 1000)); };
    std::map<std::pair<long, long>, int> points;  // wire ends, labels, junctions, no-connects; pins counted apart
    std::map<std::pair<long, long>, int> pinsAt;
    std::map<std::string, int> refCount;
    for (const SchWire& w : wires) {
      ++points[key(w.x1, w.y1)];
      ++points[key(w.x2, w.y2)];
    }
    for (const SchLabel& l : labels) ++points[key(l.x, l.y)];
    for (const char* head : {"junction", "no_connect", "hierarchical_label"})
      for (const SexpNode* el : findSexpChildren(root, head))
        if (const SexpNode* a = findSexpChild(*el, "at"); a && a->children().size() >= 3)
          ++points[key(parseDoubleOr(a->children()[1].text(), 0), parseDoubleOr(a->children()[2].text(), 0))];
    for (const SchComponent& c : comps) {
      ++refCount[c.reference];
      for (const SchPin& p : c.pins) ++pinsAt[key(p.x, p.y)];
    }
    std::size_t onSomething = 0;
    for (const SchComponent& c : comps) {
      if (refCount[c.reference] != 1) continue;  // units of one part share a reference
      for (const SchPin& p : c.pins) {
        auto it = netOfPin.find({c.reference, p.number});
        if (it == netOfPin.end() || it->second.rfind("unconnected-", 0) == 0) continue;
        const auto k = key(p.x, p.y);
        if (points.count(k) || pinsAt[k] > 1) ++onSomething;
        else
          ADD_FAILURE() << demo << ": " << c.reference << " pin " << p.number << " at " << p.x << "," << p.y
                        << " is in net " << it->second << " but touches nothing";
      }
    }
    EXPECT_GT(onSomething, 100u) << demo;
  }
}

TEST_F(KicadPeerTest, WrittenBoardsLoadAndAgreeWithPcbnew) {
  // A board made from records: rotated and bottom-side parts, through-hole pads.
  Board b;
  b.netNames = {{1, "GND"}, {2, "VCC"}};
  b.boardWidth = 50;
  b.boardHeight = 40;
  const struct {
    const char* ref;
    const char* footprint;
    const char* layer;
    double x, y, rot;
  } parts[] = {{"R1", "Resistor_SMD:R_0603_1608Metric", "F.Cu", 10, 20, 90},
               {"U1", "Package_SO:SOIC-8_3.9x4.9mm_P1.27mm", "B.Cu", 30, 15, 30},
               {"J1", "Connector:PinHeader_1x04", "F.Cu", 40, 25, 180},
               {"U2", "Package_TO_SOT_SMD:SOT-223-3", "F.Cu", 20, 32, 270}};
  for (const auto& p : parts) {
    KiCadFootprint fp;
    fp.reference = p.ref;
    fp.value = "x";
    fp.footprint = p.footprint;
    fp.layer = p.layer;
    fp.x = p.x;
    fp.y = p.y;
    fp.rotation = p.rot;
    fp.pads = builtinFootprintPads(fp.footprint, fp.layer);
    fp.pads[0].net = 1;
    fp.pads[0].netName = "GND";
    b.footprints.push_back(fp);
  }
  // Words KiCad does not know are written as the record defaults.
  b.footprints[1].pads[1].shape = "chamfered_rect";
  b.footprints[1].pads[2].type = "bogus";
  KiCadZone z;
  z.net = 1;
  z.layer = "B.Cu";
  z.clearance = 0.3;
  z.points = {{0, 0}, {50, 0}, {50, 40}, {0, 40}};
  b.zones.push_back(z);
  b.tracks.push_back({9.2, 20, 5, 20, 0.25, "F.Cu", 2, "VCC"});
  b.vias.push_back({5, 20, 0.6, 0.3, 2, "VCC"});

  const fs::path pcb = dir_ / "written.kicad_pcb";
  save(pcb, writeBoard(b));
  auto violations = drcViolations(pcb);
  EXPECT_EQ(violations.count("invalid_outline"), 0u);
  json view = pcbnewView(pcb);
  expectBoardAgrees(b, view, "written");
  std::map<std::string, double> rotationOf;
  for (const KiCadFootprint& fp : b.footprints) rotationOf[fp.reference] = fp.rotation;
  for (const json& f : view.at("footprints")) {  // pads turn with their footprint
    const double want = rotationOf[f.at("reference").get<std::string>()];
    for (const json& p : f.at("pads"))
      EXPECT_NEAR(std::fmod(p.at("orientation").get<double>() + 360, 360), std::fmod(want + 360, 360), 1e-6);
  }
  ASSERT_EQ(view.at("outline").size(), 4u);
  EXPECT_NEAR(at(view.at("outline"), 2) - at(view.at("outline"), 0), 50, 1e-6);
  EXPECT_NEAR(at(view.at("outline"), 3) - at(view.at("outline"), 1), 40, 1e-6);

  // Real boards read and written again: KiCad loads them, nothing moves, and
  // bottom pads stay on the bottom.
  for (const char* demo : {"test_xil_95108/carte_test.kicad_pcb", "multichannel/multichannel_mixer.kicad_pcb",
                           "test_pads_inside_pads/test_pads_inside_pads.kicad_pcb"}) {
    Board real = readBoard(kKicadShare / "demos" / demo);
    const fs::path out = dir_ / fs::path(demo).filename();
    save(out, writeBoard(real));
    auto types = drcViolations(out);
    EXPECT_EQ(types.count("invalid_outline"), 0u) << demo;
    Board back = readBoard(out);
    json original = pcbnewView(kKicadShare / "demos" / demo);
    json rewritten = pcbnewView(out);
    expectBoardAgrees(back, rewritten, std::string("rewritten ") + demo);
    // Against the original: numbers are written with four decimals.
    expectBoardAgrees(back, original, std::string("original ") + demo, 6e-5);
    // Every pad keeps all its layers (solder mask and paste openings too).
    std::map<std::tuple<std::string, long, long>, json> padsOf;
    std::size_t maskedPads = 0;
    for (const json& f : original.at("footprints"))
      padsOf[{f.at("reference").get<std::string>(), std::lround(at(f.at("pos"), 0) * 1000),
              std::lround(at(f.at("pos"), 1) * 1000)}] = f.at("pads");
    for (const json& f : rewritten.at("footprints")) {
      const json& pads = padsOf[{f.at("reference").get<std::string>(), std::lround(at(f.at("pos"), 0) * 1000),
                                 std::lround(at(f.at("pos"), 1) * 1000)}];
      ASSERT_EQ(pads.size(), f.at("pads").size()) << demo << ": " << f.at("reference");
      for (std::size_t i = 0; i < pads.size(); ++i) {
        EXPECT_EQ(f.at("pads")[i].at("layers"), pads[i].at("layers"))
            << demo << ": " << f.at("reference") << " pad " << i;
        for (const json& layer : pads[i].at("layers"))
          maskedPads += layer.get<std::string>().find("Mask") != std::string::npos;
      }
    }
    EXPECT_GT(maskedPads, 0u) << demo;
    ASSERT_EQ(rewritten.at("outline").size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(at(rewritten.at("outline"), i), at(original.at("outline"), i), 6e-5) << demo;
    EXPECT_NEAR(real.boardWidth, at(original.at("outline"), 2) - at(original.at("outline"), 0), 1e-6) << demo;
    EXPECT_NEAR(real.boardHeight, at(original.at("outline"), 3) - at(original.at("outline"), 1), 1e-6) << demo;
  }
}

TEST_F(KicadPeerTest, DemoBoardsAgreeWithPcbnew) {
  for (const char* demo :
       {"pic_programmer/pic_programmer.kicad_pcb", "stickhub/StickHub.kicad_pcb", "test_xil_95108/carte_test.kicad_pcb",
        "kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb"}) {
    const fs::path path = kKicadShare / "demos" / demo;
    Board b = readBoard(path);
    json view = pcbnewView(path);
    EXPECT_EQ(view.at("nets").get<std::size_t>(), b.netNames.size()) << demo;
    EXPECT_GT(b.tracks.size(), 0u) << demo;
    expectBoardAgrees(b, view, demo);
  }
}

// The box of every demo board's edges (Edge.Cuts lines, rectangles, arcs,
// circles and polygons of the board and of its footprints) is pcbnew's,
// all boards in one pcbnew process.
TEST_F(KicadPeerTest, DemoBoardEdgeBoxesAgreeWithPcbnew) {
  std::vector<std::string> args{TESVO_SOURCE_DIR "/tests/bridge/kicad/pcbnew_edge_box.py"};
  // The largest demo (70 MB) takes pcbnew minutes to load: left out.
  for (auto it = fs::recursive_directory_iterator(kKicadShare / "demos"); it != fs::recursive_directory_iterator();
       ++it)
    if (it->path().extension() == ".kicad_pcb" && it->file_size() < 20'000'000) args.push_back(it->path().string());
  ASSERT_GT(args.size(), 15u);
  std::string out;
  ASSERT_EQ(run(kPython, args, &out), 0);
  std::size_t boards = 0;
  for (std::size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1) {
    auto line = parseJson(out.substr(pos, end - pos));
    if (!line || !line->is_object() || !line->contains("board")) continue;
    const std::string board = stringOr(*line, "board", "");
    json ours = inspectProject({{"pcb_path", board}});
    ASSERT_EQ(ours["ok"], true) << board;
    EXPECT_NEAR(ours["board_outline"]["width_mm"].get<double>(), numberOr(*line, "width", -1), 1e-3) << board;
    EXPECT_NEAR(ours["board_outline"]["height_mm"].get<double>(), numberOr(*line, "height", -1), 1e-3) << board;
    ++boards;
  }
  EXPECT_EQ(boards, args.size() - 1);
}

// Every library and demo file KiCad ships parses, with the root it should have.
class KicadShippedFiles : public ::testing::TestWithParam<const char*> {};

TEST_P(KicadShippedFiles, Parse) {
  const fs::path base = kKicadShare / GetParam();
  ASSERT_TRUE(fs::is_directory(base)) << base;
  std::size_t files = 0;
  std::string text, error;
  SexpTree root;
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    std::set<std::string> heads;
    if (ext == ".kicad_sym") heads = {"kicad_symbol_lib"};
    else if (ext == ".kicad_mod") heads = {"footprint", "module"};
    else if (ext == ".kicad_sch") heads = {"kicad_sch"};
    else if (ext == ".kicad_pcb") heads = {"kicad_pcb"};
    else continue;
    ASSERT_TRUE(readKicadTextFile(entry.path(), text, error)) << error;
    ASSERT_TRUE(parseSexp(text, root, error)) << entry.path() << ": " << error;
    EXPECT_TRUE(heads.count(std::string(sexpHead(root)))) << entry.path() << ": " << sexpHead(root);
    if (ext == ".kicad_sch" || ext == ".kicad_pcb") {
      std::vector<SchComponent> c;
      std::vector<SchWire> w;
      std::vector<SchLabel> l;
      Board b;
      KiCadDocumentTargets targets{
          c,        w,      l,       b.netNames,     b.netCodes, b.edgeLines, b.boardWidth, b.boardHeight, b.footprints,
          b.tracks, b.vias, b.zones, b.mountingHoles};
      EXPECT_TRUE(loadKicadDocument(text, targets, error)) << entry.path() << ": " << error;
    }
    ++files;
  }
  EXPECT_GT(files, 100u);
}

INSTANTIATE_TEST_SUITE_P(Kicad, KicadShippedFiles, ::testing::Values("symbols", "footprints", "demos"),
                         [](const auto& param) { return std::string(param.param); });

}  // namespace
}  // namespace tesvo
