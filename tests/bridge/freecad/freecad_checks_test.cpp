// The pure rules of the FreeCAD bridge: the result checks, the view set, the
// script guard and the file-name rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/freecad/freecad_files.h"
#include "bridge/freecad/freecad_result_checks.h"
#include "bridge/freecad/freecad_tool_handler.h"

namespace tesvo {
namespace {

// The default inspection model: bodies 8500 mm³, box 40 × 30 × 20, one hole.
json defaultInspection() {
  // Gives no top-level volume_mm3, bbox_mm, holes_count or watertight, so the checks have to work
  // from the bodies, the bounding_box and the length of the holes list. Rows in the tables below
  // add one of those members to show which source wins.
  return json{{"ok", true},
              {"bodies", json::array({json{{"name", "Body001"}, {"volume_mm3", 8500.0}, {"watertight", true}}})},
              {"bounding_box",
               json{{"x_min", 0.0}, {"y_min", 0.0}, {"z_min", 0.0}, {"x_max", 40.0}, {"y_max", 30.0}, {"z_max", 20.0}}},
              {"holes", json::array({json{{"name", "ShaftHole"}}})}};
}

TEST(FreeCadResultChecks, SpecValidationTable) {
  struct Case {
    const char* what;
    json result;
    json spec;
    bool passed;
    // Compared as an ordered array, so the row with several violations also fixes their order:
    // solidity, extents by axis, volume, holes.
    std::vector<std::string> violations;
  };
  const json model = defaultInspection();
  // The body itself still says watertight, so the document-level flag alone must be enough to fail
  // the check.
  json leaky = model;
  leaky["watertight"] = false;
  json openBody = model;
  // The reverse of leaky: one open body fails the document although no top-level flag is present.
  openBody["bodies"][0]["watertight"] = false;
  json counted = model;
  // The holes list still has one entry, so an expected count of 3 passes only if this member is
  // preferred to the list.
  counted["holes_count"] = 3;
  json listed = model;
  listed["bbox_mm"] = json::array({10, 10, 10});
  // clang-format off
  const std::vector<Case> cases = {
      {"all match", model,
       {{"expected_bbox_mm", {40, 30, 20}}, {"expected_volume_mm3", 8500}, {"expected_holes_count", 1}}, true, {}},
      {"Z off by 1 > 0.5", model, {{"expected_bbox_mm", {40, 30, 21}}}, false,
       {"Bounding box Z dimension outside tolerance"}},
      {"deviation equal to the tolerance", model, {{"expected_bbox_mm", {40, 30, 20.5}}}, true, {}},
      {"own tolerance", model, {{"expected_bbox_mm", {41, 29, 20}}, {"bbox_tolerance_mm", 1.0}}, true, {}},
      {"volume 9000: 500 > 450", model, {{"expected_volume_mm3", 9000}}, false,
       {"Volume outside tolerance of expected_volume_mm3"}},
      {"volume 8900: 400 <= 445", model, {{"expected_volume_mm3", 8900}}, true, {}},
      {"volume with 10 %", model, {{"expected_volume_mm3", 9000}, {"volume_tolerance_pct", 10}}, true, {}},
      {"holes 1.0 is not checked", model, {{"expected_holes_count", 1.0}}, true, {}},
      {"holes 2", model, {{"expected_holes_count", 2}}, false, {"Holes count does not match expected_holes_count"}},
      {"holes_count wins over the list", counted, {{"expected_holes_count", 3}}, true, {}},
      {"bbox_mm wins over bounding_box", listed, {{"expected_bbox_mm", {10, 10, 10}}}, true, {}},
      {"not watertight", leaky, json::object(), false,
       {"Document contains non-manifold or non-watertight solid bodies"}},
      {"open body", openBody, json::object(), false,
       {"Document contains non-manifold or non-watertight solid bodies"}},
      {"solidity not required", leaky, {{"require_watertight_manifold", false}}, true, {}},
      {"expected extents that are not numbers count as absent", model, {{"expected_bbox_mm", {"a", 30, 20}}}, true,
       {}},
      {"violations in order", leaky,
       {{"expected_bbox_mm", {1, 30, 2}}, {"expected_volume_mm3", 1}, {"expected_holes_count", 0}}, false,
       {"Document contains non-manifold or non-watertight solid bodies", "Bounding box X dimension outside tolerance",
        "Bounding box Z dimension outside tolerance", "Volume outside tolerance of expected_volume_mm3",
        "Holes count does not match expected_holes_count"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The annotation changes its argument in place, so each row works on a copy and the shared
    // models stay as they were.
    json result = c.result;
    annotateFreeCadResult(result, json{{"spec", c.spec}}, nullptr);
    const json& block = result["spec_validation"];
    EXPECT_EQ(block["passed"], c.passed) << c.what;
    // An empty vector becomes an empty JSON array, so a passing result must still carry a
    // violations array, not null or a missing member.
    EXPECT_EQ(block["violations"], json(c.violations)) << c.what;
    // The block has the same nine members whichever expectations the spec gives, even for an empty
    // spec.
    EXPECT_EQ(block.size(), 9u) << c.what;
    EXPECT_FALSE(result.contains("volumetric_diff")) << c.what;
  }

  // The figures of the default model, and the manifold figure unadjusted.
  json result = defaultInspection();
  result["watertight"] = false;
  annotateFreeCadResult(result, json{{"spec", {{"require_watertight_manifold", false}}}}, nullptr);
  // Waiving the requirement removes the violation, not the finding: the measured state is still
  // reported as false.
  EXPECT_EQ(result["spec_validation"]["manifold_valid"], false);
  EXPECT_EQ(result["spec_validation"]["actual_bbox_mm"], json::array({40.0, 30.0, 20.0}));
  EXPECT_EQ(result["spec_validation"]["actual_volume_mm3"], 8500.0);
  EXPECT_EQ(result["spec_validation"]["actual_holes_count"], 1);
  // JSON numbers compare equal across types, so the check against 1 would also accept 1.0; the
  // type needs its own check.
  EXPECT_TRUE(result["spec_validation"]["actual_holes_count"].is_number_integer());
}

TEST(FreeCadResultChecks, VolumetricDiffTable) {
  struct Case {
    const char* what;
    json result;
    json args;
    // Not owned; null stands for no previous model. The models pointed to are locals that outlive
    // the table.
    const json* previous;
    json expected;  // shared, added, removed, net, iou
  };
  const json model = defaultInspection();
  // Without extents the overlap is 0 even when the model is compared with itself. Its 100 mm³
  // therefore counts as both added and removed, for a net change of 0 and a ratio of 0.
  const json noExtents{{"ok", true}, {"volume_mm3", 100.0}};
  // The minima are left out, yet the box must still count as 20 × 30 × 20. It lies inside the 40 ×
  // 30 × 20 box, so the whole smaller volume of 4000 is shared, 8500 - 4000 = 4500 is added, and
  // the ratio is 4000 / 8500.
  const json earlier{{"volume_mm3", 4000.0}, {"bounding_box", {{"x_max", 20.0}, {"y_max", 30.0}, {"z_max", 20.0}}}};
  // clang-format off
  const std::vector<Case> cases = {
      {"no previous model: itself", model, {{"compare_previous", true}}, nullptr, {8500.0, 0.0, 0.0, 0.0, 1.0}},
      {"no extents: no overlap", noExtents, {{"compare_previous", true}}, nullptr, {0.0, 100.0, 100.0, 0.0, 0.0}},
      {"snapshot", model, {{"previous_snapshot", {{"volume_mm3", 5000}, {"bbox_mm", {40, 30, 20}}}}}, nullptr,
       {5000.0, 3500.0, 0.0, 3500.0, 0.5882352941176471}},
      {"snapshot wins over the previous model", model,
       {{"compare_previous", true}, {"previous_snapshot", {{"volume_mm3", 5000}, {"bbox_mm", {40, 30, 20}}}}}, &earlier,
       {5000.0, 3500.0, 0.0, 3500.0, 0.5882352941176471}},
      // Half the box overlaps: ratio 1 (the smaller box lies inside), shared 4000.
      {"previous model", model, {{"compare_previous", true}}, &earlier, {4000.0, 4500.0, 0.0, 4500.0, 4000.0 / 8500.0}},
      {"args volume replaces V", model, {{"compare_previous", true}, {"volume_mm3", 100}}, nullptr,
       {100.0, 0.0, 0.0, 0.0, 1.0}},
  };
  // clang-format on
  for (const Case& c : cases) {
    json result = c.result;
    annotateFreeCadResult(result, c.args, c.previous);
    const json& diff = result["volumetric_diff"];
    // Stops the test here on failure, since the lookups by key below need an object.
    ASSERT_TRUE(diff.is_object()) << c.what;
    EXPECT_EQ(diff.size(), 5u) << c.what;
    // Must keep the order of the expected array, because both are read with the same index.
    const char* keys[] = {"shared_volume_mm3", "added_volume_mm3", "removed_volume_mm3", "net_volume_delta_mm3",
                          "iou_ratio"};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_DOUBLE_EQ(diff[keys[i]].get<double>(), c.expected[i].get<double>()) << c.what << " " << keys[i];
      // Reading as double hides the stored type, so this makes sure that even a zero is stored as
      // a floating-point number.
      EXPECT_TRUE(diff[keys[i]].is_number_float()) << c.what;
    }
    EXPECT_FALSE(result.contains("spec_validation")) << c.what;
  }
}

TEST(FreeCadResultChecks, ExistingBlocksAndNonObjectsStayAsTheyAre) {
  // Asks for both blocks, and the expected volume of 1 would fail against 8500, so any
  // recomputation below would show as a change.
  const json args{{"spec", {{"expected_volume_mm3", 1}}}, {"compare_previous", true}};
  for (const json& value : {json::array({1, 2}), json(nullptr), json("text")}) {
    json result = value;
    annotateFreeCadResult(result, args, nullptr);
    EXPECT_EQ(result, value);
  }
  json result = defaultInspection();
  // A string is enough to hold the place: the member's presence counts, not its type.
  result["spec_validation"] = "plugin's";
  result["volumetric_diff"] = json{{"iou_ratio", 0.25}};
  const json before = result;
  annotateFreeCadResult(result, args, nullptr);
  EXPECT_EQ(result, before);

  // Wrongly typed members never throw.
  json odd{{"ok", true},           {"volume_mm3", "x"},   {"bodies", {1, "b", nullptr}}, {"bbox_mm", {"a", "b", "c"}},
           {"is_manifold", "yes"}, {"holes_count", "two"}};
  annotateFreeCadResult(odd,
                        json{{"spec", {{"bbox_tolerance_mm", "wide"}, {"expected_volume_mm3", "big"}}},
                             {"compare_previous", "yes"},
                             {"previous_snapshot", {{"bbox_mm", "flat"}}}},
                        nullptr);
  // The unusable expected volume and manifold flag raise no violation; they are passed over like
  // absent ones.
  EXPECT_EQ(odd["spec_validation"]["passed"], true);
  // Neither side has a usable volume here, and the ratio must still come out as 1.0, not as an
  // error or NaN.
  EXPECT_EQ(odd["volumetric_diff"]["iou_ratio"], 1.0);
}

// Case, order, duplicates and extra names do not matter, and the fourth view may be iso, isometric
// or axonometric. Names are not trimmed, so " top" does not count as top.
TEST(FreeCadResultChecks, ViewSetTable) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"Top", "Front", "Right", "ISO"}, true},
      {{"top", "front", "right", "isometric"}, true},
      {{"Top", "front", "RIGHT", "Axonometric"}, true},
      {{"right", "iso", "top", "front", "top", "extra"}, true},
      {{" top", "front", "right", "iso"}, false},
      {{"top", "front"}, false},
      {{"top", "front", "right"}, false},
      {{}, false},
  };
  for (const auto& [views, complete] : cases) {
    EXPECT_EQ(viewSetIsComplete(views), complete) << ::testing::PrintToString(views);
  }
}

