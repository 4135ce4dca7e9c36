#pragma once

// The per-install relay token. Companion plugins must present it when they
// register on the relay port, so that neither another local process nor a web
// page in the user's browser (browsers may open WebSockets to 127.0.0.1) can
// pose as a plugin. It is 32 random bytes written as 64 lower-case hex digits
// in the file "relay.token" beside the settings file, readable only by the
// user (mode 0600), and created on first start.

#include <string>
#include <string_view>

namespace tesvo {

inline constexpr const char* kRelayTokenFileName = "relay.token";

// The path of the token file in a folder (normally the settings file's folder).
std::string relayTokenPath(const std::string& directory);

// True for exactly 64 lower-case hex digits.
bool isValidRelayToken(std::string_view token);

// Reads the token from `directory`/relay.token, or creates it there (folder
// included) when the file is missing or does not hold a valid token. Creation
// is atomic: the file appears whole, and when two processes start at once
// both end up with the same token. False with an error text on failure.
bool loadOrCreateRelayToken(const std::string& directory, std::string& token, std::string& error);

// 32 bytes from the operating system's random source as 64 hex digits;
// empty when the source fails.
std::string generateRelayToken();

// Compares in time independent of where the texts differ; false when
// `expected` is empty.
bool relayTokenMatches(std::string_view expected, std::string_view given);

}  // namespace tesvo
