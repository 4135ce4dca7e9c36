// The converter's output against KiCad 9 itself: kicad-cli loads every
// schematic and board it writes, the netlist puts each pin in the net of the
// label on its wire, pcbnew puts each pad where the document put it, and
// generated documents of every kind of item load too.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/easyeda/converter/easyeda_conversion.h"
#include "kicad/kicad_file.h"
#include "kicad/sexp.h"
#include "bridge/kicad/peer_test_support.h"
#include "common/json_util.h"
#include "converter_fixtures.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

// Checks converted files by letting KiCad read them and comparing what it understood with what the
// model or document said. The fixture produces a file through the JSON handler or the writer, runs
// kicad-cli or a Python probe on it, and parses the netlist, DRC report or probe output. Two tests
// use fixed inputs with known nets and positions; the third feeds seeded random documents through
// the handler and asks whether KiCad loads the results. Outputs are named after their input file,
// so stems have to differ within a test.
const char* const kKicadCli = "/usr/bin/kicad-cli";
const char* const kPython = "/usr/bin/python3";
// The path is joined at compile time by literal concatenation, so TESVO_SOURCE_DIR has to be
// defined as a string literal.
const char* const kProbe = TESVO_SOURCE_DIR "/tests/bridge/easyeda/converter/converter_pcbnew_probe.py";

using Nodes = std::set<std::pair<std::string, std::string>>;  // (reference, pin)

// Helpers that return a value report problems with EXPECT or ADD_FAILURE, because gtest's ASSERT
// macros need a void function. After a failure they still return something, possibly empty, and
// the test carries on.
class ConverterPeerTest : public peer_test::PeerFolderTest {
 protected:
  ConverterPeerTest() : PeerFolderTest("easyeda-convert-peer") {}

  // Converts document into dir_/name and returns the result.
  json convert(const json& document, const std::string& name, const char* format = "auto") {
    // The document is passed as a JSON value under easyeda_json, and the file is written by the
    // handler itself. The returned result holds the model's components and pins, which the pad
    // check uses later.
    const json r =
        handleEasyEdaConvert({{"easyeda_json", document}, {"format", format}, {"output_path", (dir_ / name).string()}});
    EXPECT_TRUE(r["ok"].get<bool>()) << r["error"];
    return r;
  }

  // KiCad's netlist of a schematic: net name to its nodes.
  std::map<std::string, Nodes> kicadNets(const fs::path& sch) {
    std::map<std::string, Nodes> nets;
    const fs::path file = dir_ / (sch.stem().string() + ".net");
    EXPECT_EQ(run(kKicadCli, {"sch", "export", "netlist", "-o", file.string(), sch.string()}), 0) << sch;
    std::string text, error;
    // The short circuit skips parsing when the file cannot be read, so the message shows the first
    // error. Callers look nets up with operator[], so a missing net compares as an empty node set
    // and fails the expectation without throwing.
    if (!readKicadTextFile(file, text, error) || !peer_test::readKicadNetlistNodes(std::move(text), nets, error))
      ADD_FAILURE() << file << ": " << error;
    return nets;
  }

  // The violation types of kicad-cli's DRC of a board.
  std::multiset<std::string> drcViolations(const fs::path& pcb) {
    const fs::path report = dir_ / (pcb.stem().string() + ".drc.json");
    std::multiset<std::string> types;
    // kicad-cli exits with 0 even when it finds violations unless told otherwise, so this checks
    // that the DRC ran, not that the board passed it.
    EXPECT_EQ(run(kKicadCli, {"pcb", "drc", "--format", "json", "-o", report.string(), pcb.string()}), 0) << pcb;
    std::string text, error;
    EXPECT_TRUE(readKicadTextFile(report, text, error)) << error;
    const auto doc = parseJson(text);
    if (doc && doc->is_object())
      if (const json* v = findMember(*doc, "violations"); v && v->is_array())
        for (const json& item : *v) types.insert(stringOr(item, "type", ""));
    return types;
  }

