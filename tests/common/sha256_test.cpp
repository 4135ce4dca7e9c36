/*
 * Checks the SHA-256 context, the one-shot text and file helpers, HMAC-SHA-256 and the text
 * comparison, mostly against known digests. The same messages go through both engines in pieces of
 * different sizes, since neither choice may change the result. Further tests cover reuse of a
 * context after its digest and the errors thrown for files that cannot be opened or read.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tesvo {
namespace {

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Repeatable content for the fixed digests: byte i is i * 7 modulo 256, so the bytes run 0, 7, 14
// and so on, and byte 37 wraps to 3. Changing the formula invalidates the digests that depend on
// it.
std::vector<std::uint8_t> patternBytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7) & 0xff);
  return bytes;
}

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(sha256Hex(""), kEmptyDigest);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, DigestDoesNotDependOnHowTheMessageIsCut) {
  struct Case {
    std::size_t length;
    const char* digest;
  };
  // Lengths sit around the padding boundary. A 64-byte block must also hold one marker byte and an
  // 8-byte length, so 55 message bytes still fit in one block and 56 force a second; 63, 64 and 65
  // surround the block size itself.
  const Case cases[] = {
      {55, "576a1bf8d4478657e6dc4af9398544765c2a92cde28478b019235cfed315fc09"},
      {56, "9b20501dfd1d99161c257950f3444f3e49230c351c5c8e0943ef369f85f5205d"},
      {63, "30b345906b493f06f69444b6521113511c242f30e29840462950035043682f1e"},
      {64, "d8bc63b4fc1156e5e7d95a418b9bf54cd3174bedbc2db40f74895349b229b3c0"},
      {65, "1ee23b0fbcaecc1aff4a9e8f1645f35ab2c8e13609cd73b68df8b5e3f63ce073"},
      {100000, "931030b89f42c06dcdda12a43dfcd601d745d11bbb5fcd1a00fea442e8405157"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const auto bytes = patternBytes(c.length);
    // Both engines: the processor's SHA extensions (where present) and the portable code.
    for (Sha256::Engine engine : {Sha256::Engine::Best, Sha256::Engine::Portable}) {
      // Besides the whole message at once, pieces of 1 and 63 bytes leave partly filled blocks
      // between calls, while 16384 can feed 256 whole blocks in one call.
      for (std::size_t chunk : {c.length, std::size_t{1}, std::size_t{16384}, std::size_t{63}}) {
        Sha256 context(engine);
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
          // The last piece may be short: 100000 bytes in 16384-byte pieces end with one of 1696.
          context.update(bytes.data() + at, std::min(chunk, bytes.size() - at));
        }
        EXPECT_EQ(context.hexDigest(), c.digest)
            << "chunk " << chunk << (engine == Sha256::Engine::Portable ? " portable" : " best");
      }
    }
  }
}

// One MiB of varied bytes against OpenSSL's digest of the same file, fed in
// one-byte and 16 KiB pieces through both engines.
// openssl is the Linux machine's own tool, not a Windows program.
#ifndef _WIN32
TEST(Sha256, MatchesOpenSslOnOneMebibyte) {
  const testing::TempDir folder("sha256-ossl");
  std::vector<std::uint8_t> bytes(1 << 20);
  // A fixed nonzero start makes the bytes the same on each run; from zero these shifts and XORs
  // would stay at zero.
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  const std::string file = folder.file("data.bin");
  const std::string out = folder.file("digest.txt");
  // The temporary stream closes at the end of this statement, so the data is in the file before
  // openssl reads it.
  std::ofstream(testing::pathOfUtf8(file), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_EQ(std::system(("openssl dgst -sha256 -r '" + file + "' > '" + out + "'").c_str()), 0);
  // With -r the digest comes first on the line, then the file name, so reading one word gives the
  // digest.
  std::ifstream in(out);
  std::string expected;
  in >> expected;
  ASSERT_EQ(expected.size(), 64u);
  for (Sha256::Engine engine : {Sha256::Engine::Best, Sha256::Engine::Portable}) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{16384}}) {
      Sha256 context(engine);
      // No clamp is needed here, because 1048576 is a multiple of both 1 and 16384.
      for (std::size_t at = 0; at < bytes.size(); at += chunk) context.update(bytes.data() + at, chunk);
      EXPECT_EQ(context.hexDigest(), expected) << "chunk " << chunk;
    }
  }
  EXPECT_EQ(sha256File(file), expected);
}
#endif

TEST(Sha256, ContextLifecycle) {
  Sha256 empty;
  // A null pointer adds nothing even with a length of 5, and a length of zero adds nothing either,
  // so the digest is that of the empty message.
  empty.update(nullptr, 5);
  empty.update("x", 0);
  EXPECT_EQ(empty.hexDigest(), kEmptyDigest);

  Sha256 context;
  context.update("abc", 3);
  const auto first = context.finalize();
  // Finalizing twice must not pad the message a second time; the digest stays the same until new
  // bytes or a reset.
  EXPECT_EQ(context.finalize(), first);
  EXPECT_EQ(context.hexDigest(), context.hexDigest());
  EXPECT_EQ(first[0], 0xba);
  EXPECT_EQ(first[31], 0xad);

  // Bytes fed after the digest start a new message.
  context.update("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56);
  EXPECT_EQ(context.hexDigest(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  context.reset();
  EXPECT_EQ(context.hexDigest(), kEmptyDigest);
}

TEST(Sha256, Files) {
  const testing::TempDir folder("sha256");
  const auto empty = folder.file("empty.bin");
  const auto big = folder.file("big.bin");
  { std::ofstream(testing::pathOfUtf8(empty), std::ios::binary); }
  {
    std::ofstream out(testing::pathOfUtf8(big), std::ios::binary);
    const auto bytes = patternBytes(100000);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  EXPECT_EQ(sha256File(empty), kEmptyDigest);
  EXPECT_EQ(sha256File(big), "931030b89f42c06dcdda12a43dfcd601d745d11bbb5fcd1a00fea442e8405157");
  const auto missing = folder.file("missing.bin");
  try {
    sha256File(missing);
    ADD_FAILURE() << "a missing file must throw";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open file for SHA-256 calculation: " + missing);
  }
  // A folder opens but every read fails (on Windows it does not open): no
  // digest of "nothing read" comes back.
  const auto unreadable = folder.utf8();
#ifdef _WIN32
  const std::string unreadableMessage = "Cannot open file for SHA-256 calculation: ";
#else
  const std::string unreadableMessage = "Failed to read file for SHA-256 calculation: ";
#endif
  try {
    const std::string digest = sha256File(unreadable);
    ADD_FAILURE() << "an unreadable file must throw, got " << digest;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), unreadableMessage + unreadable);
  }
}

// The 131-byte key is longer than the 64-byte block, so HMAC hashes it first; the shorter keys are
// padded with zeros instead.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string message;
    const char* mac;
  };
  // clang-format off
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(hmacSha256Hex(c.key, c.message), c.mac);
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
}

}  // namespace
}  // namespace tesvo
