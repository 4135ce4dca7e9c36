#pragma once

// Random schematic-layout requests for the layout tests, the same for a given
// seed on every machine.

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tesvo::testing_support {

// n symbols in all columns, two- to four-pin nets over shuffled pins (so
// they cross between and along columns), every pin in at most one net.
inline nlohmann::json generatedLayoutRequest(int n, unsigned seed) {
  using json = nlohmann::json;
  std::mt19937 random(seed);
  const char* categories[] = {"input", "power", "mcu", "output", "sensor", "logic"};
  json components = json::array();
  std::vector<std::string> free;
  for (int i = 0; i < n; ++i) {
    json pins = json::array();
    const int count = 2 + static_cast<int>(random() % 5);
    for (int p = 0; p < count; ++p) {
      pins.push_back(
          {{"number", std::to_string(p + 1)}, {"dx", (p % 2 == 0 ? -1 : 1) * 7.62}, {"dy", -5.08 + 2.54 * (p / 2)}});
      free.push_back("U" + std::to_string(i + 1) + "." + std::to_string(p + 1));
    }
    components.push_back({{"ref", "U" + std::to_string(i + 1)},
                          {"category", categories[random() % 6]},
                          {"width", 12.7},
                          {"height", 12.7},
                          {"pins", pins}});
  }
  std::shuffle(free.begin(), free.end(), random);
  json nets = json::array();
  std::size_t at = 0;
  while (at + 2 <= free.size() && nets.size() < static_cast<std::size_t>(n)) {
    const std::size_t size = std::min<std::size_t>(free.size() - at, 2 + random() % 3);
    json members = json::array();
    for (std::size_t k = 0; k < size; ++k) members.push_back(free[at + k]);
    at += size;
    nets.push_back({{"name", "N" + std::to_string(nets.size() + 1)}, {"connections", members}});
  }
  return json{{"components", components}, {"nets", nets}};
}

}  // namespace tesvo::testing_support
