// Project inspection where POSIX calls make the case: FIFOs, devices and
// links named as candidates or as the file asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "bridge/kicad/project_inspection.h"
#include "inspection_test_support.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const char* const kOnePartBoard = R"((kicad_pcb (version 20240108) (generator "pcbnew")
  (net 0 "")
  (footprint "Connector:Test" (layer "F.Cu") (at 30 20)
    (property "Reference" "J1" (at 0 0 0))
    (pad "1" smd rect (at 0 5) (size 1 1) (layers "F.Cu") (net 0 "")))
))";

const char* const kOnePartSchematic = R"((kicad_sch (version 20231120) (generator "eeschema")
  (symbol (lib_id "Device:R") (at 100 50 0)
    (property "Reference" "R1" (at 0 0 0))
    (property "Value" "10k" (at 0 0 0)))
))";

class ProjectInspectionPosixTest : public testing_support::TempDirTest {};

TEST_F(ProjectInspectionPosixTest, FifoCandidatesAreSkipped) {
  // Reading a FIFO named like a candidate must not wait for a writer.
  fs::create_directories(dir_ / "proj");
  ASSERT_EQ(::mkfifo((dir_ / "proj/pipe.kicad_pcb").c_str(), 0600), 0);
  put("proj/z.kicad_pcb", kOnePartBoard);
  json r = inspectProject({{"path", (dir_ / "proj").string()}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  EXPECT_EQ(r["footprints_count"], 1u);

  // A board found beside a named schematic is passed over the same way.
  ASSERT_EQ(::mkfifo((dir_ / "pair.kicad_pcb").c_str(), 0600), 0);
  put("pair.kicad_sch", kOnePartSchematic);
  json pair = inspectProject({{"path", (dir_ / "pair.kicad_sch").string()}});
  ASSERT_EQ(pair.value("ok", false), true) << pair.dump();
  EXPECT_EQ(pair["components_count"], 1u);
}

TEST_F(ProjectInspectionPosixTest, NamedFileThatCannotBeReadIsRefused) {
  // The file the caller names must be a readable regular file: a FIFO, a
  // device or a link that leads nowhere is refused, never an empty board.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.kicad_pcb").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.kicad_pcb");
  fs::create_symlink("/dev/zero", dir_ / "zero.kicad_pcb");
  for (const std::string& path : {(dir_ / "pipe.kicad_pcb").string(), std::string("/dev/zero"),
                                  (dir_ / "zero.kicad_pcb").string(), (dir_ / "dangling.kicad_pcb").string()}) {
    EXPECT_EQ(inspectProject({{"path", path}}),
              (json{{"ok", false}, {"error", "KiCad file cannot be opened: " + path}}))
        << path;
  }
}

}  // namespace
}  // namespace tesvo
