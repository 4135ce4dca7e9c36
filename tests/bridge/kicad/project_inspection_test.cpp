// The project inspection tool: argument resolution, the files it finds, the
// answer's members and its failures.

#include <gtest/gtest.h>

#include <cmath>

#include <filesystem>
#include <string>
#include <vector>

#include "kicad/kicad_file.h"
#include "kicad/kicad_sch.h"
#include "bridge/kicad/project_inspection.h"
#include "inspection_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const char* const kBoard = R"((kicad_pcb (version 20240108) (generator "pcbnew")
  (net 0 "")
  (net 1 "GND")
  (net 2 "VCC")
  (net 3 "")
  (net 4 "SIG")
  (gr_line (start 0 0) (end 50 0) (layer "Edge.Cuts") (width 0.1))
  (gr_line (start 50 0) (end 50 40) (layer "Edge.Cuts") (width 0.1))
  (gr_line (start 1 1) (end 2 2) (layer "F.SilkS") (width 0.1))
  (footprint "Resistor_SMD:R_0603_1608Metric" (layer "F.Cu") (at 10 20 90)
    (property "Reference" "R1" (at 0 0 0))
    (property "Value" "10k" (at 0 0 0))
    (property "LCSC" "C25804" (at 0 0 0))
    (pad "1" smd roundrect (at 1 0 90) (size 0.8 0.95) (layers "F.Cu" "F.Mask") (net 1 "GND"))
    (pad "2" smd roundrect (at -1 0 90) (size 0.8 0.95) (layers "F.Cu" "F.Mask") (net 2 "VCC")))
  (footprint "Connector:Test" (layer "B.Cu") (at 30 20)
    (property "Reference" "J1" (at 0 0 0))
    (pad "1" thru_hole circle (at 0 0) (size 1.7 1.7) (drill 1.0) (layers "*.Cu" "*.Mask") (net 1 "GND"))
    (pad "2" thru_hole circle (at 0 2.54) (size 1.7 1.7) (drill 1.0) (layers "*.Cu" "*.Mask") (net 2 "VCC"))
    (pad "3" smd rect (at 0 5) (size 1 1) (layers "B.Cu") (net 4 "SIG")))
  (footprint "MountingHole:MountingHole_3.2mm_M3" (layer "F.Cu") (at 5 5)
    (property "Reference" "H1" (at 0 0 0))
    (pad "" np_thru_hole circle (at 0 0) (size 6 6) (drill 3.2) (layers "*.Cu" "*.Mask")))
  (segment (start 0 0) (end 1 1) (width 0.25) (layer "F.Cu") (net 2))
  (via (at 3 3) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") (net 1))
  (zone (net 4) (net_name "SIG") (layer "B.Cu")
    (polygon (pts (xy 0 0) (xy 10 0) (xy 10 10))))
))";

// A schematic of two resistors in series between two labels, as the
// system's own writer puts it.
std::string schematicText() {
  SchComponent r1;
  r1.reference = "R1";
  r1.value = "10k";
  r1.x = 101.6;
  r1.y = 50.8;
  r1.pins = {SchPin{"1", "~", "passive", 97.79, 50.8, ""}, SchPin{"2", "~", "passive", 105.41, 50.8, ""}};
  SchComponent r2 = r1;
  r2.reference = "R2";
  r2.x = 114.3;
  r2.pins = {SchPin{"1", "~", "passive", 110.49, 50.8, ""}, SchPin{"2", "~", "passive", 118.11, 50.8, ""}};
  std::vector<SchWire> wires = {SchWire{105.41, 50.8, 110.49, 50.8, ""}, SchWire{97.79, 50.8, 97.79, 45.72, ""}};
  std::vector<SchLabel> labels = {SchLabel{"IN", 97.79, 45.72, 0, false}, SchLabel{"OUT", 118.11, 50.8, 180, false}};
  return writeKicadSch({r1, r2}, wires, labels);
}

class ProjectInspectionTest : public testing_support::TempDirTest {};

