// The computed FreeCAD tools with no FreeCAD module connected: generation,
// inspection and editing over the document store and the model files, the
// joint sweep, printability, placeholder views and print files, and what the
// handler answers on its own (status, API calls, bad arguments). Fixtures
// show that no user file is replaced and that inspection reads only regular
// files of bounded size.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/freecad/freecad_computed_tools.h"
#include "bridge/freecad/freecad_files.h"
#include "bridge/freecad/freecad_test_support.h"

namespace tesvo {
namespace {

using namespace testing_support;

// The model a generation or edit answer stands for: the answer without what
// only the call says (the connection flag and the file written).
json modelOf(json answer) {
  answer.erase("freecad_connected");
  answer.erase("model_path");
  return answer;
}

class FreeCadComputedTest : public ::testing::Test {
 protected:
  FreeCadComputedTest() : server_(freecadTestOptions()) {}
  json call(const std::string& tool, const json& args) { return handleFreeCadTool(server_, documents_, tool, args); }

  EdaRpcServer server_;
  FreecadDocumentStore documents_;
  TempDir dir_;
};

TEST_F(FreeCadComputedTest, GenerationDefaultsFloorAndModelText) {
  json r = call("freecad_generate_cad", json::object());
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["body_name"], "RobotBracket");
  EXPECT_EQ(r["document_path"], "");
  EXPECT_EQ(r["volume_mm3"].get<double>(), 9525.6);
  EXPECT_EQ(r["mass_kg"].get<double>(), 0.012097512000000001);
  EXPECT_EQ(r["center_of_mass_mm"], json::array({22.5, 14.0, 9.0}));
  EXPECT_EQ(r["holes"][0]["name"], "JointBore");
  EXPECT_EQ(r["parameters"]["wall_thickness_mm"], 2.4);
  // Labelled as the bridge's own answer.
  EXPECT_EQ(r["computed"], true);
  EXPECT_EQ(r["freecad_connected"], false);
  EXPECT_EQ(r.size(), 13u);
  EXPECT_FALSE(r.contains("model_path"));  // no path: no file
  EXPECT_FALSE(r.contains("model_file_written"));
  {
    EXPECT_TRUE(documents_.documents().empty());  // no path: nothing stored
  }

  // A 1 × 1 × 1 part is floored; integer arguments answer as numbers with a point.
  const std::string path = dir_.file("sub/dir/bracket.json");
  r = call("freecad_generate_cad",
           json{{"output_path", path}, {"name", "Tiny"}, {"length_mm", 1}, {"width_mm", 1}, {"height_mm", 1}});
  EXPECT_EQ(r["volume_mm3"].get<double>(), 100.0);
  EXPECT_EQ(r["mass_kg"].get<double>(), 0.000127);
  EXPECT_EQ(r["body_name"], "Tiny");
  EXPECT_TRUE(r["parameters"]["length_mm"].is_number_float());
  EXPECT_FALSE(r.contains("model_file_written"));
  EXPECT_EQ(r["model_path"], path);

