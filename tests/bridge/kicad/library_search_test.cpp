// The library search tool: built-in catalogue, library folders and files,
// walk order, links, and the bounded answer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kicad/kicad_library.h"
#include "bridge/kicad/library_search.h"
#include "inspection_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::vector<std::string> ids(const json& entries) {
  std::vector<std::string> out;
  for (const json& e : entries) out.push_back(e["lib_id"]);
  return out;
}

std::string symbolLib(const std::vector<std::string>& names) {
  std::string text = "(kicad_symbol_lib (version 20241209)\n";
  for (const std::string& n : names)
    text += "  (symbol \"" + n + "\" (property \"Description\" \"part " + n + "\" (at 0 0 0))\n" + "    (symbol \"" +
            n + "_1_1\" (pin passive line (at 0 3.81 270) (length 1.27) (name \"~\") (number \"1\"))))\n";
  return text + ")\n";
}

std::string footprint(const std::string& name) {
  return "(footprint \"" + name + "\" (descr \"footprint " + name + "\")\n" +
         "  (pad \"1\" smd rect (at -1 0) (size 1 1) (layers \"F.Cu\")))\n";
}

class LibrarySearchTest : public testing_support::TempDirTest {};

// A reader standing in for the file formats: "good" files hold one match,
// "broken" ones fail to read, "huge" ones do not fit in memory.
void fakeReader(LibrarySearchTarget& target, const fs::path& path) {
  const std::string name = path.stem().string();
  if (name.rfind("broken", 0) == 0) throw std::runtime_error("unreadable");
  if (name.rfind("huge", 0) == 0) throw std::bad_alloc();
  ++target.matched;
  if (target.buildEntries) target.entries.push_back(json{{"lib_id", name}});
}

// A file that cannot be read is passed over; one that does not fit in
// memory fails the whole search, never answering a part of it as complete.
TEST(LibrarySearchFiles, ReadFailuresArePassedOverAndOutOfMemoryFailsTheSearch) {
  std::vector<fs::path> files;
  for (const char* name : {"good1", "broken", "good2", "good3", "good4", "good5", "good6", "good7", "good8"}) {
    files.emplace_back(std::string("/nowhere/") + name + ".kicad_sym");
  }
  json entries = json::array();
  EXPECT_EQ(readLibraryFiles(files, &fakeReader, "", 100, entries), 8u);
  EXPECT_EQ(ids(entries),
            (std::vector<std::string>{"good1", "good2", "good3", "good4", "good5", "good6", "good7", "good8"}));
  files.insert(files.begin() + 4, fs::path("/nowhere/huge.kicad_sym"));
  entries = json::array();
  EXPECT_THROW(readLibraryFiles(files, &fakeReader, "", 100, entries), std::bad_alloc);
}

TEST(LibrarySearchBuiltins, CatalogueAlone) {
  json all = searchLibrary(json::object());
  EXPECT_EQ(all["ok"], true);
  EXPECT_EQ(all["query"], "");
  EXPECT_EQ(all["symbols_count"], 6u);
  EXPECT_EQ(all["footprints_count"], 5u);
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(ids(all["symbols"]),
            (std::vector<std::string>{"Device:R", "Device:C", "Device:LED", "Regulator_Linear:AMS1117-3.3",
                                      "MCU_Espressif:ESP32-S3-WROOM-1", "Connector_Generic:Conn_01x04"}));
  EXPECT_EQ(all["symbols"][3], json::parse(R"({"lib_id":"Regulator_Linear:AMS1117-3.3","name":"AMS1117-3.3",
    "description":"1A Low Dropout regulator 3.3V SOT-223","pins":[
    {"number":"1","name":"GND","type":"power_in","x":-2.54,"y":2.54,"angle":0.0},
    {"number":"2","name":"VO","type":"power_out","x":2.54,"y":0.0,"angle":0.0},
    {"number":"3","name":"VI","type":"power_in","x":-2.54,"y":-2.54,"angle":0.0}]})"));
  EXPECT_EQ(all["footprints"][0], json::parse(R"~({"lib_id":"Resistor_SMD:R_0603_1608Metric","name":"R_0603_1608Metric",
    "description":"SMD Resistor 0603 (1608 Metric)","pads":[
    {"number":"1","type":"smd","shape":"rect","x":-0.8,"y":0.0,"size_x":0.9,"size_y":0.95},
    {"number":"2","type":"smd","shape":"rect","x":0.8,"y":0.0,"size_x":0.9,"size_y":0.95}]})~"));
  std::vector<std::string> soic;
  for (const json& p : all["footprints"][3]["pads"]) soic.push_back(p["number"]);
  EXPECT_EQ(soic, (std::vector<std::string>{"1", "8", "2", "7", "3", "6", "4", "5"}));
  EXPECT_EQ(
      all["footprints"][4]["pads"][3],
      json::parse(R"({"number":"4","type":"thru_hole","shape":"circle","x":0.0,"y":7.62,"size_x":1.7,"size_y":1.7})"));

  struct Case {
    const char* query;
    std::vector<std::string> symbols;
    std::vector<std::string> footprints;
  };
  const Case cases[] = {
      {"LDO", {}, {}},
      {"Regulator", {"Regulator_Linear:AMS1117-3.3"}, {}},
      {"0603", {}, {"Resistor_SMD:R_0603_1608Metric", "Capacitor_SMD:C_0603_1608Metric"}},
      {"esp32", {"MCU_Espressif:ESP32-S3-WROOM-1"}, {}},
  };
  for (const Case& c : cases) {
    json r = searchLibrary({{"query", c.query}});
    EXPECT_EQ(ids(r["symbols"]), c.symbols) << c.query;
    EXPECT_EQ(ids(r["footprints"]), c.footprints) << c.query;
  }
  EXPECT_EQ(searchLibrary({{"query", "esp32"}})["symbols"][0]["pins"].size(), 5u);
  EXPECT_EQ(searchLibrary({{"query", "LDO"}})["query"], "ldo");
  // Wrong types count as absent; the tool always answers.
  EXPECT_EQ(searchLibrary({{"query", 5}, {"symbol_lib_dir", true}, {"limit", "x"}})["symbols_count"], 6u);
  EXPECT_EQ(searchLibrary(json::array())["ok"], true);
}

