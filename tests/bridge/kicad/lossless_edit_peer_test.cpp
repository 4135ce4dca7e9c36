// Edits of KiCad's own demo projects keep every byte they do not change:
// reading and writing back gives the same file, and one added item changes
// nothing else for kicad-cli and pcbnew.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "kicad/kicad_file.h"
#include "kicad/kicad_pcb.h"
#include "kicad/kicad_sch.h"
#include "bridge/kicad/kicad_schematic_editor.h"
#include "kicad/sexp.h"
#include "edit_test_support.h"
#include "peer_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

const fs::path kDemos = "/usr/share/kicad/demos";

// Every demo file with the extension, in a fixed order.
std::vector<fs::path> demoFiles(const std::string& extension) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(kDemos, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == extension) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  return files;
}

// Runs work on every element, a few at a time; the failures of each come
// back as text, so the checks stay on the test's thread.
template <typename T>
std::vector<std::string> inParallel(const std::vector<T>& items, const std::function<std::string(const T&)>& work,
                                    std::size_t threads = 4) {
  std::vector<std::string> failures(items.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::future<void>> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.push_back(std::async(std::launch::async, [&] {
      for (std::size_t i = next++; i < items.size(); i = next++) failures[i] = work(items[i]);
    }));
  for (auto& w : workers) w.get();
  return failures;
}

// The text written back for a file read and left unedited.
std::string writtenBack(const fs::path& file, std::string& text) {
  std::string error;
  if (!readKicadTextFile(file, text, error)) return "read: " + error;
  SexpTree root;
  if (!parseSexp(text, root, error)) return "parse: " + error;
  if (sexpHead(root) == "kicad_pcb") {
    KiCadBoardRecords b;
    NetCodeTable codes;
    double w = 0, h = 0;
    std::vector<KiCadMountingHole> holes;
    readKicadPcb(root, b.netNames, codes, b.edgeLines, w, h, b.footprints, b.tracks, b.vias, b.zones, holes);
    return writeKicadPcbOver(text, root, b.netNames, b.edgeLines, b.footprints, b.tracks, b.vias, b.zones);
  }
  std::vector<SchComponent> components;
  std::vector<SchWire> wires;
  std::vector<SchLabel> labels;
  readKicadSch(root, components, wires, labels);
  return writeKicadSchOver(text, root, components, wires, labels);
}

TEST(LosslessDemoFiles, WritingBackUneditedGivesTheSameBytes) {
  std::vector<fs::path> files = demoFiles(".kicad_pcb");
  const std::vector<fs::path> sheets = demoFiles(".kicad_sch");
  files.insert(files.end(), sheets.begin(), sheets.end());
  ASSERT_GE(files.size(), 100u);
  const auto failures = inParallel<fs::path>(files, [](const fs::path& file) -> std::string {
    std::string text;
    const std::string out = writtenBack(file, text);
    if (out == text) return {};
    if (out.size() < 200 && text.size() > 200) return out;  // an error message
    std::size_t at = std::mismatch(out.begin(), out.end(), text.begin(), text.end()).first - out.begin();
    return "differs at byte " + std::to_string(at);
  });
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(failures[i], "") << files[i];
}

const char* const kKicadCli = "/usr/bin/kicad-cli";
const char* const kPython = "/usr/bin/python3";
const char* const kBoardProbe = TESVO_SOURCE_DIR "/tests/bridge/kicad/lossless_pcbnew_probe.py";

// Runs a program; its standard output, or a failure text in error.
std::string runTool(const std::string& exe, const std::vector<std::string>& args, std::string& error) {
  std::string out, err;
  const int rc = peer_test::runProgram(exe, args, out, err);
  if (rc != 0) error = exe + " failed (" + std::to_string(rc) + "): " + err.substr(0, 1000);
  return out;
}

std::vector<std::string_view> lineViews(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : lineViews(text)) out.emplace_back(l);
  return out;
}

// Lines of a that b does not have (as multisets).
std::multiset<std::string> linesNotIn(const std::string& a, const std::string& b) {
  std::unordered_map<std::string_view, long> count;
  for (std::string_view l : lineViews(a)) ++count[l];
  for (std::string_view l : lineViews(b))
    if (auto it = count.find(l); it != count.end()) --it->second;
  std::multiset<std::string> rest;
  for (const auto& [l, n] : count)
    for (long i = 0; i < n; ++i) rest.emplace(l);
  return rest;
}

