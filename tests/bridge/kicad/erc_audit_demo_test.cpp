// The schematic ERC audit on real schematics: each of the 37 sheets of the
// vme-wren demo, read alone by kicad_inspect_project (its text, so a sheet
// does not pull in the sheets below it), gives the same report with the grid
// index as with the all-pairs reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include "bridge/kicad/kicad_checks_support.h"
#include "bridge/kicad/project_inspection.h"
#include "solvers/audits/erc_audit.h"

namespace tesvo {
namespace {

namespace fs = testing_support::fs;

const fs::path kVmeWren = "/usr/share/kicad/demos/vme-wren";

TEST(ErcAuditDemo, IndexedEqualsReferenceOnEveryVmeWrenSheet) {
  ASSERT_TRUE(fs::exists(kVmeWren));
  testing_support::ScratchFolder scratch;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kVmeWren)) {
    if (entry.path().extension() == ".kicad_sch") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 37u);
  // The sheets are independent: four workers take them in turn.
  std::vector<std::string> problems(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<int> parts{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      json inspection = inspectProject(json{{"sexp", testing_support::readText(files[i])}});
      if (inspection["ok"] != true) {
        problems[i] = "not inspected: " + inspection.dump().substr(0, 300);
        continue;
      }
      inspection["tolerance"] = 0.01;
      std::string indexedSummary, referenceSummary;
      const json indexed = erc_detail::auditSchematicErcWith(inspection, AuditPairSearch::Indexed, indexedSummary);
      const json reference =
          erc_detail::auditSchematicErcWith(inspection, AuditPairSearch::Reference, referenceSummary);
      if (indexed != reference) problems[i] = "reports differ: " + indexedSummary + " / " + referenceSummary;
      parts += indexed["total_part_components"].get<int>();
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) workers.emplace_back(worker);
  for (std::thread& t : workers) t.join();
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(problems[i], "") << files[i].filename();
  EXPECT_GT(parts.load(), 900);  // 928 parts: each sheet counted once, not per instance
}

}  // namespace
}  // namespace tesvo