void expectShape(const json& r) {
  ASSERT_TRUE(r.is_object());
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r.size(), 23u);
  const std::pair<const char*, const char*> counted[] = {{"components_count", "components"},
                                                         {"wires_count", "wires"},
                                                         {"labels_count", "labels"},
                                                         {"nets_count", "nets"},
                                                         {"footprints_count", "footprints"},
                                                         {"tracks_count", "tracks"},
                                                         {"vias_count", "vias"},
                                                         {"zones_count", "zones"},
                                                         {"mounting_holes_count", "mounting_holes"},
                                                         {"unrouted_nets_count", "unrouted_nets"}};
  for (const auto& [count, list] : counted) {
    ASSERT_TRUE(r[list].is_array()) << list;
    ASSERT_TRUE(r[count].is_number_unsigned()) << count;
    EXPECT_EQ(r[count].get<std::size_t>(), r[list].size()) << count;
  }
  ASSERT_TRUE(r["board_outline"].is_object());
  EXPECT_EQ(r["board_outline"]["segments"].get<std::size_t>(), r["board_outline"]["lines"].size());
  EXPECT_TRUE(r["path"].is_string());
}

TEST_F(ProjectInspectionTest, BoardText) {
  json r = inspectProject({{"sexp", kBoard}});
  expectShape(r);
  EXPECT_EQ(r["path"], "");
  EXPECT_EQ(r["components"], json::array());
  EXPECT_EQ(r["wires"], json::array());
  // Without a schematic netlist the board's declared nets: code 0 and
  // unnamed nets left out.
  EXPECT_EQ(r["nets"], json::parse(R"([{"code":1,"name":"GND"},{"code":2,"name":"VCC"},{"code":4,"name":"SIG"}])"));
  EXPECT_EQ(r["board_outline"]["width_mm"], 50.0);
  EXPECT_EQ(r["board_outline"]["height_mm"], 40.0);
  EXPECT_EQ(r["board_outline"]["lines"], json::parse(R"([{"x1":0.0,"y1":0.0,"x2":50.0,"y2":0.0},
                                                          {"x1":50.0,"y1":0.0,"x2":50.0,"y2":40.0}])"));

  ASSERT_EQ(r["footprints_count"], 3u);
  const json& r1 = r["footprints"][0];
  EXPECT_EQ(r1["reference"], "R1");
  EXPECT_EQ(r1["value"], "10k");
  EXPECT_EQ(r1["lcsc"], "C25804");
  EXPECT_EQ(r1["footprint"], "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(r1["rotation"], 90.0);
  EXPECT_EQ(r1["layer"], "F.Cu");
  // The footprint turned by 90 degrees turns its pad offsets with it, as
  // KiCad places them; rel_x and rel_y stay as the file gives them.
  EXPECT_EQ(r1["pads"][0], json::parse(R"({"number":"1","type":"smd","shape":"roundrect","x":10.0,"y":19.0,
    "rel_x":1.0,"rel_y":0.0,"size_x":0.8,"size_y":0.95,"rotation":90.0,"drill":0.0,"layer":"F.Cu","net_code":1,"net":"GND"})"));
  // Each pad's angle in the board frame, as pcbnew orients it: the file's
  // absolute angle (none: 0), whatever the footprint's.
  EXPECT_EQ(r["footprints"][1]["pads"][2]["rotation"], 0.0);
  EXPECT_EQ(r1["pads"][1]["x"], 10.0);
  EXPECT_EQ(r1["pads"][1]["y"], 21.0);
  const json& j1 = r["footprints"][1];
  EXPECT_EQ(j1["pads"][1]["x"], 30.0);
  EXPECT_EQ(j1["pads"][1]["y"], 22.54);
  EXPECT_EQ(j1["pads"][1]["drill"], 1.0);

  EXPECT_EQ(r["tracks"], json::parse(R"([{"x1":0.0,"y1":0.0,"x2":1.0,"y2":1.0,"width":0.25,"layer":"F.Cu",
    "net_code":2,"net":"VCC"}])"));
  EXPECT_EQ(r["vias"], json::parse(R"([{"x":3.0,"y":3.0,"size":0.6,"drill":0.3,"net_code":1,"net":"GND"}])"));
  EXPECT_EQ(r["zones"], json::parse(R"([{"net":"SIG","net_code":4,"layer":"B.Cu","layers":["B.Cu"],
    "points":[{"x":0.0,"y":0.0},{"x":10.0,"y":0.0},{"x":10.0,"y":10.0}]}])"));
  // The mounting hole is a footprint as well.
  EXPECT_EQ(r["footprints"][2]["reference"], "H1");
  EXPECT_EQ(r["mounting_holes"], json::parse(R"([{"x":5.0,"y":5.0,"drill":3.2,"pad":6.0}])"));
  // GND has two pads and only a via; VCC has a track; SIG a single pad.
  EXPECT_EQ(r["unrouted_nets"], json::parse(R"(["GND"])"));
}

