/*
 * Computes SHA-256 digests of memory, text and files, and keyed digests (HMAC) on top of them.
 * update gathers input in block_ until 64 bytes are there and sends whole blocks through compress,
 * which picks the processor's SHA instructions or the portable loop; both work on the same eight
 * words in state_. finalize pads the tail, adds the message length and closes the message, after
 * which the next update starts a new one. The hashing functions at the end drive short-lived
 * contexts through this sequence.
 */
#include "common/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TESVO_SHA256_X86 1
#endif
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tesvo {
namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                                        0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// One constant per round. compressShaExtensions loads them four at a time from index 4 * i, so
// they must stay in round order.
constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

// n must lie in 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

const char kHexDigits[] = "0123456789abcdef";

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// p must point to blocks * 64 readable bytes. It needs no alignment, since the words are put
// together from single bytes.
void compressPortable(std::uint32_t* state, const std::uint8_t* p, std::size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Message words are big-endian: bytes 01 02 03 04 give 0x01020304 on any host.
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    }
#pragma GCC unroll 48
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      // Unsigned sums wrap modulo 2^32, as the algorithm requires. The furthest word back is i -
      // 16, so the loop can start at 16.
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Unrolled, the eight working variables rename instead of moving.
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + ch + kRoundConstants[static_cast<std::size_t>(i)] + w[i];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + maj;
      // The assignments run from h down to a so that each variable takes its neighbour's value
      // before that is overwritten; e and a get the new sums.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding to the old state, instead of replacing it, chains this block to the ones before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if TESVO_SHA256_X86
// The same compression with the processor's SHA instructions: the state is
// kept as the register pair ABEF/CDGH, two rounds per sha256rnds2, and the
// message schedule runs four words at a time with sha256msg1/sha256msg2.
__attribute__((target("sha,sse4.1,ssse3"))) void compressShaExtensions(std::uint32_t* state, const std::uint8_t* p,
                                                                       std::size_t blocks) {
  // Reverses the four bytes within each 32-bit word, since loads are little-endian and message
  // words are big-endian.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));       // A B C D
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // E F G H
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                           // C D A B
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);                                         // H G F E
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);                                 // A B E F
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);                                      // C D G H

  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abefSaved = abef;
    const __m128i cdghSaved = cdgh;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i)
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), byteSwap);
    // Sixteen passes of four rounds make the 64. msg is a ring of sixteen message words: pass i
    // uses group i & 3 and then, while more are needed, replaces it with the group for pass i + 4.
    for (int i = 0; i < 16; ++i) {
      __m128i wk = _mm_add_epi32(
          msg[i & 3],
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * static_cast<std::size_t>(i)])));
      // The result is the new ABEF, while the old ABEF becomes CDGH. The two registers therefore
      // swap roles, and the second call below swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      // The instruction reads the two low words of wk, so the upper pair moves down for the next
      // two rounds.
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
      if (i < 12) {
        // Words 4(i+4) .. 4(i+4)+3 from the four groups before them.
        __m128i next = _mm_sha256msg1_epu32(msg[i & 3], msg[(i + 1) & 3]);
        // Adds the words seven places back: in pass 0 these are words 9 to 12, cut from groups
        // 8-11 and 12-15, for the new words 16 to 19.
        next = _mm_add_epi32(next, _mm_alignr_epi8(msg[(i + 3) & 3], msg[(i + 2) & 3], 4));
        msg[i & 3] = _mm_sha256msg2_epu32(next, msg[(i + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abefSaved);
    cdgh = _mm_add_epi32(cdgh, cdghSaved);
  }

  // Undoes the register order so that state again holds A to H, as compressPortable and finalize
  // expect.
  tmp = _mm_shuffle_epi32(abef, 0x1B);      // F E B A
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);     // D C H G
  abef = _mm_blend_epi16(tmp, cdgh, 0xF0);  // D C B A
  cdgh = _mm_alignr_epi8(cdgh, tmp, 8);     // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abef);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), cdgh);
}

// True when the processor has the instruction sets named in the target attribute of
// compressShaExtensions; running that function without them would end in an illegal instruction.
bool detectShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}
#else
bool detectShaExtensions() { return false; }
#endif

}  // namespace

bool Sha256::hasShaExtensions() {
  // The static is filled once, on the first call, and later calls skip the cpuid queries.
  static const bool available = detectShaExtensions();
  return available;
}

Sha256::Sha256(Engine engine) : engine_(engine) { reset(); }

void Sha256::reset() {
  state_ = kInitialState;
  bitLength_ = 0;
  block_.fill(0);
  blockLength_ = 0;
  finalized_ = false;
  digestHex_.clear();
}

void Sha256::compress(const std::uint8_t* data, std::size_t blocks) {
#if TESVO_SHA256_X86
  if (engine_ == Engine::Best && hasShaExtensions()) {
    compressShaExtensions(state_.data(), data, blocks);
    return;
  }
#endif
  compressPortable(state_.data(), data, blocks);
}

