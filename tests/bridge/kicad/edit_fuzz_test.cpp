// Random edits (fixed seeds) of every KiCad demo project through every
// editing tool: after each edit the file read back holds exactly what was
// asked, and every member and element that was not asked for is as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_schematic_editor.h"
#include "kicad/sexp_splice.h"
#include "edit_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using namespace edit_test;

// Both tests keep a parsed document as their picture of the file. A step draws an edit from that
// picture, lets KiCadSchematicEditor apply it to a scratch copy, parses the file again and
// compares old and new element by element; the new parse then becomes the picture for the next
// step, so edits pile up. Draws come from one generator seeded by the project's name, so a failing
// step can be repeated, but adding or moving a draw changes the ones after it.
const fs::path kDemos = "/usr/share/kicad/demos";
constexpr int kSteps = 24;

// Every demo project (its .kicad_pro) under 20 MB of board, in a fixed order.
std::vector<std::string> demoProjects() {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads end the walk instead of throwing, so an absent demo folder gives an
  // empty list.
  for (auto it = fs::recursive_directory_iterator(kDemos, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".kicad_pro") continue;
    fs::path board = it->path();
    board.replace_extension(".kicad_pcb");
    // A project without a board stays in the list: its board test skips itself and its schematic
    // can still be tested.
    if (fs::exists(board) && fs::file_size(board) > 20u * 1024 * 1024) continue;
    out.push_back(fs::relative(it->path(), kDemos).string());
  }
  // Directory order is unspecified, and the position in this list becomes part of the test's name.
  std::sort(out.begin(), out.end());
  return out;
}

std::string testNameOf(const ::testing::TestParamInfo<std::string>& info) {
  // gtest accepts only letters, digits and underscores here and needs unique names. The index
  // separates projects that share a file name: x/my-board.kicad_pro at index 3 becomes my_board_3.
  std::string name = fs::path(info.param).stem().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + "_" + std::to_string(info.index);
}

// A fixed seed for each project, the same on every platform.
unsigned seedOf(const std::string& name, unsigned salt) {
  // The 32-bit FNV-1a hash, relying on unsigned wrap-around. std::hash would not do, as its values
  // differ between libraries. The salt gives the two tests of a project different sequences.
  unsigned h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return h ^ salt;
}

// Coordinates pass through decimal text on their way to the file and back, so they are not
// compared bit for bit.
bool near(double a, double b) { return std::abs(a - b) < 1e-5; }

// A difference a hair below zero may normalise to just under 360 instead of 0, so both ends count
// as equal.
bool sameAngle(double a, double b) { return near(normalizeDegrees(a - b), 0) || near(normalizeDegrees(a - b), 360); }

// "F.Cu" becomes "B.Cu" and "B.Mask" becomes "F.Mask"; names without either prefix, such as "*.Cu"
// or "In1.Cu", come back unchanged.
std::string otherSide(std::string layer) {
  if (layer.rfind("F.", 0) == 0) layer[0] = 'B';
  else if (layer.rfind("B.", 0) == 0) layer[0] = 'F';
  return layer;
}

// What a footprint record holds beyond its place: value, pads (number,
// net, layers); the layers of every pad turned to the other side when
// flipped.
std::string footprintBody(const KiCadFootprint& fp, bool flipped) {
  // Position, rotation, side and reference are left out, since the caller checks those one by one.
  // Pads are joined in file order, so a reordered pad shows as a difference.
  std::string out = fp.footprint + "|" + fp.value + "|" + fp.lcsc;
  for (const KiCadPad& p : fp.pads) {
    out += "|" + p.number + ":" + p.netName + ":" + (flipped ? otherSide(p.layers) : p.layers);
    for (const std::string& l : p.otherLayers) out += "," + (flipped ? otherSide(l) : l);
  }
  return out;
}

// The full record for footprints an edit did not name: place and body in one string, so a mismatch
// prints readably.
std::string footprintText(const KiCadFootprint& fp) {
  return fp.reference + "@" + formatKicadNumber(fp.x) + "," + formatKicadNumber(fp.y) + "," +
         formatKicadNumber(fp.rotation) + "," + fp.layer + "|" + footprintBody(fp, false);
}

class EditFuzz : public ::testing::TestWithParam<std::string> {
 protected:
  EditFuzz() : dir_("kicad-edit-fuzz") {}
  TempDir dir_;
};