  // pcbnew's view of each board (see converter_pcbnew_probe.py).
  json pcbnewViews(const std::vector<std::string>& boards) {
    // The script path comes first and the boards follow as its arguments. One Python process
    // handles the whole list, and its output is expected to hold one entry per board in the same
    // order, since callers match them by index.
    std::vector<std::string> args{kProbe};
    args.insert(args.end(), boards.begin(), boards.end());
    std::string out;
    EXPECT_EQ(run(kPython, args, &out), 0);
    const auto doc = parseJson(out);
    EXPECT_TRUE(doc && doc->is_array() && doc->size() == boards.size()) << out.substr(0, 400);
    // Unusable output gives an empty array, so a caller that indexes the result must check its
    // size first.
    return doc && doc->is_array() ? *doc : json::array();
  }

  // Pads of pcbnew's view against the model's pins (board positions).
  static void expectPadsAtPins(const json& view, const json& result) {
    // Keyed by reference and pin number, so the pairs must be unique within a board: two equal
    // pairs would collapse into one entry and the size check below would fail.
    std::map<std::pair<std::string, std::string>, std::pair<double, double>> model;
    for (const json& comp : result["components"])
      for (const json& pin : comp["pins"])
        model[{comp["reference"], pin["number"]}] = {pin["x"].get<double>(), pin["y"].get<double>()};
    // Equal counts catch a lost or extra pad before the positions are compared. A failed ASSERT
    // here leaves this helper only; the calling test goes on with its next board.
    ASSERT_EQ(view["pads"].size(), model.size());
    for (const json& pad : view["pads"]) {
      auto it = model.find({pad["reference"], pad["number"]});
      ASSERT_NE(it, model.end()) << pad.dump();
      // Both sides are board positions in millimetres, so the footprint's place and rotation have
      // been applied by pcbnew. For R1 of the golden board, local -0.8 at x = 10 must come back as
      // 9.2.
      EXPECT_NEAR(pad["pos"][0].get<double>(), it->second.first, 1e-4) << pad.dump();
      EXPECT_NEAR(pad["pos"][1].get<double>(), it->second.second, 1e-4) << pad.dump();
    }
  }
};

