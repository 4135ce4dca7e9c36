// Stamping of the carried plugin texts: the version, relay-token and
// relay-port markers.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/version.h"
#include "plugins/companion_plugins.h"

namespace tesvo {

namespace {

struct Marker {
  std::string_view placeholder;
  std::string_view replacement;
};

// Copies `text`, replacing each marker where it starts; after a replacement
// the search goes on right after the marker in the source, so an inserted
// text is never searched.
std::string replaceMarkers(std::string_view text, std::initializer_list<Marker> markers) {
  std::string out;
  out.reserve(text.size() + 64);
  // Next occurrence of each marker at or after `from`, found again only once
  // passed, so a long text is scanned once per marker.
  std::vector<std::size_t> next;
  for (const Marker& marker : markers) next.push_back(text.find(marker.placeholder));
  std::size_t from = 0;
  while (true) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < from)
        next[i] = text.find(markers.begin()[i].placeholder, from);
      if (next[i] < next[best]) best = i;
    }
    if (next.empty() || next[best] == std::string_view::npos) break;
    const Marker& marker = markers.begin()[best];
    out.append(text.substr(from, next[best] - from));
    out.append(marker.replacement);
    from = next[best] + marker.placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::filesystem::path appFolderName() { return kAppFolderName; }

std::string applyVersionPlaceholder(std::string text) {
  if (text.find(kVersionPlaceholder) == std::string::npos) return text;
  return replaceMarkers(text, {{kVersionPlaceholder, kAppVersion}});
}

std::string stampPluginText(std::string_view text, std::string_view relayToken, int relayPort) {
  const std::string port = std::to_string(relayPort);
  return replaceMarkers(
      text, {{kVersionPlaceholder, kAppVersion}, {kRelayTokenPlaceholder, relayToken}, {kRelayPortPlaceholder, port}});
}

bool isStampableRelayToken(std::string_view relayToken) {
  return relayToken.size() == 64 && std::all_of(relayToken.begin(), relayToken.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool isStampableRelayPort(int relayPort) { return relayPort >= 1 && relayPort <= 65535; }

}  // namespace tesvo
