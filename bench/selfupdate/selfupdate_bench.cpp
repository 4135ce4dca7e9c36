// SHA-256 on 256 MiB (SHA-extension engine, portable engine, OpenSSL EVP) and
// a 256 MiB streamed download from a loopback HTTPS server (python3 with a
// throwaway certificate authority), with the process's peak resident size.

#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#if TESVO_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

#include "support/temp_dir.h"
#include "common/sha256.h"
#include "selfupdate/http_transport.h"
#include "selfupdate/https_test_server.h"

namespace {

// The hash loops feed fixed 16384-byte chunks with no short last chunk, so this size must stay a
// multiple of 16384: 256 MiB gives exactly 16384 chunks, while any remainder would make the last
// read run past the buffer.
constexpr std::size_t kBytes = std::size_t{256} << 20;

// Filled once, on the first call, and shared by the hash benchmarks, which fetch it before their
// timed loops so that generation is not measured. The fixed seed gives the same bytes on each run;
// it must not be zero, because xorshift never leaves zero.
const std::vector<std::uint8_t>& data() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kBytes);
    std::uint32_t x = 2463534242u;
    for (auto& v : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<std::uint8_t>(x);
    }
    return b;
  }();
  return bytes;
}

// Each iteration starts a new context and ends with the digest, so one iteration is one complete
// hash of the buffer, padding included.
void hashWith(benchmark::State& state, tesvo::Sha256::Engine engine) {
  const auto& bytes = data();
  for (auto _ : state) {
    tesvo::Sha256 context(engine);
    // Fed in the transport's 16 KiB chunks, as a download does.
    for (std::size_t at = 0; at < bytes.size(); at += 16384) context.update(bytes.data() + at, 16384);
    benchmark::DoNotOptimize(context.hexDigest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Sha256Best(benchmark::State& state) {
  state.SetLabel(tesvo::Sha256::hasShaExtensions() ? "SHA extensions" : "portable (no SHA extensions)");
  hashWith(state, tesvo::Sha256::Engine::Best);
}
void BM_Sha256Portable(benchmark::State& state) { hashWith(state, tesvo::Sha256::Engine::Portable); }

#if TESVO_BENCH_OPENSSL
// Uses the same buffer and chunk size as hashWith, so the per-call overhead is comparable;
// creating and freeing the context is timed too.
void BM_Sha256OpenSslEvp(benchmark::State& state) {
  const auto& bytes = data();
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t at = 0; at < bytes.size(); at += 16384) EVP_DigestUpdate(ctx, bytes.data() + at, 16384);
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256OpenSslEvp)->Unit(benchmark::kMillisecond)->MinTime(2.0);
#endif
BENCHMARK(BM_Sha256Best)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha256Portable)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// On Linux ru_maxrss is a high-water mark in KiB that never falls, so the difference of two
// readings shows only growth past the highest earlier peak of the process.
long peakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_HttpsDownload(benchmark::State& state) {
  // The argument is in MiB: 64 becomes 67108864 bytes.
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  tesvo::testing::TempDir root;
  selfupdate::testing::TestCertificates certs;
  selfupdate::testing::TestServer server(root.path().string(), &certs);
  auto transport = selfupdate::makeHttpTransportWithCaFile(certs.caFile());
  const long rssBefore = peakRssKiB();
  for (auto _ : state) {
    std::size_t received = 0;
    tesvo::Sha256 digest;
    std::string error;
    // Each piece is hashed and counted as it arrives and not kept, so the callback adds no
    // body-sized buffer to the measured peak.
    const bool ok = transport->getStream(
        server.url("/bytes?n=" + std::to_string(size)),
        [&](const void* d, std::size_t n, std::int64_t) {
          digest.update(d, n);
          received += n;
          return true;
        },
        10000, 30000, nullptr, &error);
    // The byte count is checked as well, so a short body fails even when the transport reports
    // success.
    if (!ok || received != size) state.SkipWithError(("download failed: " + error).c_str());
    benchmark::DoNotOptimize(digest.hexDigest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakRssKiB() - rssBefore) / 1024.0;
}
// Real time is used because waiting for the server costs this thread little CPU time.
BENCHMARK(BM_HttpsDownload)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
