// The raster and audit launchers on the installed OpenCL runtime, against
// double-precision references of the kernels' per-item rules and against
// hand-worked boards.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "solvers/kernels/compute_backend.h"
#include "solvers/kernels/opencl_device.h"
#include "solvers/kernels/opencl_launch.h"
#include "solvers/kernels/opencl_reference.h"

namespace tesvo {
namespace {

using namespace test_support;

// Runs small scenes through the raster and audit launchers and compares what comes back with CPU
// references or hand-worked tables. Raster scenes are lists of Primitive passed through rasterize;
// generated ones go on to expectRasterMatchesReference, which leaves out cells too close to a
// threshold to judge. Audit scenes are AuditBoard values filled by addSegment, addPad and addVia,
// launched through audit and read back as pairs by storedPairs. One raster test drives the kernel
// directly through OpenClLaunch. This initializer prepares the environment before the test bodies
// request a backend.
const bool kDeviceEnvironment = [] {
  prepareDeviceTestEnvironment();
  return true;
}();

// --- obstacle raster -------------------------------------------------------------

struct Grid {
  // Results are flat: cell c is row * gx + column, and layer l of it sits at l * gx * gy + c.
  int gx, gy, layers;
  // The origin is the position of point (0, 0) itself, with no half-step offset: with origin -1
  // and step 0.25, column 20 lies at x = 4.
  float originX, originY, step;
};

// geom0 holds centre and half extents, or the two end points for a track (kind 1). geom1 holds the
// cell radius, the via radius, then the cosine and sine of the rotation. meta holds kind, layer
// (-1 for every plane), cell owner and via owner. A negative radius switches that kind of marking
// off.
struct Primitive {
  ClFloat4 geom0, geom1;
  ClInt4 meta;
};

// cells has one plane per layer, vias a single plane. A value of 0 is free, -1 is blocked for
// conflicting owners, and other values name the sole owner.
struct RasterResult {
  std::vector<int> cells, vias;
};

// Splits the primitives into three parallel arrays, as the launcher takes them; entry p of all
// three must describe the same primitive, so they are filled in one loop.
bool rasterize(ComputeBackend& backend, const Grid& g, const std::vector<Primitive>& prims, RasterResult& out) {
  std::vector<ClFloat4> g0, g1;
  std::vector<ClInt4> meta;
  for (const Primitive& p : prims) {
    g0.push_back(p.geom0);
    g1.push_back(p.geom1);
    meta.push_back(p.meta);
  }
  return backend.launchRasterizeObstacleClearance(g.gx, g.gy, g.layers, static_cast<int>(prims.size()), g.originX,
                                                  g.originY, g.step, g0, g1, meta, out.cells, out.vias);
}

// The reference raster; `ambiguous` marks cells where a distance lies within
// 1e-4 of a marking threshold.
RasterResult referenceRaster(const Grid& g, const std::vector<Primitive>& prims, std::vector<bool>& ambiguous) {
  const std::size_t plane = static_cast<std::size_t>(g.gx) * static_cast<std::size_t>(g.gy);
  // Only the first eight planes are ever marked; any further planes of the result keep their
  // initial 0.
  const int active = std::min(g.layers, 8);
  RasterResult r;
  r.cells.assign(plane * static_cast<std::size_t>(g.layers), 0);
  r.vias.assign(plane, 0);
  ambiguous.assign(plane, false);
  for (std::size_t c = 0; c < plane; ++c) {
    // The index times step product is rounded to single precision before widening, and only the
    // sum with the origin is done in double. Doing it all in double would shift the points
    // slightly for steps such as 0.2 that have no exact binary form.
    const double wx = double(g.originX) + double(float(c % g.gx) * g.step);
    const double wy = double(g.originY) + double(float(c / g.gx) * g.step);
    std::vector<int> slots(8, 0);
    int via = 0;
    for (const Primitive& p : prims) {
      const double d = refPrimitiveDistance(p.geom0, p.geom1, p.meta, wx, wy);
      // A negative distance means the primitive takes no part at all, neither on the cell planes
      // nor on the via plane.
      if (d < 0) continue;
      // The 2e-5 slack makes a point exactly on the limit count as marked, so radius 0 still marks
      // points at distance 0. Radius -1 gives a limit of about -0.99998, which no remaining
      // distance can meet, so the cell test needs no sign check.
      const double rc = p.geom1.x + 2e-5, rv = p.geom1.y + 2e-5;
      // One near-threshold distance excludes the whole column, all layers and the via plane, since
      // the kernel's single-precision distance may fall on the other side.
      if (std::fabs(d - rc) < 1e-4 || (p.geom1.y >= 0 && std::fabs(d - rv) < 1e-4)) {
        ambiguous[c] = true;
      }
      if (d <= rc) {
        // Only -1 means every plane. A layer at or past the active count marks no cell plane, yet
        // the via test below still applies to that primitive.
        if (p.meta.y == -1) {
          for (int l = 0; l < active; ++l) refMarkOwner(slots[l], p.meta.z);
        } else if (p.meta.y >= 0 && p.meta.y < active) {
          refMarkOwner(slots[p.meta.y], p.meta.z);
        }
      }
      if (p.geom1.y >= 0 && d <= rv) refMarkOwner(via, p.meta.w);
    }
    r.vias[c] = via;
    for (int l = 0; l < active; ++l) r.cells[static_cast<std::size_t>(l) * plane + c] = slots[l];
  }
  return r;
}

// The ASSERT lines leave only this helper, not the calling test, so a caller carries on with its
// next case after a failure here.
void expectRasterMatchesReference(ComputeBackend& backend, const Grid& g, const std::vector<Primitive>& prims) {
  RasterResult got;
  ASSERT_TRUE(rasterize(backend, g, prims, got));
  std::vector<bool> ambiguous;
  const RasterResult want = referenceRaster(g, prims, ambiguous);
  ASSERT_EQ(got.cells.size(), want.cells.size());
  ASSERT_EQ(got.vias.size(), want.vias.size());
  const std::size_t plane = want.vias.size();
  int compared = 0, marked = 0, mismatches = 0;
  for (std::size_t c = 0; c < plane; ++c) {
    if (ambiguous[c]) continue;
    ++compared;
    bool same = got.vias[c] == want.vias[c];
    for (int l = 0; l < g.layers; ++l) {
      const std::size_t k = static_cast<std::size_t>(l) * plane + c;
      same = same && got.cells[k] == want.cells[k];
      // Counts marked plane entries rather than points, so a primitive on layer -1 contributes
      // once per layer.
      if (want.cells[k] != 0) ++marked;
    }
    // The increment sits behind !same, so every mismatch is counted while only the first five are
    // printed.
    if (!same && ++mismatches <= 5) ADD_FAILURE() << "cell " << c % g.gx << ", " << c / g.gx;
  }
  EXPECT_EQ(mismatches, 0);
  // Keeps the ambiguity filter from hiding the comparison: on the 64 x 48 grid more than 2764 of
  // the 3072 points must be compared.
  EXPECT_GT(compared, static_cast<int>(plane) * 9 / 10);
  // The degenerate track shows the margin: radius 0.5 with step 0.25 reaches 13 points, the four
  // at exactly 0.5 are ambiguous, and the other nine count on three layers, giving 27.
  EXPECT_GT(marked, 10) << "the primitives must mark cells";
}

// The rotation is passed to the kernel as its cosine and sine, here for 30 degrees, not as an
// angle.
constexpr float kCos30 = 0.8660254f, kSin30 = 0.5f;

TEST(OpenClRasterLauncher, EachPrimitiveKindMatchesTheReference) {
  ASSERT_TRUE(kDeviceEnvironment);
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  // The points span x from -1 to 14.75 and y from -2 to 9.75.
  const Grid grid{64, 48, 3, -1.0f, -2.0f, 0.25f};
  struct Case {
    const char* kind;
    Primitive prim;
  };
  // The owners differ in every row, and cell and via owners differ within a row, so a value
  // written to the wrong plane or from the wrong primitive shows up.
  const Case cases[] = {
      {"rectangle", {{3, 2, 1.2f, 0.7f}, {0.35f, 0.5f, 1, 0}, {0, 0, 11, 21}}},
      {"track", {{0.1f, 0.2f, 10.3f, 6.1f}, {0.3f, -1, 1, 0}, {1, 1, 12, 22}}},
      {"via", {{8, 3, 0, 0}, {0.6f, 0.8f, 1, 0}, {2, -1, 13, 23}}},
      {"rotated rectangle", {{5, 5, 1.5f, 0.4f}, {0.25f, 0.3f, kCos30, kSin30}, {3, 2, 14, 24}}},
      {"degenerate track", {{4, 4, 4, 4}, {0.5f, 0.5f, 1, 0}, {1, -1, 15, 25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    expectRasterMatchesReference(*backend, grid, {c.prim});
  }
  // All together, overlapping, with an unknown kind that marks nothing.
  std::vector<Primitive> all;
  for (const Case& c : cases) all.push_back(c.prim);
  // With half extents of 50 this would cover the whole grid if it were drawn as a rectangle, so
  // treating the unknown kind as a known one would disturb nearly every cell.
  all.push_back({{6, 4, 50, 50}, {2, 2, 1, 0}, {9, -1, 99, 99}});
  SCOPED_TRACE("all kinds");
  expectRasterMatchesReference(*backend, grid, all);
}

TEST(OpenClRasterLauncher, RandomSceneMatchesTheReference) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  // A grid large enough for work-groups to see different primitives, with
  // more primitives than one candidate chunk of the kernel holds.
  const Grid grid{203, 151, 4, 1.5f, -3.25f, 0.2f};
  // The seed is fixed, but the standard leaves the distributions' algorithms open, so another
  // standard library may draw a different scene. The checks therefore rely on the reference, not
  // on stored values.
  std::mt19937 rng(42);
  // Centres reach beyond the grid on all sides (points span x 1.5 to 41.9, y -3.25 to 26.75), so
  // some primitives are cut by its edges.
  std::uniform_real_distribution<float> x(-2, 44), y(-6, 30), size(0.05f, 1.2f), angle(0, 6.28f);
  // The ranges include values that must mark nothing: kind 4 is none of the kinds in the table
  // test, and layer 4 lies past planes 0 to 3. Few owners for 700 primitives make conflicts and
  // owner 0 frequent.
  std::uniform_int_distribution<int> kind(0, 4), layer(-1, 4), owner(0, 6);
  std::vector<Primitive> prims;
  for (int p = 0; p < 700; ++p) {
    const int k = kind(rng);
    const float cx = x(rng), cy = y(rng), a = angle(rng);
    // A track gets a second end point 6 away at angle a; the other kinds read the last two values
    // as sizes. The braces fix the order of the draws from left to right.
    const ClFloat4 g0 =
        k == 1 ? ClFloat4{cx, cy, cx + 6 * std::cos(a), cy + 6 * std::sin(a)} : ClFloat4{cx, cy, size(rng), size(rng)};
    // Every third primitive has via marking switched off.
    const float viaRadius = p % 3 == 0 ? -1.0f : size(rng) * 0.5f;
    prims.push_back(
        {g0, {size(rng) * 0.4f, viaRadius, std::cos(a), std::sin(a)}, {k, layer(rng), owner(rng), owner(rng)}});
  }
  expectRasterMatchesReference(*backend, grid, prims);
}

TEST(OpenClRasterLauncher, OwnerMergeTable) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  // A 4 x 1 grid with unit steps: cell points x = 0, 1, 2, 3; two layers.
  const Grid grid{4, 1, 2, 0, 0, 1};
  // The rectangles are centred on y = 0, the grid's only row, so x alone decides. In the two-owner
  // case, centre 0.5 with half width 0.6 spans -0.1 to 1.1 and takes points 0 and 1; centre 1.5
  // takes 1 and 2. Point 1 has both owners and becomes -1.
  auto rect = [](float cx, float halfW, float cellRadius, float viaRadius, int layer, int owner, int viaOwner) {
    return Primitive{{cx, 0, halfW, 0.1f}, {cellRadius, viaRadius, 1, 0}, {0, layer, owner, viaOwner}};
  };
  // A via here spans all layers and uses one owner for cells and the via plane, so the two radii
  // alone decide which planes it marks.
  auto via = [](float cx, float cellRadius, float viaRadius, int owner) {
    return Primitive{{cx, 0, 0, 0}, {cellRadius, viaRadius, 1, 0}, {2, -1, owner, owner}};
  };
  struct Case {
    const char* what;
    std::vector<Primitive> prims;
    std::vector<int> layer0, layer1, vias;
  };
  // clang-format off
  const Case cases[] = {
      {"cell radius -1 marks no cell plane", {via(1, -1, 0.5f, 5)},
       {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 5, 0, 0}},
      {"via radius -1 never marks the via plane", {via(1, 0.5f, -1, 5)},
       {0, 5, 0, 0}, {0, 5, 0, 0}, {0, 0, 0, 0}},
      {"two owners leave -1", {rect(0.5f, 0.6f, 0, 0, 0, 3, 3), rect(1.5f, 0.6f, 0, 0, 0, 4, 4)},
       {3, -1, 4, 0}, {0, 0, 0, 0}, {3, -1, 4, 0}},
      {"the same owner twice stays", {rect(1, 1.1f, 0, -1, 1, 6, 0), rect(1, 0.1f, 0, -1, 1, 6, 0)},
       {0, 0, 0, 0}, {6, 6, 6, 0}, {0, 0, 0, 0}},
      {"owner 0 blocks owned cells and leaves free cells free",
       {rect(0.5f, 0.6f, 0, -1, 0, 6, 0), rect(1.5f, 1.6f, 0, -1, 0, 0, 0)},
       {-1, -1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"layer -1 marks every plane", {rect(3, 0.1f, 0, -1, -1, 8, 0)},
       {0, 0, 0, 8}, {0, 0, 0, 8}, {0, 0, 0, 0}},
      {"a layer beyond the planes marks none", {rect(3, 0.1f, 0, 0.2f, 2, 8, 9)},
       {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 9}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RasterResult got;
    ASSERT_TRUE(rasterize(*backend, grid, c.prims, got));
    // Two planes of four points: entries 0 to 3 are layer 0, entries 4 to 7 layer 1.
    EXPECT_EQ(std::vector<int>(got.cells.begin(), got.cells.begin() + 4), c.layer0);
    EXPECT_EQ(std::vector<int>(got.cells.begin() + 4, got.cells.end()), c.layer1);
    EXPECT_EQ(got.vias, c.vias);
  }
}

TEST(OpenClRasterKernel, PlanesBeyondTheEighthAreNotWritten) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  // The launcher refuses more than 8 layers; the kernel itself writes only the
  // first 8 planes of a larger buffer.
  constexpr int kCells = 6, kLayers = 10;
  // Half extents of 100 cover all six points, so any entry left unmarked is due to its plane and
  // not to its position.
  const ClFloat4 g0{0, 0, 100, 100}, g1{1, 1, 1, 0};
  const ClInt4 meta{0, -1, 4, 4};
  // The fill value 55 differs from owner 4 and from 0, so an untouched entry can be told from a
  // marked or a cleared one.
  std::vector<int> cells(kCells * kLayers, 55), vias(kCells, 55);
  {
    OpenClLaunch launch(*backend, &ComputeBackend::rasterKernel);
    const int b0 = launch.input(&g0, sizeof g0);
    const int b1 = launch.input(&g1, sizeof g1);
    const int bm = launch.input(&meta, sizeof meta);
    // These must be input-output buffers: the 55s have to reach the device for untouched planes to
    // bring them back.
    const int bc = launch.inputOutput(cells.data(), cells.size() * sizeof(int));
    const int bv = launch.inputOutput(vias.data(), vias.size() * sizeof(int));
    // Arguments 0 to 3 are columns, rows, layers and primitive count; 4 to 6 are origin x, origin
    // y and step; the buffers follow from 7. Columns times rows must equal kCells.
    const int ints[4] = {3, 2, kLayers, 1};
    for (unsigned i = 0; i < 4; ++i) launch.setArg(i, ints[i]);
    for (unsigned i = 4; i < 7; ++i) launch.setArg(i, 0.5f);
    const int buffers[5] = {b0, b1, bm, bc, bv};
    for (unsigned i = 0; i < 5; ++i) launch.setBufferArg(7 + i, buffers[i]);
    // One work item per grid point, not per plane entry.
    launch.run(kCells);
    launch.read(bc, cells.data(), cells.size() * sizeof(int));
    launch.read(bv, vias.data(), vias.size() * sizeof(int));
    ASSERT_TRUE(launch.ok());
  }
  for (int l = 0; l < kLayers; ++l) {
    for (int c = 0; c < kCells; ++c) EXPECT_EQ(cells[l * kCells + c], l < 8 ? 4 : 55) << l;
  }
  EXPECT_EQ(vias, std::vector<int>(kCells, 4));
}

// --- segment clearance audit -----------------------------------------------------

struct AuditResult {
  // One bit mask per segment: 1 when its start is anchored, 2 when its end is, 3 for both.
  std::vector<int> anchored;
  // The number of violations found, which may exceed the number of pairs stored; -1 marks a result
  // no launch has filled.
  int count = -1;
  std::vector<int> pairs;
};

// The counts come from segments, pads0 and vias alone, so props must be as long as segments and
// pads1 as long as pads0.
bool audit(ComputeBackend& backend, const AuditBoard& b, AuditResult& out, float minClearance = 0.15f) {
  return backend.launchAuditSegmentClearance(static_cast<int>(b.segments.size()), static_cast<int>(b.pads0.size()),
                                             static_cast<int>(b.vias.size()), minClearance, b.segments, b.props,
                                             b.pads0, b.pads1, b.vias, out.anchored, out.count, out.pairs);
}

// Board builders: width 0.2, touch tolerance 0 unless given.
void addSegment(AuditBoard& b, float x1, float y1, float x2, float y2, int layer, int net, float width = 0.2f,
                float tolerance = 0) {
  b.segments.push_back({x1, y1, x2, y2});
  // Layer and net travel as floats, which hold the small integers used here exactly.
  b.props.push_back({width, float(layer), float(net), tolerance});
}
void addPad(AuditBoard& b, float x, float y, float halfW, float halfH, float degrees, int layer, int net) {
  // Pads carry the cosine and sine of their turn, so the angle is converted here once.
  const double a = degrees * 3.14159265358979323846 / 180;
  b.pads0.push_back({x, y, halfW, halfH});
  b.pads1.push_back({float(std::cos(a)), float(std::sin(a)), float(layer), float(net)});
}
void addVia(AuditBoard& b, float x, float y, float radius, int net) { b.vias.push_back({x, y, radius, float(net)}); }

TEST(OpenClAuditLauncher, AnchoringTable) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  struct Case {
    const char* what;
    AuditBoard board;
    std::vector<int> anchored;
  };
  std::vector<Case> cases;
  {
    // A 4 x 1 pad turned 90 degrees: it reaches 1.8 along y, not along x.
    Case c{"start inside a rotated pad", {}, {1, 0}};
    // Turned upright, the pad reaches 2 along y and 0.5 along x. The start at y = 1.8 is inside;
    // the one at x = 1.8 stays outside even with its half width of 0.1.
    addPad(c.board, 0, 0, 2, 0.5f, 90, 0, 3);
    addSegment(c.board, 0, 1.8f, 0, 10, 0, 3);
    addSegment(c.board, 1.8f, 0, 10, 0, 0, 3);
    cases.push_back(c);
  }
  {
    Case c{"end at a via within radius + half width", {}, {2, 0}};
    addVia(c.board, 10, 0, 0.4f, 3);
    addSegment(c.board, 20, 0, 10.5f, 0, 1, 3);     // 0.5 <= 0.4 + 0.1
    addSegment(c.board, 20, 5, 10.6f, 5.2f, 1, 3);  // too far from it
    cases.push_back(c);
  }
  {
    Case c{"a T joint anchors the stem, not the bar", {}, {0, 1}};
    addSegment(c.board, 0, 0, 10, 0, 0, 4);
    // The bar's own ends lie about 5 away from the stem, so touching the bar's middle gives it no
    // bit.
    addSegment(c.board, 5, 0.15f, 5, 8, 0, 4);  // 0.15 <= (0.2 + 0.2) / 2
    cases.push_back(c);
  }
  {
    Case c{"layers: -1 matches any, different layers never", {}, {1, 0, 1}};
    addPad(c.board, 0, 0, 1, 1, 0, -1, 0);
    addPad(c.board, 20, 0, 1, 1, 0, 0, 0);
    addSegment(c.board, 0, 0, 0, -10, 1, 0);       // through-hole pad, any layer
    addSegment(c.board, 20, 0, 20, -10, 1, 0);     // surface pad on another layer
    // The 0.5 offset matters: this segment's layer matches the previous one's, and starting closer
    // than the 0.2 reach would anchor that one too and spoil its expected 0.
    addSegment(c.board, 20, 0.5f, 20, 10, -1, 0);  // a segment on every layer
    cases.push_back(c);
  }
  {
    Case c{"nets: 0 matches any, different non-zero nets never", {}, {1, 0, 1}};
    addPad(c.board, 0, 0, 1, 1, 0, 0, 0);
    addPad(c.board, 20, 0, 1, 1, 0, 0, 3);
    addSegment(c.board, 0, 0, 0, -10, 0, 5);
    addSegment(c.board, 20, 0, 20, -10, 0, 5);
    // Starts 0.5 from the previous segment for the same reason as above: net 0 matches net 5, so a
    // closer start would anchor both.
    addSegment(c.board, 20, 0.5f, 20, 10, 0, 0);
    cases.push_back(c);
  }
  {
    Case c{"vias ignore layers but not nets", {}, {2, 0}};
    addVia(c.board, 0, 0, 0.3f, 7);
    addSegment(c.board, -10, 0, 0, 0, 5, 7);
    // The end is 0.2 from the via, within its reach of 0.3 + 0.1, so only the differing net keeps
    // it unanchored.
    addSegment(c.board, 0, 10, 0, 0.2f, 5, 8);
    cases.push_back(c);
  }
  {
    Case c{"touch tolerance widens the reach", {}, {2, 0}};
    addVia(c.board, 0, 0, 0.3f, 7);
    addSegment(c.board, -10, 0, -0.6f, 0, 0, 7, 0.2f, 0.25f);  // 0.6 <= 0.3 + 0.1 + 0.25
    addSegment(c.board, 10, 5, 0.7f, 0, 0, 7, 0.2f, 0.25f);    // 0.7 is too far
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuditResult r;
    ASSERT_TRUE(audit(*backend, c.board, r));
    EXPECT_EQ(r.anchored, c.anchored);
    for (std::size_t i = 0; i < c.board.segments.size(); ++i) {
      // Holds the reference to the same hand-worked table, since the random boards below have
      // nothing but the reference to compare with.
      const int want = (refAnchored(c.board, i, 0).yes ? 1 : 0) | (refAnchored(c.board, i, 1).yes ? 2 : 0);
      EXPECT_EQ(want, c.anchored[i]) << "reference disagrees with the table at " << i;
    }
  }
}

std::set<std::pair<int, int>> storedPairs(const AuditResult& r) {
  std::set<std::pair<int, int>> pairs;
  // The count keeps rising past the capacity while storage stops there, so reading count pairs
  // could run off the array. A count of -1 gives an empty set.
  const int n = std::min(r.count, kAuditViolationCapacity);
  // The set drops the storage order, which parallel work items need not keep, and merges
  // duplicates, so its size can be checked against the count.
  for (int k = 0; k < n; ++k) pairs.insert({r.pairs[2 * k], r.pairs[2 * k + 1]});
  return pairs;
}

TEST(OpenClAuditLauncher, ClearanceTable) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  // Two segments, widths 0.2, clearance 0.15: required gap 0.35.
  struct Case {
    const char* what;
    float x1, y1, x2, y2;  // the second segment; the first is (0, 0)-(5, 0)
    int layer1, net1, layer2, net2;
    int count;
  };
  const Case cases[] = {
      {"same non-zero net, parallel and close", 0, 0.3f, 5, 0.3f, 0, 4, 0, 4, 0},
      {"different nets, parallel and close", 0, 0.3f, 5, 0.3f, 0, 4, 0, 5, 1},
      {"two net-less segments are compared", 0, 0.3f, 5, 0.3f, 0, 0, 0, 0, 1},
      {"a net-less segment and a net", 0, 0.3f, 5, 0.3f, 0, 0, 0, 4, 1},
      {"joints of a net-less polyline count", 5, 0, 5, 5, 0, 0, 0, 0, 1},
      {"different layers are never compared", 0, 0.3f, 5, 0.3f, 0, 4, 1, 5, 0},
      {"layer -1 meets every layer", 0, 0.3f, 5, 0.3f, -1, 4, 1, 5, 1},
      {"end to end, touching", 5, 0, 9, 3, 0, 4, 0, 5, 1},
      {"end to end, 0.34 apart", 5.34f, 0, 9, 0, 0, 4, 0, 5, 1},
      {"end to end, 0.36 apart", 5.36f, 0, 9, 0, 0, 4, 0, 5, 0},
      {"end on the other's middle", 2.5f, 0, 2.5f, 3, 0, 4, 0, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AuditBoard b;
    addSegment(b, 0, 0, 5, 0, c.layer1, c.net1);
    addSegment(b, c.x1, c.y1, c.x2, c.y2, c.layer2, c.net2);
    AuditResult r;
    ASSERT_TRUE(audit(*backend, b, r));
    EXPECT_EQ(r.count, c.count);
    if (c.count == 1) {
      // The pair is expected with the lower segment index first.
      EXPECT_EQ(storedPairs(r), (std::set<std::pair<int, int>>{{0, 1}}));
    }
  }
  // An X whose ends are all far from the other segment: only the crossing test
  // finds it (gap 0).
  AuditBoard x;
  // Each end is about 7.07 from the other segment, far above the required 0.35.
  addSegment(x, -5, -5, 5, 5, 0, 1);
  addSegment(x, -5, 5, 5, -5, 0, 2);
  AuditResult r;
  ASSERT_TRUE(audit(*backend, x, r));
  EXPECT_EQ(r.count, 1);
}

TEST(OpenClAuditLauncher, CountsBeyondTheCapacityAndStoresValidPairs) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  // 5000 separate X crossings of segments 2k and 2k + 1 (different nets).
  AuditBoard b;
  for (int k = 0; k < 5000; ++k) {
    // The crossings sit 10 apart and reach 1 each way, leaving 8 between neighbours, so only the
    // two segments of one crossing can violate.
    const float cx = float(k % 100) * 10, cy = float(k / 100) * 10;
    addSegment(b, cx - 1, cy - 1, cx + 1, cy + 1, 0, 1);
    addSegment(b, cx - 1, cy + 1, cx + 1, cy - 1, 0, 2);
  }
  AuditResult r;
  ASSERT_TRUE(audit(*backend, b, r));
  EXPECT_EQ(r.count, 5000);
  // The array has its full size of two ints for each of the 4096 slots.
  ASSERT_EQ(r.pairs.size(), 8192u);
  const std::set<std::pair<int, int>> pairs = storedPairs(r);
  // 4096 distinct pairs mean that no slot was left unwritten or filled with a repeat.
  EXPECT_EQ(pairs.size(), 4096u);
  for (const auto& [i, j] : pairs) {
    // Which 4096 of the 5000 are kept is left open; only that each is a real crossing is required.
    ASSERT_TRUE(i % 2 == 0 && j == i + 1) << i << ", " << j;
  }
}

// Compares every anchoring bit and every pair with the reference (leaving
// out decisions within 1e-4 of their limit); returns the reference's counts
// of anchored ends and violations.
std::pair<int, int> expectAuditMatchesReference(ComputeBackend& backend, const AuditBoard& b) {
  AuditResult r;
  // EXPECT is used because ASSERT needs a function returning void. The early return below then
  // stops the comparison when there is no usable result.
  EXPECT_TRUE(audit(backend, b, r));
  EXPECT_LT(r.count, kAuditViolationCapacity) << "every pair must be stored for the comparison";
  if (r.count < 0 || r.count >= kAuditViolationCapacity) return {0, 0};
  const std::set<std::pair<int, int>> got = storedPairs(r);
  // The set has merged repeats, so a pair stored twice makes it smaller than the count.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(r.count)) << "each pair is stored once";

  int anchoredEnds = 0, mismatches = 0;
  for (std::size_t i = 0; i < b.segments.size(); ++i) {
    for (int end = 0; end < 2; ++end) {
      const RefVerdict want = refAnchored(b, i, end);
      anchoredEnds += want.yes ? 1 : 0;
      // Ambiguous ends still add to anchoredEnds but cannot count as mismatches. Only the first
      // five are printed.
      if (!want.ambiguous && ((r.anchored[i] >> end) & 1) != (want.yes ? 1 : 0) && ++mismatches <= 5) {
        ADD_FAILURE() << "anchoring of segment " << i << " end " << end;
      }
    }
  }
  int violations = 0;
  for (std::size_t i = 0; i < b.segments.size(); ++i) {
    // Checks all pairs with i < j, about 8.4 million for 4099 segments. A pair stored in reverse
    // order would be reported as missing.
    for (std::size_t j = i + 1; j < b.segments.size(); ++j) {
      // The clearance must stay equal to audit's default, which the launch above used.
      const RefVerdict want = refViolation(b, i, j, 0.15);
      violations += want.yes ? 1 : 0;
      const bool stored = got.count({static_cast<int>(i), static_cast<int>(j)}) != 0;
      // The counter is shared with the anchoring check, so the limit of ten covers both kinds
      // together.
      if (!want.ambiguous && stored != want.yes && ++mismatches <= 10) {
        ADD_FAILURE() << "pair " << i << ", " << j << (stored ? " stored" : " missing");
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  return {anchoredEnds, violations};
}

TEST(OpenClAuditLauncher, RandomBoardsMatchTheReference) {
  TESVO_REQUIRE_DEVICE_BACKEND(backend);
  std::mt19937 rng(20261214);
  std::uniform_real_distribution<float> unit(0, 1), len(-3, 3), width(0.1f, 0.5f);
  std::uniform_int_distribution<int> net(0, 5), layer(-1, 1), angle(0, 7);
  auto addRandomSegment = [&](AuditBoard& b, float x, float y, int i) {
    // The draws are function arguments, whose evaluation order the language leaves open, so boards
    // can differ between compilers even with the same seed. That is why the tests below ask for
    // broad bounds, not exact counts. Every third segment gets a touch tolerance.
    addSegment(b, x, y, x + len(rng), y + len(rng), layer(rng), net(rng), width(rng), i % 3 == 0 ? 0.01f : 0.0f);
  };
  auto addRandomPad = [&](AuditBoard& b, float x, float y) {
    addPad(b, x, y, width(rng) * 3, width(rng) * 2, 45.0f * float(angle(rng)), layer(rng), net(rng));
  };
  // The kernel's work-groups each pick the items within reach of their own
  // segments. Runtimes that choose the largest work-group dividing the count
  // under their limit (PoCL: 4096) make groups of 80 for 400 segments and of
  // 1 for the prime 4099.
  {
    SCOPED_TRACE("five clusters, one per group of 80");
    AuditBoard b;
    for (int i = 0; i < 400; ++i) {
      // Indices 0 to 79 form cluster 0, the next 80 cluster 1, and so on. The start areas are 10
      // wide at a pitch of 12, and segments reach up to 3 further per axis, so some cross into a
      // neighbouring cluster.
      const int cluster = i / 80;
      addRandomSegment(b, float(cluster % 3) * 12 + 10 * unit(rng), float(cluster / 3) * 12 + 10 * unit(rng), i);
    }
    // More pads and vias than one candidate chunk of the kernel holds.
    for (int p = 0; p < 300; ++p) addRandomPad(b, 36 * unit(rng), 24 * unit(rng));
    for (int v = 0; v < 280; ++v) addVia(b, 36 * unit(rng), 24 * unit(rng), width(rng), net(rng));
    const auto [anchoredEnds, violations] = expectAuditMatchesReference(*backend, b);
    EXPECT_GT(anchoredEnds, 50);
    // Of the 800 ends more than ten must stay unanchored, so the board exercises both outcomes.
    EXPECT_LT(anchoredEnds, 790);
    EXPECT_GT(violations, 50);
  }
  {
    SCOPED_TRACE("4099 segments along a strip");
    constexpr int kSegments = 4099;
    AuditBoard b;
    for (int i = 0; i < kSegments; ++i) {
      // Starts advance by 0.5 per index, so neighbours in index are neighbours in space along a
      // strip about 2050 long and 8 high. A denser strip risks reaching the pair capacity, which
      // the comparison does not accept.
      addRandomSegment(b, float(i) * 0.5f + unit(rng), 8 * unit(rng), i);
    }
    for (int p = 0; p < 900; ++p) addRandomPad(b, kSegments * 0.5f * unit(rng), 8 * unit(rng));
    for (int v = 0; v < 700; ++v) {
      addVia(b, kSegments * 0.5f * unit(rng), 8 * unit(rng), width(rng), net(rng));
    }
    const auto [anchoredEnds, violations] = expectAuditMatchesReference(*backend, b);
    EXPECT_GT(anchoredEnds, 500);
    EXPECT_LT(anchoredEnds, 2 * kSegments - 100);
    EXPECT_GT(violations, 100);
  }
}

}  // namespace
}  // namespace tesvo