// The board box holds every Edge.Cuts shape: arcs by the extremes they
// pass, circles, polygons, and the edge drawings of footprints turned with
// their footprint.
TEST_F(ProjectInspectionTest, BoardBoxHoldsEveryEdgeShape) {
  struct Case {
    const char* shapes;
    double width;
    double height;
  };
  // clang-format off
  const Case cases[] = {
      {R"((gr_line (start 0 0) (end 10 0) (layer "Edge.Cuts"))
          (gr_arc (start 0 0) (mid 5 -5) (end 10 0) (layer "Edge.Cuts")))", 10, 5},
      {R"((gr_arc (start 10 0) (mid 5 -5) (end 0 0) (layer "Edge.Cuts")) (gr_arc (start 0 0) (mid 0.2 0.6) (end 1 1) (layer "F.SilkS")))", 10, 5},
      {R"((gr_circle (center 5 5) (end 8 5) (layer "Edge.Cuts")))", 6, 6},
      {R"((gr_poly (pts (xy 0 0) (xy 4 0) (xy 4 3)) (layer "Edge.Cuts")))", 4, 3},
      {R"((gr_line (start 45 50) (end 50 50) (layer "Edge.Cuts"))
          (footprint "X:Y" (layer "F.Cu") (at 50 50 90) (fp_line (start 0 0) (end 10 0) (layer "Edge.Cuts"))))", 5, 10},
  };
  // clang-format on
  for (const Case& c : cases) {
    const std::string board = std::string("(kicad_pcb (version 20240108) (generator \"pcbnew\") ") + c.shapes + ")";
    json r = inspectProject({{"sexp", board}});
    ASSERT_EQ(r["ok"], true) << c.shapes;
    EXPECT_NEAR(r["board_outline"]["width_mm"].get<double>(), c.width, 1e-9) << c.shapes;
    EXPECT_NEAR(r["board_outline"]["height_mm"].get<double>(), c.height, 1e-9) << c.shapes;
  }
}

// An arc track is a track: counted, reported with its mid point, and its
// net is routed (GND has two pads and only a via in the board above).
TEST_F(ProjectInspectionTest, ArcTracksAreTracks) {
  std::string board = kBoard;
  board.insert(board.rfind(')'),
               R"(  (arc (start 10 20) (mid 12 18) (end 14 20) (width 0.3) (layer "B.Cu") (net 1) (uuid "a"))
)");
  json before = inspectProject({{"sexp", kBoard}});
  json r = inspectProject({{"sexp", board}});
  expectShape(r);
  EXPECT_EQ(before["unrouted_nets"], json::array({"GND"}));
  EXPECT_EQ(r["unrouted_nets"], json::array());
  ASSERT_EQ(r["tracks_count"], 2u);
  EXPECT_EQ(r["tracks"][1], json::parse(R"({"x1":10.0,"y1":20.0,"x2":14.0,"y2":20.0,"mid_x":12.0,"mid_y":18.0,
      "width":0.3,"layer":"B.Cu","net_code":1,"net":"GND"})"));
  EXPECT_FALSE(r["tracks"][0].contains("mid_x"));
}

