/*
 * Checks the connectivity audit from its JSON entry point through the board reader to the finished
 * report. The reader tests pin how loosely shaped JSON becomes pads, tracks, vias and pours in one
 * unit, with default sizes, layer names and ids. The net and check tests then run small boards
 * through a shared helper and look at islands, airwires, dangling ends, decoupling distances and
 * schematic sync. A last test compares two pair searches on seeded random boards, where the plain
 * search serves as the reference for the indexed one. The tests share no mutable state, so they
 * can run in any order.
 */
#include "solvers/audits/pcb_audit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace tesvo {
namespace {

// Goes past the entry point, so no accelerator state is needed and the pair search can be chosen.
// Each report that passes through here also has its summary member compared with the text handed
// back separately.
json audit(const json& args, AuditPairSearch search = AuditPairSearch::Indexed) {
  std::string summary;
  json r = pcb_audit_detail::auditPcbConnectivityWith(args, search, summary);
  EXPECT_EQ(r.at("summary"), summary);
  return r;
}

TEST(PcbAuditEntry, NonObjectFailsEmptyObjectPasses) {
  const AcceleratorState state;
  for (const json& args : {json::array(), json("board")}) {
    // Starts as the opposite of the expected result, so the check proves that the call wrote the
    // flag. The empty-object case below starts from false for the same reason.
    bool ok = true;
    std::string message;
    EXPECT_EQ(auditPcbConnectivity(state, args, ok, message),
              (json{{"ok", false}, {"error", "eda_calc_pcb_connectivity_audit requires JSON object arguments"}}));
    EXPECT_FALSE(ok);
  }
  bool ok = false;
  std::string message;
  const json r = auditPcbConnectivity(state, json::object(), ok, message);
  EXPECT_TRUE(ok);
  EXPECT_EQ(message, "Nets 0/0 connected • 0 broken • 0 dangling • 0 unassigned pads • 0 unsynced components");
  // With 0 of 0 nets connected nothing is broken, so an empty board counts as fully connected and
  // in sync.
  EXPECT_EQ(r.at("all_connected"), true);
  EXPECT_EQ(r.at("schematic_pcb_synced"), true);
  EXPECT_TRUE(r.contains("compute_backend"));
  // No tracks: never the device members.
  EXPECT_FALSE(r.contains("gpu_kernel_executed"));
}

TEST(PcbAuditReader, UnitDetection) {
  struct Case {
    const char* args;
    bool mil;
  };
  // Mil is guessed when the unit is absent or empty, a components key is present, neither
  // footprints nor pcb_components is, and a coordinate is large in magnitude: -400 is enough, 300
  // is not. A stated unit settles it, and of those tried just the lower-case "mil" selects mil.
  const Case cases[] = {
      {R"({"components": [], "pads": [{"x": 1200, "y": 40}]})", true},
      {R"({"units": "", "components": [], "pads": [{"x": 10, "y": -400}]})", true},
      {R"({"components": [], "pads": [{"x": 1200, "y": 40}], "footprints": []})", false},
      {R"({"components": [], "pads": [{"x": 1200, "y": 40}], "pcb_components": []})", false},
      {R"({"units": "mm", "components": [], "pads": [{"x": 1200, "y": 40}]})", false},
      {R"({"units": "MIL"})", false},
      {R"({"units": "mil"})", true},
      {R"({"components": [], "pads": [{"x": 300, "y": -300}]})", false},
      {R"({"pads": [{"x": 1200, "y": 40}]})", false},
  };
  for (const Case& c : cases) {
    const AuditBoard b = readAuditBoard(json::parse(c.args));
    EXPECT_EQ(b.milMode, c.mil) << c.args;
    // The touch tolerance is 0.08 mm in both modes: 0.08 * 39.37007874 gives about 3.1496 mil.
    EXPECT_DOUBLE_EQ(b.touchTolerance, c.mil ? 3.1496062992125986 : 0.08) << c.args;
  }
}

TEST(PcbAuditReader, PadSizesNumbersAndLayers) {
  struct Case {
    const char* pad;
    std::string number;
    double sx, sy;
    std::string layer;
  };
  // An integer number becomes text, but 3.0 is passed over in favour of the pad name. In an
  // array-valued pad a round shape needs one size, while RECT with a single size falls back to 0.6
  // by 0.6. A drill of 0.8 raises a 0.5 side to 0.8 and makes the pad MultiLayer even though B.Cu
  // is given, and sides below 0.1 are lifted to 0.1. The polygon gives its extent, 4 by 1, with
  // the pair holding "x" ignored. In the last case size_x beats width, and the missing side takes
  // the default, not the 5.
  const Case cases[] = {
      {R"({"number": 3})", "3", 0.6, 0.6, "TopLayer"},
      {R"({"number": 3.0, "pad": "A1"})", "A1", 0.6, 0.6, "TopLayer"},
      {R"({"pad": ["RECT", 60, 40]})", "", 60, 40, "TopLayer"},
      {R"({"pad": ["round", 0.9]})", "", 0.9, 0.9, "TopLayer"},
      {R"({"pad": ["RECT", 60]})", "", 0.6, 0.6, "TopLayer"},
      {R"({"size_x": 1, "size_y": 0.5, "drill": 0.8, "layer": "B.Cu"})", "", 1, 0.8, "MultiLayer"},
      {R"({"size_x": 0.01, "size_y": 0.01})", "", 0.1, 0.1, "TopLayer"},
      {R"({"width": 2, "height_mm": 3, "layer": 2})", "", 2, 3, "BottomLayer"},
      {R"({"polygon": [0, 0, 4, 0, 4, 1, "x", 9]})", "", 4, 1, "TopLayer"},
      {R"({"hole": ["x", 0.5, 0.9]})", "", 0.9, 0.9, "MultiLayer"},
      {R"({"size_x": 2, "width": 5, "layer": "*.Cu"})", "", 2, 0.6, "MultiLayer"},
  };
  for (const Case& c : cases) {
    const AuditBoard b = readAuditBoard(json{{"pads", json::array({json::parse(c.pad)})}});
    ASSERT_EQ(b.pads.size(), 1u) << c.pad;
    EXPECT_EQ(b.pads[0].number, c.number) << c.pad;
    EXPECT_DOUBLE_EQ(b.pads[0].sizeX, c.sx) << c.pad;
    EXPECT_DOUBLE_EQ(b.pads[0].sizeY, c.sy) << c.pad;
    EXPECT_EQ(b.pads[0].layer, c.layer) << c.pad;
    // A pad without an id is numbered from 1.
    EXPECT_EQ(b.pads[0].id, "pad_1");
  }
}

TEST(PcbAuditReader, FootprintPadsTurnAndKeepTheirSide) {
  // Footprint pads are read only without top-level pads.
  const json both = json::parse(R"({"pads": [{"x": 1, "y": 1}],
      "footprints": [{"reference": "U1", "pads": [{"dx": 1}]}]})");
  AuditBoard b = readAuditBoard(both);
  EXPECT_EQ(b.pads.size(), 1u);
  // The footprint's reference still counts as placed although its pads were not read, which the
  // schematic sync depends on.
  EXPECT_EQ(b.pcbReferences.count("U1"), 1u);

