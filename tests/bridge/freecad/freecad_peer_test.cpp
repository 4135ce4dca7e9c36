// The computed FreeCAD tools against FreeCAD 0.20 itself (freecadcmd) and
// Python: a real FreeCAD document at a document path survives generation and
// edit byte for byte and still opens; what FreeCAD makes of the placeholder
// STL and STEP exports; the placeholder image decodes as one red pixel.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <string>

#include "core/process_runner.h"
#include "bridge/freecad/freecad_computed_tools.h"
#include "bridge/freecad/freecad_test_support.h"

namespace tesvo {
namespace {

using namespace testing_support;

// Each test hands handleFreeCadTool paths in a scratch folder, then lets an outside program judge
// the files on disk, so the bridge's own answer is not the only evidence. runScript links the two
// sides: it wraps a Python body that fills a dictionary named result, runs it, and parses the JSON
// file the script leaves behind. The fixture holds the server, the document store and the folder
// that both sides share. Paths enter the scripts through json's dump(), whose quoted form is also
// a Python string literal.
const char* const kFreeCadCmd = "/usr/bin/freecadcmd";

// Runs a Python script in freecadcmd (or python3) that writes its findings as
// JSON to <dir>/<name>.json; returns them.
json runScript(const TempDir& dir, const std::string& program, const std::string& name, const std::string& body) {
  // The findings travel in a file because the program's stdout may carry other text; stdout is
  // only quoted when no result can be parsed.
  const std::string out = dir.file(name + ".json");
  const std::string script = dir.file(name + ".py");
  // The body runs at top level, so its lines start at column zero. An uncaught Python error ends
  // the script before the closing open(), which leaves no result file; a body must therefore catch
  // the errors it wants to report.
  writeBytes(script, "import json\nRESULT_PATH = " + json(out).dump() + "\nresult = {}\n" + body +
                         "\nwith open(RESULT_PATH, 'w') as f:\n    json.dump(result, f)\n");
  const ProcessResult run = runProcess(program, {script}, 120000, 1 << 20, dir.path().string());
  // EXPECT, not ASSERT: gtest's fatal assertions return without a value and do not compile in a
  // function that returns json.
  EXPECT_TRUE(run.started && run.exitCode == 0 && !run.timedOut)
      << program << " " << name << " exit " << run.exitCode << "\n"
      << run.stderrText.substr(0, 2000);
  std::optional<json> result = parseJson(readBytes(out));
  EXPECT_TRUE(result.has_value()) << name << ": no result\n" << run.stdoutText.substr(0, 2000);
  // An empty object rather than null, since value() throws on null; callers' defaults then make
  // their expectations fail instead.
  return result.value_or(json::object());
}

class FreeCadPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so a missing program gives
    // this one message rather than a row of failed scripts.
    ASSERT_TRUE(fs::exists(kFreeCadCmd)) << "freecadcmd 0.20 is needed (scripts/setup-deps installs it)";
    // FreeCAD keeps its configuration under HOME: a scratch one per test.
    fs::create_directories(dir_.path() / "home");
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  }

  // No test here registers a FreeCAD module with this server; the answers checked are the computed
  // ones.
  EdaRpcServer server_{freecadTestOptions()};
  FreecadDocumentStore documents_;
  TempDir dir_;
};