// A zone names every layer it fills ("layers", with KiCad's short forms
// written out) and its outline's arcs come as chords within 0.005 mm.
TEST_F(ProjectInspectionTest, ZonesKeepEveryLayerAndTheirOutlineArcs) {
  const char* const board = R"((kicad_pcb (version 20240108) (generator "pcbnew")
  (layers (0 "F.Cu" signal) (4 "In1.Cu" signal) (6 "In2.Cu" signal) (2 "B.Cu" signal) (25 "Edge.Cuts" user))
  (net 0 "") (net 1 "GND")
  (zone (net 1) (net_name "GND") (layers "F.Cu" "B.Cu") (polygon (pts (xy 0 0) (xy 10 0) (xy 10 10))))
  (zone (net 1) (net_name "GND") (layers "In1.Cu" "In2.Cu") (polygon (pts (xy 0 0) (xy 10 0) (xy 10 10))))
  (zone (net 1) (net_name "GND") (layers "F&B.Cu") (polygon (pts (xy 0 0) (xy 10 0) (xy 10 10))))
  (zone (net 1) (net_name "GND") (layers "*.Cu") (polygon (pts (xy 0 0) (xy 10 0) (xy 10 10))))
  (zone (net 1) (net_name "GND") (layer "In2.Cu")
    (polygon (pts (xy 0 0) (arc (start 10 0) (mid 12.071068 5) (end 10 10)) (xy 0 10))))
)
)";
  const json r = inspectProject({{"sexp", board}});
  expectShape(r);
  ASSERT_EQ(r["zones"].size(), 5u);
  const json layers[] = {
      {"F.Cu", "B.Cu"}, {"In1.Cu", "In2.Cu"}, {"F.Cu", "B.Cu"}, {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}, {"In2.Cu"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r["zones"][i]["layers"], layers[i]) << i;
    EXPECT_EQ(r["zones"][i]["layer"], layers[i][0]) << i;
  }
  // The arc's corners lie on its circle around (5, 5), from its start to its
  // end, and its chords reach its rightmost point within 0.005 mm.
  const json& points = r["zones"][4]["points"];
  ASSERT_GT(points.size(), 10u);
  EXPECT_EQ(points[1], json::parse(R"({"x":10.0,"y":0.0})"));
  EXPECT_EQ(points[points.size() - 2], json::parse(R"({"x":10.0,"y":10.0})"));
  double right = 0;
  for (std::size_t i = 1; i + 1 < points.size(); ++i) {
    const double x = points[i]["x"].get<double>(), y = points[i]["y"].get<double>();
    EXPECT_NEAR(std::hypot(x - 5, y - 5), std::hypot(5, 5), 1e-6) << i;
    right = std::max(right, x);
  }
  EXPECT_NEAR(right, 5 + std::hypot(5, 5), 0.005);
}

TEST_F(ProjectInspectionTest, SchematicText) {
  json r = inspectProject({{"sexp", schematicText()}, {"file_path", "/only/echoed.kicad_sch"}});
  expectShape(r);
  EXPECT_EQ(r["path"], "/only/echoed.kicad_sch");
  ASSERT_EQ(r["components_count"], 2u);
  const json& r1 = r["components"][0];
  EXPECT_EQ(r1["reference"], "R1");
  EXPECT_EQ(r1["value"], "10k");
  EXPECT_EQ(r1["lib_id"], "Device:R");
  EXPECT_EQ(r1["x"], 101.6);
  ASSERT_EQ(r1["pins"].size(), 2u);
  EXPECT_EQ(r1["pins"][0]["number"], "1");
  EXPECT_NEAR(r1["pins"][0]["x"].get<double>(), 97.79, 1e-9);
  EXPECT_NEAR(r1["pins"][0]["y"].get<double>(), 50.8, 1e-9);
  // Every pin carries the net the netlist gives it.
  EXPECT_EQ(r1["pins"][0]["net"], "/IN");
  EXPECT_EQ(r1["pins"][1]["net"], "Net-(R1-Pad2_1)");
  EXPECT_EQ(r["components"][1]["pins"][1]["net"], "/OUT");
  EXPECT_EQ(r["wires_count"], 2u);
  EXPECT_EQ(r["labels"][1], json::parse(R"({"name":"OUT","x":118.11,"y":50.8,"angle":180.0,"is_power":false})"));
  std::vector<std::string> nets;
  for (const json& n : r["nets"]) {
    std::string line = n["name"].get<std::string>() + ":";
    for (const json& node : n["nodes"])
      line += " " + node["ref"].get<std::string>() + "." + node["pin"].get<std::string>();
    nets.push_back(line);
  }
  EXPECT_EQ(nets, (std::vector<std::string>{"/IN: R1.1", "/OUT: R2.2", "Net-(R1-Pad2_1): R1.2 R2.1"}));
  EXPECT_EQ(r["footprints"], json::array());
  EXPECT_EQ(r["board_outline"], json::parse(R"({"width_mm":0.0,"height_mm":0.0,"segments":0,"lines":[]})"));
  EXPECT_EQ(r["unrouted_nets"], json::array());
}