  // The expected cosine and sine are those of the negated angle: 90 degrees gives (0, -1). An
  // offset of (1, 0) therefore becomes (0, -1), and a footprint at (10, 20) puts the pad at (10,
  // 19). rotation_deg wins over rotation. An x_mm is an absolute position, so neither the
  // footprint's place nor its turn applies. A pad's own angle replaces the footprint's instead of
  // adding to it, as 90 with 270 shows, while the offset still turns by the footprint's 90. A pad
  // without a layer takes the footprint's side; its own layer wins.
  struct Case {
    const char* footprint;
    double x, y, cosRot, sinRot;
    std::string layer;
  };
  // clang-format off
  const Case cases[] = {
      {R"({"x": 10, "y": 20, "pads": [{"dx": 1.5, "dy": -0.5}]})", 11.5, 19.5, 1, 0, "TopLayer"},
      {R"({"x": 10, "y": 20, "rotation": 90, "pads": [{"dx": 1, "dy": 0}]})", 10, 19, 0, -1, "TopLayer"},
      {R"({"x": 10, "y": 20, "rotation_deg": 180, "rotation": 90, "pads": [{"rel_x": 1}]})", 9, 20, -1, 0,
       "TopLayer"},
      {R"({"x": 10, "y": 20, "rotation": 90, "pads": [{"x_mm": 3, "rotation": 0}]})", 3, 0, 1, 0, "TopLayer"},
      // A pad's own angle (the inspection's, in the board frame) turns it as
      // a footprint's angle does: KiCad's turn, not the other way.
      {R"({"x": 10, "y": 20, "pads": [{"dx": 0, "rotation": 90}]})", 10, 20, 0, -1, "TopLayer"},
      {R"({"x": 10, "y": 20, "rotation": 90, "pads": [{"dx": 1, "rotation": 270}]})", 10, 19, 0, 1, "TopLayer"},
      {R"({"x": 10, "y": 20, "layer": "B.Cu", "pads": [{"dx": 0}]})", 10, 20, 1, 0, "BottomLayer"},
      {R"({"layer": "B.Cu", "pads": [{"layer": "*.Cu"}]})", 0, 0, 1, 0, "MultiLayer"},
      {R"({"layer": "B.Cu", "pads": [{"layer": "F.Cu"}]})", 0, 0, 1, 0, "TopLayer"},
  };
  // clang-format on
  for (const Case& c : cases) {
    json f = json::parse(c.footprint);
    f["reference"] = "R1";
    b = readAuditBoard(json{{"footprints", json::array({f})}});
    ASSERT_EQ(b.pads.size(), 1u) << c.footprint;
    const AuditPad& p = b.pads[0];
    // The tolerance absorbs rounding, since the cosine of 90 degrees computed in floating point is
    // not exactly 0.
    EXPECT_NEAR(p.x, c.x, 1e-12) << c.footprint;
    EXPECT_NEAR(p.y, c.y, 1e-12) << c.footprint;
    EXPECT_NEAR(p.cosRot, c.cosRot, 1e-12) << c.footprint;
    EXPECT_NEAR(p.sinRot, c.sinRot, 1e-12) << c.footprint;
    EXPECT_EQ(p.layer, c.layer) << c.footprint;
    EXPECT_EQ(p.reference, "R1");
  }
  // A 30 degree footprint: the offset turns by KiCad's rule.
  b = readAuditBoard(json::parse(R"({"footprints": [{"rotation": 30, "pads": [{"dx": 2, "dy": 0}]}]})"));
  // Expected position about (1.732, -1). An angle off the axes catches a swapped sine and cosine
  // that the quarter turns could hide.
  EXPECT_NEAR(b.pads[0].x, 2 * std::cos(M_PI / 6), 1e-12);
  EXPECT_NEAR(b.pads[0].y, -2 * std::sin(M_PI / 6), 1e-12);
}

