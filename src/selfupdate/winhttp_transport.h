#pragma once

// The Windows HTTPS transport (WinHTTP). Its calls go through a table so that
// the request procedure can also run against a stand-in of WinHTTP: redirects,
// statuses and bodies that no local server under test can produce over TLS.

#include <windows.h>
#include <winhttp.h>

#include <memory>

#include "selfupdate/http_transport.h"

namespace selfupdate {

struct WinHttpCalls {
  decltype(&::WinHttpOpen) open = &::WinHttpOpen;
  decltype(&::WinHttpSetTimeouts) setTimeouts = &::WinHttpSetTimeouts;
  decltype(&::WinHttpCrackUrl) crackUrl = &::WinHttpCrackUrl;
  decltype(&::WinHttpConnect) connect = &::WinHttpConnect;
  decltype(&::WinHttpOpenRequest) openRequest = &::WinHttpOpenRequest;
  decltype(&::WinHttpSetOption) setOption = &::WinHttpSetOption;
  decltype(&::WinHttpAddRequestHeaders) addRequestHeaders = &::WinHttpAddRequestHeaders;
  decltype(&::WinHttpSendRequest) sendRequest = &::WinHttpSendRequest;
  decltype(&::WinHttpReceiveResponse) receiveResponse = &::WinHttpReceiveResponse;
  decltype(&::WinHttpQueryHeaders) queryHeaders = &::WinHttpQueryHeaders;
  decltype(&::WinHttpQueryDataAvailable) queryDataAvailable = &::WinHttpQueryDataAvailable;
  decltype(&::WinHttpReadData) readData = &::WinHttpReadData;
  decltype(&::WinHttpCloseHandle) closeHandle = &::WinHttpCloseHandle;
};

// The transport over the given calls (the real WinHTTP by default). It keeps
// no handle between requests and may be shared between threads.
std::shared_ptr<HttpTransport> makeWinHttpTransport(const WinHttpCalls& calls = WinHttpCalls{});

}  // namespace selfupdate