// Board edits: footprints given some of their members, new footprints,
// tracks and vias.
TEST_P(EditFuzz, BoardEditsChangeOnlyWhatTheyGive) {
  fs::path demo = kDemos / GetParam();
  demo.replace_extension(".kicad_pcb");
  if (!fs::exists(demo)) GTEST_SKIP() << "no board";
  const std::string path = dir_.file("b.kicad_pcb");
  fs::copy_file(demo, path);
  std::mt19937 rng(seedOf(GetParam(), 39u));
  // The lambdas hold rng by reference; a copy in each would replay the same numbers. chance(30) is
  // true for the draws 0 to 29 out of 0 to 99.
  auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  // n must not be 0: n - 1 would wrap to the largest size_t. Callers test for empty lists first.
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Within 20 mm of the given value and rounded to 0.01 mm, so that the decimal text in the file
  // can hold it.
  auto coordinate = [&rng](double around) {
    return std::round((around + std::uniform_real_distribution<double>(-20, 20)(rng)) * 100) / 100;
  };
  KiCadDocument doc = readDocument(getFile(path));
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::map<std::string, int> refCount;
    for (const KiCadFootprint& fp : doc.footprints) ++refCount[fp.reference];
    // Edits find a footprint by its reference, so only non-empty references that occur once can be
    // targets. The pointers lead into doc and last until doc is replaced at the end of the step.
    std::vector<const KiCadFootprint*> editable;
    for (const KiCadFootprint& fp : doc.footprints)
      if (!fp.reference.empty() && refCount[fp.reference] == 1) editable.push_back(&fp);
    // 0 adds a footprint, 1 a track, 2 a via; 3 and 4 both change an existing footprint, which
    // gives that case two draws in five. With nothing editable the draw stops at 2.
    const int kind = static_cast<int>(pick(editable.empty() ? 3 : 5));
    json args = {{"pcb_path", path}};
    json item = json::object();
    std::string target;
    const double cx = doc.footprints.empty() ? 50 : doc.footprints[pick(doc.footprints.size())].x;
    const double cy = doc.footprints.empty() ? 50 : doc.footprints[pick(doc.footprints.size())].y;
    if (kind >= 3) {  // an existing footprint, some of its members
      const KiCadFootprint& fp = *editable[pick(editable.size())];
      target = fp.reference;
      item["reference"] = target;
      // Each member is given or omitted on its own, because an omitted one must keep its old
      // value. All six draws can miss, and then the edit names a footprint and must change
      // nothing.
      if (chance(50)) item["x_mm"] = coordinate(fp.x);
      if (chance(50)) item["y_mm"] = coordinate(fp.y);
      if (chance(40)) item["rotation_deg"] = 90.0 * static_cast<double>(pick(4));
      // When the layer is given it is the opposite side, so this is a real flip and the pads'
      // layers must follow.
      if (chance(30)) item["layer"] = fp.layer == "B.Cu" ? "F.Cu" : "B.Cu";
      if (chance(50)) item["value"] = "V" + std::to_string(step);
      if (chance(20)) item["lcsc"] = "C" + std::to_string(1000 + step);
      args["placements"] = json::array({item});
    } else if (kind == 0) {
      target = "FZ" + std::to_string(step);
      item = {{"reference", target},
              {"x_mm", coordinate(cx)},
              {"y_mm", coordinate(cy)},
              {"layer", chance(50) ? "F.Cu" : "B.Cu"}};
      args["placements"] = json::array({item});
    } else if (kind == 1) {
      const double x = coordinate(cx), y = coordinate(cy);
      item = {{"x1", x}, {"y1", y}, {"x2", x + 3}, {"y2", y}, {"width", 0.2}, {"layer", chance(50) ? "F.Cu" : "B.Cu"}};
      // Without a net in the request, the new track is expected to read back with an empty net
      // name.
      if (chance(50) && doc.netNames.size() > 1)
        item["net"] = std::next(doc.netNames.begin(), static_cast<long>(pick(doc.netNames.size())))->second;
      args["tracks"] = json::array({item});
    } else {
      item = {{"x", coordinate(cx)}, {"y", coordinate(cy)}};
      args["vias"] = json::array({item});
    }
    const std::string beforeText = getFile(path);
    json r = KiCadSchematicEditor::applyPcbEdits(args);
    const std::string afterText = getFile(path);
    if (!r.value("ok", false)) {
      // Only a new track or via may be refused (it would touch another
      // net's copper); the file stays as it was.
      EXPECT_TRUE(kind == 1 || kind == 2) << r.dump().substr(0, 300);
      // Since a refusal leaves the file untouched, doc still describes it and the next step can
      // start without parsing again.
      EXPECT_EQ(afterText, beforeText);
      continue;
    }
    KiCadDocument after = readDocument(afterText);
    const std::size_t added = kind == 0 ? 1 : 0;
    // Fatal, because the loop below indexes both lists with the same i. It relies on the editor
    // keeping the footprints' order and adding a new one at the end.
    ASSERT_EQ(after.footprints.size(), doc.footprints.size() + added);
    for (std::size_t i = 0; i < doc.footprints.size(); ++i) {
      const KiCadFootprint& was = doc.footprints[i];
      const KiCadFootprint& now = after.footprints[i];
      if (was.reference != target) {
        EXPECT_EQ(footprintText(now), footprintText(was));
        continue;
      }
      // The default carries the rule: a member in the request must read back as given, one left
      // out must equal the old value.
      EXPECT_TRUE(near(now.x, item.value("x_mm", was.x))) << now.x;
      EXPECT_TRUE(near(now.y, item.value("y_mm", was.y))) << now.y;
      EXPECT_TRUE(sameAngle(now.rotation, item.value("rotation_deg", was.rotation))) << now.rotation;
      EXPECT_EQ(now.layer, item.value("layer", was.layer));
      KiCadFootprint expected = was;
      expected.value = item.value("value", was.value);
      expected.lcsc = item.value("lcsc", was.lcsc);
      // The expected side is the old footprint with the requested value and lcsc, its pad layers
      // turned if the side changed: after a move from F.Cu to B.Cu, a pad on "F.Cu" is expected on
      // "B.Cu".
      EXPECT_EQ(footprintBody(now, false), footprintBody(expected, now.layer != was.layer)) << target;
    }
    if (kind == 0) {
      const KiCadFootprint& made = after.footprints.back();
      EXPECT_EQ(made.reference, target);
      EXPECT_EQ(made.layer, item["layer"]);
      for (const KiCadPad& p : made.pads) EXPECT_FALSE(p.otherLayers.empty()) << "pad " << p.number;
    }
    EXPECT_EQ(after.tracks.size(), doc.tracks.size() + (kind == 1 ? 1 : 0));
    EXPECT_EQ(after.vias.size(), doc.vias.size() + (kind == 2 ? 1 : 0));
    // The count check above does not stop the test, so the smaller size bounds the index.
    for (std::size_t i = 0; i < std::min(doc.tracks.size(), after.tracks.size()); ++i)
      EXPECT_TRUE(near(after.tracks[i].x1, doc.tracks[i].x1) && after.tracks[i].netName == doc.tracks[i].netName);
    if (kind == 1 && after.tracks.size() > doc.tracks.size()) {
      EXPECT_EQ(after.tracks.back().netName, item.value("net", std::string()));
      EXPECT_EQ(after.tracks.back().layer, item["layer"]);
    }
    // The edited file is the starting point of the next step; editable is rebuilt there from the
    // new document.
    doc = std::move(after);
  }
}

