#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tesvo {

// Streaming SHA-256 (FIPS 180-4). A plain value: one per message, used by one
// thread at a time. Feeding bytes after the digest was taken starts a new
// message.
class Sha256 {
 public:
  // Best: the processor's SHA extensions when it has them, else the portable
  // code. Portable: always the portable code (for tests and benchmarks).
  enum class Engine { Best, Portable };

  explicit Sha256(Engine engine = Engine::Best);
  // Whether this processor offers the SHA extensions the Best engine uses.
  static bool hasShaExtensions();

  void reset();
  void update(const void* data, std::size_t size);
  // Pads and closes the message on the first call; every call returns the
  // same 32 bytes.
  std::array<std::uint8_t, 32> finalize();
  // 64 lower-case hex digits; finalizes first when needed.
  std::string hexDigest();

 private:
  // Compresses `blocks` whole 64-byte blocks into state_.
  void compress(const std::uint8_t* data, std::size_t blocks);

  std::array<std::uint32_t, 8> state_{};
  std::uint64_t bitLength_ = 0;
  std::array<std::uint8_t, 64> block_{};
  std::uint64_t blockLength_ = 0;
  bool finalized_ = false;
  std::string digestHex_;
  Engine engine_ = Engine::Best;
};

std::string sha256Hex(const void* data, std::size_t size);
std::string sha256Hex(std::string_view text);
// Hex digest of a file's bytes; the path is UTF-8. Throws std::runtime_error
// "Cannot open file for SHA-256 calculation: <path>" when it cannot be opened
// and "Failed to read file for SHA-256 calculation: <path>" when reading fails.
std::string sha256File(const std::string& path);

// Lower-case hex HMAC-SHA256 (RFC 2104) of `message` under `key`.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// Compares two texts in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tesvo