  // The file: the model indented by two spaces, keys sorted, one final newline.
  const std::string text = readBytes(path);
  EXPECT_EQ(text, modelOf(r).dump(2) + "\n");
  EXPECT_EQ(text.substr(0, 18), "{\n  \"bodies\": [\n  ");
}

// The store keeps at most the configured number of documents and bytes,
// dropping the least recently used (generated, edited or inspected); a dropped
// document is read back from its model file.
TEST(FreeCadDocumentStore, DropsTheLeastRecentlyUsedDocuments) {
  TempDir dir;
  auto storedPaths = [](const FreecadDocumentStore& documents) {
    std::vector<std::string> names;
    for (const auto& [path, model] : documents.documents()) names.push_back(fs::path(path).filename().string());
    for (const auto& [path, model] : documents.previousDocuments()) {
      EXPECT_TRUE(documents.documents().count(path)) << path;
    }
    return names;
  };
  auto generate = [&](EdaRpcServer& server, FreecadDocumentStore& documents, const std::string& name,
                      const json& extra) {
    json args{{"document_path", dir.file(name)}};
    args.update(extra);
    return handleFreeCadTool(server, documents, "freecad_generate_cad", args);
  };
  {
    EdaServerOptions options = freecadTestOptions();
    options.max_freecad_documents = 3;
    EdaRpcServer server(options);
    FreecadDocumentStore documents;
    const json a = generate(server, documents, "a.json", {{"length_mm", 10.0}});
    generate(server, documents, "b.json", {{"length_mm", 20.0}});
    generate(server, documents, "c.json", {{"length_mm", 30.0}});
    handleFreeCadTool(server, documents, "freecad_inspect_document", json{{"document_path", dir.file("a.json")}});
    generate(server, documents, "d.json", {{"length_mm", 40.0}});
    EXPECT_EQ(storedPaths(documents), (std::vector<std::string>{"a.json", "c.json", "d.json"}));
    // b is read back from its file, as written.
    const json b =
        handleFreeCadTool(server, documents, "freecad_inspect_document", json{{"document_path", dir.file("b.json")}});
    EXPECT_EQ(b.value("volume_mm3", 0.0), 20.0 * 28.0 * 18.0 * 0.42);
    EXPECT_EQ(storedPaths(documents),
              (std::vector<std::string>{"a.json", "c.json", "d.json"}));  // reading stores nothing
    EXPECT_EQ(a.value("volume_mm3", 0.0), 10.0 * 28.0 * 18.0 * 0.42);
  }
  {
    // Byte bound: each model carries a 10,000-character name twice.
    EdaServerOptions options = freecadTestOptions();
    options.max_freecad_document_bytes = 50000;
    EdaRpcServer server(options);
    FreecadDocumentStore documents;
    const json big{{"name", std::string(10000, 'n')}};
    generate(server, documents, "x.json", big);
    generate(server, documents, "y.json", big);
    EXPECT_EQ(storedPaths(documents), (std::vector<std::string>{"x.json", "y.json"}));
    generate(server, documents, "z.json", big);
    EXPECT_EQ(storedPaths(documents), (std::vector<std::string>{"y.json", "z.json"}));
    generate(server, documents, "y.json", big);  // y now holds two versions
    EXPECT_EQ(storedPaths(documents), (std::vector<std::string>{"y.json"}));
    EXPECT_EQ(documents.previousDocuments().count(dir.file("y.json")), 1u);
    EXPECT_LE(documents.storedBytes(), 50000u);
  }
}

TEST_F(FreeCadComputedTest, StoreInspectionAndEditOverTwoGenerations) {
  const std::string path = dir_.file("part.json");
  const json first = call("freecad_generate_cad", json{{"document_path", path}, {"length_mm", 10.0}});
  const json second = call("freecad_generate_cad", json{{"document_path", path}, {"length_mm", 20.0}});
  {
    EXPECT_EQ(documents_.documents().at(path), modelOf(second));
    EXPECT_EQ(documents_.previousDocuments().at(path), modelOf(first));
  }

  // Inspection compares with the first model.
  json r = call("freecad_inspect_document", json{{"file_path", path}, {"compare_previous", true}});
  EXPECT_EQ(r["volume_mm3"], second["volume_mm3"]);
  const double v1 = first["volume_mm3"].get<double>(), v2 = second["volume_mm3"].get<double>();
  EXPECT_DOUBLE_EQ(r["volumetric_diff"]["shared_volume_mm3"].get<double>(), v1);
  EXPECT_DOUBLE_EQ(r["volumetric_diff"]["added_volume_mm3"].get<double>(), v2 - v1);
  EXPECT_DOUBLE_EQ(r["volumetric_diff"]["iou_ratio"].get<double>(), v1 / v2);

  // The edit merges, marks recomputed, keeps the volume and moves the model
  // before it to the previous map.
  r = call("freecad_edit_parameters",
           json{{"document_path", path}, {"parameters", {{"wall_thickness_mm", 3.0}, {"fillet_mm", 1}}}});
  json expected = second;
  expected["parameters"]["wall_thickness_mm"] = 3.0;
  expected["parameters"]["fillet_mm"] = 1;
  expected["recomputed"] = true;
  EXPECT_EQ(r, expected);
  EXPECT_EQ(readBytes(path), modelOf(expected).dump(2) + "\n");
  { EXPECT_EQ(documents_.previousDocuments().at(path), modelOf(second)); }
  // Null, absent or wrongly typed parameters change nothing.
  for (const json& parameters : {json(nullptr), json::array({1}), json("x")}) {
    json again = call("freecad_edit_parameters", json{{"document_path", path}, {"parameters", parameters}});
    EXPECT_EQ(again, expected) << parameters;
  }

  // A new process: the store is empty, the file is read back.
  EdaRpcServer restarted(freecadTestOptions());
  FreecadDocumentStore restartedDocuments;
  r = handleFreeCadTool(restarted, restartedDocuments, "freecad_inspect_document", json{{"path", path}});
  EXPECT_EQ(r, expected);
  EXPECT_EQ(r["model_path"], path);
}

// No document is made up: a path that is neither stored nor on disk, or no
// path, answers a failure; the fixed example model only when asked for.
TEST_F(FreeCadComputedTest, InspectionOfNoDocumentFails) {
  const std::string missing = dir_.file("missing.FCStd");
  for (const json& args : {json::object(), json{{"document_path", missing}}, json{{"path", dir_.file("none.json")}},
                           json{{"document_path", ""}, {"example", false}}}) {
    const json r = call("freecad_inspect_document", args);
    EXPECT_EQ(r["ok"], false) << args;
    EXPECT_EQ(r.size(), 2u) << args;
  }
  EXPECT_EQ(call("freecad_inspect_document", json::object())["error"],
            "no FreeCAD document at (no document path given); generate one first or connect FreeCAD");
  EXPECT_EQ(call("freecad_inspect_document", json{{"document_path", missing}})["error"],
            "no FreeCAD document at " + missing + "; generate one first or connect FreeCAD");

  // Printability and the edit read the same documents.
  EXPECT_EQ(call("freecad_analyze_printability", json{{"document_path", missing}})["error"],
            "no FreeCAD document at " + missing + "; generate one first or connect FreeCAD");
  EXPECT_EQ(call("freecad_analyze_printability", json::object())["error"],
            "no FreeCAD document at (no document path given); generate one first or connect FreeCAD");
  EXPECT_EQ(call("freecad_edit_parameters", json{{"document_path", missing}, {"parameters", {{"a", 1}}}})["ok"], false);
  EXPECT_EQ(call("freecad_edit_parameters", json::object())["ok"], false);
  { EXPECT_TRUE(documents_.documents().empty()); }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing + ".json"));

  const json example =
      call("freecad_inspect_document", json{{"example", true}, {"spec", {{"expected_volume_mm3", 8500}}}});
  EXPECT_EQ(example["bodies"][0]["name"], "Body001");
  EXPECT_EQ(example["example"], true);
  EXPECT_EQ(example["computed"], true);
  EXPECT_EQ(example["spec_validation"]["actual_volume_mm3"], 8500.0);
  EXPECT_EQ(example["spec_validation"]["passed"], true);
  EXPECT_EQ(example.size(), 13u);
}

