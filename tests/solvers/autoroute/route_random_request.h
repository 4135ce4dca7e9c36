/*
 * Builds one JSON routing request by drawing positions, sizes, nets and layers from the caller's
 * generator. Each draw advances that generator, so successive calls give different boards, and
 * adding or reordering a draw changes everything after it for a given seed. A shared pad lambda
 * serves both the pads inside nets and the standalone ones.
 */
#pragma once

// Generated autoroute requests for the raster tests.

#include <random>

#include "common/json_util.h"

namespace tesvo::test_support {

// A random request: nets with pads, standalone pads, tracks, vias, obstacles,
// keep-outs and pours over a board of 20 x 15 mm times `scale`.
inline json randomRouteRequest(std::mt19937& rng, int layers, double scale = 1) {
  // Positions may fall off the board: at scale 1, x runs from -1 to 21 on a 20 mm width.
  std::uniform_real_distribution<double> x(-1, 21 * scale), y(-1, 16 * scale), size(0.2, 2.5), angle(0, 360);
  std::uniform_int_distribution<int> pick(0, 5);
  const char* names[] = {"A", "B", "C", "GND", "", "D"};
  const char* layerNames[] = {"F.Cu", "B.Cu", "In1.Cu", "*.Cu", "F.Cu", "B.Cu"};
  auto pad = [&] {
    json p = {{"x", x(rng)},
              {"y", y(rng)},
              {"w_mm", size(rng)},
              {"h_mm", size(rng)},
              {"rotation", angle(rng)},
              {"layer", layerNames[pick(rng) % (layers > 2 ? 4 : 2)]}};
    if (pick(rng) == 0) p["drill"] = 0.8;
    return p;
  };
  json args = {{"board", {{"width_mm", 20 * scale}, {"height_mm", 15 * scale}, {"layers", layers}}},
               {"rules", {{"grid_step_mm", 0.25}}}};
  for (int n = 0; n < 4; ++n) {
    json net = {{"name", names[n]}, {"pads", json::array()}};
    if (n == 1) net["width_mm"] = 0.4;
    // The bound is redrawn on every pass: k = 0 and 1 always pass, k = 2 passes two times in
    // three, k = 3 one in three, so a net gets 2 to 4 pads.
    for (int k = 0; k < 2 + pick(rng) % 3; ++k) net["pads"].push_back(pad());
    args["nets"].push_back(net);
  }
  for (int k = 0; k < 6; ++k) {
    json p = pad();
    p["net"] = names[pick(rng)];
    args["pads"].push_back(p);
  }
  for (int k = 0; k < 8; ++k) {
    // Drawn first because the end point is an offset from it: x2 lies -2.4 to 4.5 mm from x1.
    const double x1 = x(rng), y1 = y(rng);
    args["existing_tracks"].push_back({{"x1", x1},
                                       {"y1", y1},
                                       {"x2", x1 + size(rng) * 3 - 3},
                                       {"y2", y1 + size(rng)},
                                       {"width", size(rng) / 4},
                                       {"net", names[pick(rng)]},
                                       {"layer", layerNames[pick(rng) % (layers > 2 ? 3 : 2)]}});
  }
  for (int k = 0; k < 4; ++k) args["vias"].push_back({{"x", x(rng)}, {"y", y(rng)}, {"net", names[pick(rng)]}});
  args["obstacles"].push_back({{"x", x(rng)}, {"y", y(rng)}, {"w_mm", size(rng)}, {"h_mm", size(rng)}});
  args["keepouts"].push_back({{"x", x(rng)}, {"y", y(rng)}, {"w_mm", size(rng)}, {"layer", "B.Cu"}});
  const double px = x(rng), py = y(rng);
  args["pours"].push_back({{"net", names[pick(rng)]}, {"points", {{px, py}, {px + 3, py}, {px + 3, py + 2}}}});
  return args;
}

}  // namespace tesvo::test_support