TEST_F(LibrarySearchTest, FoldersAreWalkedInNameOrder) {
  // "a" sorts before "a.kicad_sym": the folder's libraries come first.
  put("syms/b/Zeta.kicad_sym", symbolLib({"Z1"}));
  put("syms/a.kicad_sym", symbolLib({"A1", "A2"}));
  put("syms/a/Inner.kicad_sym", symbolLib({"I1"}));
  put("syms/Upper.KICAD_SYM", symbolLib({"U1"}));        // the extension is compared exactly
  put("syms/c.kicad_sym", "(kicad_symbol_lib (symbol");  // does not parse
  put("syms/fp.pretty/Part_B.kicad_mod", footprint("Part_B"));
  put("syms/fp.pretty/Part_A.kicad_mod", footprint("Part_A"));
  put("fps/Other.pretty/X.kicad_mod", footprint("Part_X"));
  fs::create_directories(dir_ / "syms/dir.kicad_sym");

  json r = searchLibrary({{"query", "part"},
                          {"symbol_lib_dir", (dir_ / "syms").string()},
                          {"footprint_lib_dir", (dir_ / "fps").string()}});
  EXPECT_EQ(ids(r["symbols"]), (std::vector<std::string>{"Inner:I1", "a:A1", "a:A2", "Zeta:Z1"}));
  // The footprint folder first, then the symbol folder, which is searched
  // for footprints as well.
  EXPECT_EQ(ids(r["footprints"]), (std::vector<std::string>{"Other:Part_X", "fp:Part_A", "fp:Part_B"}));
  EXPECT_EQ(r["symbols"][0]["pins"].size(), 1u);
  EXPECT_EQ(r["symbols_total"], 4u);
  EXPECT_EQ(r["footprints_total"], 3u);

  // A library holding Device:R gives that entry; it hides the built-in one
  // (whose pins are not the library's), as a library footprint hides the
  // built-in footprint of its lib_id.
  put("dev/Device.kicad_sym", symbolLib({"R"}));
  json dev = searchLibrary({{"query", "Device:R"}, {"library_path", (dir_ / "dev/Device.kicad_sym").string()}});
  EXPECT_EQ(ids(dev["symbols"]), (std::vector<std::string>{"Device:R"}));
  EXPECT_EQ(dev["symbols"][0]["description"], "part R");
  EXPECT_EQ(dev["symbols_total"], 1u);
  EXPECT_TRUE(dev["footprints"].empty());  // the .kicad_sym file is no footprint
  put("fp/Resistor_SMD.pretty/R_0603_1608Metric.kicad_mod", footprint("R_0603_1608Metric"));
  json chip = searchLibrary({{"query", "0603"}, {"footprint_lib_dir", (dir_ / "fp").string()}});
  EXPECT_EQ(ids(chip["footprints"]),
            (std::vector<std::string>{"Resistor_SMD:R_0603_1608Metric", "Capacitor_SMD:C_0603_1608Metric"}));
  EXPECT_EQ(chip["footprints"][0]["description"], "footprint R_0603_1608Metric");
}