TEST_F(ConverterPeerTest, SchematicPinsJoinTheNetsOfTheirLabels) {
  // The golden schematic: R1 at 90 degrees, U:1 at 0.
  EasyEdaConversion golden = converter_test::goldenSchematicModel();
  // The golden model goes straight to the writer, which needs the output path in the struct and
  // reports through its ok and error fields.
  golden.output_path = (dir_ / "golden.kicad_sch").string();
  writeEasyEdaConversion(golden);
  ASSERT_TRUE(golden.ok) << golden.error;
  std::map<std::string, Nodes> nets = kicadNets(dir_ / "golden.kicad_sch");
  // KiCad puts the sheet path before nets named by local labels, hence the slash in /SIG and /VIN.
  // GND comes from a global label and has no prefix.
  EXPECT_EQ(nets["/SIG"], (Nodes{{"R1", "1"}}));
  EXPECT_EQ(nets["GND"], (Nodes{{"R1", "2"}}));
  EXPECT_EQ(nets["/VIN"], (Nodes{{"U:1", "1"}}));

  // Shape strings: R5 at 90 degrees between SDA and GND, J1 at 0 on +5V,
  // C1 at 180 (named by its text record) with its pin on the wire label CLK.
  json shapes = {
      {"shape",
       {"LIB~100~100~Reference`R5~90#@$P~show~0~1~100~90#@$P~show~0~2~100~110", "W~100 90 100 80", "N~100~80~0~x~SDA",
        "W~100 110 100 120", "N~100~120~0~x~GND", "LIB~200~100~Reference`J1#@$P~show~0~1~190~100", "W~190 100 180 100",
        "N~180~100~0~x~+5V", "LIB~300~100~~180#@$P~show~0~1~310~100#@$T~P~0~0~0~#000~Arial~~~~~comment~C1~1~start~g"}}};
  const json r = convert(shapes, "shapes.kicad_sch");
  EXPECT_EQ(r["format"], "kicad_sch");
  nets = kicadNets(dir_ / "shapes.kicad_sch");
  EXPECT_EQ(nets["/SDA"], (Nodes{{"R5", "1"}}));
  EXPECT_EQ(nets["GND"], (Nodes{{"R5", "2"}}));
  // Like GND, +5V is expected without a slash, which shows that the converter took the name for a
  // power net and wrote a global label.
  EXPECT_EQ(nets["+5V"], (Nodes{{"J1", "1"}}));

  // The plain form with relative pins and a wire label, at 270 degrees.
  const json plain = json::parse(R"({"units": "mm",
    "components": [{"reference": "D1", "x": 50.8, "y": 50.8, "rotation": 270,
                    "pins": [{"number": "1", "name": "K", "dx": -2.54}, {"number": "2", "name": "A", "dx": 2.54}]}],
    "wires": [{"x1": 48.26, "y1": 50.8, "x2": 43.18, "y2": 50.8, "net": "CATHODE"},
              {"x1": 53.34, "y1": 50.8, "x2": 58.42, "y2": 50.8}],
    "labels": [{"name": "ANODE", "x": 58.42, "y": 50.8}]})");
  // The dx offsets run along the sheet's axes and are not turned by the 270 degrees: pin 1 lies at
  // 50.8 - 2.54 = 48.26 on the same y, where the CATHODE wire starts. Pin 2 at 53.34 reaches ANODE
  // through an unnamed wire whose far end carries the label.
  convert(plain, "plain.kicad_sch");
  nets = kicadNets(dir_ / "plain.kicad_sch");
  EXPECT_EQ(nets["/CATHODE"], (Nodes{{"D1", "1"}}));
  EXPECT_EQ(nets["/ANODE"], (Nodes{{"D1", "2"}}));
}

TEST_F(ConverterPeerTest, BoardPadsLandOnTheirPins) {
  EasyEdaConversion golden = converter_test::goldenBoardModel();
  golden.output_path = (dir_ / "golden.kicad_pcb").string();
  writeEasyEdaConversion(golden);
  ASSERT_TRUE(golden.ok) << golden.error;
  // Brings the golden model into the same JSON form as the handler's result, so one loop can check
  // both boards.
  const json goldenResult = conversionResultToJson(golden);

  // Shape strings: an outline, footprints at 0, 90 and 30 degrees, a
  // silkscreen line, copper tracks and a via.
  const json shapes = {
      {"head", {{"docType", "3"}}},
      {"shape",
       {"TRACK~1~10~~0 0 200 0 200 160 0 160 0 0",
        "LIB~50~50~package`R_0603~0#@$PAD~RECT~46~50~6~6~1~N1~1~0~g#@$PAD~RECT~54~50~6~6~1~N2~2~0~g",
        "LIB~100~50~package`R_0603~90#@$PAD~RECT~100~46~6~6~1~N2~1~0~g#@$PAD~RECT~100~54~6~6~1~GND~2~0~g",
        "LIB~150~100~package`SOT~30#@$PAD~RECT~157~96~6~6~1~N1~1~0~g#@$PAD~RECT~143~104~6~6~1~~2~0~g",
        "TRACK~1~3~~10 150 60 150", "TRACK~1~1~N1~46 50 46 80 157 96", "VIA~120~120~3.2~GND~0.8~g"}}};
  const json r = convert(shapes, "shapes.kicad_pcb");
  // One document unit is 0.254 mm here, so the outline's 200 units make 50.8.
  EXPECT_EQ(r["outline_width_mm"].get<double>(), 50.8);

  const json views = pcbnewViews({golden.output_path, (dir_ / "shapes.kicad_pcb").string()});
  ASSERT_EQ(views.size(), 2u);
  for (const auto& [view, result] : {std::pair{views[0], goldenResult}, std::pair{views[1], r}}) {
    ASSERT_TRUE(view["loaded"].get<bool>()) << view.dump();
    expectPadsAtPins(view, result);
    // The golden board gets its four edges from width and height; the other gets them from an
    // outline track of five points whose last repeats the first.
    EXPECT_EQ(view["lines"]["Edge.Cuts"].size(), 4u);
    // Has to be an ASSERT, as the check after the loop reads element 0 of this list.
    ASSERT_EQ(view["lines"]["F.Silkscreen"].size(), 1u) << view.dump();
    EXPECT_EQ(view["vias"], 1);
  }
  // The copper track has three points, 46,50 to 46,80 to 157,96, which makes two segments.
  EXPECT_EQ(views[1]["segments"], 2);
  // The silkscreen track from 10,150 to 60,150 times 0.254 gives 2.54, 38.1 and 15.24, 38.1.
  EXPECT_EQ(views[1]["lines"]["F.Silkscreen"][0], json::array({2.54, 38.1, 15.24, 38.1}));

  // Other violation types are tolerated; the outline is what this check is about.
  for (const fs::path& board : {dir_ / "golden.kicad_pcb", dir_ / "shapes.kicad_pcb"})
    EXPECT_EQ(drcViolations(board).count("invalid_outline"), 0u) << board;
}

