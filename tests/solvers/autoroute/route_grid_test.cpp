// Canvas and grid: the three canvas modes, grid sizing with coarsening and
// its warning (also under a comma-decimal locale), and world-to-grid indices.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <optional>
#include <string>
#include <vector>

#include "solvers/autoroute/route_grid.h"
#include "solvers/autoroute/route_test_support.h"

namespace tesvo {
namespace {

// An origin counts only when both coordinates are numbers: the lone x and the string "5" both fall
// back to "board" at 0, 0. A width of 2 is raised to 5, and the string height "80" gives the
// default 30. Without a board origin, a via centre or track end off the board switches to the
// copper's box grown by 2.5 mm per side: the via at x = -1 with diameter 0.6 starts at -1.3, so
// the canvas starts at -3.8 and is 0.6 + 5 = 5.6 wide. A given origin wins over such copper, and
// the pour at negative x in the last row moves nothing.
TEST(RouteGrid, CanvasModes) {
  const struct {
    const char* args;
    const char* mode;
    double originX, originY, width, height;
  } cases[] = {
      {R"({"nets": []})", "board", 0, 0, 40, 30},
      {R"({"nets": [], "board": {"width_mm": 2, "height_mm": "80"}})", "board", 0, 0, 5, 30},
      {R"({"nets": [], "board": {"origin_x_mm": 10}})", "board", 0, 0, 40, 30},
      {R"({"nets": [], "board": {"origin_x_mm": 10, "origin_y_mm": "5"}})", "board", 0, 0, 40, 30},
      {R"({"nets": [], "board": {"origin_x_mm": 10, "origin_y_mm": -5, "width_mm": 7}})", "board_origin", 10, -5, 7,
       30},
      {R"({"nets": [], "vias": [{"x": -1, "y": 5, "diameter": 0.6}]})", "copper_bbox", -1 - 0.3 - 2.5, 5 - 0.3 - 2.5,
       5.6, 5.6},
      {R"({"nets": [], "board": {"origin_x_mm": 0, "origin_y_mm": 0}, "vias": [{"x": -1, "y": 5}]})", "board_origin", 0,
       0, 40, 30},
      // Copper reaching over the edge with its centre on the board keeps the board.
      {R"({"nets": [], "pads": [{"x": 39.9, "y": 1, "w_mm": 4, "h_mm": 4}]})", "board", 0, 0, 40, 30},
      {R"({"nets": [], "existing_tracks": [{"x1": 1, "y1": 1, "x2": 41, "y2": 1, "width": 0.2}]})", "copper_bbox",
       1 - 0.1 - 2.5, 1 - 0.1 - 2.5, 40.2 + 5, 0.2 + 5},
      {R"({"nets": [], "obstacles": [{"x": -50}], "keepouts": [{"x": -50}], "pours": [{"net": "A", "x_min": -9, "x_max": -8, "y_min": 0, "y_max": 1}]})",
       "board", 0, 0, 40, 30},
  };
  for (const auto& c : cases) {
    const RouteModel model = test_support::modelOf(json::parse(c.args));
    EXPECT_EQ(model.canvas.mode, c.mode) << c.args;
    EXPECT_NEAR(model.canvas.originX, c.originX, 1e-12) << c.args;
    EXPECT_NEAR(model.canvas.originY, c.originY, 1e-12) << c.args;
    EXPECT_NEAR(model.canvas.width, c.width, 1e-12) << c.args;
    EXPECT_NEAR(model.canvas.height, c.height, 1e-12) << c.args;
    // Compared exactly, because the grid must start at the canvas origin itself, not at a
    // recomputed value.
    EXPECT_EQ(model.grid.originX, model.canvas.originX);
  }
}

// A C++ locale that writes "0,1": always available, unlike the C locales.
struct CommaPunct : std::numpunct<char> {
  // Digit grouping keeps the base class's default of none, so the decimal point is the only
  // difference a number can show.
  char do_decimal_point() const override { return ','; }
};

// Runs the grid set-up under a comma-decimal C++ locale and, where one is
// installed, a comma-decimal C locale (the numbers must not change).
class CommaLocale {
 public:
  // The name is copied into a string because a later setlocale call may overwrite the buffer its
  // pointer refers to.
  CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)), savedCpp_(std::locale()) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
      // A name that is not installed returns null and leaves the C locale as it was, so on a
      // machine with none of them only the C++ locale changes.
      if (std::setlocale(LC_ALL, name) != nullptr) break;
    }
    // The new locale owns the facet and deletes it with its last reference, so nothing here frees
    // it.
    std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    std::locale::global(savedCpp_);
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

 private:
  std::string saved_;
  std::locale savedCpp_;
};

