// Library file readers: symbol and footprint entries, pins of derived
// symbols, the query test and the shortcut that skips files without a match.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kicad/kicad_library.h"
#include "bridge/kicad/inspection_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each read starts from an empty array and hands back the entries built, so an unusable file shows
// as an empty array rather than as an error. put and dir_ come from the base fixture.
class KicadLibraryTest : public testing_support::TempDirTest {
 protected:
  json readSymbols(const fs::path& path, const std::string& query) {
    // The target fills this array in place, so the array has to outlive the read.
    json entries = json::array();
    LibrarySearchTarget target{query, entries};
    readSymbolLibrary(target, path);
    // While entries are being built, the count and the array must agree; a search that just
    // counts, tested further down, is where they part.
    EXPECT_EQ(target.matched, entries.size());
    return entries;
  }
  json readFootprint(const fs::path& path, const std::string& query) {
    json entries = json::array();
    LibrarySearchTarget target{query, entries};
    readFootprintFile(target, path);
    EXPECT_EQ(target.matched, entries.size());
    return entries;
  }
};

// Yields three entries: R, Device:C and Bare. The nameless symbol and the top-level property give
// none. Tests below rely on exactly three, so a symbol added here changes their sizes and query
// results.
const char* const kDeviceLib = R"((kicad_symbol_lib
  (version 20241209)
  (generator "kicad_symbol_editor")
  (symbol "R"
    (pin_names (offset 0))
    (property "Reference" "R" (at 2.032 0 90))
    (property "Description" "Old text" (at 0 0 0))
    (property "Description" "Resistor" (at 0 0 0))
    (pin passive line (at 9 9 0) (length 1) (name "top") (number "T"))
    (symbol "R_0_1"
      (rectangle (start -1.016 -2.54) (end 1.016 2.54))
    )
    (symbol "R_1_1"
      (pin passive line (at 0 3.81 270) (length 1.27) (name "~" (effects (font (size 1.27 1.27)))) (number "1" (effects (font (size 1.27 1.27)))))
      (pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2"))
      (symbol "R_deeper_1" (pin input line (at 5 5 0) (name "no") (number "99")))
    )
  )
  (symbol "Device:C" (property "Description" "Unpolarized capacitor" (at 0 0 0)))
  (symbol "Bare" (pin))
  (symbol)
  (property "Description" "not a symbol")
))";

TEST_F(KicadLibraryTest, SymbolEntriesFromALibraryFile) {
  fs::path lib = put("Device.kicad_sym", kDeviceLib);
  json all = readSymbols(lib, "");
  ASSERT_EQ(all.size(), 3u);

  const json& r = all[0];
  // The prefix is the stem of Device.kicad_sym, put before a name that has no colon of its own.
  EXPECT_EQ(r["lib_id"], "Device:R");
  EXPECT_EQ(r["name"], "R");
  EXPECT_EQ(r["description"], "Resistor");  // the last Description wins
  // Pins of the symbol itself first, then of its direct units in order;
  // deeper symbols are not searched.
  ASSERT_EQ(r["pins"].size(), 3u);
  // T sits directly in R, while 1 and 2 come from R_1_1. R_0_1 holds no pin and 99 lies one level
  // too deep, which leaves three.
  EXPECT_EQ(r["pins"][0]["number"], "T");
  EXPECT_EQ(r["pins"][1], json::parse(R"({"number":"1","name":"~","type":"passive","x":0.0,"y":3.81,"angle":270.0})"));
  EXPECT_EQ(r["pins"][2]["number"], "2");

  EXPECT_EQ(all[1]["lib_id"], "Device:C");  // a name with ':' is kept whole
  EXPECT_EQ(all[1]["pins"], json::array());
  // A pin list with only its head.
  EXPECT_EQ(all[2]["pins"][0], json::parse(R"({"number":"","name":"","type":"passive","x":0.0,"y":0.0,"angle":0.0})"));
  // A missing Description must read as an empty string; a null would fail here.
  EXPECT_EQ(all[2]["description"], "");
}