// Random documents of every kind of item, with texts KiCad must take
// escaped (quotes, backslashes, line ends, colons, non-ASCII) and any angle.
class DocumentGenerator {
 public:
  // A fixed seed repeats the same documents on the same toolchain. The standard leaves the
  // distributions' algorithm open, so another standard library may produce a different set.
  explicit DocumentGenerator(unsigned seed) : rng_(seed) {}

  json next() {
    json doc = json::object();
    const bool board = coin();
    // The head is present for boards alone, and the test relies on that to choose the file
    // extension and the list the file goes into.
    if (board) doc["head"] = {{"docType", "3"}};
    if (coin()) doc["units"] = "mm";
    json shape = json::array();
    // The bound is drawn once, in the loop's initialiser; drawing it in the condition would pick a
    // new limit on each pass. Zero items is a valid outcome.
    for (int i = 0, n = upTo(8); i < n; ++i) shape.push_back(shapeItem());
    doc["shape"] = shape;
    if (coin()) {
      json comps = json::array();
      for (int i = 0, n = upTo(3); i < n; ++i) {
        json pins = json::array();
        for (int p = 0, m = upTo(4); p < m; ++p) {
          json pin = {{"number", text()}, {"name", text()}};
          // Covers both ways to place a pin: sheet coordinates, or offsets from the part, which
          // are scaled down to at most 80.
          if (coin()) {
            pin["x"] = coord();
            pin["y"] = coord();
          } else {
            pin["dx"] = coord() / 10;
            pin["dy"] = coord() / 10;
          }
          pins.push_back(pin);
        }
        comps.push_back({{"reference", text()},
                         {"value", text()},
                         {"footprint", text()},
                         {"lcsc", text()},
                         {"x", coord()},
                         {"y", coord()},
                         {"rotation", angle()},
                         {"layer", layer()},
                         {"pins", pins}});
      }
      doc["components"] = comps;
    }
    if (coin()) doc["wires"] = {{{"x1", coord()}, {"y1", coord()}, {"x2", coord()}, {"y2", coord()}, {"net", text()}}};
    if (coin()) doc["labels"] = {{{"name", text()}, {"x", coord()}, {"y", coord()}, {"is_power", coin()}}};
    if (board && coin())
      doc["tracks"] = {{{"x1", coord()},
                        {"y1", coord()},
                        {"x2", coord()},
                        {"y2", coord()},
                        {"width", 0.1 + upTo(10) / 10.0},
                        {"layer", trackLayer()},
                        {"net", text()}}};
    // An outline of plain Edge.Cuts tracks, from the origin like the
    // converter's own rectangle would be.
    if (board && coin()) {
      // Indexing creates a null member when no tracks were added above, so it is turned into an
      // array before the push. The reference keeps tracks already there.
      json& tracks = doc["tracks"];
      if (!tracks.is_array()) tracks = json::array();
      // Adding 1 keeps both sides between 1 and 801, so the outline cannot shrink to a line or a
      // point.
      const double w = 1 + coord(), h = 1 + coord();
      // The origin is repeated at the end so that corners[k + 1] is valid for k = 3 and the fourth
      // edge closes the outline. The edges mix two spellings of the outline layer at random.
      const double corners[][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}, {0, 0}};
      for (int k = 0; k < 4; ++k)
        tracks.push_back({{"x1", corners[k][0]},
                          {"y1", corners[k][1]},
                          {"x2", corners[k + 1][0]},
                          {"y2", corners[k + 1][1]},
                          {"layer", coin() ? "BoardOutLine" : "10"}});
    }
    if (board && coin()) doc["vias"] = {{{"x", coord()}, {"y", coord()}, {"net", text()}}};
    return doc;
  }

 private:
  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
  int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }
  double coord() { return std::uniform_int_distribution<int>(0, 8000)(rng_) / 10.0; }
  // Covers -720.0 to 720.0 degrees in tenths, two full turns either way, so negative angles and
  // angles beyond 360 occur.
  double angle() { return std::uniform_int_distribution<int>(-7200, 7200)(rng_) / 10.0; }
  std::string num() {
    // std::to_string writes six decimals; cutting two characters from the point onwards turns
    // 123.400000 into 123.4. Nothing is lost, as coord() yields whole tenths.
    std::string s = std::to_string(coord());
    return s.substr(0, s.find('.') + 2);
  }
  std::string layer() {
    // The index below runs from 0 to 9 inclusive, so a change to this list must change that bound
    // too.
    static const char* const kLayers[] = {"1", "2", "3", "4", "10", "TopLayer", "B.Cu", "BoardOutLine", "99", ""};
    return kLayers[upTo(9)];
  }
  // A track layer other than the outline's (a lone outline line is an open outline).
  std::string trackLayer() {
    std::string l = layer();
    return l == "10" || l == "BoardOutLine" ? "B.Cu" : l;
  }
  std::string text() {
    // Multi-byte characters are whole pieces, so any combination stays valid UTF-8, which the JSON
    // dump needs. There are 13 pieces for upTo(12), and a text may come out empty or equal to
    // another one.
    static const char* const kPieces[] = {"R", "1", "\"", "\\", "\r", "\n", ":", "Ω", "中", " ", "x_y", "+", "\t"};
    std::string s;
    for (int i = 0, n = upTo(5); i < n; ++i) s += kPieces[upTo(12)];
    return s;
  }
  // A text that keeps the item's fields apart.
  std::string field() {
    std::string s = text();
    // Tilde separates fields and the backtick separates attribute names from values. Replacing
    // them keeps later fields in place if kPieces gains either character.
    for (char& c : s)
      if (c == '~' || c == '`') c = '_';
    return s;
  }
  std::string points() {
    std::string s;
    // Doubling the count keeps x and y paired. The list may be empty or hold a single point, so
    // wires and tracks without any length are generated as well.
    for (int i = 0, n = upTo(4) * 2; i < n; ++i) s += num() + " ";
    return s;
  }
  std::string shapeItem() {
    // The kind is drawn without regard to the document type, so boards can receive wires and net
    // labels, and schematics tracks and vias.
    switch (upTo(4)) {
      case 0:
        return "W~" + points();
      case 1:
        return "N~" + num() + "~" + num() + "~0~x~" + field();
      case 2: {
        std::string lib = "LIB~" + num() + "~" + num() + "~Reference`" + field() + "`Value`" + field() + "`package`" +
                          field() + "~" + std::to_string(angle());
        for (int p = 0, m = upTo(4); p < m; ++p) {
          // Schematic pins and board pads are mixed within one part, again whatever the document
          // type.
          lib += coin() ? "#@$P~show~0~" + field() + "~" + num() + "~" + num() + "~0~g~a~b~c~d~e~f~" + field()
                        : "#@$PAD~RECT~" + num() + "~" + num() + "~6~6~1~" + field() + "~" + field() + "~0~g";
        }
        if (coin()) lib += "#@$T~P~0~0~0~#000~Arial~~~~~comment~" + field() + "~1~start~g";
        return lib;
      }
      case 3:
        return "TRACK~" + std::to_string(upTo(20)) + "~" + layer() + "~" + field() + "~" + points();
      default:
        // The two sizes are drawn independently, 0 to 40 and 0 to 10, so either may be zero and
        // the second may exceed the first.
        return "VIA~" + num() + "~" + num() + "~" + std::to_string(upTo(40)) + "~" + field() + "~" +
               std::to_string(upTo(10)) + "~g";
    }
  }

  // Each draw advances this one state, so adding, removing or reordering a draw changes the
  // documents that follow.
  std::mt19937 rng_;
};