TEST(PcbAuditReader, TracksViasPours) {
  const AuditBoard b = readAuditBoard(json::parse(R"({
      "tracks": [{"points": [[0, 0], [5, 0], [5, 5]], "net": "A"},
                 {"points": [[9, 9]], "x1": 1, "x2": 2, "width": 0.01},
                 {"points": [{"x": 0, "y": 0}, {"x": 1, "y": 1}]}],
      "vias": [{"size_mm": 0.45}, {"diameter": 0.1}],
      "pours": [{"net": "G", "polygon": [0, 0, "L", 10, 0, 10, 10, "ARC", 90, 0, 10]},
                {"polygon": [0, 0, 1, 0, 1, 1]},
                {"net": "G", "points": [[3, 4]]}],
      "zones": [{"net": "G", "outline": {"points": [[0, 0], [2, 0], [2, 2]]}}],
      "copper_pours": [{"net": "H", "x": 1, "y": 2, "w": 3, "height": 4}]})"));
  // The three-point track gives two segments, the one-point track falls back to its end
  // coordinates and gives one, and the last entry gives none.
  ASSERT_EQ(b.tracks.size(), 3u);
  EXPECT_EQ(b.tracks[0].id, "trk_1");
  // Segments cut from one polyline share an id. The next track is trk_3, not trk_2, because the
  // number follows the segments already stored.
  EXPECT_EQ(b.tracks[1].id, "trk_1");
  EXPECT_EQ(b.tracks[2].id, "trk_3");
  // A missing width becomes 0.25, and 0.01 is raised to the minimum of 0.05. Via diameters have a
  // floor too: 0.1 becomes 0.2 below.
  EXPECT_DOUBLE_EQ(b.tracks[0].width, 0.25);
  EXPECT_DOUBLE_EQ(b.tracks[2].width, 0.05);
  EXPECT_DOUBLE_EQ(b.tracks[2].x1, 1);
  EXPECT_DOUBLE_EQ(b.tracks[2].x2, 2);
  ASSERT_EQ(b.vias.size(), 2u);
  EXPECT_DOUBLE_EQ(b.vias[0].diameter, 0.45);
  EXPECT_DOUBLE_EQ(b.vias[1].diameter, 0.2);
  ASSERT_EQ(b.pours.size(), 4u);
  // The letters are dropped from the flat list, and the arc is reduced to its end point (0, 10),
  // leaving four corners.
  EXPECT_EQ(b.pours[0].vertices, (std::vector<std::pair<double, double>>{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
  EXPECT_EQ(b.pours[1].id, "pour_2");  // the net-less pour took no number
  // One point is too few for a polygon, yet it still gives a valid box, here with its right side
  // at 3.
  EXPECT_TRUE(b.pours[1].bboxValid);
  EXPECT_EQ(b.pours[1].maxX, 3);
  EXPECT_EQ(b.pours[2].vertices.size(), 3u);
  // A rectangle given by corner and size becomes four corners: x runs from 1 to 1 + 3 = 4 and y
  // from 2 to 2 + 4 = 6.
  EXPECT_EQ(b.pours[3].vertices, (std::vector<std::pair<double, double>>{{1, 2}, {4, 2}, {4, 6}, {1, 6}}));
}

// Millimetre keys hold millimetres in mil too, and win in millimetres over
// bare keys that may be mil (an autoroute answer's).
TEST(PcbAuditReader, MillimetreKeysAreMillimetresInEveryUnit) {
  const char* items = R"("pads": [{"x_mm": 2.54, "y_mm": 0, "w_mm": 1.27, "height_mm": 0.254}],
      "tracks": [{"x1_mm": 0, "y1_mm": 0, "x2_mm": 2.54, "y2_mm": 0, "width_mm": 0.254,
                  "x1": 0, "y1": 0, "x2": 100, "y2": 0, "width": 10}],
      "vias": [{"x_mm": 2.54, "y_mm": 0, "size_mm": 0.6, "diameter_mm": 0.5, "diameter": 23.6}])";
  // The same items are read in both units, so each expected length is its millimetre value times
  // k: 2.54 mm stays 2.54 or becomes 100 mil.
  for (const bool mil : {false, true}) {
    const AuditBoard b =
        readAuditBoard(json::parse(std::string("{") + (mil ? R"("units": "mil", )" : "") + items + "}"));
    const double k = mil ? 39.37007874015748 : 1;
    ASSERT_EQ(b.pads.size(), 1u);
    EXPECT_NEAR(b.pads[0].x, 2.54 * k, 1e-9) << mil;
    EXPECT_NEAR(b.pads[0].sizeX, 1.27 * k, 1e-9) << mil;
    EXPECT_NEAR(b.pads[0].sizeY, 0.254 * k, 1e-9) << mil;
    ASSERT_EQ(b.tracks.size(), 1u);
    EXPECT_NEAR(b.tracks[0].x2, 2.54 * k, 1e-9) << mil;  // in mil the bare key, 100
    EXPECT_NEAR(b.tracks[0].width, 0.254 * k, 1e-9) << mil;
    ASSERT_EQ(b.vias.size(), 1u);
    EXPECT_NEAR(b.vias[0].x, 2.54 * k, 1e-9) << mil;
    // Here the choice of key shows in the number. In millimetres size_mm beats both diameters and
    // gives 0.6. In mil the bare 23.6 is taken, and converting 0.6 mm would give about 23.622,
    // well outside the tolerance.
    EXPECT_NEAR(b.vias[0].diameter, mil ? 23.6 : 0.6, 1e-9) << mil;
  }
}

TEST(PcbAuditReader, BoardCoveringPour) {
  AuditBoard b = readAuditBoard(json::parse(R"({"pours": [{"net": "GND"}],
      "board_outline": [{"x1": 0, "y1": 0, "x2": 50, "y2": 0}, {"x1": 50, "y1": 0, "x2": 50, "y2": 40}]})"));
  ASSERT_EQ(b.pours.size(), 1u);
  // A pour with a net but no shape takes the bounding box of the outline segments, even when they
  // do not close.
  EXPECT_EQ(b.pours[0].vertices, (std::vector<std::pair<double, double>>{{0, 0}, {50, 0}, {50, 40}, {0, 40}}));
  b = readAuditBoard(json::parse(R"({"pads": [{"x": 10, "y": 10, "size_x": 2, "size_y": 1}],
      "pours": [{"net": "GND"}, {"net": ""}]})"));
  ASSERT_EQ(b.pours.size(), 1u);
  // Without an outline the pads set the box, each reaching its full size from its centre: 10 - 2 =
  // 8 to 12 in x and 10 - 1 = 9 to 11 in y. The pour with an empty net is left out.
  EXPECT_EQ(b.pours[0].vertices, (std::vector<std::pair<double, double>>{{8, 9}, {12, 9}, {12, 11}, {8, 11}}));
  // With neither an outline nor pads there is no extent to cover, so no pour is made.
  EXPECT_TRUE(readAuditBoard(json::parse(R"({"pours": [{"net": "GND"}]})")).pours.empty());
}

TEST(PcbAuditReader, LayerNamesAndPolygonTest) {
  struct Case {
    json layer;
    std::string want;
  };
  // Integers are taken as layer numbers, and so are digits in a string, but 1.0 and true fall back
  // to the default. Names match with case, so "f.cu" passes through unchanged, as does In5.Cu,
  // which has no normalized name here. In2.Cu becomes InnerLayer2, and 18 becomes InnerLayer4.
  const Case cases[] = {{1, "TopLayer"},           {1.0, "Dflt"},       {"f.cu", "f.cu"},
                        {"In2.Cu", "InnerLayer2"}, {18, "InnerLayer4"}, {"12", "MultiLayer"},
                        {"PTH", "MultiLayer"},     {true, "Dflt"},      {"In5.Cu", "In5.Cu"},
                        {"Bottom", "BottomLayer"}};
  for (const Case& c : cases) EXPECT_EQ(normalizeLayerName(json{{"layer", c.layer}}, "Dflt"), c.want) << c.layer;
  EXPECT_EQ(normalizeLayerName(json::object(), "TopLayer"), "TopLayer");
  // MultiLayer gets a negative index, apart from the single layers. An inner layer that kept its
  // raw name still gets one: In5.Cu gives 5 + 1 = 6.
  EXPECT_EQ(auditLayerIndex("MultiLayer"), -1);
  EXPECT_EQ(auditLayerIndex("In5.Cu"), 6);
  std::map<std::string, int> ids;
  // Ids are handed out from 1 in order of first sight, not by name, and a repeated name gets its
  // earlier id back.
  EXPECT_EQ(auditNetId(ids, "B"), 1);
  EXPECT_EQ(auditNetId(ids, "A"), 2);
  EXPECT_EQ(auditNetId(ids, "B"), 1);

  AuditPour square;
  square.vertices = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // The box is set by hand because the polygon was not built by the reader. The minimum corner
  // keeps its default.
  square.bboxValid = true;
  square.maxX = square.maxY = 10;
  EXPECT_TRUE(pointInOrNearPolygon(square, 5, 5, 0));
  EXPECT_TRUE(pointInOrNearPolygon(square, 10, 5, 0));  // on an edge
  // The margin is inclusive: a point exactly 0.5 from the edge counts as near, one 0.6 away does
  // not.
  EXPECT_TRUE(pointInOrNearPolygon(square, 10.5, 5, 0.5));
  EXPECT_FALSE(pointInOrNearPolygon(square, 10.6, 5, 0.5));
  AuditPour line = square;
  line.vertices = {{0, 0}, {10, 10}};
  // Two vertices enclose no area. The point (9, 1) lies about 5.7 from the diagonal but inside its
  // box, so it is accepted.
  EXPECT_TRUE(pointInOrNearPolygon(line, 9, 1, 0));  // the grown box decides
}

// Two pads of net N 10 mm apart, optionally joined by a track.
json twoPads(bool withTrack, double scale = 1.0, const char* units = "mm") {
  // The second pad and the track end scale together, so the same layout can be written in another
  // unit. Sizes and layers are left to the reader's defaults.
  json args = {{"units", units},
               {"pads",
                {{{"ref", "R1"}, {"number", "1"}, {"net", "N"}, {"x", 0}, {"y", 0}},
                 {{"ref", "R2"}, {"number", "1"}, {"net", "N"}, {"x", 10 * scale}, {"y", 0}}}}};
  if (withTrack) args["tracks"] = {{{"net", "N"}, {"x1", 0}, {"y1", 0}, {"x2", 10 * scale}, {"y2", 0}}};
  return args;
}

TEST(PcbAuditNets, TrackJoinsAirwireMeasures) {
  json r = audit(twoPads(true));
  EXPECT_EQ(r.at("fully_routed_nets"), 1);
  EXPECT_EQ(r.at("all_connected"), true);
  EXPECT_EQ(r.at("dangling_tracks_count"), 0);

  r = audit(twoPads(false));
  ASSERT_EQ(r.at("unrouted_nets_count"), 1);
  // Without the track each pad is an island of its own, and the airwire spans the gap from the
  // first listed pad, 10 mm from centre to centre.
  const json& u = r.at("unrouted_nets")[0];
  EXPECT_EQ(u.at("island_count"), 2);
  EXPECT_EQ(u.at("pad_count"), 2);
  EXPECT_EQ(u.at("airwire").at("distance_mm"), 10.0);
  EXPECT_EQ(u.at("airwire").at("from_ref"), "R1");
  EXPECT_EQ(r.at("summary"), "Nets 0/1 connected • 1 broken • 0 dangling • 0 unassigned pads • 0 unsynced components");

  r = audit(twoPads(false, 39.37, "mil"));
  // The distance is converted and rounded: 393.7 mil is about 9.99998 mm and is reported as 10.0.
  // The end point stays in the board's own unit, hence 393.7.
  EXPECT_EQ(r.at("unrouted_nets")[0].at("airwire").at("distance_mm"), 10.0);
  EXPECT_EQ(r.at("unrouted_nets")[0].at("airwire").at("to_x"), 393.7);
}

TEST(PcbAuditNets, LayerRules) {
  struct Case {
    const char* padLayer;
    const char* trackLayer;
    double drill;
    bool dangling;
  };
  // The drill turns the TopLayer pad into a through pad, so a bottom track reaches it in the third
  // case but not in the first. The last case shows that B.Cu and BottomLayer name the same side.
  const Case cases[] = {{"TopLayer", "BottomLayer", 0, true},
                        {"TopLayer", "TopLayer", 0, false},
                        {"TopLayer", "BottomLayer", 0.8, false},
                        {"B.Cu", "BottomLayer", 0, false}};
  for (const Case& c : cases) {
    json args = {{"pads", {{{"net", "N"}, {"x", 0}, {"y", 0}, {"layer", c.padLayer}, {"drill", c.drill}}}},
                 {"tracks", {{{"net", "N"}, {"x1", 0}, {"y1", 0}, {"x2", 5}, {"y2", 0}, {"layer", c.trackLayer}}}},
                 {"vias", {{{"net", "N"}, {"x", 5}, {"y", 0}}}}};
    const json r = audit(args);
    EXPECT_EQ(r.at("dangling_tracks_count"), c.dangling ? 1 : 0) << c.padLayer << c.drill;
  }
  // A track end on a pad of another net dangles; on a net-less pad it is anchored.
  json args = json::parse(R"({"pads": [{"net": "X", "x": 0, "y": 0}, {"ref": "R5", "x": 5, "y": 0}],
      "tracks": [{"net": "N", "x1": 0, "y1": 0, "x2": 5, "y2": 0}]})");
  const json r = audit(args);
  // Both ends land on copper, but the one at x = 0 meets net X and is the one reported. The pad at
  // x = 5 holds its end and is still counted as unassigned.
  ASSERT_EQ(r.at("dangling_tracks_count"), 1);
  EXPECT_EQ(r.at("dangling_tracks")[0].at("x"), 0.0);
  EXPECT_EQ(r.at("unassigned_pads_count"), 1);
}

TEST(PcbAuditNets, MountingFeatures) {
  struct Case {
    const char* pad;
    bool listed;
  };
  // None of these pads has a net, so just the mounting-hole rules keep one off the list.
  // References H1 and MH3 and the pad number MP match in capitals: h1 and mp do not. The id test
  // accepts lower case, as mh_2 shows.
  const Case cases[] = {{R"({"ref": "H1"})", false},
                        {R"({"ref": "MH3"})", false},
                        {R"({"ref": "R5", "number": "MP"})", false},
                        {R"({"id": "mh_2", "ref": "R5"})", false},
                        {R"({"ref": "R5"})", true},
                        {R"({"ref": "h1"})", true},
                        {R"({"ref": "R5", "number": "mp"})", true}};
  for (const Case& c : cases) {
    const json r = audit(json{{"pads", json::array({json::parse(c.pad)})}});
    EXPECT_EQ(r.at("unassigned_pads_count"), c.listed ? 1 : 0) << c.pad;
  }
}

TEST(PcbAuditNets, AirwireTieKeepsTheFirstPair) {
  // Three islands in a row, 5 apart: (A, B) and (B, C) tie; A-B is met first.
  const json r = audit(json::parse(R"({"pads": [
      {"ref": "A", "net": "N", "x": 0, "y": 0}, {"ref": "B", "net": "N", "x": 5, "y": 0},
      {"ref": "C", "net": "N", "x": 10, "y": 0}]})"));
  const json& a = r.at("unrouted_nets")[0].at("airwire");
  // Island B to C is also 5 apart, but an equal distance does not replace the pair already held,
  // which keeps the report stable for a given pad order.
  EXPECT_EQ(a.at("from_ref"), "A");
  EXPECT_EQ(a.at("to_ref"), "B");
  EXPECT_EQ(r.at("unrouted_nets")[0].at("island_count"), 3);
}

