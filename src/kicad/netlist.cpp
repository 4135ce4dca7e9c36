/*
 * Groups schematic points into connected sets and lists the pins of each net, and separately finds
 * board nets that nothing routes. buildNetlist works in a fixed order: it enters and joins all
 * points, then settles one name per set, then walks the pins. Joining after the names are settled
 * would leave names and set sizes filed under roots that are no longer roots.
 */
#include "kicad/netlist.h"

#include <charconv>
#include <cmath>
#include <set>

namespace tesvo {

namespace {

using json = nlohmann::json;

void appendGridUnits(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Points meet when they round to the same step, not when they are merely close: 0.004 gives 0
  // but 0.006 gives 1.
  const double q = std::round(value / 0.01);
  char buf[400];
  std::to_chars_result res{};
  // The limit lies just under 2^63, beyond which the cast is undefined. Going through an integer
  // also drops the sign of a negative zero, so -0.004 and 0.004 share the key part "0".
  if (std::fabs(q) < 9.0e18) {
    long long whole = static_cast<long long>(q);
    res = std::to_chars(buf, buf + sizeof buf, whole);
  } else {
    // Beyond 64 bits: the integral double written out in full.
    res = std::to_chars(buf, buf + sizeof buf, q, std::chars_format::fixed, 0);
  }
  out.append(buf, res.ptr);
}

}  // namespace

std::string connectivityPointKey(double x, double y) {
  std::string key;
  key.reserve(24);
  appendGridUnits(key, x);
  // The separator keeps 1 and 23 apart from 12 and 3.
  key.push_back(':');
  appendGridUnits(key, y);
  return key;
}

std::string unionFindRoot(ConnectivityParents& parent, const std::string& key) {
  auto it = parent.find(key);
  if (it == parent.end()) {
    parent.emplace(key, key);
    return key;
  }
  for (;;) {
    auto up = parent.find(it->second);  // every parent is itself a key of the table
    // A root is its own parent.
    if (up == it) return it->first;
    auto grand = parent.find(up->second);
    // With a -> b -> c and c the root, a is pointed straight at c and the walk goes on from c.
    it->second = grand->first;
    it = grand;
  }
}

json buildNetlist(const std::vector<SchComponent>& components, const std::vector<SchWire>& wires,
                  const std::vector<SchLabel>& labels) {
  ConnectivityParents parent;
  std::map<std::string, std::string> pointNames;
  std::map<std::string, std::string> setNames;
  std::map<std::string, json> nets;
  long long autoCounter = 1;

  // Only the two ends of a wire are entered, so a point partway along it does not join it.
  for (const SchWire& w : wires) {
    const std::string a = connectivityPointKey(w.x1, w.y1);
    const std::string b = connectivityPointKey(w.x2, w.y2);
    const std::string ra = unionFindRoot(parent, a);
    const std::string rb = unionFindRoot(parent, b);
    // Only roots are linked. Hanging b itself under ra would cut it off from the rest of its old
    // set.
    if (ra != rb) parent[rb] = ra;
    if (!w.label.empty()) {
      pointNames[a] = w.label;
      pointNames[b] = w.label;
    }
  }
  for (const SchLabel& l : labels) {
    const std::string k = connectivityPointKey(l.x, l.y);
    unionFindRoot(parent, k);
    // At one point the later source wins: a label replaces a wire's label, and a pin's net below
    // replaces both.
    if (!l.name.empty()) pointNames[k] = l.name;
  }
  // Components with a '#' reference are not skipped here: their pins still join and name sets,
  // though they give no nodes later.
  for (const SchComponent& c : components) {
    for (const SchPin& p : c.pins) {
      const std::string k = connectivityPointKey(p.x, p.y);
      unionFindRoot(parent, k);
      if (!p.net.empty()) pointNames[k] = p.net;
    }
  }
  // The first name in byte order of the point key wins the set, and keys compare as text: a name
  // at "1000:0" beats one at "200:0".
  for (const auto& [k, name] : pointNames) {
    std::string& setName = setNames[unionFindRoot(parent, k)];
    if (setName.empty()) setName = name;
  }

  // Point count of every set, taken once: no point is added or joined
  // after this, so the counts stay valid while automatic names are given.
  std::map<std::string, std::size_t> setSizes;
  bool sizesReady = false;

  for (const SchComponent& c : components) {
    if (!c.reference.empty() && c.reference.front() == '#') continue;
    for (const SchPin& p : c.pins) {
      // The pin's own net goes before the name of its set.
      std::string netName = p.net;
      if (netName.empty()) {
        const std::string r = unionFindRoot(parent, connectivityPointKey(p.x, p.y));
        auto named = setNames.find(r);
        if (named != setNames.end() && !named->second.empty()) {
          netName = named->second;
        } else {
          if (!sizesReady) {
            std::vector<std::string> keys;
            keys.reserve(parent.size());
            for (const auto& entry : parent) keys.push_back(entry.first);
            for (const std::string& k : keys) ++setSizes[unionFindRoot(parent, k)];
            sizesReady = true;
          }
          // A pin alone at its point has a set of one and stays unnamed, so it is left out below.
          if (setSizes[r] > 1) {
            netName = "Net-(" + c.reference + "-Pad" + p.number + "_" + std::to_string(autoCounter) + ")";
            ++autoCounter;
            // Stored so that the set's other pins take the same name: if pin 2 of R1 is met first,
            // all of them get "Net-(R1-Pad2_1)".
            setNames[r] = netName;
          }
        }
      }
      if (netName.empty()) continue;
      json node = json::object();
      node["ref"] = c.reference;
      node["pin"] = p.number;
      node["pin_name"] = p.name;
      node["x"] = p.x;
      node["y"] = p.y;
      // Nets are keyed by name, so separate sets with the same name become one net.
      auto [it, inserted] = nets.try_emplace(netName, json::array());
      it->second.push_back(std::move(node));
    }
  }

  json out = json::array();
  long long code = 1;
  // Codes follow name order, so a new net shifts the codes of those after it.
  for (auto& [name, nodes] : nets) {
    json net = json::object();
    net["code"] = code++;
    net["name"] = name;
    net["nodes"] = std::move(nodes);
    out.push_back(std::move(net));
  }
  return out;
}

std::vector<std::string> findUnroutedNets(const std::vector<KiCadFootprint>& footprints,
                                          const std::vector<KiCadTrack>& tracks, const std::vector<KiCadZone>& zones) {
  std::map<std::string, std::size_t> padCounts;
  for (const KiCadFootprint& f : footprints)
    for (const KiCadPad& p : f.pads)
      if (!p.netName.empty()) ++padCounts[p.netName];
  std::set<std::string> routed;
  // One track or zone bearing the name is enough; whether it reaches the pads is not examined.
  for (const KiCadTrack& t : tracks)
    if (!t.netName.empty()) routed.insert(t.netName);
  for (const KiCadZone& z : zones)
    if (!z.netName.empty()) routed.insert(z.netName);
  std::vector<std::string> out;
  // A net with a single pad has nothing to connect to and is not reported.
  for (const auto& [name, count] : padCounts)
    if (count > 1 && routed.count(name) == 0) out.push_back(name);
  return out;
}

}  // namespace tesvo
