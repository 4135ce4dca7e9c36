/*
 * Gives nets their codes and puts them on footprint pads. prepareNetTables comes first, seeding
 * both tables with code 0; netCodeFor then enters each new name in both, so they stay mirror
 * images.
 */
#include "kicad/board_net_codes.h"

#include <limits>

namespace tesvo {

std::int32_t BoardNetCodes::lowestUnusedCode() {
  // Codes are only ever added, so no gap lies below the last one found.
  std::int32_t expected = gapHint_;
  // With codes 0, 1, 2 and 5 in use, the walk from 1 passes 2 and stops at 3. The code is not
  // reserved here; netCodeFor enters it.
  for (auto it = netNames_.lower_bound(expected); it != netNames_.end() && it->first == expected; ++it) {
    // Tested before the increment, which would overflow; 0 means no code is left.
    if (expected == std::numeric_limits<std::int32_t>::max()) return 0;
    ++expected;
  }
  gapHint_ = expected;
  return expected;
}

std::int32_t BoardNetCodes::netCodeFor(const std::string& name) {
  if (auto it = netCodes_.find(name); it != netCodes_.end()) return it->second;
  std::int32_t code = nextCode_;
  if (code < 1 || netNames_.count(code) != 0) {
    code = lowestUnusedCode();
  } else if (nextCode_ < std::numeric_limits<std::int32_t>::max()) {
    // At the largest code the counter stays put, so the next new name finds it taken and searches
    // for a gap.
    ++nextCode_;
  }
  if (code < 1) {
    if (error_.empty())
      error_ = "No net code is left for the new net '" + name + "': the board uses every code up to " +
               std::to_string(std::numeric_limits<std::int32_t>::max());
    return 0;
  }
  netCodes_[name] = code;
  netNames_[code] = name;
  return code;
}

std::int32_t prepareNetTables(NetNameTable& netNames, NetCodeTable& netCodes) {
  netNames[0] = "";
  netCodes[""] = 0;
  std::int32_t highest = netNames.empty() ? 0 : netNames.rbegin()->first;
  // Adding one would overflow; netCodeFor finds this code taken and searches instead.
  if (highest == std::numeric_limits<std::int32_t>::max()) return highest;
  return highest + 1 < 1 ? 1 : highest + 1;
}

namespace {

void setPadNet(KiCadFootprint& footprint, const std::string& number, const std::string& net, BoardNetCodes& nets) {
  bool any = false;
  for (const KiCadPad& pad : footprint.pads) any = any || pad.number == number;
  if (!any) return;
  // Called only once a pad matches, because the lookup itself registers a new name.
  std::int32_t code = nets.netCodeFor(net);
  for (KiCadPad& pad : footprint.pads) {
    if (pad.number != number) continue;
    pad.netName = net;
    pad.net = code;
  }
}

}  // namespace

void applyPinNets(const std::vector<PinNet>& pinNets, KiCadFootprint& footprint, BoardNetCodes& nets) {
  for (const PinNet& entry : pinNets) setPadNet(footprint, entry.pin, entry.net, nets);
}

}  // namespace tesvo
