#pragma once

// Net codes of a board under edit and the nets of placed footprints' pads.

#include <cstdint>
#include <string>
#include <vector>

#include "kicad/kicad_models.h"
#include "kicad/kicad_pcb.h"

namespace tesvo {

// Hands out net codes for one board: a known name keeps its code, a new name
// takes the next code, which is entered in both tables. A code in use is never
// handed out again: when the next code is taken (the board already uses the
// largest code), a new name takes the lowest unused code; when every code is
// in use the name gets 0 and error() tells why, and the caller refuses the edit.
class BoardNetCodes {
 public:
  // nextCode is owned by the caller; start it with firstFreeNetCode.
  BoardNetCodes(NetNameTable& netNames, NetCodeTable& netCodes, std::int32_t& nextCode)
      : netNames_(netNames), netCodes_(netCodes), nextCode_(nextCode) {}

  std::int32_t netCodeFor(const std::string& name);

  // 0 for the empty name, netCodeFor(name) otherwise.
  std::int32_t codeOrZero(const std::string& name) { return name.empty() ? 0 : netCodeFor(name); }

  // Empty while every new name got a code of its own.
  const std::string& error() const { return error_; }

 private:
  std::int32_t lowestUnusedCode();

  std::string error_;
  std::int32_t gapHint_ = 1;
  NetNameTable& netNames_;
  NetCodeTable& netCodes_;
  std::int32_t& nextCode_;
};

// Ensures code 0 with the empty name in both tables and returns the largest
// code in use plus one (at least 1).
std::int32_t prepareNetTables(NetNameTable& netNames, NetCodeTable& netCodes);

// A pad (by number) and the net an edit gives it, both non-empty.
struct PinNet {
  std::string pin;
  std::string net;
};

// Sets the net of every pad of footprint with a number pinNets names, in
// order (a later entry for the same pad wins); a number no pad has registers
// no net.
void applyPinNets(const std::vector<PinNet>& pinNets, KiCadFootprint& footprint, BoardNetCodes& nets);

}  // namespace tesvo
