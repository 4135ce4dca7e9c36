#pragma once

// Routing inputs: the nets to route with their pads, standalone pads, existing
// tracks and vias, obstacles, keep-outs and copper pours, read from loosely
// shaped JSON (KiCad or EasyEDA exports, or typed by hand). A key counts only
// when it holds a JSON number; a "_mm" key wins over its plain twin and is
// never scaled; plain keys are multiplied by the unit scale; fallbacks are not.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/json_util.h"
#include "solvers/board_input/board_items.h"
#include "solvers/autoroute/route_model.h"

namespace tesvo {

// Largest magnitude, in millimetres, of a coordinate or size the model takes.
inline constexpr double kMaxRouteCoordinateMm = 100000.0;

using KeyList = std::initializer_list<const char*>;

// The net id of copper on no net.
inline constexpr std::int32_t kNoNetId = -1;

// Id of a net name, entering a new name as the table's size plus 1; the empty
// name and "__FOREIGN_PAD__" give kNoNetId and are never entered.
std::int32_t routeNetId(NetIdTable& table, const std::string& name);

// The item's "net" when it is a string, else the fallback.
std::string netNameOf(const json& item, std::string_view fallback);

// First number among mmKeys (unscaled), then plainKeys (times unitScale), else
// the fallback (unscaled).
double firstNumber(double unitScale, const json& item, KeyList mmKeys, KeyList plainKeys, double fallback);

// First number among the keys, never scaled, else the fallback.
double jsonFirstNumber(const json& item, KeyList keys, double fallback);

// One pad read from `pad` (board_items.h). `outOfRange` (optional) is set when
// a value read is not finite or beyond kMaxRouteCoordinateMm.
RoutePad parseRoutePad(double unitScale, double ruleTrackWidth, int layers, const json& pad, std::int32_t netId,
                       bool* outOfRange = nullptr);

// The router's pad for a pad item read from `pad` (whose "layer" it reads).
RoutePad routePadOf(const PadItem& read, const json& pad, double ruleTrackWidth, int layers, std::int32_t netId,
                    bool* outOfRange = nullptr);

// Every input list of the arguments, in reading order.
RouteInputs readRouteInputs(const json& args, double unitScale, const RouteRules& rules, int layers);

}  // namespace tesvo