TEST_F(KicadLibraryTest, QueriesMatchIdentifierOrDescriptionOnly) {
  fs::path lib = put("Device.kicad_sym", kDeviceLib);
  struct Case {
    const char* query;
    // Expected in file order, since the vectors are compared element by element.
    std::vector<std::string> libIds;
  };
  // clang-format off
  const Case cases[] = {
      {"r", {"Device:R", "Device:C", "Device:Bare"}},  // C through its description
      {"dev", {"Device:R", "Device:C", "Device:Bare"}},
      {"resist", {"Device:R"}},
      {"device:r", {"Device:R"}},        // across the library name and the symbol name
      {"e:c", {"Device:C"}},
      {"unpolarized", {"Device:C"}},
      {"top", {}},                       // pin names are not searched
      {"old text", {}},                  // only the last Description counts
      {"RESIST", {}},                    // the query is used as given
      {"xyz", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Queries run against lower-cased text: e:c is found inside device:c, and dev matches all
    // three symbols through the identifier, even Device:C, which brings its own prefix.
    json got = readSymbols(lib, c.query);
    std::vector<std::string> ids;
    for (const json& e : got) ids.push_back(e["lib_id"]);
    EXPECT_EQ(ids, c.libIds) << c.query;
  }
}

TEST_F(KicadLibraryTest, DerivedSymbolsShowTheirParentsPins) {
  fs::path lib = put("Amplifier_Operational.kicad_sym", R"((kicad_symbol_lib
    (symbol "LM2904"
      (property "Description" "Dual op amp" (at 0 0 0))
      (symbol "LM2904_1_1" (pin output line (at 7.62 0 180) (name "~") (number "1")))
      (symbol "LM2904_3_1" (pin power_in line (at -2.54 -7.62 90) (name "V-") (number "4")))
    )
    (symbol "LM358" (extends "LM2904") (property "Description" "Low-power op amp" (at 0 0 0)))
    (symbol "LM358A" (extends "LM358") (property "Description" "Second generation" (at 0 0 0)))
    (symbol "Orphan" (extends "Missing"))
    (symbol "LoopA" (extends "LoopB"))
    (symbol "LoopB" (extends "LoopA"))
  ))");
  json all = readSymbols(lib, "");
  ASSERT_EQ(all.size(), 6u);
  const json& parentPins = all[0]["pins"];
  // One pin from each of two units, _1_1 and _3_1; the gap in the unit numbers does not matter.
  ASSERT_EQ(parentPins.size(), 2u);
  EXPECT_EQ(all[1]["lib_id"], "Amplifier_Operational:LM358");
  EXPECT_EQ(all[1]["description"], "Low-power op amp");  // its own description
  EXPECT_EQ(all[1]["pins"], parentPins);
  // LM358A extends LM358, which has no pins of its own and extends LM2904 in turn, so the lookup
  // has to go on past the first parent.
  EXPECT_EQ(all[2]["pins"], parentPins);  // through a chain of parents
  // The parent is not in this file: the symbol still gets an entry, with no pins.
  EXPECT_EQ(all[3]["pins"], json::array());
  EXPECT_EQ(all[4]["pins"], json::array());  // a loop ends, without pins
  EXPECT_EQ(all[5]["pins"], json::array());

  // Only the derived symbol matches; its parent still lends the pins.
  json one = readSymbols(lib, "low-power");
  // The query is in LM358's Description alone. Two entries would mean that LM358A had inherited
  // that text; missing pins would mean that parents were sought among the matches instead of in
  // the whole file.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["pins"], parentPins);
}

