// The schematic ERC audit on real schematics: every sheet of the vme-wren
// demo (every third, by name), read by kicad_inspect_project, gives the same report with the grid
// index as with the all-pairs reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_checks_support.h"
#include "bridge/kicad/project_inspection.h"
#include "solvers/audits/erc_audit.h"

namespace tesvo {
namespace {

namespace fs = testing_support::fs;

const fs::path kVmeWren = "/usr/share/kicad/demos/vme-wren";

TEST(ErcAuditDemo, IndexedEqualsReferenceOnVmeWrenSheets) {
  ASSERT_TRUE(fs::exists(kVmeWren));
  testing_support::ScratchFolder scratch;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kVmeWren)) {
    if (entry.path().extension() == ".kicad_sch") files.push_back(entry.path());
  }
  ASSERT_GT(files.size(), 30u);
  std::sort(files.begin(), files.end());
  // Every third sheet keeps the all-pairs reference within a few seconds.
  int sheets = 0;
  int parts = 0;
  for (std::size_t i = 0; i < files.size(); i += 3) {
    SCOPED_TRACE(files[i].filename().string());
    json inspection = inspectProject(json{{"schematic_path", files[i].string()}});
    ASSERT_EQ(inspection["ok"], true);
    inspection["tolerance"] = 0.01;
    std::string indexedSummary, referenceSummary;
    const json indexed = erc_detail::auditSchematicErcWith(inspection, AuditPairSearch::Indexed, indexedSummary);
    const json reference =
        erc_detail::auditSchematicErcWith(inspection, AuditPairSearch::Reference, referenceSummary);
    EXPECT_EQ(indexed, reference);
    parts += indexed["total_part_components"].get<int>();
    ++sheets;
  }
  EXPECT_GT(sheets, 10);
  EXPECT_GT(parts, 200);
}

}  // namespace
}  // namespace tesvo