TEST(PcbAuditNets, PoursJoin) {
  json args = json::parse(R"({"pads": [{"net": "GND", "x": 1, "y": 1}, {"net": "GND", "x": 9, "y": 9},
      {"net": "GND", "x": 50, "y": 50, "layer": "B.Cu"}],
      "pours": [{"net": "GND", "points": [[0, 0], [10, 0], [10, 10], [0, 10]]}]})");
  json r = audit(args);
  // The pour joins the two pads inside it. The third is outside the polygon and on the other side,
  // so it remains a second island.
  EXPECT_EQ(r.at("unrouted_nets")[0].at("island_count"), 2);
  EXPECT_EQ(r.at("pours_count"), 1);
  args["pours"][0].erase("points");  // board-covering: the pads' extent, top side only
  r = audit(args);
  EXPECT_EQ(r.at("unrouted_nets")[0].at("island_count"), 2);
  // The box made from the pads already covers the third pad, so the side was all that kept it
  // apart. Moving it to the top joins all three.
  args["pads"][2]["layer"] = "F.Cu";
  EXPECT_EQ(audit(args).at("fully_routed_nets"), 1);
}

TEST(PcbAuditChecks, DecouplingAndSync) {
  // A printf template with three places for the net and one for extra members. U1's second pad is
  // about 21.3 from the capacitor, the first 7.2, so the single warning must report the nearer
  // pad.
  const char* base = R"({"pads": [
      {"ref": "U1", "number": "1", "net": "%s", "x": 0, "y": 0},
      {"ref": "U1", "number": "2", "net": "%s", "x": 0, "y": 20},
      {"ref": "C4", "number": "1", "net": "%s", "x": 7.2, "y": 0}] %s})";
  struct Case {
    const char* net;
    const char* extra;
    int warnings;
  };
  // The default limit is 5 mm, so 7.2 warns, and raising the limit to 10 silences it. GND and AGND
  // are not treated as supply nets, while VDD_CORE is.
  const Case cases[] = {{"+3V3", "", 1},
                        {"+3V3", R"(, "max_decoupling_distance_mm": 10)", 0},
                        {"GND", "", 0},
                        {"AGND", "", 0},
                        {"VDD_CORE", "", 1}};
  char buf[800];
  for (const Case& c : cases) {
    std::snprintf(buf, sizeof buf, base, c.net, c.net, c.net, c.extra);
    const json r = audit(json::parse(buf));
    // Asserted so that a wrong count stops the test before element 0 of a possibly empty list is
    // read.
    ASSERT_EQ(r.at("decoupling_distance_warnings_count"), c.warnings) << buf;
    if (c.warnings == 1) {
      EXPECT_EQ(r.at("decoupling_distance_warnings")[0], (json{{"ic_reference", "U1"},
                                                               {"cap_reference", "C4"},
                                                               {"net", c.net},
                                                               {"distance_mm", 7.2},
                                                               {"limit_mm", 5.0}}));
    }
  }
  // No capacitor on the net: no warning.
  EXPECT_EQ(audit(json::parse(R"({"pads": [{"ref": "U1", "net": "3V3"}]})")).at("decoupling_distance_warnings_count"),
            0);

  const json r = audit(json::parse(R"({"footprints": [{"reference": "R1"}],
      "schematic_components": [{"reference": "R1", "footprint": "f"}, {"reference": "R2", "value": "1k", "footprint": "f"},
        {"reference": "R2"}, {"reference": "#PWR1"}, {"reference": "GND"}, {"reference": "N1", "type": "netflag"},
        {"reference": "Q1", "type": "other"}, {"reference": "Q2", "type": "part"}]})"));
  // R1 is on the board. R2 appears twice in the schematic but is listed once, with the first
  // entry's value. #PWR1, GND, the netflag and the type "other" are not expected on a board. Q2 is
  // listed, with empty text for its missing value and footprint.
  EXPECT_EQ(r.at("unsynced_schematic_components"), (json{{{"reference", "R2"}, {"value", "1k"}, {"footprint", "f"}},
                                                         {{"reference", "Q2"}, {"value", ""}, {"footprint", ""}}}));
  EXPECT_EQ(r.at("schematic_pcb_synced"), false);
}