TEST_F(KicadLibraryTest, FootprintEntries) {
  // The raw string needs the ~ delimiter because the text holds )" after Metric, which would end a
  // plain raw literal. The folder name before .pretty supplies the library name.
  fs::path fp = put("Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod", R"~((footprint "R_0603_1608Metric"
    (version 20241229)
    (descr "Resistor SMD 0603 (1608 Metric)")
    (descr "second")
    (pad "1" smd roundrect (at -0.825 0) (size 0.8 0.95) (layers "F.Cu" "F.Mask" "F.Paste"))
    (pad "2" smd roundrect (at 0.825 0 180))
    (pad "3" smd)
    (pad "4" thru_hole circle (at "x" 1) (size 2))
  ))~");
  json got = readFootprint(fp, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["lib_id"], "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(got[0]["name"], "R_0603_1608Metric");
  // The first descr wins here, the reverse of the Description rule for symbols.
  EXPECT_EQ(got[0]["description"], "Resistor SMD 0603 (1608 Metric)");
  // Pad 2 has no size and gets 0.8 by 0.8; pad 3 has no position and is dropped. Pad 4 keeps its y
  // of 1 while the unreadable x becomes 0, and its one-number size falls back to 0.8 by 0.8 rather
  // than 2. The rotation of pad 2 is not reported.
  EXPECT_EQ(got[0]["pads"], json::parse(R"([
    {"number":"1","type":"smd","shape":"roundrect","x":-0.825,"y":0.0,"size_x":0.8,"size_y":0.95},
    {"number":"2","type":"smd","shape":"roundrect","x":0.825,"y":0.0,"size_x":0.8,"size_y":0.8},
    {"number":"4","type":"thru_hole","shape":"circle","x":0.0,"y":1.0,"size_x":0.8,"size_y":0.8}])"));

  EXPECT_EQ(readFootprint(fp, "1608 metric").size(), 1u);
  // Matches across the colon, in the lower-cased identifier resistor_smd:r_0603_1608metric.
  EXPECT_EQ(readFootprint(fp, "resistor_smd:r_06").size(), 1u);
  // Pad shapes, like pin names, are not searched.
  EXPECT_EQ(readFootprint(fp, "roundrect").size(), 0u);

  // A legacy module root is read alike; without a name the file stem names it.
  fs::path legacy =
      put("Old.pretty/LegacyPart.kicad_mod", R"((module "Lib:Named" (pad 1 smd rect (at 1 2) (size 3 4))))");
  json old = readFootprint(legacy, "");
  ASSERT_EQ(old.size(), 1u);
  // The colon in the name keeps the folder name Old out of the identifier.
  EXPECT_EQ(old[0]["lib_id"], "Lib:Named");
  fs::path unnamed = put("Lib.pretty/Stem_Name.kicad_mod", "(footprint)");
  // The name taken from the stem takes part in matching too, not just in the output.
  json stem = readFootprint(unnamed, "lib:stem_n");
  ASSERT_EQ(stem.size(), 1u);
  EXPECT_EQ(stem[0]["lib_id"], "Lib:Stem_Name");
  EXPECT_EQ(stem[0]["pads"], json::array());
}

TEST_F(KicadLibraryTest, UnusableFilesContributeNothing) {
  // A list left open discards the whole file, R included, and so does a root of another kind.
  const std::pair<const char*, const char*> symbolFiles[] = {
      {"Broken.kicad_sym", "(kicad_symbol_lib (symbol \"R\""},
      {"Other.kicad_sym", "(footprint \"R\" (descr \"x\"))"},
      {"Empty.kicad_sym", ""},
  };
  for (const auto& [name, text] : symbolFiles) EXPECT_TRUE(readSymbols(put(name, text), "").empty()) << name;
  EXPECT_TRUE(readSymbols(dir_ / "Missing.kicad_sym", "").empty());
  // A folder may bear a library's extension; it has to be passed over like a missing file.
  fs::create_directories(dir_ / "Folder.kicad_sym");
  EXPECT_TRUE(readSymbols(dir_ / "Folder.kicad_sym", "").empty());
  // The root decides, not the extension: a symbol library under .kicad_mod gives no footprint.
  EXPECT_TRUE(readFootprint(put("L.pretty/A.kicad_mod", "(kicad_symbol_lib (symbol \"R\"))"), "").empty());
  EXPECT_TRUE(readFootprint(put("L.pretty/B.kicad_mod", "(footprint \"B\""), "").empty());

  // Entries are appended after what the array held.
  json entries = json::array({"kept"});
  LibrarySearchTarget target{"", entries};
  readSymbolLibrary(target, put("Device.kicad_sym", kDeviceLib));
  // The one element held before plus the three symbols. Appending lets one array collect the
  // entries of several files.
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], "kept");
}

