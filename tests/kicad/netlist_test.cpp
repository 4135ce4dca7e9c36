// Schematic netlist and unrouted board nets from the record models.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kicad/netlist.h"

namespace tesvo {
namespace {

using json = nlohmann::json;

// Sets only the reference and the pins; whatever else SchComponent holds keeps its default. The
// order of pins matters, since expected node lists follow it.
SchComponent part(const std::string& ref, std::vector<SchPin> pins) {
  SchComponent c;
  c.reference = ref;
  c.pins = std::move(pins);
  return c;
}

// The name is made different from the number ("2" gives "n2") so that a mix-up of pin and pin_name
// shows in NodeObjects. An empty net means the pin names no net itself.
SchPin pin(const std::string& number, double x, double y, const std::string& net = "") {
  SchPin p;
  p.number = number;
  p.name = "n" + number;
  p.x = x;
  p.y = y;
  p.net = net;
  return p;
}

SchWire wire(double x1, double y1, double x2, double y2, const std::string& label = "") {
  // Filled by position, so this depends on the field order of SchWire.
  return SchWire{x1, y1, x2, y2, label};
}

SchLabel label(const std::string& name, double x, double y) { return SchLabel{name, x, y, 0, false}; }

// "name: ref.pin ref.pin" per net, in output order, codes checked on the way.
std::vector<std::string> summary(const json& nets) {
  std::vector<std::string> out;
  long long code = 1;
  for (const json& n : nets) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. Codes must start at 1 and rise by one without gaps.
    EXPECT_EQ(n["code"], code++);
    std::string line = n["name"].get<std::string>() + ":";
    for (const json& node : n["nodes"])
      line += " " + node["ref"].get<std::string>() + "." + node["pin"].get<std::string>();
    out.push_back(line);
  }
  return out;
}

TEST(ConnectivityPointKey, RoundsToHundredthsOfAMillimetre) {
  // Coordinates are scaled by 100 and rounded, halves going away from zero: 10.004 gives 1000.4
  // and so 1000, while 0.005 gives 1 and -0.005 gives -1. Small negatives and -0.0 must print as
  // "0", or one spot would get two keys. 1e20 becomes 1e22, which no 64-bit integer can hold.
  const std::tuple<double, double, const char*> cases[] = {
      {12.7, -3.81, "1270:-381"}, {0.004, 0, "0:0"},
      {10.004, 5, "1000:500"},    {10.01, 5, "1001:500"},
      {-0.004, -0.0, "0:0"},      {0.005, -0.005, "1:-1"},
      {0.015, 2.675, "2:268"},    {1e20, 0, "10000000000000000000000:0"},
  };
  for (const auto& [x, y, key] : cases) EXPECT_EQ(connectivityPointKey(x, y), key) << x << " " << y;
  // Values that are not finite must still give a text key.
  EXPECT_EQ(connectivityPointKey(std::nan(""), -std::numeric_limits<double>::infinity()), "nan:-inf");
}

TEST(UnionFindRoot, EntersUnknownKeysAndHalvesPaths) {
  ConnectivityParents parent;
  EXPECT_EQ(unionFindRoot(parent, "a"), "a");
  EXPECT_EQ(parent.at("a"), "a");
  // A chain of four in which d, its own parent, is the root. The walk from a links a to c and
  // steps there, then links c to d. It skips b, which therefore keeps its old parent.
  parent = {{"a", "b"}, {"b", "c"}, {"c", "d"}, {"d", "d"}};
  EXPECT_EQ(unionFindRoot(parent, "a"), "d");
  EXPECT_EQ(parent.at("a"), "c");  // a now points at its former grandparent
  EXPECT_EQ(parent.at("c"), "d");
  EXPECT_EQ(parent.at("b"), "c");
}

TEST(BuildNetlist, NamesAndJoinsNets) {
  // Expected nets are in name order, but the nodes of a net follow the input order of components
  // and pins, hence R1.2 before C1.1. An automatic name holds the reference and number of the
  // set's first pin, then a counter.
  struct Case {
    const char* what;
    std::vector<SchComponent> components;
    std::vector<SchWire> wires;
    std::vector<SchLabel> labels;
    // Where several names meet, point keys are compared as text, not as numbers. In the VCC and
    // GND case (1, 0.5) has key "100:50" and (0.2, 0.05) has "20:5"; "1" sorts before "2", so VCC
    // wins although 20 is less than 100.
    std::vector<std::string> nets;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"empty input", {}, {}, {}, {}},
      {"two unlabelled wires get automatic names, numbered by name order",
       {part("R1", {pin("1", 0, 0), pin("2", 10, 0)}), part("C1", {pin("1", 20, 0)}),
        part("U1", {pin("5", 50, 0), pin("6", 60, 0)})},
       {wire(10, 0, 20, 0), wire(50, 0, 60, 0)},
       {},
       {"Net-(R1-Pad2_1): R1.2 C1.1", "Net-(U1-Pad5_2): U1.5 U1.6"}},
      {"a dangling wire gives a one-pin net",
       {part("R1", {pin("1", 0, 0)})}, {wire(0, 0, 5, 5)}, {}, {"Net-(R1-Pad1_1): R1.1"}},
      {"pins on one spot with nothing else make no net",
       {part("R1", {pin("1", 3, 3)}), part("R2", {pin("1", 3, 3)})}, {}, {}, {}},
      {"ends 0.004 mm apart meet; 0.01 mm apart do not",
       {part("A", {pin("1", 10.004, 5), pin("2", 10.01, 5)}), part("B", {pin("1", 0, 5)})},
       {wire(0, 5, 10.0, 5)},
       {label("X", 0, 5)},
       {"X: A.1 B.1"}},
      {"a wire end on the middle of another wire joins nothing",
       {part("A", {pin("1", 0, 0)}), part("B", {pin("1", 10, 0)}), part("C", {pin("1", 5, 10)})},
       {wire(0, 0, 10, 0), wire(5, 0, 5, 10, "")},
       {label("TOP", 0, 0)},
       {"Net-(C-Pad1_1): C.1", "TOP: A.1 B.1"}},
      {"the label whose point key sorts first names the set",
       {part("R1", {pin("1", 1, 0.5), pin("2", 0.2, 0.05)})},
       {wire(1, 0.5, 0.2, 0.05)},
       {label("GND", 0.2, 0.05), label("VCC", 1, 0.5)},
       {"VCC: R1.1 R1.2"}},
      {"islands with one label are one net",
       {part("U1", {pin("1", 0, 0), pin("2", 100, 0)}), part("U2", {pin("1", 10, 0), pin("2", 110, 0)})},
       {wire(0, 0, 10, 0), wire(100, 0, 110, 0)},
       {label("SDA", 0, 0), label("SDA", 110, 0)},
       {"SDA: U1.1 U1.2 U2.1 U2.2"}},
      {"a wire label names both of its ends; a label wins over it",
       {part("R1", {pin("1", 0, 0), pin("2", 50, 0)})},
       {wire(0, 0, 10, 0, "WIRE"), wire(50, 0, 60, 0, "LOSER")},
       {label("WINNER", 50, 0)},
       {"WINNER: R1.2", "WIRE: R1.1"}},
      {"a pin's own net goes with the pin",
       {part("U1", {pin("1", 60, 0, "3V3"), pin("2", 50, 0)})},
       {wire(50, 0, 60, 0)},
       {label("VDD", 50, 0)},
       {"3V3: U1.1", "VDD: U1.2"}},
      {"a pin net whose key sorts first names the whole set",
       {part("U1", {pin("1", 10, 0, "3V3"), pin("2", 60, 0)})},
       {wire(10, 0, 60, 0)},
       {label("VDD", 60, 0)},
       {"3V3: U1.1 U1.2"}},
      {"power symbols name nets but give no nodes; an empty reference does",
       {part("#PWR01", {pin("1", 0, 0, "GND")}), part("", {pin("1", 10, 0)})},
       {wire(0, 0, 10, 0)},
       {},
       {"GND: .1"}},
      {"an automatic name comes from the first pin of the set, the counter counts sets",
       {part("Q1", {pin("1", 0, 0), pin("2", 30, 0), pin("3", 40, 0)}), part("Q2", {pin("1", 10, 0)})},
       {wire(0, 0, 10, 0), wire(30, 0, 20, 0)},
       {},
       {"Net-(Q1-Pad1_1): Q1.1 Q2.1", "Net-(Q1-Pad2_2): Q1.2"}},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(summary(buildNetlist(c.components, c.wires, c.labels)), c.nets) << c.what;
}

TEST(BuildNetlist, NodeObjects) {
  json nets = buildNetlist({part("R1", {pin("2", 1.27, -2.54)})}, {wire(1.27, -2.54, 5, 5)}, {});
  // The ~ delimiter is needed because the net name puts a closing parenthesis right before a
  // quote, which would end a plain raw string. Coordinates come back as given, not rounded like
  // the point keys.
  EXPECT_EQ(nets, json::parse(R"~([{"code":1,"name":"Net-(R1-Pad2_1)",
    "nodes":[{"ref":"R1","pin":"2","pin_name":"n2","x":1.27,"y":-2.54}]}])~"));
}