TEST_F(ConverterPeerTest, GeneratedDocumentsLoad) {
  DocumentGenerator gen(20261214);
  std::vector<std::string> schematics, boards;
  for (int i = 0; i < 200; ++i) {
    const json doc = gen.next();
    const std::string stem = "doc" + std::to_string(i);
    const std::string path = (dir_ / stem).string() + (doc.contains("head") ? ".kicad_pcb" : ".kicad_sch");
    // No format is passed here, which leaves the choice of output to the handler.
    const json r = handleEasyEdaConvert({{"easyeda_json", doc}, {"output_path", path}});
    // The dumped document is the quickest way to reproduce a failure, as the index alone means
    // nothing once the generator changes.
    ASSERT_TRUE(r["ok"].get<bool>()) << r["error"] << "\n" << doc.dump();
    (doc.contains("head") ? boards : schematics).push_back(path);
  }

  // kicad-cli loads each schematic (four at a time).
  std::atomic<std::size_t> nextIndex{0};
  // Sized before the threads start, so workers write to separate elements without a lock and the
  // vector does not reallocate under them.
  std::vector<std::string> failed(schematics.size());
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      // The atomic increment hands out an index once across the workers; a worker stops when its
      // index is past the end.
      for (std::size_t i; (i = nextIndex++) < schematics.size();) {
        std::string out, err;
        const std::string net = schematics[i] + ".net";
        if (peer_test::runProgram(kKicadCli, {"sch", "export", "netlist", "-o", net, schematics[i]}, out, err) != 0)
          failed[i] = err;
      }
    });
  // Joining comes before reading failed, and before the locals captured by reference go away.
  // Destroying a thread that is still joinable would end the program.
  for (std::thread& t : workers) t.join();
  for (std::size_t i = 0; i < schematics.size(); ++i) EXPECT_EQ(failed[i], "") << schematics[i];

  // pcbnew (KiCad's board loader, as kicad-cli uses it) loads each board.
  const json views = pcbnewViews(boards);
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_TRUE(views[i]["loaded"].get<bool>()) << boards[i] << ": " << views[i].dump();
    // DRC's outline check: one outline, closed and not crossing itself.
    EXPECT_TRUE(views[i].value("outline_ok", false)) << boards[i];
  }
  // With an even coin, 200 documents split into roughly 100 of each type. These bounds catch a
  // generator change that would leave one type barely tested.
  EXPECT_GT(schematics.size(), 50u);
  EXPECT_GT(boards.size(), 50u);
}

}  // namespace
}  // namespace tesvo