// FreeCAD writes a box of 40 x 30 x 20, both tools are given its path, and FreeCAD then measures
// the box again. The edit asks for a length of 50, so a change that leaked into the document would
// show in both the bytes and the measured size.
TEST_F(FreeCadPeerTest, RealDocumentSurvivesGenerationAndEdit) {
  const std::string document = dir_.file("part.FCStd");
  // recompute() builds the box's shape before the save; the later measuring script reads Shape
  // without recomputing.
  runScript(dir_, kFreeCadCmd, "make",
            "import FreeCAD\n"
            "doc = FreeCAD.newDocument('part')\n"
            "box = doc.addObject('Part::Box', 'Box')\n"
            "box.Length = 40\nbox.Width = 30\nbox.Height = 20\n"
            "doc.recompute()\n"
            "doc.saveAs(" +
                json(document).dump() +
                ")\n"
                "result['saved'] = True\n");
  const std::string before = readBytes(document);
  // readBytes gives an empty string for a file it cannot open, so without this check the
  // comparison below could pass on two empty strings. An .FCStd file is a zip archive, hence the
  // leading "PK".
  ASSERT_GT(before.size(), 100u);
  ASSERT_EQ(before.substr(0, 2), "PK");

  // The computed model goes beside the document, never into it.
  json r = handleFreeCadTool(server_, documents_, "freecad_generate_cad", json{{"document_path", document}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["model_path"], document + ".json");
  // The edit is addressed by the document's path, not the model's, and must still land in the
  // model file beside it.
  r = handleFreeCadTool(server_, documents_, "freecad_edit_parameters",
                        json{{"document_path", document}, {"parameters", {{"length_mm", 50.0}}}});
  EXPECT_EQ(r["model_path"], document + ".json");
  EXPECT_EQ(r["parameters"]["length_mm"], 50.0);
  // One comparison after both calls covers the generation and the edit.
  EXPECT_EQ(readBytes(document), before);

  // The box is measured before the model file is tried, and the refusal is caught, so the script
  // still reaches the end and writes its findings.
  const json measured = runScript(dir_, kFreeCadCmd, "measure",
                                  "import FreeCAD\n"
                                  "doc = FreeCAD.openDocument(" +
                                      json(document).dump() +
                                      ")\n"
                                      "shape = doc.getObject('Box').Shape\n"
                                      "bb = shape.BoundBox\n"
                                      "result['volume'] = shape.Volume\n"
                                      "result['bbox'] = [bb.XLength, bb.YLength, bb.ZLength]\n"
                                      "try:\n"
                                      "    FreeCAD.openDocument(" +
                                      r["model_path"].dump() +
                                      ")\n"
                                      "    result['model_opened'] = True\n"
                                      "except Exception as e:\n"
                                      "    result['model_error'] = str(e)\n");
  // 40 * 30 * 20 = 24000; a length of 50 would have given 30000. A missing key falls back to 0 and
  // fails.
  EXPECT_NEAR(measured.value("volume", 0.0), 24000.0, 1e-6) << measured;
  EXPECT_EQ(measured.value("bbox", json()), json::array({40.0, 30.0, 20.0})) << measured;
  // The model file is JSON, which FreeCAD refuses as a document.
  EXPECT_FALSE(measured.contains("model_opened")) << measured;
  // The absence of model_opened alone would also hold for an empty result; the recorded error
  // proves the attempt was made.
  EXPECT_TRUE(measured.contains("model_error")) << measured;
}

// A computed generation at a new .FCStd path leaves that name free: FreeCAD
// finds no document there (it once found 855 bytes of JSON it could not
// open), and refuses the model file beside it as a document.
TEST_F(FreeCadPeerTest, ComputedGenerationWritesNoFileFreeCadCannotOpenUnderItsName) {
  const std::string document = dir_.file("bracket.FCStd");
  const json r = handleFreeCadTool(server_, documents_, "freecad_generate_cad", json{{"document_path", document}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["computed"], true);
  // Checked before FreeCAD runs, so nothing the script does can influence it.
  EXPECT_FALSE(fs::exists(document));
  const json seen = runScript(dir_, kFreeCadCmd, "open_model",
                              "import FreeCAD, os\n"
                              "result['document_exists'] = os.path.exists(" +
                                  json(document).dump() +
                                  ")\n"
                                  "try:\n"
                                  "    FreeCAD.openDocument(" +
                                  r["model_path"].dump() +
                                  ")\n"
                                  "    result['model_opened'] = True\n"
                                  "except Exception as e:\n"
                                  "    result['model_error'] = str(e)\n");
  // The default is true, so a script that reported nothing fails here.
  EXPECT_EQ(seen.value("document_exists", true), false) << seen;
  EXPECT_FALSE(seen.contains("model_opened")) << seen;
  EXPECT_TRUE(seen.contains("model_error")) << seen;
}

TEST_F(FreeCadPeerTest, WhatFreeCadReadsOfThePlaceholderExports) {
  const json r = handleFreeCadTool(server_, documents_, "freecad_export_print_files",
                                   json{{"output_dir", dir_.file("print")}, {"part_name", "bracket"}});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["placeholder"], true);
  // Equal lists mean that each exported file is declared a placeholder, with none passed off as
  // real output.
  EXPECT_EQ(r["placeholder_files"], r["files"]);
  // The STL load is not guarded: an exception there ends the script without a result and fails the
  // test. The 3MF and STEP reads are guarded, because for them a refusal is an accepted finding.
  // The default of -1 below tells a missing facet count from a true count of 0.
  const json seen = runScript(dir_, kFreeCadCmd, "load",
                              "import Mesh, Part\n"
                              "mesh = Mesh.Mesh(" +
                                  r["stl_path"].dump() +
                                  ")\n"
                                  "result['stl_facets'] = mesh.CountFacets\n"
                                  "try:\n"
                                  "    result['threemf_facets'] = Mesh.Mesh(" +
                                  r["threemf_path"].dump() +
                                  ").CountFacets\n"
                                  "except Exception as e:\n"
                                  "    result['threemf_error'] = str(e)\n"
                                  "try:\n"
                                  "    shape = Part.read(" +
                                  r["step_path"].dump() +
                                  ")\n"
                                  "    result['step_solids'] = len(shape.Solids)\n"
                                  "except Exception as e:\n"
                                  "    result['step_error'] = str(e)\n");
  // FreeCAD 0.20 takes no facet from the placeholder STL and refuses the
  // placeholder STEP: these files are placeholders, as the answer says.
  EXPECT_EQ(seen.value("stl_facets", -1), 0) << seen;
  // The plain-XML 3MF gives FreeCAD no facet either, read or refused.
  EXPECT_TRUE(seen.value("threemf_facets", 0) == 0 || seen.contains("threemf_error")) << seen;
  // Even a shape with no solids would set step_solids to 0, so this asks for a refusal, not for an
  // empty shape.
  EXPECT_FALSE(seen.contains("step_solids")) << seen;
  EXPECT_TRUE(seen.contains("step_error")) << seen;
}

TEST_F(FreeCadPeerTest, PlaceholderImageIsOneRedPixel) {
  const json r = handleFreeCadTool(server_, documents_, "freecad_render_view",
                                   json{{"output_dir", dir_.file("views")}, {"views", {"top", "iso"}}});
  ASSERT_EQ(r["ok"], true);
  for (const json& view : r["views"]) {
    const std::string path = view["file_path"].get<std::string>();
    EXPECT_EQ(readBytes(path), placeholderPng());
    // The view's name is part of the script's name, so each view has its own script and result
    // file. The loop walks the PNG chunks: 4 bytes of length, 4 of type, n of body and 4 of CRC,
    // hence the step of 12 + n. The CRC covers type and body but not the length.
    const json decoded = runScript(dir_, "/usr/bin/python3", "png_" + view["view"].get<std::string>(),
                                   "import struct, zlib\n"
                                   "data = open(" +
                                       json(path).dump() +
                                       ", 'rb').read()\n"
                                       "result['size'] = len(data)\n"
                                       "result['signature'] = data[:8] == b'\\x89PNG\\r\\n\\x1a\\n'\n"
                                       "pos, chunks = 8, []\n"
                                       "while pos < len(data):\n"
                                       "    n, kind = struct.unpack('>I4s', data[pos:pos + 8])\n"
                                       "    body = data[pos + 8:pos + 8 + n]\n"
                                       "    crc, = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])\n"
                                       "    chunks.append([kind.decode(), zlib.crc32(kind + body) == crc])\n"
                                       "    if kind == b'IHDR':\n"
                                       "        result['ihdr'] = list(struct.unpack('>IIBBBBB', body))\n"
                                       "    if kind == b'IDAT':\n"
                                       "        result['scanline'] = list(zlib.decompress(body))\n"
                                       "    pos += 12 + n\n"
                                       "result['chunks'] = chunks\n");
    // 8 bytes of signature, 25 of IHDR (12 + 13), 24 of IDAT (12 + 12) and 12 of an empty IEND
    // make 69.
    EXPECT_EQ(decoded["size"], 69);
    EXPECT_EQ(decoded["signature"], true);
    EXPECT_EQ(decoded["chunks"], json::parse(R"([["IHDR",true],["IDAT",true],["IEND",true]])"));
    // Width 1, height 1, 8 bits per channel, colour type 2 (RGB without palette or alpha), then
    // the standard compression and filter methods and no interlacing.
    EXPECT_EQ(decoded["ihdr"], json::array({1, 1, 8, 2, 0, 0, 0}));
    // The row starts with its filter byte, 0 for none, followed by red 255, green 0 and blue 0.
    EXPECT_EQ(decoded["scanline"], json::array({0, 255, 0, 0}));
  }
}

}  // namespace
}  // namespace tesvo