TEST_F(ProjectInspectionTest, ProjectFilesAndFolders) {
  put("proj/demo.kicad_sch", schematicText());
  put("proj/demo.kicad_pcb", kBoard);
  put("proj/demo.kicad_pro", "{}");
  put("proj/notes.txt", "not KiCad");

  // A project file brings its schematic and its board; the schematic's
  // netlist wins over the board's net table.
  json pro = inspectProject({{"project_path", (dir_ / "proj/demo.kicad_pro").string()}});
  expectShape(pro);
  EXPECT_EQ(pro["components_count"], 2u);
  EXPECT_EQ(pro["footprints_count"], 3u);
  EXPECT_EQ(pro["nets"][0]["name"], "/IN");
  // So does the schematic; the board alone does not bring the schematic.
  EXPECT_EQ(inspectProject({{"schematic_path", (dir_ / "proj/demo.kicad_sch").string()}})["footprints_count"], 3u);
  json board = inspectProject({{"pcb_path", (dir_ / "proj/demo.kicad_pcb").string()}});
  EXPECT_EQ(board["components_count"], 0u);
  EXPECT_EQ(board["footprints_count"], 3u);
  // A folder with a project file: that project, as its project file gives
  // it; the folder's other schematics and boards are not part of it.
  put("proj/b_copy.kicad_pcb", kBoard);
  put("proj/unused.kicad_sch", schematicText());
  json folder = inspectProject({{"path", (dir_ / "proj").string()}});
  expectShape(folder);
  EXPECT_EQ(folder["path"], (dir_ / "proj").string());
  json same = folder;
  same["path"] = pro["path"];
  EXPECT_EQ(same, pro);
  // A folder with several projects names them and reads none.
  put("proj/second.kicad_pro", "{}");
  EXPECT_EQ(
      inspectProject({{"project_path", (dir_ / "proj").string()}}),
      (json{{"ok", false},
            {"error", "KiCad project folder " + (dir_ / "proj").string() +
                          " holds 2 projects (demo.kicad_pro, second.kicad_pro); name one of them as the path"}}));
  // A folder without a project file: every schematic and board in it, in name order.
  put("loose/demo.kicad_sch", schematicText());
  put("loose/demo.kicad_pcb", kBoard);
  put("loose/b_copy.kicad_pcb", kBoard);
  json loose = inspectProject({{"path", (dir_ / "loose").string()}});
  expectShape(loose);
  EXPECT_EQ(loose["components_count"], 2u);
  EXPECT_EQ(loose["footprints_count"], 6u);  // both boards
  EXPECT_EQ(loose["vias_count"], 2u);

  // Two schematics in one folder, neither opening the other, are two
  // projects: each keeps its components; their root-sheet labels IN are
  // two local nets of one name, "/IN".
  put("two/a.kicad_sch", schematicText());
  put("two/b.kicad_sch", schematicText());
  json two = inspectProject({{"path", (dir_ / "two").string()}});
  EXPECT_EQ(two["components_count"], 4u);
  EXPECT_EQ(two["labels_count"], 4u);
  EXPECT_EQ(two["nets"][0]["nodes"].size(), 2u);  // IN reaches R1.1 of both copies

  // Any other extension is loaded by its content.
  put("other/board.txt", kBoard);
  EXPECT_EQ(inspectProject({{"path", (dir_ / "other/board.txt").string()}})["footprints_count"], 3u);
}

