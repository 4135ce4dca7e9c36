#pragma once

// The copper a routed path becomes (straight runs, vias, the lead-in and
// lead-out to the exact points joined), built once here so that the report
// and the clearance checks see the same segments, and an index of the
// request's fixed copper that answers exactly whether a new segment or via
// keeps its clearance from every other net's items.

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "solvers/autoroute/route_model.h"

namespace tesvo {

// round(v * 10000) / 10000, halves away from zero: the report's precision.
double roundTo4(double value);

struct CopperSeg {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double width = 0;
  std::int32_t layer = 0;
};

struct CopperVia {
  double x = 0, y = 0;
  double diameter = 0, drill = 0;
};

struct PathCopper {
  std::vector<CopperSeg> segments;
  std::vector<CopperVia> vias;
};

// Where new copper in `cell` lies: its grid point, or the point its cell was
// shifted to in a narrow gap.
std::pair<double, double> cellPoint(const RoutingGrid& grid, std::uint32_t cell);

// Segments shorter than this are not copper of their own.
inline constexpr double kMinCopperSegmentLength = 1e-6;

// Appends the copper of one path of the net: the lead-in from the path's
// source point (through its bend point) to the first grid point, each
// straight run, a via of the net's size per layer change at a site not yet
// in `emittedSites` (the net's sites already given a via), and the lead-out from the last grid
// point (through its bend point) to the target point. A one-cell path without
// bends is the single segment from source to target. Segments shorter than
// kMinCopperSegmentLength are left out.
void pathCopper(const RoutingGrid& grid, const RouteRules& rules, const RouteNet& net, const RoutePath& path,
                std::set<std::uint32_t>& emittedSites, PathCopper& out);

// The copper as the report writes it: coordinates and sizes to 4 decimals.
CopperSeg roundedCopper(const CopperSeg& segment);
CopperVia roundedCopper(const CopperVia& via);

// Copper short of its required distance by no more than this (a nanometre,
// below a board's resolution) keeps its clearance.
inline constexpr double kClearanceTolerance = 1e-6;

// One fixed item of the request.
enum class FixedKind : std::uint8_t { pad, track, via, obstacle };
struct FixedItem {
  FixedKind kind = FixedKind::pad;
  std::int32_t index = 0;   // into the inputs' list of that kind
  std::int32_t net = -1;    // -1: no net, foreign to every net
  std::int32_t layer = -1;  // -1: every layer
};

// The request's pads, tracks, vias and obstacles in square buckets per layer.
// Items are numbered pads first, then tracks, vias and obstacles, each in
// reading order; queries answer in that order. The index keeps a reference
// to the inputs, which must outlive it.
//
// Required distances, from a new segment's centre line (half width hw) or a
// new via's centre (diameter D), clearance c:
//   pad       hw + c  |  D/2 + c           (from the pad's rectangle)
//   track     hw + w/2 + c  |  D/2 + w/2 + c
//   via       hw + d/2 + c  |  D/2 + d/2 + c
//   obstacle  trackMargin - wEff/2 + hw  |  viaMargin - Drule/2 + D/2
// (an obstacle's margins are set for a track of the effective width wEff and
// a via of the rule diameter; a negative via margin lets vias in). A via
// meets items on every layer. Items of the same net are never in the way.
class FixedCopper {
 public:
  FixedCopper(const RouteInputs& inputs, const RouteRules& rules, std::int32_t layers, double pitch);

  const std::vector<FixedItem>& items() const { return items_; }

  // Appends, ascending, the items foreign to `net` that the segment comes
  // closer to than their required distance plus `margin`. A segment lying
  // wholly inside a pad of its own net on its layer (by `margin` or more)
  // adds no copper the board does not have there already: it keeps its
  // clearance whatever that pad's neighbours are.
  void segmentViolations(const CopperSeg& segment, std::int32_t net, double clearance, double margin,
                         std::vector<std::int32_t>& out) const;
  void viaViolations(const CopperVia& via, std::int32_t net, double clearance, double margin,
                     std::vector<std::int32_t>& out) const;

  // Whether the segment (the via) keeps the required distance plus `margin`
  // from every foreign item.
  bool segmentClear(const CopperSeg& segment, std::int32_t net, double clearance, double margin = 0) const;
  bool viaClear(const CopperVia& via, std::int32_t net, double clearance, double margin = 0) const;

  // How much closer than required a track of half width `halfWidth` centred
  // on (x, y) on `layer` comes to the nearest fixed item of any net
  // (negative: how much room is left, down to -`room`).
  double pointShortfall(double x, double y, std::int32_t layer, double halfWidth, double clearance, double room) const;

  // Distance from (x, y) to the outline of item `item` (0 inside it), and
  // whether the item lies on `layer`.
  double outlineDistance(std::int32_t item, double x, double y) const;
  bool onLayer(std::int32_t item, std::int32_t layer) const;

 private:
  template <typename Fn>
  bool forCandidates(double xMin, double yMin, double xMax, double yMax, std::int32_t layer, std::int32_t net,
                     Fn fn) const;
  double segmentShortfall(const FixedItem& item, const CopperSeg& segment, double clearance) const;
  bool insideOwnPad(const CopperSeg& segment, std::int32_t net, double margin) const;
  double viaShortfall(const FixedItem& item, const CopperVia& via, double clearance) const;

  const RouteInputs& inputs_;
  double effectiveHalfWidth_ = 0.125, ruleViaRadius_ = 0.3;
  std::int32_t layers_ = 0;
  double originX_ = 0, originY_ = 0, side_ = 1;
  std::int32_t bx_ = 0, by_ = 0;
  double reach_ = 0;  // widest growth of an item beyond its own outline
  std::vector<FixedItem> items_;
  std::vector<std::uint32_t> bucketStart_;  // (layer * by + j) * bx + i, then one past the end
  std::vector<std::int32_t> bucketItems_;
};

}  // namespace tesvo