std::string spanText(const std::string& text, const SexpNode& node) {
  // Whole lines: a changed member changes the line it stands on.
  std::size_t begin = text.rfind('\n', node.begin());
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::size_t end = text.find('\n', sexpEnd(node, text));
  return text.substr(begin, (end == std::string::npos ? text.size() : end) - begin);
}

// The footprint element of a board text with the reference.
const SexpNode* footprintNode(const SexpNode& root, const std::string& reference) {
  for (const SexpNode* fp : findSexpChildren(root, "footprint")) {
    for (const SexpNode* prop : findSexpChildren(*fp, "property"))
      if (prop->children().size() >= 3 && prop->children()[1].text() == "Reference" &&
          prop->children()[2].text() == reference)
        return fp;
    for (const SexpNode* t : findSexpChildren(*fp, "fp_text"))
      if (t->children().size() >= 3 && t->children()[1].text() == "reference" && t->children()[2].text() == reference)
        return fp;
  }
  return nullptr;
}

// Every uuid (or older tstamp) written in a text or one of its spans.
std::set<std::string> uuidsIn(std::string_view text) {
  std::set<std::string> out;
  for (const char* key : {"(uuid ", "(tstamp "}) {
    const std::string_view k = key;
    for (std::size_t at = text.find(k); at != std::string_view::npos; at = text.find(k, at + 1)) {
      std::size_t b = at + k.size();
      if (b < text.size() && text[b] == '"') ++b;
      std::size_t e = text.find_first_of("\")", b);
      if (e != std::string_view::npos) out.insert(std::string(text.substr(b, e - b)));
    }
  }
  return out;
}

// kicad-cli's violations ("type|uuid uuid..."), leaving out those that
// involve an item not in known.
std::multiset<std::string> drcViolations(const std::string& board, const std::string& report,
                                         const std::set<std::string>& known, std::string& error) {
  std::multiset<std::string> out;
  runTool(kKicadCli, {"pcb", "drc", "--severity-all", "--format", "json", "-o", report, board}, error);
  auto doc = parseJson(edit_test::getFile(report));
  if (!doc || !doc->is_object()) {
    if (error.empty()) error = "no DRC report";
    return out;
  }
  for (const char* list : {"violations", "unconnected_items"}) {
    const json* v = findMember(*doc, list);
    if (v == nullptr || !v->is_array()) continue;
    for (const json& item : *v) {
      std::vector<std::string> ids;
      bool keep = true;
      if (const json* items = findMember(item, "items"); items && items->is_array())
        for (const json& i : *items) {
          const std::string id = stringOr(i, "uuid", "");
          if (known.count(id) == 0) keep = false;
          ids.push_back(id);
        }
      if (!keep) continue;
      std::sort(ids.begin(), ids.end());
      std::string key = stringOr(item, "type", "");
      // Which pads of a net pcbnew pairs as unconnected varies from run to
      // run on equal distances: those count by kind only.
      if (std::string_view(list) != "unconnected_items")
        for (const std::string& id : ids) key += "|" + id;
      out.insert(key);
    }
  }
  return out;
}

