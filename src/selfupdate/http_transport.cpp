/*
 * Tells https URLs from others and gathers a streamed response into one bounded string for get().
 */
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

std::string bodyTooLargeMessage() { return "Response body exceeds the 4 MiB limit"; }

std::string insecureUrlMessage(const std::string& url) { return "Insecure update URL (https required): " + url; }

HttpResponse collectResponse(const StreamedRequest& perform) {
  HttpResponse response;
  bool tooLarge = false;
  ChunkCallback collect = [&response, &tooLarge](const void* data, std::size_t size, std::int64_t length) {
    // An oversized announced length is refused at the first chunk. The body never exceeds the
    // limit, so the subtraction cannot wrap.
    if ((length > 0 && static_cast<std::uint64_t>(length) > kMaxHttpBodyBytes) ||
        size > kMaxHttpBodyBytes - response.body.size()) {
      tooLarge = true;
      return false;
    }
    response.body.append(static_cast<const char*>(data), size);
    return true;
  };
  perform(collect, &response.error, &response);
  if (tooLarge) {
    response.status = 0;
    response.error = bodyTooLargeMessage();
  }
  if (response.status < 200 || response.status > 299) response.body.clear();
  return response;
}

}  // namespace selfupdate