// Random boards: indexed and all-pairs searches give the same report.
json randomBoard(std::mt19937& rng, int pads, int tracks, double span) {
  std::uniform_real_distribution<double> pos(0, span);
  std::uniform_int_distribution<int> pick(0, 9);
  const char* nets[] = {"", "A", "B", "C", "GND", "+3V3", "A", "B", "GND", "D"};
  const char* layers[] = {"F.Cu", "B.Cu", "*.Cu", "F.Cu", "In1.Cu"};
  json args = {{"pads", json::array()}, {"tracks", json::array()}, {"vias", json::array()}, {"pours", json::array()}};
  for (int i = 0; i < pads; ++i) {
    // References repeat on purpose: U0 to U9 and C0 to C9, about three in ten being U. Repeats
    // give parts several pads, and the mix gives the decoupling check pairs to measure.
    args["pads"].push_back({{"ref", (pick(rng) < 3 ? "U" : "C") + std::to_string(pick(rng))},
                            {"net", nets[pick(rng)]},
                            {"x", pos(rng)},
                            {"y", pos(rng)},
                            {"size_x", 0.5 + pick(rng) * 0.2},
                            {"size_y", 0.5},
                            {"rotation", 15.0 * pick(rng)},
                            {"layer", layers[pick(rng) % 5]}});
  }
  for (int i = 0; i < tracks; ++i) {
    const double x = pos(rng), y = pos(rng);
    // Index 0 is allowed here, so about one track in ten has no net.
    args["tracks"].push_back({{"net", nets[pick(rng)]},
                              {"x1", x},
                              {"y1", y},
                              {"x2", x + pick(rng) - 4.5},
                              {"y2", y + pick(rng) - 4.5},
                              {"layer", layers[pick(rng) % 5]},
                              {"width", 0.2 + 0.1 * pick(rng)}});
  }
  for (int i = 0; i < tracks / 10; ++i) {
    args["vias"].push_back({{"net", nets[pick(rng)]}, {"x", pos(rng)}, {"y", pos(rng)}});
  }
  const double x = pos(rng), y = pos(rng);
  // One 10 by 10 ground pour at a random corner, which may reach past the span that holds the
  // pads.
  args["pours"].push_back({{"net", "GND"}, {"points", {{x, y}, {x + 10, y}, {x + 10, y + 10}, {x, y + 10}}}});
  return args;
}

TEST(PcbAuditIndex, IndexedEqualsReferenceOnRandomBoards) {
  std::mt19937 rng(99);
  for (int round = 0; round < 10; ++round) {
    // The board grows from 30 pads and 40 tracks on a side of 20 to 390 pads and 580 tracks on a
    // side of 92.
    const json board = randomBoard(rng, 30 + 40 * round, 40 + 60 * round, 20 + 8.0 * round);
    // Whole reports are compared, and JSON arrays compare in order, so the indexed search must
    // also match the order of listed items and the choice between tied airwires, not just the
    // counts.
    ASSERT_EQ(audit(board, AuditPairSearch::Indexed), audit(board, AuditPairSearch::Reference)) << round;
  }
}

}  // namespace
}  // namespace tesvo