void Sha256::update(const void* data, std::size_t size) {
  // This comes before the empty check: after a digest was taken, even an empty update opens a new,
  // empty message.
  if (finalized_) reset();
  if (data == nullptr || size == 0) return;
  const auto* in = static_cast<const std::uint8_t*>(data);
  bitLength_ += static_cast<std::uint64_t>(size) * 8u;
  if (blockLength_ > 0) {
    const std::size_t room = 64 - static_cast<std::size_t>(blockLength_);
    if (size < room) {
      std::memcpy(block_.data() + blockLength_, in, size);
      blockLength_ += size;
      return;
    }
    // A pending block is topped up first to keep the byte order. With 10 bytes pending and 200
    // arriving, 54 fill the block, 128 go straight from the input as two blocks and 18 stay in
    // block_.
    std::memcpy(block_.data() + blockLength_, in, room);
    compress(block_.data(), 1);
    blockLength_ = 0;
    in += room;
    size -= room;
  }
  if (size >= 64) {
    const std::size_t blocks = size / 64;
    compress(in, blocks);
    in += blocks * 64;
    size -= blocks * 64;
  }
  if (size > 0) std::memcpy(block_.data(), in, size);
  // blockLength_ stays below 64, which finalize relies on for room to add its marker byte.
  blockLength_ = size;
}

std::array<std::uint8_t, 32> Sha256::finalize() {
  if (!finalized_) {
    std::size_t n = static_cast<std::size_t>(blockLength_);
    block_[n++] = 0x80;
    // The length needs bytes 56 to 63. With 55 pending bytes n is 56 after the marker and
    // everything fits in one block; with 56 it is 57, so this block is filled with zeros and a
    // second one carries the length.
    if (n > 56) {
      std::fill(block_.begin() + static_cast<std::ptrdiff_t>(n), block_.end(), std::uint8_t{0});
      compress(block_.data(), 1);
      n = 0;
    }
    std::fill(block_.begin() + static_cast<std::ptrdiff_t>(n), block_.begin() + 56, std::uint8_t{0});
    for (int i = 0; i < 8; ++i) {
      block_[static_cast<std::size_t>(56 + i)] = static_cast<std::uint8_t>(bitLength_ >> (56 - 8 * i));
    }
    compress(block_.data(), 1);
    blockLength_ = 0;
    finalized_ = true;
  }
  // Repeated calls come here directly: state_ is left alone after closing, so the bytes come out
  // the same.
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
  }
  if (digestHex_.empty()) digestHex_ = toHex(out.data(), out.size());
  return out;
}

std::string Sha256::hexDigest() {
  if (!finalized_) finalize();
  return digestHex_;
}

std::string sha256Hex(const void* data, std::size_t size) {
  Sha256 context;
  context.update(data, size);
  return context.hexDigest();
}

std::string sha256Hex(std::string_view text) { return sha256Hex(text.data(), text.size()); }

std::string sha256File(const std::string& path) {
  // The path is UTF-8 text: through char8_t it reaches the file system as
  // such on every system (on Windows as UTF-16, not the ANSI code page).
  const std::u8string utf8(reinterpret_cast<const char8_t*>(path.data()), path.size());
  std::ifstream in(std::filesystem::path(utf8), std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file for SHA-256 calculation: " + path);
  Sha256 context;
  std::vector<char> buffer(65536);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // A read that meets the end of the file sets the fail bit yet may have delivered bytes; gcount
    // tells how many count.
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    context.update(buffer.data(), static_cast<std::size_t>(got));
  }
  // A digest of part of the file must never pass for the file's digest.
  if (in.bad()) throw std::runtime_error("Failed to read file for SHA-256 calculation: " + path);
  return context.hexDigest();
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  std::array<std::uint8_t, 64> keyBlock{};
  // A key of up to 64 bytes is used as it is, with zeros behind it; a longer one is replaced by
  // its 32-byte digest.
  if (key.size() > keyBlock.size()) {
    Sha256 keyHash;
    keyHash.update(key.data(), key.size());
    const auto digest = keyHash.finalize();
    std::memcpy(keyBlock.data(), digest.data(), digest.size());
  } else if (!key.empty()) {
    std::memcpy(keyBlock.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, 64> pad{};
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = keyBlock[i] ^ 0x36u;
  Sha256 inner;
  // The padded key must be fed before the message. The outer hash takes the inner digest as 32 raw
  // bytes, not as hex text.
  inner.update(pad.data(), pad.size());
  inner.update(message.data(), message.size());
  const auto innerDigest = inner.finalize();
  for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = keyBlock[i] ^ 0x5cu;
  Sha256 outer;
  outer.update(pad.data(), pad.size());
  outer.update(innerDigest.data(), innerDigest.size());
  return outer.hexDigest();
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences are collected without an early exit, so the position of the first mismatch does
    // not shorten the loop.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace tesvo
