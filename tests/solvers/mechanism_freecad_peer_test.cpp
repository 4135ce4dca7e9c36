// The gear answer's FreeCAD script, run by FreeCAD 0.20's freecadcmd: it
// builds one valid solid, the blank of the first gear, whose volume is
// π·t·(ra² − (2.5 + c/2)²).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/kicad/peer_test_support.h"
#include "solvers/calculator_test_support.h"
#include "solvers/engineering_calculators.h"

namespace tesvo {
namespace {

namespace fs = std::filesystem;

const char* const kFreecadCmd = "/usr/bin/freecadcmd";

class GearScriptInFreecad : public peer_test::PeerFolderTest {
 protected:
  GearScriptInFreecad() : PeerFolderTest("freecad-gear") {}
};

TEST_F(GearScriptInFreecad, BuildsOneValidBlankOfTheExpectedVolume) {
  if (!fs::exists(kFreecadCmd)) GTEST_SKIP() << "freecadcmd is not installed (scripts/setup-deps installs it)";
  struct Case {
    const char* what;
    json args;
    double volume;  // checked with freecadcmd 0.20.2
  };
  // clang-format off
  const Case cases[] = {
      {"default spur gear", json::object(), 1365.6503},
      {"module 2, 20 teeth, 8 mm, 0.3 clearance",
       {{"module_mm", 2}, {"teeth", 20}, {"thickness_mm", 8}, {"clearance_mm", 0.3}}, 11822.4415},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ok = false;
    std::string text;
    const json result = runMechanismSynth(test_support::cpuState(), c.args, ok, text);
    ASSERT_TRUE(ok) << text;
    // The same figure from the gear's own numbers.
    const double ra = result.at("gears")[0].at("outer_diameter_mm").get<double>() / 2;
    const double t = c.args.value("thickness_mm", 6.0);
    const double bore = 2.5 + c.args.value("clearance_mm", 0.2) / 2;
    EXPECT_NEAR(std::acos(-1.0) * t * (ra * ra - bore * bore), c.volume, 1e-4);

    const fs::path script = dir_ / "gear.py";
    const fs::path report = dir_ / "report.txt";
    fs::remove(report);
    {
      std::ofstream out(script, std::ios::binary);
      out << result.at("freecad_python").get<std::string>() << "s = doc.getObject('SunGear').Shape; open(" << report
          << ", 'w').write('%.4f %s %d' % "
          << "(s.Volume, s.isValid(), len(s.Solids)))\n";
    }
    // freecadcmd exits 0 even when the script raises: read the report.
    run(kFreecadCmd, {script.string()});
    std::ifstream in(report);
    ASSERT_TRUE(in.good()) << "the script wrote no report";
    double volume = 0;
    std::string valid;
    int solids = 0;
    in >> volume >> valid >> solids;
    EXPECT_NEAR(volume, c.volume, 1e-4);
    EXPECT_EQ(valid, "True");
    EXPECT_EQ(solids, 1);
  }
}

}  // namespace
}  // namespace tesvo