// Searches of the same libraries count each file once, and a file that
// changes is read again: same size and other content, a part added, a part
// taken away. The counts are always the ones of the file on disk.
TEST_F(LibrarySearchTest, AChangedLibraryFileIsReadAgain) {
  const fs::path lib = put("syms/Parts.kicad_sym", symbolLib({"AA1", "AA2"}));
  auto totalFor = [&](const std::string& query) {
    const json r = searchLibrary({{"query", query}, {"symbol_lib_dir", (dir_ / "syms").string()}});
    return r["symbols_total"].get<std::size_t>();
  };
  EXPECT_EQ(totalFor("aa"), 2u);
  EXPECT_EQ(totalFor("aa"), 2u);
  EXPECT_EQ(totalFor("bb"), 0u);
  // The same number of bytes with other names, written within the same
  // second or not: the time to the nanosecond tells them apart; here it is
  // moved on explicitly, as a coarse file system's clock would.
  const auto before = fs::last_write_time(lib);
  put("syms/Parts.kicad_sym", symbolLib({"BB1", "AA2"}));
  fs::last_write_time(lib, before + std::chrono::seconds(2));
  EXPECT_EQ(totalFor("aa"), 1u);
  EXPECT_EQ(totalFor("bb"), 1u);
  put("syms/Parts.kicad_sym", symbolLib({"BB1", "AA2", "AA3"}));
  EXPECT_EQ(totalFor("aa"), 2u);
  put("syms/Parts.kicad_sym", symbolLib({"AA2"}));
  EXPECT_EQ(totalFor("aa"), 1u);
  EXPECT_EQ(totalFor("bb"), 0u);
  // A built-in symbol is left out while a library of its name holds it.
  put("syms/Device.kicad_sym", symbolLib({"R"}));
  EXPECT_EQ(totalFor("device:r"), 1u);
  EXPECT_EQ(totalFor("device:r"), 1u);
  put("syms/Device.kicad_sym", symbolLib({"R2"}));
  EXPECT_EQ(totalFor("device:r"), 2u);  // Device:R2, and the built-in Device:R
}

TEST_F(LibrarySearchTest, PlacesAndLinks) {
  put("lib/Real.pretty/F.kicad_mod", footprint("Part_F"));
  put("lib/Syms.kicad_sym", symbolLib({"S"}));
  put("elsewhere/Linked.kicad_sym", symbolLib({"L"}));
  put("elsewhere/deep/Hidden.kicad_sym", symbolLib({"H"}));
  std::vector<std::string> symbols = {"Syms:S"};
#ifndef _WIN32  // links: wine makes them but reports no reparse point
  fs::create_symlink(dir_ / "elsewhere/Linked.kicad_sym", dir_ / "lib/Link.kicad_sym");
  fs::create_directory_symlink(dir_ / "elsewhere/deep", dir_ / "lib/deep_link");
  fs::create_symlink(dir_ / "missing", dir_ / "lib/Broken.kicad_sym");
  symbols.insert(symbols.begin(), "Link:L");
#endif

  json r = searchLibrary({{"query", "part"}, {"symbol_lib_dir", (dir_ / "lib").string()}});
  // A link to a file counts as that file; links to folders are not followed.
  EXPECT_EQ(ids(r["symbols"]), symbols);
  EXPECT_EQ(ids(r["footprints"]), (std::vector<std::string>{"Real:Part_F"}));

  // One footprint file named directly; a missing place adds nothing.
  json one = searchLibrary({{"query", "footprint part_f"},
                            {"footprint_lib_dir", (dir_ / "lib/Real.pretty/F.kicad_mod").string()},
                            {"symbol_lib_dir", (dir_ / "absent").string()}});
  EXPECT_EQ(ids(one["footprints"]), (std::vector<std::string>{"Real:Part_F"}));
  // The same folder named twice is walked once for footprints.
  json twice = searchLibrary({{"query", "footprint"},
                              {"footprint_lib_dir", (dir_ / "lib").string()},
                              {"symbol_lib_dir", (dir_ / "lib").string()}});
  EXPECT_EQ(twice["footprints_count"], 1u);
}

TEST_F(LibrarySearchTest, LimitBoundsTheAnswer) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("P" + std::to_string(100 + i));
  put("many/Big.kicad_sym", symbolLib(names));
  put("many/More.kicad_sym", symbolLib({"Q1", "Q2"}));
  for (int i = 0; i < 12; ++i)
    put("many/F.pretty/F" + std::to_string(10 + i) + ".kicad_mod", footprint("F" + std::to_string(10 + i)));
  const std::string place = (dir_ / "many").string();

  json r = searchLibrary({{"query", ""}, {"symbol_lib_dir", place}, {"limit", 31}});
  EXPECT_EQ(r["symbols_count"], 31u);
  EXPECT_EQ(r["symbols_total"], 38u);  // 32 from files, 6 built in
  EXPECT_EQ(r["footprints_count"], 17u);
  EXPECT_EQ(r["footprints_total"], 17u);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["symbols"].back()["lib_id"], "More:Q1");  // the order is kept, the tail cut

  json none = searchLibrary({{"query", "p1"}, {"symbol_lib_dir", place}, {"limit", 0}});
  EXPECT_EQ(none["symbols"], json::array());
  EXPECT_EQ(none["symbols_total"], 30u);
  EXPECT_EQ(none["truncated"], true);

  json def = searchLibrary({{"symbol_lib_dir", place}, {"limit", -3}});
  EXPECT_EQ(def["symbols_count"], 38u);  // under the default of 200
  EXPECT_EQ(def["truncated"], false);
}

}  // namespace
}  // namespace tesvo