// Schematic edits of the root sheet: symbols given some of their members,
// properties, labels and wires.
TEST_P(EditFuzz, SchematicEditsChangeOnlyWhatTheyGive) {
  fs::path demo = kDemos / GetParam();
  demo.replace_extension(".kicad_sch");
  if (!fs::exists(demo)) GTEST_SKIP() << "no schematic";
  const std::string path = dir_.file("s.kicad_sch");
  fs::copy_file(demo, path);
  std::mt19937 rng(seedOf(GetParam(), 3900u));
  auto chance = [&rng](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Snaps to multiples of 1.27 mm: 103 / 1.27 is about 81.1, rounded to 81, which gives 102.87.
  auto gridPoint = [&rng](double around) {
    return std::round((around + std::uniform_real_distribution<double>(-25.4, 25.4)(rng)) / 1.27) * 1.27;
  };
  KiCadDocument doc = readDocument(getFile(path));
  // Flattens a symbol, with its place and extra properties, into one string, so a single
  // comparison catches a change to any member listed here.
  auto text = [](const SchComponent& c) {
    std::string out = c.reference + "|" + c.lib_id + "|" + c.value + "|" + c.footprint + "|" + c.lcsc + "@" +
                      formatKicadNumber(c.x) + "," + formatKicadNumber(c.y) + "," + formatKicadNumber(c.rotation);
    for (const auto& [k, v] : c.properties) out += "|" + k + "=" + v;
    return out;
  };
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::map<std::string, int> refCount;
    for (const SchComponent& c : doc.components) ++refCount[c.reference];
    std::vector<const SchComponent*> editable;
    for (const SchComponent& c : doc.components)
      if (!c.reference.empty() && c.reference[0] != '#' && refCount[c.reference] == 1) editable.push_back(&c);
    // 0 adds a label, 1 a wire, 2 and 3 change members of a symbol, 4 goes through
    // "set_properties". Without an editable symbol only 0 and 1 can come up.
    const int kind = static_cast<int>(pick(editable.empty() ? 2 : 5));
    json args = {{"schematic_path", path}};
    SchComponent expected;
    std::string target;
    const double cx = doc.components.empty() ? 100 : doc.components[pick(doc.components.size())].x;
    const double cy = doc.components.empty() ? 100 : doc.components[pick(doc.components.size())].y;
    if (kind >= 2) {
      const SchComponent& c = *editable[pick(editable.size())];
      target = c.reference;
      // A copy of the symbol that receives the same changes as the request, so what was not asked
      // for stays at its old value.
      expected = c;
      if (kind == 4) {
        // A property through "set_properties".
        const char* names[] = {"Value", "Footprint", "MPN", "Reference"};
        const std::string name = names[pick(4)];
        const std::string value = name == "Reference" ? "FZ" + std::to_string(step) : "P" + std::to_string(step);
        args["set_properties"] = json::array({{{"reference", target}, {"name", name}, {"value", value}}});
        // Value, Footprint and Reference have their own fields in the parsed symbol; only MPN is
        // expected among its properties.
        if (name == "Value") expected.value = value;
        else if (name == "Footprint") expected.footprint = value;
        else if (name == "Reference") expected.reference = value;
        else expected.properties[name] = value;
      } else {
        json item = {{"reference", target}};
        // The assignment runs from right to left: the request stores the grid point and expected
        // takes the same number. If the draw misses, neither is touched.
        if (chance(50)) expected.x = item["x"] = gridPoint(c.x);
        if (chance(50)) expected.y = item["y"] = gridPoint(c.y);
        if (chance(40)) expected.value = item["value"] = "V" + std::to_string(step);
        if (chance(30)) expected.footprint = item["footprint"] = "Fp:F" + std::to_string(step);
        args["components"] = json::array({item});
      }
    } else if (kind == 0) {
      args["labels"] =
          json::array({{{"name", "FZ_" + std::to_string(step)}, {"x", gridPoint(cx)}, {"y", gridPoint(cy)}}});
    } else {
      const double x = gridPoint(cx), y = gridPoint(cy);
      // 5.08 is 4 * 1.27, so the far end lies on the grid as well.
      args["wires"] = json::array({{{"x1", x}, {"y1", y}, {"x2", x + 5.08}, {"y2", y}}});
    }
    json r = KiCadSchematicEditor::applySchematicEdits(args);
    // Unlike board edits, where a track or via may be refused, each schematic edit drawn here must
    // succeed.
    ASSERT_TRUE(r.value("ok", false)) << r.dump().substr(0, 300);
    KiCadDocument after = readDocument(getFile(path));
    ASSERT_EQ(after.components.size(), doc.components.size());
    for (std::size_t i = 0; i < doc.components.size(); ++i) {
      // The target is looked up in the old document, so a symbol just renamed to FZ<step> is still
      // matched by its former reference, while expected holds the new one.
      if (doc.components[i].reference == target) EXPECT_EQ(text(after.components[i]), text(expected));
      else EXPECT_EQ(text(after.components[i]), text(doc.components[i]));
    }
    EXPECT_EQ(after.labels.size(), doc.labels.size() + (kind == 0 ? 1 : 0));
    EXPECT_EQ(after.wires.size(), doc.wires.size() + (kind == 1 ? 1 : 0));
    doc = std::move(after);
  }
}

// The project list is built when gtest registers the tests, before any of them runs; each project
// then gets one board test and one schematic test.
INSTANTIATE_TEST_SUITE_P(Demos, EditFuzz, ::testing::ValuesIn(demoProjects()), testNameOf);

}  // namespace
}  // namespace tesvo
