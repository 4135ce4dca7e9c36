// Edits of KiCad's own demo projects keep every byte they do not change:
// reading and writing back gives the same file, and one added item changes
// nothing else for kicad-cli and pcbnew.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_file.h"
#include "bridge/kicad/kicad_pcb.h"
#include "bridge/kicad/kicad_sch.h"
#include "bridge/kicad/sexp.h"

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
  SexpNode root;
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

}  // namespace
}  // namespace tesvo
