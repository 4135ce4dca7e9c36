// The easyeda_convert tool: argument precedence, the input file, the output
// file and the result object.

#include "convert_test_fixture.h"

#include <cmath>
#include <string>
#include <vector>

#include "kicad/sexp.h"

namespace tesvo {
namespace {

using json = nlohmann::json;

// Every result carries the same 17 members, the counts equal the arrays.
void expectResultShape(const json& r) {
  // The helper fits answers without a backup: one that reports "backup_path" has a further member
  // and would fail the size check.
  static const char* const kMembers[] = {"ok",
                                         "format",
                                         "output_path",
                                         "sexp",
                                         "components_count",
                                         "wires_count",
                                         "labels_count",
                                         "tracks_count",
                                         "vias_count",
                                         "outline_width_mm",
                                         "outline_height_mm",
                                         "components",
                                         "wires",
                                         "labels",
                                         "tracks",
                                         "vias",
                                         "error"};
  // ASSERT in a helper returns from the helper alone, so the calling test goes on after a failure
  // here.
  ASSERT_TRUE(r.is_object());
  // An equal size together with each name being present leaves no room for an unexpected member.
  // The number comes from the array, so a new member needs only a new entry there.
  EXPECT_EQ(r.size(), std::size(kMembers)) << r.dump();
  for (const char* m : kMembers) EXPECT_TRUE(r.contains(m)) << m;
  for (const char* list : {"components", "wires", "labels", "tracks", "vias"}) {
    ASSERT_TRUE(r[list].is_array());
    // A signed or floating count could compare equal to the array's size, so the stored type is
    // checked separately.
    EXPECT_TRUE(r[std::string(list) + "_count"].is_number_unsigned());
    EXPECT_EQ(r[std::string(list) + "_count"].get<std::size_t>(), r[list].size()) << list;
  }
  // A whole number of millimetres must still be a JSON float, 50.0 and not 50, so that the type
  // doesn't vary with the value.
  EXPECT_TRUE(r["outline_width_mm"].is_number_float());
  EXPECT_TRUE(r["outline_height_mm"].is_number_float());
  EXPECT_TRUE(r["ok"].is_boolean());
  EXPECT_TRUE(r["error"].is_string());
  // One comparison for both directions: success with an error text fails, and so does failure
  // without one.
  EXPECT_EQ(r["ok"].get<bool>(), r["error"].get<std::string>().empty()) << r["error"];
  EXPECT_FALSE(r.contains("summary"));
}

// Pins down which argument wins when several are given, and which values count as given at all.
// Unless a format is asked for, the document's content decides it, so the format in the answer
// shows which source was used.
TEST_F(EasyEdaConvertTest, ArgumentPrecedence) {
  // Detected as a board because of its tracks, while the empty object below is detected as a
  // schematic. When both are passed, kicad_sch in the answer proves that "easyeda_json" won over
  // "source_json".
  const json board = {{"tracks", json::array()}};
  const json sch = json::object();
  // Also a board, by its outline member, so the cases that read this file expect kicad_pcb.
  put(dir_ / "in.json", R"({"board_outline": {}})");
  const std::string in = path("in.json");
  // Values of the wrong type are passed over: a target_format of 5 yields to format, and the text
  // "x" yields to source_json. JSON held in a string isn't parsed either. An empty string does
  // count as given, so file_path "" hides a usable path and the call ends with the
  // missing-argument error.
  struct Case {
    json args;
    const char* format;  // "" with an error
    const char* error;
  } cases[] = {
      {{{"easyeda_json", board}, {"format", "kicad_pcb"}, {"target_format", "kicad_sch"}}, "kicad_sch", ""},
      {{{"easyeda_json", board}, {"format", "kicad_sch"}}, "kicad_sch", ""},
      {{{"easyeda_json", board}, {"target_format", 5}, {"format", "kicad_sch"}}, "kicad_sch", ""},
      {{{"easyeda_json", board}, {"input_path", "/nonexistent/x.json"}}, "kicad_pcb", ""},
      {{{"easyeda_json", "{\"tracks\": []}"}}, "", "easyeda_convert requires 'input_path' or 'easyeda_json'"},
      {{{"easyeda_json", "x"}, {"source_json", board}}, "kicad_pcb", ""},
      {{{"easyeda_json", sch}, {"source_json", board}}, "kicad_sch", ""},
      {{{"path", in}}, "kicad_pcb", ""},
      {{{"path", in}, {"file_path", ""}}, "", "easyeda_convert requires 'input_path' or 'easyeda_json'"},
      {{{"path", in}, {"input_path", true}}, "kicad_pcb", ""},
      {{{"input_path", path("none.json")}, {"output_path", "o"}}, "", nullptr},  // open failure, checked below
      {json::object(), "", "easyeda_convert requires 'input_path' or 'easyeda_json'"},
      {json::array({1}), "", "easyeda_convert requires 'input_path' or 'easyeda_json'"},
      {json("text"), "", "easyeda_convert requires 'input_path' or 'easyeda_json'"},
  };
  for (const Case& tc : cases) {
    const json r = handleEasyEdaConvert(tc.args);
    expectResultShape(r);
    EXPECT_EQ(r["format"], tc.format) << tc.args.dump();
    // A null pointer marks the case whose message contains the scratch folder's path; that message
    // is compared after the loop.
    if (tc.error != nullptr) {
      EXPECT_EQ(r["error"], tc.error) << tc.args.dump();
    }
  }
  // A file that can't be opened still gives an answer with the requested output path, whereas the
  // call without usable input below gives an empty one.
  const json missing = handleEasyEdaConvert({{"input_path", path("none.json")}, {"output_path", "o.kicad_sch"}});
  EXPECT_EQ(missing["error"], "Failed to open EasyEDA input file: " + path("none.json"));
  EXPECT_EQ(missing["output_path"], "o.kicad_sch");
  const json refused = handleEasyEdaConvert({{"easyeda_json", "x"}, {"output_path", "o.kicad_sch"}});
  EXPECT_EQ(refused["output_path"], "");

  // "output_path" wins over "output_file".
  const json both = handleEasyEdaConvert(
      {{"easyeda_json", sch}, {"output_file", path("b.kicad_sch")}, {"output_path", path("a.kicad_sch")}});
  EXPECT_TRUE(both["ok"].get<bool>()) << both["error"];
  EXPECT_TRUE(fs::exists(dir_ / "a.kicad_sch"));
  EXPECT_FALSE(fs::exists(dir_ / "b.kicad_sch"));
  // The text in the answer and the text on disk must be identical, so a caller may use either.
  EXPECT_EQ(get(dir_ / "a.kicad_sch"), both["sexp"].get<std::string>());
}

// Checks values as dumped text where the JSON type matters. Shape coordinates are scaled by 0.254:
// the pad at 4 comes out at 1.016 and the wire's end at 10 comes out at 2.54.
TEST_F(EasyEdaConvertTest, ResultMembers) {
  const json ok = handleEasyEdaConvert(
      {{"easyeda_json",
        {{"shape",
          {"LIB~0~0~#@$PAD~R~4~0~6~6~1~GND~1~1", "W~0 0 10 0", "N~1~1~0~x~A", "TRACK~1~1~S~0 0 10 0", "VIA~0~0~~~~x"}},
         {"docType", "pcb"}}}});
  expectResultShape(ok);
  EXPECT_TRUE(ok["ok"].get<bool>());
  EXPECT_EQ(ok["error"], "");
  // The document gives no outline, so the board gets 50 by 40. Comparing the dump rather than the
  // value shows that the number is a float, since an integer would dump as "50".
  EXPECT_EQ(ok["outline_width_mm"].dump(), "50.0");
  EXPECT_EQ(ok["outline_height_mm"].dump(), "40.0");
  // nlohmann::json keeps an object's members sorted by key, so this text doesn't depend on the
  // order in which they were set.
  EXPECT_EQ(ok["components"][0]["pins"][0].dump(), R"({"name":"GND","number":"1","x":1.016,"y":0.0})");
  EXPECT_EQ(ok["components"][0]["x"].dump(), "0.0");
  EXPECT_EQ(ok["components"][0]["layer"], "F.Cu");
  EXPECT_EQ(ok["components"][0]["lcsc"], "");
  EXPECT_EQ(ok["wires"][0].dump(), R"({"net":"","x1":0.0,"x2":2.54,"y1":0.0,"y2":0.0})");
  EXPECT_EQ(ok["labels"][0].dump(), R"({"is_power":false,"name":"A","x":0.0,"y":0.0})");
  EXPECT_EQ(ok["tracks"][0]["net"], "S");
  // A number equals itself unless it is NaN, and get throws on a member that isn't a number, so
  // this holds for a real drill value.
  EXPECT_EQ(ok["vias"][0]["drill"].get<double>(), ok["vias"][0]["drill"].get<double>());
  // The via's size field is empty, so a default applies: 0.6096, which is 2.4 in source units. The
  // tolerance allows for rounding.
  EXPECT_NEAR(ok["vias"][0]["size"].get<double>(), 0.6096, 1e-12);

  // A component without members is still converted and gets an empty pins array rather than none.
  // The 50 by 40 default is not applied to a schematic, whose outline stays 0.0.
  const json sch = handleEasyEdaConvert({{"easyeda_json", {{"components", {json::object()}}}}});
  expectResultShape(sch);
  EXPECT_EQ(sch["outline_width_mm"].dump(), "0.0");
  EXPECT_EQ(sch["components"][0]["pins"], json::array());

  // Failure shapes: not an object, unsupported target, output not openable.
  put(dir_ / "array.json", "[1, 2]");
  // The file is valid JSON but not an object, so there is no format to report, while the output
  // path is still echoed.
  const json notObject = handleEasyEdaConvert({{"path", path("array.json")}, {"output_path", "x"}});
  expectResultShape(notObject);
  EXPECT_EQ(notObject["error"], "EasyEDA input must be a JSON object");
  EXPECT_EQ(notObject["format"], "");
  EXPECT_EQ(notObject["output_path"], "x");
  // The format is compared with its case, so "kicad_PCB" isn't supported. The document has been
  // read by then: the track is counted and the format echoed, but there is no text and the outline
  // isn't given a board's default.
  const json unsupported =
      handleEasyEdaConvert({{"easyeda_json", {{"tracks", {json::object()}}}}, {"format", "kicad_PCB"}});
  expectResultShape(unsupported);
  EXPECT_EQ(unsupported["format"], "kicad_PCB");
  EXPECT_EQ(unsupported["tracks_count"], 1u);
  EXPECT_EQ(unsupported["outline_width_mm"].dump(), "0.0");
  EXPECT_EQ(unsupported["sexp"], "");
}

// A component's angle far outside a turn is the same turn within (-360, 360)
// in the answer and the text: 1e20 degrees once made a board whose DRC did
// not finish.
TEST_F(EasyEdaConvertTest, AnglesAreWithinOneTurn) {
  // The angle is written to both kinds of document, so the same components are tried with each.
  for (const char* format : {"kicad_pcb", "kicad_sch"}) {
    const json r = handleEasyEdaConvert({{"format", format},
                                         {"easyeda_json",
                                          {{"components",
                                            {{{"reference", "U1"},
                                              {"x", 10},
                                              {"y", 10},
                                              {"rotation", 1e20},
                                              {"pins", {{{"number", "1"}, {"x", 12}, {"y", 10}}}}},
                                             {{"reference", "U2"}, {"x", 20}, {"y", 10}, {"rotation", -1e308}},
                                             {{"reference", "U3"}, {"x", 30}, {"y", 10}, {"rotation", 1e308}}}}}}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    // fmod is exact and keeps the sign of its first argument, so 1e20 becomes 280 and a negative
    // angle stays above -360.
    EXPECT_NEAR(r["components"][0]["rotation"].get<double>(), std::fmod(1e20, 360.0), 1e-9) << format;
    EXPECT_NEAR(r["components"][1]["rotation"].get<double>(), std::fmod(-1e308, 360.0), 1e-9) << format;
    SexpTree tree;
    std::string error;
    // Reading the text back checks the angles as written, including that of U3, which isn't
    // compared in the answer above.
    ASSERT_TRUE(parseSexp(r["sexp"].get<std::string>(), tree, error)) << error;
    // Walks the nodes with a stack of pointers instead of recursion. They point into tree, which
    // must stay unchanged until the loop ends.
    std::vector<const SexpNode*> stack = {&tree};
    int angles = 0;
    while (!stack.empty()) {
      const SexpNode* n = stack.back();
      stack.pop_back();
      if (!n->isList()) continue;
      // (at x y angle) has four children counting the word "at"; a plain (at x y) has three and is
      // skipped.
      if (n->children().size() >= 4 && n->children()[0].text() == "at") {
        const std::string_view word = n->children()[3].text();
        // Text that isn't a number becomes NaN, for which both comparisons below are false, so it
        // fails too. The length limit catches a huge value written out digit by digit.
        const double a = parseDoubleOr(word, NAN);
        EXPECT_TRUE(a > -360 && a < 360 && word.size() < 16) << format << ": " << word;
        ++angles;
      }
      // Taken by reference, since a pointer to a loop copy would dangle as soon as the loop moved
      // on.
      for (const SexpNode& c : n->children()) stack.push_back(&c);
    }
    // Without this the walk could find no angle at all and pass having checked nothing.
    EXPECT_GT(angles, 0) << format;
  }
  // The shape form's component angle too.
  const json shape = handleEasyEdaConvert(
      {{"easyeda_json", {{"shape", {"LIB~0~0~~1e20#@$PAD~R~4~0~6~6~1~GND~1~1"}}, {"docType", "pcb"}}}});
  ASSERT_TRUE(shape["ok"].get<bool>()) << shape.dump();
  // The angle comes from a text field of the LIB entry here and must be reduced in the same way,
  // to 280.
  EXPECT_NEAR(shape["components"][0]["rotation"].get<double>(), std::fmod(1e20, 360.0), 1e-9);
}

TEST_F(EasyEdaConvertTest, InputFiles) {
  const std::string open = "Failed to open EasyEDA input file: ";
  // A UTF-8 byte order mark before the document is accepted. The brace after it isn't a hex digit,
  // so the last escape ends where it should.
  put(dir_ / "bom.json", "\xEF\xBB\xBF{\"tracks\": []}");
  put(dir_ / "comment.json", "{\"tracks\": []} // done");
  put(dir_ / "two.json", "{} {}");
  // The brackets balance, so only the depth can be the reason to reject this. It has to end as an
  // error rather than exhaust the stack.
  put(dir_ / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  // One byte over the cap (sparse where the file system can).
  put(dir_ / "big.json", "");
  // resize_file needs an existing file, hence the empty one first. At one byte past the limit, an
  // off-by-one in the comparison would show.
  fs::resize_file(dir_ / "big.json", kEasyEdaMaxInputBytes + 1);
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {dir_.string(), open + dir_.string()},
      {path("big.json"), "EasyEDA input file is too large: " + path("big.json")},
      {path("bom.json"), ""},
      {path("comment.json"), "Invalid JSON in EasyEDA input file: " + path("comment.json")},
      {path("two.json"), "Invalid JSON in EasyEDA input file: " + path("two.json")},
      {path("deep.json"), "Invalid JSON in EasyEDA input file: " + path("deep.json")},
  };
  for (const Case& tc : cases) {
    const EasyEdaConversion c = convertEasyEdaFile(tc.input, path("out.kicad_pcb"), "auto");
    EXPECT_EQ(c.error, tc.error) << tc.input;
    // Echoed for failures as well, so the caller can tell which target an error belongs to.
    EXPECT_EQ(c.output_path, path("out.kicad_pcb"));
    if (tc.error.empty()) {
      // With "auto" the format comes from the tracks member, so this also shows that the text
      // after the byte order mark was parsed.
      EXPECT_EQ(c.format, "kicad_pcb");
      EXPECT_TRUE(c.ok);
    } else {
      // These inputs fail before there is a document from which a format could be detected.
      EXPECT_EQ(c.format, "");
    }
  }
  EXPECT_EQ(convertEasyEdaFile("", "", "auto").error, "Empty EasyEDA input file path");
}

TEST_F(EasyEdaConvertTest, OutputFiles) {
  const json doc = {{"tracks", json::array()}};
  auto convert = [&](const std::string& out) { return convertEasyEdaJson(doc, "auto", out); };

  // No folder is made; a folder in the way or a path through a file cannot be created.
  for (const std::string& out : {path("missing/b.kicad_pcb"), dir_.string(), path("file/b.kicad_pcb")}) {
    // A regular file, so the third path needs a folder where a file stands and can't be opened.
    put(dir_ / "file", "x");
    const EasyEdaConversion c = convert(out);
    EXPECT_FALSE(c.ok) << out;
    EXPECT_EQ(c.error, "Failed to open output file for writing: " + out);
    // The converted text is kept when the write fails, so the caller doesn't lose the result.
    EXPECT_FALSE(c.sexp.empty());
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
  }

  // Over a file another program wrote: a backup first; over our own: none.
  put(dir_ / "b.kicad_pcb", "(kicad_pcb (generator \"pcbnew\"))\n");
  EasyEdaConversion c = convert(path("b.kicad_pcb"));
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(get(dir_ / "b.kicad_pcb"), c.sexp);
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak"), "(kicad_pcb (generator \"pcbnew\"))\n");
  // Removed so that a backup found after the next call could only come from that call. The board
  // now holds the converter's own output, which needs no copy.
  fs::remove(dir_ / "b.kicad_pcb.bak");
  ASSERT_TRUE(convert(path("b.kicad_pcb")).ok);
  EXPECT_FALSE(fs::exists(dir_ / "b.kicad_pcb.bak"));

  // A guard that refuses the folder.
  const platform::WriteGuard refuse([](const std::string&, bool, std::string& error) {
    error = "no";
    return false;
  });
  // The guard refuses whatever path it is asked about, so the conversion must fail without leaving
  // even an empty file.
  c = convertEasyEdaJson(doc, "auto", path("g.kicad_pcb"), refuse);
  EXPECT_FALSE(c.ok);
  EXPECT_FALSE(fs::exists(dir_ / "g.kicad_pcb"));
}

// An output never destroys a user's file: what is not a KiCad document of the
// target's kind is refused, the input is never its own output, and a backup
// goes to a free name (given in the answer) instead of over a user's file.
TEST_F(EasyEdaConvertTest, OutputsNeverReplaceUsersFiles) {
  const json doc = {{"tracks", json::array()}};
  put(dir_ / "notes.txt", "my notes\n");
  put(dir_ / "notes.txt.bak", "my older notes\n");
  put(dir_ / "a.kicad_sch", "(kicad_sch (generator \"eeschema\"))\n");
  // The target is fixed as a board, so a.kicad_sch is refused although KiCad can own it: a
  // schematic is the wrong kind, which is why both messages say "board".
  for (const auto& [out, kind] :
       {std::pair<const char*, const char*>{"notes.txt", "board"}, {"a.kicad_sch", "board"}}) {
    const json r = handleEasyEdaConvert({{"easyeda_json", doc}, {"format", "kicad_pcb"}, {"output_path", path(out)}});
    EXPECT_EQ(r["ok"], false) << out;
    EXPECT_EQ(r["error"], "Refusing to overwrite '" + path(out) + "': not a KiCad " + kind);
  }
  // A refusal must come before any backup is made, so the older notes at the .bak name are
  // unchanged as well.
  EXPECT_EQ(get(dir_ / "notes.txt"), "my notes\n");
  EXPECT_EQ(get(dir_ / "notes.txt.bak"), "my older notes\n");
  EXPECT_EQ(get(dir_ / "a.kicad_sch"), "(kicad_sch (generator \"eeschema\"))\n");

  // The input as its output (through a link: the POSIX file).
  put(dir_ / "in.json", doc.dump());
  const json same = handleEasyEdaConvert({{"input_path", path("in.json")}, {"output_path", path("in.json")}});
  EXPECT_EQ(same["ok"], false);
  EXPECT_EQ(same["error"], "Refusing to overwrite '" + path("in.json") + "': it is the input being converted");
  // Opening the output for writing would have emptied the source, so the bytes are compared and
  // not just the refusal.
  EXPECT_EQ(get(dir_ / "in.json"), doc.dump());

  // A KiCad board another program wrote beside a user's own backup-named file.
  put(dir_ / "b.kicad_pcb", "(kicad_pcb (generator \"pcbnew\"))\n");
  put(dir_ / "b.kicad_pcb.bak", "user's own\n");
  json r = handleEasyEdaConvert({{"easyeda_json", doc}, {"output_path", path("b.kicad_pcb")}});
  ASSERT_EQ(r["ok"], true) << r["error"];
  // The user's file holds the plain .bak name, so the copy takes the first numbered one and the
  // answer has to say so.
  EXPECT_EQ(r["backup_path"], path("b.kicad_pcb.bak.1"));
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak"), "user's own\n");
  EXPECT_EQ(get(dir_ / "b.kicad_pcb.bak.1"), "(kicad_pcb (generator \"pcbnew\"))\n");
  // Our own file is replaced without a backup.
  r = handleEasyEdaConvert({{"easyeda_json", doc}, {"output_path", path("b.kicad_pcb")}});
  ASSERT_EQ(r["ok"], true) << r["error"];
  EXPECT_FALSE(r.contains("backup_path"));
  // .bak.2 would be the next free name, so its absence shows that no copy was made silently.
  EXPECT_FALSE(fs::exists(dir_ / "b.kicad_pcb.bak.2"));
}

}  // namespace
}  // namespace tesvo