TEST(FreeCadScriptGuard, Table) {
  // A reference is Face, Edge or Vertex with one to four digits, the first not 0, standing as a
  // whole word. Face1234 is caught, while Face0, Face12345, myFace3 and Face3_ are not. References
  // are looked for before forbidden calls, so "os.system('x'); s.Edge2" reports Edge2.
  const std::string ref = "Rejected by FreeCAD TNP guard: brittle topological reference '";
  // These are matched as plain substrings, which is why "import websocket" is rejected for socket.
  const std::string token = "Rejected by FreeCAD sandbox guard: forbidden module or call '";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Empty FreeCAD script"},
      {std::string("box = 1\0import os", 17), "FreeCAD script contains null byte"},
      {"shape.Face1.Area", ref + "Face1'"},
      {"e = s.Vertex1234", ref + "Vertex1234'"},
      {"Face1234", ref + "Face1234'"},
      {"Face0 Face12345 myFace3 Face3a Face3_ Vertex0", ""},
      {"fillet(Edge7)", ref + "Edge7'"},
      {"os.system('x'); s.Edge2", ref + "Edge2'"},
      {"a.Edge3 + b.Face4", ref + "Face4'"},  // every Face before any Edge
      {"myFace3 and Face9", ref + "Face9'"},
      {"import websocket", token + "socket'"},
      {"subprocess.run(x); eval(y)", token + "subprocess'"},
      {"os.popen('ls')", token + "os.popen'"},
      {"shutil.rmtree('/')", token + "shutil.rmtree'"},
      {"__import__('os')", token + "__import__'"},
      {"exec(code)", token + "exec('"},
      {"   \n\t ", ""},
      {"import Part\nPart.makeBox(10, 10, 10)\n", ""},
  };
  for (const auto& [script, expected] : cases) {
    // An empty answer means the script is accepted. A script of only whitespace passes; only one
    // of zero length counts as empty.
    EXPECT_EQ(checkFreeCadScript(script), expected) << script;
  }
}

TEST(FreeCadFiles, PlainFileNames) {
  // Dots are refused only when the whole name is "." or "..", so "..." and "a.b" are plain names.
  for (const char* good : {"bracket", "view_Top.png", "a.b", "...", "with space"}) {
    EXPECT_TRUE(isPlainFileName(good)) << good;
  }
  // Uses std::string with an explicit length because a C string would end at the null byte and
  // test just "nul". The backslash is refused on every platform, even where it does not separate
  // folders.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a\\b"), std::string("/abs"), std::string("nul\0x", 5)}) {
    EXPECT_FALSE(isPlainFileName(bad)) << bad;
  }
}

}  // namespace
}  // namespace tesvo