// An edit that cannot be applied is refused, and the model and its file stay
// as they were: a "NaN" length once answered ok with nothing changed.
TEST_F(FreeCadComputedTest, EditsThatAreNotNumbersAreRefused) {
  const std::string path = dir_.file("part.json");
  const json model = call("freecad_generate_cad", json{{"document_path", path}, {"length_mm", 10.0}});
  const std::string file = readBytes(path);
  const struct {
    json parameters;
    std::string error;
  } cases[] = {
      {{{"length_mm", "NaN"}}, "Parameter 'length_mm' must be a number"},
      {{{"length_mm", "12"}}, "Parameter 'length_mm' must be a number"},
      {{{"angle_deg", nullptr}}, "Parameter 'angle_deg' must be a number"},
      {{{"mass_kg", true}}, "Parameter 'mass_kg' must be a number"},
      {{{"ratio", " -Infinity"}}, "Parameter 'ratio' must be a finite number"},
      {{{"a", 1}, {"ratio", "nan"}}, "Parameter 'ratio' must be a finite number"},
  };
  for (const auto& c : cases) {
    const json r = call("freecad_edit_parameters", json{{"document_path", path}, {"parameters", c.parameters}});
    EXPECT_EQ(r["ok"], false) << c.parameters;
    EXPECT_EQ(r["error"], c.error) << c.parameters;
    EXPECT_EQ(documents_.documents().at(path), modelOf(model));
  }
  EXPECT_EQ(readBytes(path), file);
  // Numbers and texts that are no numbers at all go through.
  const json r = call("freecad_edit_parameters",
                      json{{"document_path", path}, {"parameters", {{"length_mm", 12.5}, {"material", "PETG"}}}});
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["parameters"]["length_mm"], 12.5);
  EXPECT_EQ(r["parameters"]["material"], "PETG");
}

TEST_F(FreeCadComputedTest, InspectionSourcesAndFixturesThatAreNeverRead) {
  writeBytes(dir_.file("array.json"), "[1, 2]");
  writeBytes(dir_.file("false.json"), "{\"ok\": false}");
  writeBytes(dir_.file("big.json"), "{\"pad\": \"" + std::string(kMaxFreeCadModelBytes, 'x') + "\"}");
  writeBytes(dir_.file("part.FCStd"), std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "Document.xml");
  fs::create_directories(dir_.path() / "folder.json");
  std::vector<std::string> paths = {dir_.file("array.json"), dir_.file("big.json"), dir_.file("part.FCStd"),
                                    dir_.file("folder.json")};
#ifndef _WIN32  // a FIFO and a device: POSIX only
  ASSERT_EQ(::mkfifo(dir_.file("fifo.json").c_str(), 0600), 0);
  paths.push_back(dir_.file("fifo.json"));
  paths.push_back("/dev/zero");
#endif

  // A JSON object written by hand is read as a model.
  EXPECT_EQ(
      call("freecad_inspect_document", json{{"path", dir_.file("false.json")}}),
      (json{{"ok", true}, {"computed", true}, {"freecad_connected", false}, {"model_path", dir_.file("false.json")}}));
  for (const std::string& path : paths) {
    const auto started = std::chrono::steady_clock::now();
    json r = call("freecad_inspect_document", json{{"document_path", path}});
    EXPECT_EQ(r["ok"], false) << path;
    EXPECT_EQ(r["error"], "no model this bridge can read at " + path +
                              " (a FreeCAD document needs FreeCAD itself); connect FreeCAD to inspect it");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << path;
  }
}