// One demo board: an added track, a moved and turned footprint and a new
// footprint, in three edits; the failures as text.
std::string checkBoardEdits(const fs::path& demo, const fs::path& work) {
  std::error_code ec;
  fs::create_directories(work, ec);
  const fs::path board = work / demo.filename();
  fs::copy_file(demo, board, ec);
  for (const char* ext : {".kicad_pro", ".kicad_dru"}) {
    fs::path side = demo;
    side.replace_extension(ext);
    if (fs::exists(side)) fs::copy_file(side, work / side.filename(), ec);
  }
  const fs::path before = work / "before.kicad_pcb";
  fs::copy_file(demo, before, ec);
  const std::string original = edit_test::getFile(board.string());
  KiCadDocument doc = edit_test::readDocument(original);
  if (doc.footprints.empty()) return "no footprints";

  // The footprint to move: one without nets when there is one, with a
  // reference no other footprint has.
  std::map<std::string, int> refCount;
  for (const KiCadFootprint& fp : doc.footprints) ++refCount[fp.reference];
  const KiCadFootprint* moved = nullptr;
  double maxX = -1e9, maxY = -1e9;
  for (const KiCadFootprint& fp : doc.footprints) {
    maxX = std::max(maxX, fp.x);
    maxY = std::max(maxY, fp.y);
    if (fp.reference.empty() || refCount[fp.reference] != 1) continue;
    bool noNets = true;
    for (const KiCadPad& p : fp.pads) noNets = noNets && p.net == 0;
    if (moved == nullptr || (noNets && moved->pads.end() != std::find_if(moved->pads.begin(), moved->pads.end(),
                                                                         [](const KiCadPad& p) { return p.net != 0; })))
      moved = &fp;
  }
  // Without a footprint of its own reference (microwave: all are "POLY")
  // nothing can be moved.
  const std::string ref = moved != nullptr ? moved->reference : std::string();
  // The new track: on the board (the board edit refuses copper wholly off
  // its outline), at the first free place of a 1 mm grid where 5 mm of track
  // keeps 2 mm from every piece of copper, zone and outline line.
  SexpTree parsed;
  std::string parseError;
  BoardBox box;
  std::optional<std::pair<double, double>> free;
  if (parseSexp(original, parsed, parseError) && kicadPcbOutlineBox(parsed, box)) {
    auto segDist = [](double px, double py, double ax, double ay, double bx, double by) {
      const double dx = bx - ax, dy = by - ay, len = dx * dx + dy * dy;
      const double t = len > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / len, 0.0, 1.0) : 0.0;
      return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
    };
    auto clear = [&](double x0, double y0) {
      // Samples along the track, every 0.5 mm.
      for (double t = 0; t <= 5.0; t += 0.5) {
        const double px = x0 + t, py = y0;
        for (const BoardEdgeLine& e : doc.edgeLines)
          if (segDist(px, py, e.x1, e.y1, e.x2, e.y2) < 2) return false;
        for (const KiCadFootprint& fp : doc.footprints) {
          if (std::hypot(fp.x - px, fp.y - py) < 2) return false;
          for (const KiCadPad& pad : fp.pads) {
            const auto [ax, ay] = padBoardPosition(fp, pad);
            if (std::hypot(ax - px, ay - py) < std::hypot(pad.size_x, pad.size_y) / 2 + 2) return false;
          }
        }
        for (const KiCadTrack& tr : doc.tracks)
          if (segDist(px, py, tr.x1, tr.y1, tr.x2, tr.y2) < tr.width / 2 + 2) return false;
        for (const KiCadVia& v : doc.vias)
          if (std::hypot(v.x - px, v.y - py) < v.size / 2 + 2) return false;
        for (const KiCadZone& z : doc.zones) {
          bool inside = false;
          for (std::size_t i = 0, j = z.points.size() - 1; i < z.points.size(); j = i++) {
            const auto [xi, yi] = z.points[i];
            const auto [xj, yj] = z.points[j];
            if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) inside = !inside;
          }
          if (inside) return false;
          for (std::size_t i = 0; i + 1 < z.points.size(); ++i)
            if (segDist(px, py, z.points[i].first, z.points[i].second, z.points[i + 1].first, z.points[i + 1].second) <
                2)
              return false;
        }
      }
      return true;
    };
    for (double y0 = std::ceil(box.minY) + 3; !free && y0 <= box.maxY - 3; y0 += 1)
      for (double x0 = std::ceil(box.minX) + 3; !free && x0 + 5 <= box.maxX - 3; x0 += 1)
        if (clear(x0, y0)) free = std::make_pair(x0, y0);
  }
  // On a board with routing the new track lies on the middle of its
  // longest straight track, of that track's net, layer and width (inside
  // the board, joined to its own net's copper only); otherwise at the free
  // place.
  const KiCadTrack* longest = nullptr;
  for (const KiCadTrack& t : doc.tracks) {
    if (t.arc || t.net == 0 || t.netName.empty()) continue;
    if (longest == nullptr ||
        std::hypot(t.x2 - t.x1, t.y2 - t.y1) > std::hypot(longest->x2 - longest->x1, longest->y2 - longest->y1))
      longest = &t;
  }
  if (!free && longest == nullptr) return "no place on the board for the new track";
  const double x = free ? free->first : 0, y = free ? free->second : 0;
  // The new footprint off the board, away from everything.
  const double farX = std::round(maxX) + 40, farY = std::round(maxY) + 40;

  // vme-wren (70 MB): pcbnew takes minutes to load it twice and DRC minutes
  // per run; its text is still checked.
  const bool slowPeers = fs::file_size(demo) > 20u * 1024 * 1024;
  std::string error;
  const std::set<std::string> known = uuidsIn(original);
  SexpTree root;
  if (!parseSexp(original, root, error)) return error;
  const SexpNode* movedNode = moved != nullptr ? footprintNode(root, ref) : nullptr;
  if (moved != nullptr && movedNode == nullptr) return "moved footprint not found";
  std::multiset<std::string> drcBefore;
  if (!slowPeers) drcBefore = drcViolations(board.string(), (work / "drc1.json").string(), known, error);
  if (!error.empty()) return error;

  // The new items first, checked by DRC; the move (after which the tracks
  // at its pads dangle) last.
  json track = {{"x1", x}, {"y1", y}, {"x2", x + 5}, {"y2", y}, {"width", 0.25}, {"layer", "F.Cu"}};
  if (longest != nullptr) {
    const double dx = longest->x2 - longest->x1, dy = longest->y2 - longest->y1;
    track = {{"x1", longest->x1 + 0.25 * dx}, {"y1", longest->y1 + 0.25 * dy}, {"x2", longest->x1 + 0.75 * dx},
             {"y2", longest->y1 + 0.75 * dy}, {"width", longest->width},       {"layer", longest->layer},
             {"net", longest->netName}};
  }
  // clang-format off
  std::vector<json> edits = {
      json{{"pcb_path", board.string()}, {"tracks", {track}}},
      json{{"pcb_path", board.string()}, {"placements", {{{"reference", "TESVO1"}, {"x_mm", farX}, {"y_mm", farY + 10}}}}}};
  if (moved != nullptr)
    edits.push_back(json{{"pcb_path", board.string()},
                         {"placements",
                          {{{"reference", ref},
                            {"x_mm", moved->x + 0.5},
                            {"y_mm", moved->y},
                            {"rotation_deg", moved->rotation + 90},
                            {"layer", moved->layer}}}}});
  std::string failures;
  for (std::size_t step = 0; step < edits.size(); ++step) {
    json r = KiCadSchematicEditor::applyPcbEdits(edits[step]);
    if (!r.value("ok", false)) return "edit failed: " + r.value("error", std::string());
    if (step != 1 || slowPeers) continue;
    const auto drcAfter = drcViolations(board.string(), (work / "drc2.json").string(), known, error);
    if (!error.empty()) return error;
    if (drcAfter != drcBefore) {
      failures += "DRC differs:";
      for (const std::string& k : drcBefore)
        if (drcAfter.count(k) != drcBefore.count(k)) failures += " -" + k;
      for (const std::string& k : drcAfter)
        if (drcAfter.count(k) != drcBefore.count(k)) failures += " +" + k;
      failures += "\n";
    }
  }
  const std::string edited = edit_test::getFile(board.string());

  // The text diff holds only the edited items' lines.
  SexpTree after;
  if (!parseSexp(edited, after, error)) return "edited board: " + error;
  const SexpNode* movedAfter = moved != nullptr ? footprintNode(after, ref) : nullptr;
  const SexpNode* added = footprintNode(after, "TESVO1");
  const auto segments = findSexpChildren(after, "segment");
  if ((moved != nullptr && movedAfter == nullptr) || added == nullptr || segments.empty())
    return "edited items not found";
  std::set<std::string> allowedOut, allowedIn;
  if (movedNode != nullptr)
    for (std::string& l : lines(spanText(original, *movedNode))) allowedOut.insert(std::move(l));
  for (const SexpNode* n : {movedAfter, added, segments.back()})
    if (n != nullptr)
      for (std::string& l : lines(spanText(edited, *n))) allowedIn.insert(std::move(l));
  for (const std::string& l : linesNotIn(original, edited))
    if (allowedOut.count(l) == 0) failures += "line lost: " + l + "\n";
  for (const std::string& l : linesNotIn(edited, original))
    if (allowedIn.count(l) == 0) failures += "line added: " + l + "\n";

  // pcbnew: every other item unchanged, the moved footprint's pads in place
  // in its own frame, two new items.
  if (slowPeers) return failures;
  std::string probeError;
  const std::string out = runTool(kPython, {kBoardProbe, before.string(), board.string(), ref}, probeError);
  auto view = parseJson(out);
  if (!view || !view->is_object()) return failures + "probe: " + probeError + out.substr(0, 300);
  const json& v = *view;
  if (!v["missing"].empty()) failures += "items lost: " + v["missing"].dump().substr(0, 300) + "\n";
  if (v["changed_count"] != 0) failures += "items changed: " + v["changed"].dump().substr(0, 1500) + "\n";
  if (v["added"] != 2) failures += "items added: " + v["added"].dump() + "\n";
  if (v["board"][0] != v["board"][1]) failures += "layers: " + v["board"].dump().substr(0, 600) + "\n";
  if (v["moved"][0] != v["moved"][1]) failures += "moved footprint: " + v["moved"].dump().substr(0, 1500) + "\n";

  return failures;
}