TEST_F(ProjectInspectionTest, PathArgumentPrecedence) {
  fs::path sch = put("p/demo.kicad_sch", schematicText());
  fs::path pcb = put("q/other.kicad_pcb", kBoard);
  // file_path beats pcb_path and path; project_path beats them all, even empty.
  json r = inspectProject({{"pcb_path", pcb.string()}, {"file_path", sch.string()}, {"path", pcb.string()}});
  expectShape(r);
  EXPECT_EQ(r["path"], sch.string());
  EXPECT_EQ(r["components_count"], 2u);
  EXPECT_EQ(r["footprints_count"], 0u);
  EXPECT_EQ(
      inspectProject({{"project_path", ""}, {"file_path", sch.string()}}),
      json::parse(R"({"ok":false,"error":"kicad_inspect_project requires 'project_path', 'file_path', or 'sexp'"})"));
  EXPECT_EQ(inspectProject({{"schematic_path", sch.string()}, {"pcb_path", pcb.string()}})["components_count"], 2u);
}

TEST_F(ProjectInspectionTest, Failures) {
  put("proj/demo.kicad_pcb", kBoard);
  put("proj/bad.kicad_sch", "(kicad_sch (symbol");
  put("empty/readme.md", "x");
  put("odd.kicad_sch", "(kicad_symbol_lib (symbol \"R\"))");
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::object(), kInspectRequiresMessage},
      {{{"sexp", ""}}, kInspectRequiresMessage},
      {{{"project_path", (dir_ / "proj/none.kicad_pro").string()}},
       "KiCad file not found: " + (dir_ / "proj/none.kicad_pro").string()},
      // The missing schematic decides, although its board exists.
      {{{"file_path", (dir_ / "proj/demo.kicad_sch").string()}},
       "KiCad file not found: " + (dir_ / "proj/demo.kicad_sch").string()},
      {{{"path", (dir_ / "empty").string()}}, "KiCad file not found: " + (dir_ / "empty").string()},
      {{{"path", (dir_ / "proj/bad.kicad_sch").string()}}, "Unclosed parenthesis in S-expression"},
      {{{"path", (dir_ / "odd.kicad_sch").string()}}, "Unrecognized KiCad root node 'kicad_symbol_lib'"},
      {{{"sexp", "(kicad_pro)"}}, "Unrecognized KiCad root node 'kicad_pro'"},
      {{{"sexp", "(("}}, "Unclosed parenthesis in S-expression"},
      {json::array(), "kicad_inspect_project arguments must be a JSON object"},
      {{{"file_path", 7}}, "kicad_inspect_project argument 'file_path' must be a string"},
      {{{"sexp", true}}, "kicad_inspect_project argument 'sexp' must be a string"},
  };
  for (const Case& c : cases) {
    json r = inspectProject(c.args);
    EXPECT_EQ(r, (json{{"ok", false}, {"error", c.error}})) << c.args.dump();
  }
  // A loader failure in a folder stops at once, whatever comes after it.
  json r = inspectProject({{"path", (dir_ / "proj").string()}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "Unclosed parenthesis in S-expression");
}

TEST_F(ProjectInspectionTest, CandidatesThatAreNoRegularFilesAreSkipped) {
  // A folder named like a candidate is passed over (FIFOs: the POSIX file).
  fs::create_directories(dir_ / "proj/sub.kicad_sch");
  put("proj/z.kicad_pcb", kBoard);
  json r = inspectProject({{"path", (dir_ / "proj").string()}});
  expectShape(r);
  EXPECT_EQ(r["footprints_count"], 3u);
}

TEST_F(ProjectInspectionTest, OversizedFilesAreRefused) {
  // A sparse file just over the cap: refused by its size, never read.
  fs::path big = dir_ / "huge.kicad_pcb";
  put("huge.kicad_pcb", "(kicad_pcb");
  fs::resize_file(big, kKicadMaxFileBytes + 1);
  json r = inspectProject({{"path", big.string()}});
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "KiCad file is too large: " + big.string()}}));
}

}  // namespace
}  // namespace tesvo