TEST_F(FreeCadComputedTest, ModelWritesKeepFilesThatAreNoModel) {
  // A FreeCAD document (a ZIP), any other text, JSON that is no model of
  // ours, a folder, a FIFO, a link: generation and edit keep what is there
  // and put the model beside it, under the name with ".json" added.
  const std::string zip = std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "Document.xml";
  writeBytes(dir_.file("part.FCStd"), zip);
  writeBytes(dir_.file("notes.txt"), "not json\n");
  writeBytes(dir_.file("list.json"), "[1]\n");
  writeBytes(dir_.file("settings.json"), "{\"theme\": \"dark\"}\n");
  fs::create_directories(dir_.path() / "folder.json");
  writeBytes(dir_.file("target.json"), "{}");
  std::vector<const char*> names = {"part.FCStd", "notes.txt", "list.json", "settings.json", "folder.json"};
#ifndef _WIN32  // a FIFO and a link: POSIX only (wine reports no links)
  ASSERT_EQ(::mkfifo(dir_.file("fifo.json").c_str(), 0600), 0);
  fs::create_symlink(dir_.file("target.json"), dir_.path() / "link.json");
  names.push_back("fifo.json");
  names.push_back("link.json");
#endif

  for (const char* name : names) {
    const std::string path = dir_.file(name);
    const std::string beside = path + ".json";
    const std::string before = fs::is_regular_file(fs::symlink_status(path)) ? readBytes(path) : "";
    json r = call("freecad_generate_cad", json{{"document_path", path}});
    EXPECT_EQ(r["ok"], true) << name;
    EXPECT_EQ(r["model_path"], beside) << name;
    EXPECT_EQ(r["document_path"], path) << name;
    EXPECT_EQ(readBytes(beside), modelOf(r).dump(2) + "\n") << name;
    r = call("freecad_edit_parameters", json{{"document_path", path}, {"parameters", {{"a", 1}}}});
    EXPECT_EQ(r["model_path"], beside) << name;
    EXPECT_EQ(r["parameters"]["a"], 1) << name;
    EXPECT_EQ(r["volume_mm3"], 9525.6) << name;  // the stored model, not the file
    EXPECT_EQ(parseJson(readBytes(beside)), modelOf(r)) << name;
    if (!before.empty()) {
      EXPECT_EQ(readBytes(path), before) << name;
    }
    // A new process reads the model back from beside the document.
    EdaRpcServer restarted(freecadTestOptions());
    FreecadDocumentStore restartedDocuments;
    const json again =
        handleFreeCadTool(restarted, restartedDocuments, "freecad_inspect_document", json{{"document_path", path}});
    EXPECT_EQ(again["model_path"], beside) << name;
    EXPECT_EQ(again["parameters"]["a"], 1) << name;
  }
#ifndef _WIN32
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "link.json"));
#endif
  EXPECT_EQ(readBytes(dir_.file("target.json")), "{}");

  // One of our models at the path is replaced in place.
  const std::string own = dir_.file("own.json");
  call("freecad_generate_cad", json{{"document_path", own}, {"length_mm", 10.0}});
  EdaRpcServer other(freecadTestOptions());
  FreecadDocumentStore otherDocuments;
  json r = handleFreeCadTool(other, otherDocuments, "freecad_generate_cad", json{{"document_path", own}});
  EXPECT_EQ(r["model_path"], own);
  EXPECT_EQ(parseJson(readBytes(own)), modelOf(r));
  EXPECT_FALSE(fs::exists(own + ".json"));

  // When the name beside is taken too, the call is refused and nothing is
  // written or stored.
  const std::string taken = dir_.file("taken.FCStd");
  writeBytes(taken + ".json", "{\"mine\": 1}");
  r = call("freecad_generate_cad", json{{"document_path", taken}});
  EXPECT_EQ(r, (json{{"ok", false},
                     {"error", "Model of '" + taken + "' not written: '" + taken +
                                   ".json' holds a file that is not a model this bridge wrote; it is kept"}}));
  EXPECT_EQ(readBytes(taken + ".json"), "{\"mine\": 1}");
  EXPECT_FALSE(fs::exists(taken));
  { EXPECT_EQ(documents_.documents().count(taken), 0u); }

  // The edit creates no folder: once the folder is gone the edit fails and
  // the store keeps the model it had.
  const std::string nowhere = dir_.file("gone/model.json");
  const json made = call("freecad_generate_cad", json{{"document_path", nowhere}});
  fs::remove_all(dir_.path() / "gone");
  r = call("freecad_edit_parameters", json{{"document_path", nowhere}, {"parameters", {{"a", 1}}}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("Model of '" + nowhere + "' not written: ", 0), 0u) << r;
  EXPECT_FALSE(fs::exists(dir_.path() / "gone"));
  EXPECT_EQ(documents_.documents().at(nowhere), modelOf(made));
}