TEST_F(KicadLibraryTest, CountingWithoutBuildingEntries) {
  fs::path lib = put("Device.kicad_sym", kDeviceLib);
  json entries = json::array();
  // The last value turns off the building of entries: the count still reaches 3, through the
  // device: prefix, while the array stays empty.
  LibrarySearchTarget target{"dev", entries, 0, false};
  readSymbolLibrary(target, lib);
  EXPECT_EQ(target.matched, 3u);
  EXPECT_TRUE(entries.empty());
}

TEST(KicadLibraryQuery, MatchesQuery) {
  // An empty query matches even an empty text.
  EXPECT_TRUE(matchesQuery("", ""));
  EXPECT_TRUE(matchesQuery("", "anything"));
  EXPECT_TRUE(matchesQuery("res", "Device:RESISTOR"));
  EXPECT_FALSE(matchesQuery("Res", "Resistor"));  // the query is not lowered here
  // Bytes outside ASCII are compared as they stand; lowering them in the text alone would lose
  // this match.
  EXPECT_TRUE(matchesQuery("\xc3\x84", "x\xc3\x84y"));
  EXPECT_FALSE(matchesQuery("long query", "short"));
}

// The shortcut may only skip a file when parsing it would find nothing.
// These files hold a match that the raw text does not show plainly.
TEST_F(KicadLibraryTest, SkippingFilesNeverLosesAMatch) {
  struct Case {
    const char* file;
    const char* text;
    const char* query;
  };
  // clang-format off
  const Case cases[] = {
      {"Esc.kicad_sym", R"((kicad_symbol_lib (symbol "S" (property "Description" "a\bc d" (at 0 0 0)))))", "abc"},
      {"Esc.kicad_sym", R"((kicad_symbol_lib (symbol "S" (property "Description" "say \"hi\"" (at 0 0 0)))))",
       "\"hi\""},
      {"Esc.kicad_sym", R"((kicad_symbol_lib (symbol "S" (property "Description" "back\\slash" (at 0 0 0)))))",
       "k\\s"},
      {"Upper.kicad_sym", R"((kicad_symbol_lib (symbol "ABC")))", "upper:ab"},
      {"Upper.kicad_sym", R"((kicad_symbol_lib (symbol "ABC")))", "per"},
      {"Upper.kicad_sym", R"((kicad_symbol_lib (symbol "ABC")))", "r:"},
      {"Upper.kicad_sym", R"((kicad_symbol_lib (symbol "ABC")))", ":"},
      {"Upper.kicad_sym", R"((kicad_symbol_lib (symbol "X:Y")))", "x:y"},
      {"Case.kicad_sym", R"((kicad_symbol_lib (symbol "S" (property "Description" "MiXeD" (at 0 0 0)))))", "mixed"},
  };
  // clang-format on
  for (const Case& c : cases) {
    fs::path p = put(c.file, c.text);
    EXPECT_EQ(readSymbols(p, c.query).size(), 1u) << c.text << " / " << c.query;
    // The shortcut sees the raw text, so it must allow for what parsing changes: a\bc becomes abc
    // once the backslash goes, and upper:ab arises just from joining the stem to ABC. A false here
    // would lose the entry that the read above finds.
    EXPECT_TRUE(libraryTextMayMatch(c.query, p.stem().string(), "", c.text)) << c.query;
  }
  EXPECT_FALSE(libraryTextMayMatch("lm358", "Device", "", kDeviceLib));
  // The text holds Device: but no zz, and the stem is Other, so nothing can join up to the query.
  EXPECT_FALSE(libraryTextMayMatch("device:zz", "Other", "", kDeviceLib));
  // True although parsing would find nothing, as C is already named Device:C and no entry is
  // called other:c. A needless parse is allowed, a lost match is not.
  EXPECT_TRUE(libraryTextMayMatch("other:c", "Other", "", kDeviceLib));
  // An empty query matches every entry, so it gives no ground for skipping a file, even one
  // without text.
  EXPECT_TRUE(libraryTextMayMatch("", "Device", "", ""));
}

}  // namespace
}  // namespace tesvo