class LosslessDemoEdits : public ::testing::Test {
 protected:
  LosslessDemoEdits() : dir_("kicad-lossless") {}
  void SetUp() override { peer_test::redirectKicadHome(dir_.path() / "home"); }
  edit_test::TempDir dir_;
};

// The demo files with the extension, by their path under the demos folder:
// one test case each, so that ctest runs them side by side.
std::vector<std::string> demoNames(const std::string& extension) {
  std::vector<std::string> out;
  for (const fs::path& file : demoFiles(extension)) out.push_back(fs::relative(file, kDemos).string());
  return out;
}

std::string testNameOf(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = fs::path(info.param).stem().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// The demos the cases below walk are installed, so that no case list is
// empty by accident.
TEST(LosslessDemoFiles, DemoBoardsAndProjectsArePresent) {
  EXPECT_GE(demoFiles(".kicad_pcb").size(), 15u);
  EXPECT_GE(demoFiles(".kicad_pro").size(), 20u);
}

class LosslessDemoEdit : public ::testing::TestWithParam<std::string> {
 protected:
  LosslessDemoEdit() : dir_("kicad-lossless") {}
  void SetUp() override { peer_test::redirectKicadHome(dir_.path() / "home"); }
  edit_test::TempDir dir_;
};

using LosslessDemoBoard = LosslessDemoEdit;

TEST_P(LosslessDemoBoard, EditsKeepEveryOtherItemForPcbnewAndDrc) {
  EXPECT_EQ(checkBoardEdits(kDemos / GetParam(), dir_.path() / "board"), "");
}

INSTANTIATE_TEST_SUITE_P(Demos, LosslessDemoBoard, ::testing::ValuesIn(demoNames(".kicad_pcb")), testNameOf);

// The component and net lines of kicad-cli's netlist of a project, without
// net codes (a new net renumbers those after it) and without the nets of
// the edit's own labels.
std::multiset<std::string> netlistLines(const std::string& root, const std::string& out, std::string& error) {
  runTool(kKicadCli, {"sch", "export", "netlist", "--format", "kicadxml", "-o", out, root}, error);
  std::multiset<std::string> result;
  bool inside = false;
  bool skipNet = false;
  for (std::string l : lines(edit_test::getFile(out))) {
    if (l.find("<components>") != std::string::npos || l.find("<nets>") != std::string::npos) inside = true;
    if (l.find("</components>") != std::string::npos || l.find("</nets>") != std::string::npos) inside = false;
    if (!inside) continue;
    if (l.find("<net ") != std::string::npos) {
      skipNet = l.find("TESVO_") != std::string::npos;
      if (auto c = l.find(" code=\""); c != std::string::npos) l.erase(c, l.find('"', c + 7) + 1 - c);
    }
    // The order of a multi-unit part's unit stamps varies from run to run.
    if (auto b = l.find("<tstamps>"); b != std::string::npos) {
      const std::size_t e = l.find("</tstamps>");
      std::istringstream words(l.substr(b + 9, e - b - 9));
      std::vector<std::string> stamps{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
      std::sort(stamps.begin(), stamps.end());
      std::string joined;
      for (const std::string& w : stamps) joined += (joined.empty() ? "" : " ") + w;
      l = l.substr(0, b + 9) + joined + l.substr(e);
    }
    if (!skipNet) result.insert(l);
    if (l.find("</net>") != std::string::npos) skipNet = false;
  }
  if (result.empty() && error.empty()) error = "empty netlist";
  return result;
}

// kicad-cli's ERC violations ("type|uuid..."), leaving out those that
// involve an item not in known.
std::multiset<std::string> ercViolations(const std::string& root, const std::string& report,
                                         const std::set<std::string>& known, std::string& error) {
  std::multiset<std::string> out;
  runTool(kKicadCli, {"sch", "erc", "--severity-all", "--format", "json", "-o", report, root}, error);
  auto doc = parseJson(edit_test::getFile(report));
  if (!doc || !doc->is_object()) {
    if (error.empty()) error = "no ERC report";
    return out;
  }
  const json* sheets = findMember(*doc, "sheets");
  if (sheets == nullptr || !sheets->is_array()) return out;
  for (const json& sheet : *sheets) {
    const json* v = findMember(sheet, "violations");
    if (v == nullptr || !v->is_array()) continue;
    for (const json& item : *v) {
      bool keep = true;
      if (const json* items = findMember(item, "items"); items && items->is_array())
        for (const json& i : *items) keep = keep && known.count(stringOr(i, "uuid", "")) != 0;
      // Which of several equal items ERC names varies from run to run: the
      // violations count by sheet and kind.
      if (keep) out.insert(stringOr(sheet, "path", "") + "|" + stringOr(item, "type", ""));
    }
  }
  return out;
}

// One demo project: a label and a wire added to its root sheet and to its
// first sub-sheet; the failures as text.
std::string checkSchematicEdits(const fs::path& project, const fs::path& work) {
  std::error_code ec;
  const fs::path from = project.parent_path();
  // The project's schematics and settings, in their folders.
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string ext = it->path().extension().string();
    if (!it->is_regular_file() ||
        (ext != ".kicad_sch" && ext != ".kicad_pro" && ext != ".kicad_sym" && it->path().filename() != "sym-lib-table"))
      continue;
    const fs::path to = work / fs::relative(it->path(), from);
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(it->path(), to, ec);
  }
  fs::path root = work / project.filename();
  root.replace_extension(".kicad_sch");
  if (!fs::exists(root)) return {};  // a project without a schematic
  std::vector<fs::path> targets = {root};
  std::string error;
  SexpTree tree;
  const std::string rootText = edit_test::getFile(root.string());
  if (!parseSexp(rootText, tree, error)) return "root: " + error;
  for (const SexpNode* sheet : findSexpChildren(tree, "sheet")) {
    for (const SexpNode* prop : findSexpChildren(*sheet, "property"))
      if (prop->children().size() >= 3 && (prop->children()[1].text() == "Sheetfile" || prop->children()[1].text() == "Sheet file"))
        targets.push_back(root.parent_path() / prop->children()[2].text());
    if (targets.size() > 1) break;
  }
  std::set<std::string> known;
  for (auto it = fs::recursive_directory_iterator(work, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().extension() == ".kicad_sch") {
      const std::set<std::string> ids = uuidsIn(edit_test::getFile(it->path().string()));
      known.insert(ids.begin(), ids.end());
    }

  const auto netBefore = netlistLines(root.string(), (work / "before.xml").string(), error);
  const auto ercBefore = ercViolations(root.string(), (work / "erc1.json").string(), known, error);
  if (!error.empty()) return error;
  std::string failures;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const std::string path = targets[t].string();
    const std::string original = edit_test::getFile(path);
    const double at = 1016 + 25.4 * static_cast<double>(t);
    const std::string name = "TESVO_" + std::to_string(t + 1);
    json r = applySchematicEdits(
        json{{"schematic_path", path},
             {"labels", {{{"name", name}, {"x", at}, {"y", at}}}},
             {"wires", {{{"x1", at}, {"y1", at}, {"x2", at + 5.08}, {"y2", at}}}}});
    if (!r.value("ok", false)) return failures + "edit failed: " + r.value("error", std::string());
    const std::string edited = edit_test::getFile(path);
    for (const std::string& l : linesNotIn(original, edited)) failures += path + ": line lost: " + l + "\n";
    const auto addedLines = linesNotIn(edited, original);
    if (addedLines.size() != 2) failures += path + ": " + std::to_string(addedLines.size()) + " lines added\n";
    for (const std::string& l : addedLines)
      if (l.find("(label \"" + name + "\"") == std::string::npos && l.find("(wire (pts (xy ") == std::string::npos)
        failures += path + ": line added: " + l + "\n";
  }
  const auto netAfter = netlistLines(root.string(), (work / "after.xml").string(), error);
  const auto ercAfter = ercViolations(root.string(), (work / "erc2.json").string(), known, error);
  if (!error.empty()) return failures + error;
  if (netAfter != netBefore) {
    failures += "netlist differs:";
    int shown = 0;
    for (const std::string& k : netBefore)
      if (netAfter.count(k) != netBefore.count(k) && ++shown < 6) failures += "\n -" + k;
    for (const std::string& k : netAfter)
      if (netAfter.count(k) != netBefore.count(k) && ++shown < 12) failures += "\n +" + k;
    failures += "\n";
  }
  for (const std::string& k : ercAfter)
    if (ercAfter.count(k) > ercBefore.count(k)) failures += "new ERC violation: " + k + "\n";
  return failures;
}

using LosslessDemoProject = LosslessDemoEdit;

TEST_P(LosslessDemoProject, SchematicEditsKeepNetlistAndErc) {
  EXPECT_EQ(checkSchematicEdits(kDemos / GetParam(), dir_.path() / "project"), "");
}

INSTANTIATE_TEST_SUITE_P(Demos, LosslessDemoProject, ::testing::ValuesIn(demoNames(".kicad_pro")), testNameOf);


// Footprints with graphics, texts and pads of several kinds (custom pads
// among them) turned over to the other side by the board edit tool are what
// pcbnew's own flip makes of them.
TEST_F(LosslessDemoEdits, FlipMatchesPcbnewsFlip) {
  struct Case {
    const char* board;
    std::vector<std::string> references;
  };
  // clang-format on
  const Case cases[] = {
      {"pic_programmer/pic_programmer.kicad_pcb", {"U2", "C2", "RV1", "D11"}},
      {"kit-dev-coldfire-xilinx_5213/kit-dev-coldfire-xilinx_5213.kicad_pcb", {"BDM_PORT101", "C107", "ABRT_SW101"}},
      {"custom_pads_test/custom_pads_test.kicad_pcb", {"AE1", "SW1", "R2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    const fs::path demo = kDemos / c.board;
    const fs::path before = dir_.path() / ("flip-" + demo.filename().string());
    const fs::path after = dir_.path() / ("flipped-" + demo.filename().string());
    fs::copy_file(demo, before, fs::copy_options::overwrite_existing);
    fs::copy_file(demo, after, fs::copy_options::overwrite_existing);
    KiCadDocument doc = edit_test::readDocument(edit_test::getFile(before.string()));
    json placements = json::array();
    std::vector<std::string> found;
    for (const std::string& ref : c.references) {
      const KiCadFootprint* fp = edit_test::footprintOf(doc, ref);
      if (fp == nullptr) continue;
      found.push_back(ref);
      // pcbnew's flip keeps the place and negates the angle.
      placements.push_back({{"reference", ref},
                            {"x_mm", fp->x},
                            {"y_mm", fp->y},
                            {"rotation_deg", -fp->rotation},
                            {"layer", fp->layer == "B.Cu" ? "F.Cu" : "B.Cu"}});
    }
    ASSERT_FALSE(found.empty());
    json r = KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", after.string()}, {"placements", placements}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump().substr(0, 300);
    std::vector<std::string> args = {kBoardProbe, "flip", before.string(), after.string()};
    args.insert(args.end(), found.begin(), found.end());
    std::string error;
    const std::string out = runTool(kPython, args, error);
    ASSERT_EQ(error, "");
    auto view = parseJson(out);
    ASSERT_TRUE(view && view->is_object()) << out.substr(0, 300);
    for (const std::string& ref : found) {
      const json& pair = (*view)[ref];
      ASSERT_EQ(pair.size(), 2u) << ref;
      for (std::size_t part = 0; part < pair[0].size(); ++part)
        EXPECT_EQ(pair[1][part], pair[0][part]) << ref << " part " << part;
    }
  }
}

// The demo boards for the footprint-by-footprint comparison with pcbnew, by
// their path under the demos folder. vme-wren (70 MB) takes pcbnew minutes
// to load and stays out.
std::vector<std::string> pcbnewEditBoards() {
  std::vector<std::string> out;
  for (const fs::path& board : demoFiles(".kicad_pcb"))
    if (fs::file_size(board) < 20u * 1024 * 1024) out.push_back(fs::relative(board, kDemos).string());
  return out;
}

class PcbnewSameEdit : public ::testing::TestWithParam<std::string> {
 protected:
  PcbnewSameEdit() : dir_("kicad-same-edit") {}
  void SetUp() override { peer_test::redirectKicadHome(dir_.path() / "home"); }
  edit_test::TempDir dir_;
};

// Every footprint of a demo board moved, turned and given a new value by
// the board edit tool, and on a second copy also turned over to the other
// side, is what pcbnew makes of it with the same edits: pads (places,
// angles, layers, nets), fields and texts (places, angles, layers, mirror,
// visibility), graphics with dimensions, and zones.
TEST_P(PcbnewSameEdit, EveryFootprintAsPcbnewEditsIt) {
  const fs::path demo = kDemos / GetParam();
  const fs::path before = dir_.path() / demo.filename();
  fs::copy_file(demo, before);
  const KiCadDocument doc = edit_test::readDocument(edit_test::getFile(before.string()));
  std::map<std::string, int> refCount;
  for (const KiCadFootprint& fp : doc.footprints) ++refCount[fp.reference];
  struct Variant {
    const char* name;
    bool flip;
  };
  const Variant variants[] = {{"move, turn, value", false}, {"flip, move, turn, value", true}};
  json edits = json::array();
  std::vector<std::string> args = {kBoardProbe, "bulk", before.string(), (dir_.path() / "edits.json").string()};
  std::size_t edited = 0;
  for (const Variant& v : variants) {
    json placements = json::array();
    json moves = json::object();
    for (const KiCadFootprint& fp : doc.footprints) {
      if (fp.reference.empty() || refCount[fp.reference] != 1) continue;
      const double x = fp.x + 1.27, y = fp.y - 2.54;
      // pcbnew's flip negates the angle; the turn comes after it.
      const double angle = normalizeDegrees((v.flip ? -fp.rotation : fp.rotation) + 90);
      const std::string layer = v.flip ? (fp.layer == "B.Cu" ? "F.Cu" : "B.Cu") : fp.layer;
      const std::string value = "V-" + fp.reference;
      placements.push_back({{"reference", fp.reference},
                            {"x_mm", x},
                            {"y_mm", y},
                            {"rotation_deg", angle},
                            {"layer", layer},
                            {"value", value}});
      moves[fp.reference] = json::array({x, y, angle, v.flip, value});
      ++edited;
    }
    const fs::path after = dir_.path() / (std::string(v.flip ? "flipped-" : "moved-") + demo.filename().string());
    fs::copy_file(demo, after);
    json r = KiCadSchematicEditor::applyPcbEdits(json{{"pcb_path", after.string()}, {"placements", placements}});
    ASSERT_TRUE(r.value("ok", false)) << v.name << ": " << r.dump().substr(0, 300);
    edits.push_back({{"name", v.name}, {"moves", moves}});
    args.push_back(after.string());
  }
  if (edited == 0) GTEST_SKIP() << "no footprint has a reference of its own";
  edit_test::putFile((dir_.path() / "edits.json").string(), edits.dump());
  std::string error;
  const std::string out = runTool(kPython, args, error);
  ASSERT_EQ(error, "");
  auto view = parseJson(out);
  ASSERT_TRUE(view && view->is_object()) << out.substr(0, 300);
  EXPECT_EQ((*view)["footprints"], edited);
  EXPECT_EQ((*view)["differences"], 0) << (*view)["examples"].dump(1);
}

INSTANTIATE_TEST_SUITE_P(Demos, PcbnewSameEdit, ::testing::ValuesIn(pcbnewEditBoards()), testNameOf);

}  // namespace
}  // namespace tesvo