// A write that does not happen is never answered as done: a folder that
// cannot be made (a dangling link on the way, a file in its place, a folder
// outside the allowed root) fails the generation and the render, and a
// render that wrote some images names the others as not written.
TEST_F(FreeCadComputedTest, WritesThatFailAreReportedNotListed) {
  writeBytes(dir_.file("plain"), "x");
  std::vector<std::string> folders = {dir_.file("plain") + "/sub"};
#ifndef _WIN32  // links: POSIX only
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  folders.push_back(dir_.file("dangling"));
#endif
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    json r = call("freecad_generate_cad", json{{"document_path", folder + "/part.FCStd"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind("Model of '" + folder + "/part.FCStd' not written: ", 0), 0u) << r;
    EXPECT_EQ(r.size(), 2u);
    r = call("freecad_render_view", json{{"output_dir", folder}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind("freecad_render_view wrote no image: ", 0), 0u) << r;
    EXPECT_FALSE(r.contains("views"));
    r = call("freecad_export_print_files", json{{"output_dir", folder}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"].get<std::string>().rfind("freecad_export_print_files wrote no file: ", 0), 0u) << r;
  }
  EXPECT_EQ(readBytes(dir_.file("plain")), "x");
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));

  // Outside the allowed root: refused, nothing written.
  const fs::path root = dir_.path() / "root";
  fs::create_directories(root);
  EdaServerOptions options = freecadTestOptions();
  options.allowed_root = root.string();
  EdaRpcServer guarded(options);
  FreecadDocumentStore guardedDocuments;
  const std::string outside = dir_.file("outside");
  json r = handleFreeCadTool(guarded, guardedDocuments, "freecad_render_view", json{{"output_dir", outside}});
  EXPECT_EQ(r["ok"], false) << r;
  r = handleFreeCadTool(guarded, guardedDocuments, "freecad_generate_cad",
                        json{{"document_path", outside + "/m.json"}});
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_FALSE(fs::exists(outside));
  r = handleFreeCadTool(guarded, guardedDocuments, "freecad_generate_cad",
                        json{{"document_path", (root / "m.json").string()}});
  EXPECT_EQ(r["ok"], true) << r;

  // Some images written, one not: the written ones are listed.
  const fs::path out = dir_.path() / "views";
  fs::create_directories(out / "view_Front.png");
  r = call("freecad_render_view", json{{"output_dir", out.string()}, {"views", {"Top", "Front"}}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["views"][0]["file_path"], (out / "view_Top.png").string());
  EXPECT_EQ(r["views"][1]["file_path"], "");
  ASSERT_EQ(r["files_not_written"].size(), 1u);
  EXPECT_EQ(r["files_not_written"][0]["path"], (out / "view_Front.png").string());
}

TEST_F(FreeCadComputedTest, EditWaitsForNoLockItHolds) {
  // The nested inspection goes through the handler, which takes the
  // documents lock itself: the edit must not hold it across that call.
  const std::string path = dir_.file("nested.json");
  ASSERT_EQ(call("freecad_generate_cad", json{{"document_path", path}})["ok"], true);
  auto edit = std::async(std::launch::async, [&] {
    return call("freecad_edit_parameters", json{{"document_path", path}, {"parameters", {{"k", 2.0}}}});
  });
  ASSERT_EQ(edit.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const json r = edit.get();
  EXPECT_EQ(r["parameters"]["k"], 2.0);
  EXPECT_EQ(r["body_name"], "RobotBracket");  // the edited generated model
  EXPECT_EQ(r["parameters"]["wall_thickness_mm"], 2.4);
}

TEST_F(FreeCadComputedTest, JointSweep) {
  json r = call("freecad_assemble_joint", json::object());
  EXPECT_EQ(r["swept_angles_count"], 37);
  EXPECT_EQ(r["samples"].size(), 37u);
  EXPECT_EQ(r["min_clearance_mm"], 25.0);
  EXPECT_EQ(r["collision_detected"], false);
  EXPECT_EQ(r["first_collision_angle_deg"], 0.0);
  EXPECT_EQ(r["samples"][36]["angle_deg"], 90.0);
  EXPECT_EQ(r["computed"], true);
  EXPECT_EQ(r["freecad_connected"], false);
  EXPECT_EQ(r.size(), 11u);

  r = call("freecad_assemble_joint", json{{"obstacle_box", {{"x_mm", 30}, {"y_mm", 30}}}});
  EXPECT_EQ(r["collision_detected"], true);
  EXPECT_EQ(r["first_collision_angle_deg"], 35.0);
  EXPECT_NEAR(r["min_clearance_mm"].get<double>(), -5.1, 1e-9);
  const std::vector<std::pair<double, double>> clearances = {{30, 2.0},  {35, -0.1}, {40, -2.6}, {45, -5.1},
                                                             {50, -2.6}, {55, -0.1}, {60, 2.0}};
  for (const auto& [angle, clearance] : clearances) {
    const json& sample = r["samples"][static_cast<std::size_t>((angle + 90.0) / 5.0)];
    EXPECT_EQ(sample["angle_deg"], angle);
    EXPECT_NEAR(sample["clearance_mm"].get<double>(), clearance, 1e-9) << angle;
    EXPECT_EQ(sample["colliding"], clearance <= 0) << angle;
  }

  // An angle alone lies 10^9 mm away; an empty range; a zero step.
  r = call("freecad_assemble_joint", json{{"obstacle_angle_deg", 0}});
  EXPECT_EQ(r["collision_detected"], false);
  r = call("freecad_assemble_joint", json{{"min_deg", 10}, {"max_deg", 0}});
  EXPECT_EQ(r["swept_angles_count"], 0);
  EXPECT_EQ(r["min_clearance_mm"], 1000.0);
  r = call("freecad_assemble_joint", json{{"min_deg", 0}, {"max_deg", 2}, {"step_deg", 0}});
  EXPECT_EQ(r["step_deg"], 0.5);
  EXPECT_EQ(r["swept_angles_count"], 5);

  // The cap: exactly 10000 samples run, more are refused at once.
  r = call("freecad_assemble_joint", json{{"min_deg", 0}, {"max_deg", 4999.5}, {"step_deg", 0.5}});
  EXPECT_EQ(r["swept_angles_count"], 10000);
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"min_deg", 0}, {"max_deg", 5000}, {"step_deg", 0.5}}, "Too many sweep samples: 10001 (at most 10000)"},
      {{{"min_deg", -1e308}, {"max_deg", 1e308}}, "Too many sweep samples: 4e+307 (at most 10000)"},
      {{{"min_deg", 0}, {"max_deg", 1e300}, {"step_deg", 1e-300}}, "Too many sweep samples: 2e+300 (at most 10000)"},
  };
  for (const auto& [args, error] : refused) {
    const auto started = std::chrono::steady_clock::now();
    r = call("freecad_assemble_joint", args);
    EXPECT_EQ(r, (json{{"ok", false}, {"error", error}})) << args;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  json infinite = json{{"max_deg", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(call("freecad_assemble_joint", infinite)["error"], "Sweep angles and step must be finite");
}

TEST_F(FreeCadComputedTest, PrintabilityTable) {
  // The figures the caller gives are graded; a call that gives none and
  // names no document fails (InspectionOfNoDocumentFails).
  struct Case {
    json args;
    bool pass;
    std::int64_t edges;
    std::int64_t faces;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {{{"watertight", true}}, true, 0, 0, {}},
      {{{"watertight", false}}, false, 4, 0, {"Mesh is not watertight (4 non-manifold edges)"}},
      {{{"non_manifold_edges", 7}}, false, 7, 0, {"Mesh is not watertight (7 non-manifold edges)"}},
      {{{"overhang_deg", 60}}, true, 0, 12, {"Overhang angle exceeds support-free threshold"}},
      {{{"wall_thickness_mm", 0.8}},
       false,
       0,
       0,
       {"Wall thickness (0.800000 mm) is below minimum threshold (1.200000 mm)"}},
      {{{"watertight", "no"}, {"wall_thickness_mm", "thin"}}, true, 0, 0, {}},
      {{{"example", true}}, true, 0, 0, {}},
  };
  for (const Case& c : cases) {
    const json r = call("freecad_analyze_printability", c.args);
    EXPECT_EQ(r["printability_pass"], c.pass) << c.args;
    EXPECT_EQ(r["non_manifold_edges"], c.edges) << c.args;
    EXPECT_EQ(r["overhang_faces_count"], c.faces) << c.args;
    EXPECT_EQ(r["warnings"], json(c.warnings)) << c.args;
    EXPECT_EQ(r["computed"], true) << c.args;
    EXPECT_EQ(r["freecad_connected"], false) << c.args;
    EXPECT_EQ(r.size(), 11u) << c.args;
  }
  const json r =
      call("freecad_analyze_printability", json{{"wall_thickness_mm", 2.0}, {"spec", {{"expected_holes_count", 0}}}});
  EXPECT_EQ(r["spec_validation"]["passed"], true);
}

// A named document is graded from its model: its bodies' watertightness, its
// wall thickness, and its volume, extents and holes for the checks; a figure
// the caller gives wins.
TEST_F(FreeCadComputedTest, PrintabilityOfAGeneratedDocument) {
  const std::string path = dir_.file("bracket.FCStd");
  const json model = call("freecad_generate_cad", json{{"document_path", path}, {"wall_thickness_mm", 1.0}});
  json r =
      call("freecad_analyze_printability",
           json{{"document_path", path},
                {"spec",
                 {{"expected_volume_mm3", 9525.6}, {"expected_bbox_mm", {45, 28, 18}}, {"expected_holes_count", 1}}}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["min_wall_thickness_mm"], 1.0);
  EXPECT_EQ(r["printability_pass"], false);
  EXPECT_EQ(r["warnings"], json::array({"Wall thickness (1.000000 mm) is below minimum threshold (1.200000 mm)"}));
  EXPECT_EQ(r["spec_validation"]["passed"], true) << r["spec_validation"];
  EXPECT_EQ(r["spec_validation"]["actual_volume_mm3"], model["volume_mm3"]);
  EXPECT_EQ(r["spec_validation"]["actual_holes_count"], 1);
  EXPECT_EQ(r["document_path"], path);
  r = call("freecad_analyze_printability", json{{"document_path", path}, {"wall_thickness_mm", 2.0}});
  EXPECT_EQ(r["printability_pass"], true);
  EXPECT_EQ(r["min_wall_thickness_mm"], 2.0);
}

TEST_F(FreeCadComputedTest, RenderViewsAndPlaceholderImages) {
  json r = call("freecad_render_view", json::object());
  EXPECT_EQ(r["views_count"], 4);
  EXPECT_EQ(r["views"][0],
            (json{{"view", "Isometric"}, {"file_path", ""}, {"width", 1280}, {"height", 960}, {"bytes", 69}}));
  EXPECT_EQ(r["view_matrix_complete"], true);
  EXPECT_EQ(r["placeholder"], true);
  EXPECT_EQ(r["freecad_connected"], false);
  EXPECT_FALSE(r.contains("files_not_written"));
  r = call("freecad_render_view", json{{"preset", "QUAD"}});
  EXPECT_EQ(r["views"][3]["view"], "iso");
  r = call("freecad_render_view", json{{"views", {"top", 3, "front"}}});
  EXPECT_EQ(r["views_count"], 2);
  EXPECT_EQ(r["view_matrix_complete"], false);

  // Into a new folder: one image per view; an existing image of another kind
  // is kept, the same placeholder is left as it is.
  const fs::path out = dir_.path() / "renders" / "a";
  fs::create_directories(out);
  // A real image of the same size: one blue pixel.
  const std::string photo(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
      "\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\x68\xf8\x0f"
      "\x00\x02\x03\x01\x80\x24\x61\xf5\x97\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
      69);
  ASSERT_NE(photo, placeholderPng());
  writeBytes(out / "view_Top.png", photo);
  writeBytes(out / "view_Front.png", std::string(placeholderPng()));
  r = call("freecad_render_view", json{{"output_dir", out.string()}, {"width", 64}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["views"][1]["file_path"], (out / "view_Front.png").string());
  EXPECT_EQ(r["views"][1]["width"], 64);
  // The kept image is no view of this call: no path, and named as not written.
  EXPECT_EQ(r["views"][2]["file_path"], "");
  EXPECT_EQ(
      r["files_not_written"],
      json::array({json{{"path", (out / "view_Top.png").string()},
                        {"reason", "'" + (out / "view_Top.png").string() + "' holds something else; it is kept"}}}));
  EXPECT_EQ(readBytes(out / "view_Top.png"), photo);
  for (const char* name : {"view_Isometric.png", "view_Front.png", "view_Right.png"}) {
    EXPECT_EQ(readBytes(out / name), placeholderPng()) << name;
  }

  // View names that would leave the folder write nothing.
  for (const std::string& bad : {std::string("../escape"), std::string(".."), std::string("a\\b"), std::string()}) {
    r = call("freecad_render_view", json{{"output_dir", (dir_.path() / "bad").string()}, {"views", {"top", bad}}});
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "Invalid view name '" + bad + "': must be a plain file name"}}));
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "bad"));
  // Without an output folder a view name is only a label.
  EXPECT_EQ(call("freecad_render_view", json{{"views", {"../x"}}})["ok"], true);

  // 20,000 view names once wrote 20,000 files: the count is limited and
  // nothing is written past it.
  json many = json::array();
  for (int i = 0; i < 20000; ++i) many.push_back("v" + std::to_string(i));
  r = call("freecad_render_view", json{{"output_dir", (dir_.path() / "many").string()}, {"views", many}});
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "freecad_render_view: at most 64 views per call"}}));
  EXPECT_FALSE(fs::exists(dir_.path() / "many"));
}