TEST(RouteGrid, SizingAndCoarsening) {
  const struct {
    double width, height, pitch;
    int nx, ny;
    double finalPitch;
    std::string warning;
  } cases[] = {
      {40, 30, 0.25, 161, 121, 0.25, ""},
      {5, 5, 1.0, 6, 6, 1.0, ""},
      {300, 300, 0.1, 794, 794, 0.37875,
       "grid coarsened from 0.1 mm to 0.37875 mm to stay within 640000 cells/layer (canvas 300 x 300 mm)"},
      {5, 0.5, 1.0, 6, 4, 1.0, ""},                // at least 4 points per side
      {199.75, 199.75, 0.25, 800, 800, 0.25, ""},  // exactly the budget
  };
  for (const bool comma : {false, true}) {
    for (const auto& c : cases) {
      std::vector<std::string> warnings;
      RoutingCanvas canvas;
      canvas.width = c.width;
      canvas.height = c.height;
      RoutingGrid grid;
      {
        // Lives only for the set-up call, so the checks and their messages below run under the
        // restored locales.
        std::optional<CommaLocale> locale;
        if (comma) locale.emplace();
        grid = setUpRoutingGrid(canvas, c.pitch, 3, warnings);
      }
      EXPECT_EQ(grid.nx, c.nx) << c.width;
      EXPECT_EQ(grid.ny, c.ny) << c.width;
      EXPECT_NEAR(grid.pitch, c.finalPitch, 1e-12) << c.width;
      EXPECT_EQ(grid.requestedPitch, c.pitch);
      EXPECT_EQ(grid.coarsened, !c.warning.empty());
      // The whole text is compared, so a "0,1" in the comma run would fail here.
      EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
      // One entry per point and layer, with the 3 layers passed above, while viaCells has a single
      // entry per point for all layers.
      EXPECT_EQ(grid.cells.size(), static_cast<std::size_t>(3 * c.nx * c.ny));
      EXPECT_EQ(grid.viaCells.size(), static_cast<std::size_t>(c.nx * c.ny));
      EXPECT_DOUBLE_EQ(grid.halfDiagonal, grid.pitch * 0.7071067811865476);
    }
  }
}

TEST(RouteGrid, WorldToGridRoundsHalvesAwayAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    int index;
  } cases[] = {
      {0, 0},      {0.125, 1}, {0.1249, 0}, {0.375, 2}, {2.5, 10},  {2.625, 11}, {-0.125, 0},   {-5, 0},
      {39.9, 160}, {40, 160},  {1e9, 160},  {nan, 0},   {inf, 160}, {-inf, 0},   {39.875, 160}, {39.874, 159},
  };
  for (const auto& c : cases) EXPECT_EQ(worldToGrid(0, 0.25, 161, c.v), c.index) << c.v;
  // Origin away from zero: halves measured from the origin.
  EXPECT_EQ(worldToGrid(-1.0, 0.5, 10, -0.75), 1);
  EXPECT_EQ(worldToGrid(-1.0, 0.5, 10, -1.25), 0);
  // NaN takes the lower bound, and huge values are limited before the conversion to int, which
  // would be undefined for them.
  EXPECT_EQ(clampToIndex(nan, 0, 9), 0);
  EXPECT_EQ(clampToIndex(1e300, 0, 9), 9);
  EXPECT_EQ(clampToIndex(-1e300, 0, 9), 0);
  // The fraction is cut off, not rounded, so a caller that wants the nearest index has to round
  // first.
  EXPECT_EQ(clampToIndex(4.7, 0, 9), 4);
}

}  // namespace
}  // namespace tesvo