TEST(BuildNetlist, ManyUnnamedSetsStayFast) {
  // Thousands of separate two-pin nets: each is named without scanning all
  // points again.
  std::vector<SchComponent> parts;
  std::vector<SchWire> wires;
  for (int i = 0; i < 20000; ++i) {
    // Rows lie 2.54 mm apart, far more than the rounding step, so no two of them share a point.
    double y = i * 2.54;
    parts.push_back(part("R" + std::to_string(i), {pin("1", 0, y), pin("2", 10, y)}));
    wires.push_back(wire(0, y, 10, y));
  }
  json nets = buildNetlist(parts, wires, {});
  // Fatal, so that nets[0] is not read when the count is wrong. R0 comes first because every other
  // reference has a digit from 1 to 9 after the R.
  ASSERT_EQ(nets.size(), 20000u);
  EXPECT_EQ(nets[0]["name"], "Net-(R0-Pad1_1)");
  EXPECT_EQ(nets[0]["nodes"].size(), 2u);
}

TEST(FindUnroutedNets, PadsWithoutTracksOrZones) {
  auto pad = [](const std::string& net) {
    KiCadPad p;
    p.netName = net;
    return p;
  };
  KiCadFootprint a;
  // SINGLE has one pad on the whole board, so there is nothing to connect. The two pads with an
  // empty name must not be taken for a net.
  a.pads = {pad("VIA_ONLY"), pad("ZONED"), pad("ROUTED"), pad("SINGLE"), pad(""), pad("")};
  KiCadFootprint b;
  // Both TWICE pads sit in this one footprint, which still counts as a net to route.
  b.pads = {pad("VIA_ONLY"), pad("ZONED"), pad("ROUTED"), pad("TWICE"), pad("TWICE"), pad("routed")};
  KiCadTrack t;
  t.netName = "ROUTED";
  KiCadZone z;
  z.netName = "ZONED";
  // ROUTED drops out through its track and ZONED through its zone. The result is in name order,
  // not in the order of the pads.
  EXPECT_EQ(findUnroutedNets({a, b}, {t}, {z}), (std::vector<std::string>{"TWICE", "VIA_ONLY"}));
  EXPECT_TRUE(findUnroutedNets({}, {}, {}).empty());
}

}  // namespace
}  // namespace tesvo