TEST_F(FreeCadComputedTest, ExportPrintFiles) {
  EXPECT_EQ(call("freecad_export_print_files", json::object()),
            (json{{"ok", false}, {"error", "freecad_export_print_files requires 'output_dir'"}}));
  const fs::path out = dir_.path() / "print";
  for (const std::string& bad : {std::string("../x"), std::string("."), std::string("a/b"), std::string("nul\0", 4)}) {
    EXPECT_EQ(call("freecad_export_print_files", json{{"output_dir", out.string()}, {"part_name", bad}})["error"],
              "Invalid part_name '" + bad + "': must be a plain file name");
  }
  EXPECT_FALSE(fs::exists(out));

  json r = call("freecad_export_print_files", json{{"output_dir", out.string()}, {"part_name", "bracket"}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["placeholder"], true);
  EXPECT_EQ(r["freecad_connected"], false);
  EXPECT_EQ(r["stl_path"], (out / "bracket.stl").string());
  const json all =
      json::array({(out / "bracket.stl").string(), (out / "bracket.3mf").string(), (out / "bracket.step").string()});
  EXPECT_EQ(r["files"], all);
  EXPECT_EQ(r["placeholder_files"], all);
  // No document named: the fixed figures, labelled as placeholders.
  EXPECT_EQ(r["urdf_inertial"]["mass_kg"], 0.048);
  EXPECT_EQ(r["urdf_inertial"]["origin_xyz_m"], json::array({0.02, 0.015, 0.01}));
  EXPECT_EQ(r["urdf_inertial_source"], "placeholder");
  const std::string stl = readBytes(out / "bracket.stl");
  EXPECT_EQ(stl.substr(0, stl.find('\n')), "solid bracket");
  EXPECT_EQ(stl.substr(stl.size() - 17), "endsolid bracket\n");
  EXPECT_NE(readBytes(out / "bracket.3mf").find("xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\""),
            std::string::npos);
  EXPECT_EQ(readBytes(out / "bracket.step"), "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\nENDSEC;\nEND-ISO-10303-21;\n");
  EXPECT_FALSE(r.contains("files_not_written"));

  // Again: the same placeholders stay; a real STL put there is kept and is
  // not listed as written.
  const std::string realStl =
      "solid bracket\n  facet normal 0 0 -1\n    outer loop\n      vertex 0 0 0\n      vertex 0 20 0\n"
      "      vertex 20 0 0\n    endloop\n  endfacet\nendsolid bracket\n";
  writeBytes(out / "bracket.stl", realStl);
  r = call("freecad_export_print_files", json{{"output_dir", out.string()}, {"part_name", "bracket"}});
  EXPECT_EQ(r["stl_path"], "");
  EXPECT_EQ(r["files"], json::array({(out / "bracket.3mf").string(), (out / "bracket.step").string()}));
  EXPECT_EQ(
      r["files_not_written"],
      json::array({json{{"path", (out / "bracket.stl").string()},
                        {"reason", "'" + (out / "bracket.stl").string() + "' holds something else; it is kept"}}}));
  EXPECT_EQ(readBytes(out / "bracket.stl"), realStl);
}

// The inertial figures of an export that names a document agree with the
// model the call read: its mass, its centre of mass and a solid box of its
// extents (m (b² + c²) / 12, in metres).
TEST_F(FreeCadComputedTest, ExportInertiaFromTheNamedModel) {
  const std::string path = dir_.file("link.FCStd");
  const json model = call("freecad_generate_cad",
                          json{{"document_path", path}, {"length_mm", 50.0}, {"width_mm", 40.0}, {"height_mm", 18.0}});
  const double mass = 50.0 * 40.0 * 18.0 * 0.42 * 0.001 * 1.27 * 0.001;
  ASSERT_EQ(model["mass_kg"], mass);
  const json r = call("freecad_export_print_files",
                      json{{"output_dir", dir_.file("print")}, {"part_name", "link"}, {"document_path", path}});
  ASSERT_EQ(r["ok"], true) << r;
  const json& inertial = r["urdf_inertial"];
  EXPECT_EQ(inertial["mass_kg"], mass);
  EXPECT_EQ(inertial["origin_xyz_m"], json::array({0.025, 0.02, 0.009}));
  EXPECT_NEAR(inertial["ixx"].get<double>(), mass * (0.04 * 0.04 + 0.018 * 0.018) / 12, 1e-15);
  EXPECT_NEAR(inertial["iyy"].get<double>(), mass * (0.05 * 0.05 + 0.018 * 0.018) / 12, 1e-15);
  EXPECT_NEAR(inertial["izz"].get<double>(), mass * (0.05 * 0.05 + 0.04 * 0.04) / 12, 1e-15);
  EXPECT_EQ(r["urdf_inertial_source"], "model");
  // A new process reads the same model from its file.
  EdaRpcServer restarted(freecadTestOptions());
  FreecadDocumentStore restartedDocuments;
  const json again =
      handleFreeCadTool(restarted, restartedDocuments, "freecad_export_print_files",
                        json{{"output_dir", dir_.file("print")}, {"part_name", "link"}, {"document_path", path}});
  EXPECT_EQ(again["urdf_inertial"], inertial);
  EXPECT_EQ(again["model_path"], path + ".json");
  // A document that does not exist is no source of figures.
  const json none = call("freecad_export_print_files",
                         json{{"output_dir", dir_.file("print2")}, {"document_path", dir_.file("nothing.FCStd")}});
  EXPECT_EQ(none["ok"], false);
  EXPECT_FALSE(fs::exists(dir_.path() / "print2"));
}

TEST_F(FreeCadComputedTest, HandlerAnswersWithoutPlugin) {
  json r = call("freecad_live_status", json::object());
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["plugin_connected"], false);
  EXPECT_EQ(r["active_document"], "");
  EXPECT_EQ(r["version"], server_.probes().freecadTool().version);
  EXPECT_EQ(r["binary_path"], server_.probes().freecadTool().path);
  EXPECT_EQ(r["workbenches"], json::array({"Part", "PartDesign", "Sketcher", "Mesh", "Spreadsheet", "TechDraw"}));

  // Nothing executes without FreeCAD.
  r = call("freecad_invoke_api", json{{"module", "Part"}, {"method", "makeBox"}});
  EXPECT_EQ(r, (json{{"ok", false},
                     {"module", "Part"},
                     {"method", "makeBox"},
                     {"executed", false},
                     {"error", "FreeCAD GUI plugin is not connected on port 0"}}));
  r = call("freecad_invoke_api", json{{"module", "Gui"}, {"method", "makeBox"}});
  EXPECT_EQ(r["error"], "FreeCAD module 'Gui' is not in the allowed workbench whitelist");

  // clang-format off
  const std::vector<std::pair<std::string, json>> failures = {
      {"freecad_foo", json::object()},
      {"FreeCAD_live_status", json::object()},
      {"freecad_generate_cad", json::array()},
      {"freecad_inspect_document", json("path")},
      {"freecad_live_status", json(nullptr)},
  };
  // clang-format on
  const std::vector<std::string> errors = {
      "Unsupported FreeCAD tool: freecad_foo", "Unsupported FreeCAD tool: FreeCAD_live_status",
      "freecad_generate_cad requires JSON object arguments", "freecad_inspect_document requires JSON object arguments",
      "freecad_live_status requires JSON object arguments"};
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(call(failures[i].first, failures[i].second), (json{{"ok", false}, {"error", errors[i]}}));
  }

  // The script guard answers before anything is stored; a non-string script is not checked.
  const std::string path = dir_.file("guarded.json");
  r = call("freecad_generate_cad", json{{"document_path", path}, {"script", "s.Face3"}});
  EXPECT_EQ(r["error"], "Rejected by FreeCAD TNP guard: brittle topological reference 'Face3'");
  EXPECT_FALSE(fs::exists(path));
  r = call("freecad_generate_cad", json{{"document_path", path}, {"script", 5}});
  EXPECT_EQ(r["ok"], true);

  // Wrongly typed members count as absent.
  r = call("freecad_generate_cad", json{{"name", 3}, {"length_mm", "long"}, {"document_path", 7}});
  EXPECT_EQ(r["body_name"], "RobotBracket");
  EXPECT_EQ(r["volume_mm3"], 9525.6);
  EXPECT_EQ(r["document_path"], "");
}

}  // namespace
}  // namespace tesvo
