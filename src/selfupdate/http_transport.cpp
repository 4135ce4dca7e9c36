#include "selfupdate/http_transport.h"

#include <string_view>

namespace selfupdate {

bool isHttpsUrl(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char ch = url[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kScheme[i]) return false;
  }
  return true;
}

std::string bodyTooLargeMessage() {
  return "Response body exceeds the 4 MiB limit";
}

std::string insecureUrlMessage(const std::string& url) { return "Insecure update URL (https required): " + url; }

}  // namespace selfupdate
