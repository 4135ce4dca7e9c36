/*
 * Feeds mutated text to a caller's check until the time is up or the check fails. run() takes the
 * time and the seed from the environment, builds one Mutator and keeps editing the same current
 * input, so changes pile up until a seed text replaces it. The check gets that same Mutator, and
 * its draws move the random sequence on, so a replay gives the same inputs only if the check draws
 * the same way. The list of seed texts must not be empty.
 */
#pragma once

// A seeded random input driver: mutates a few seed texts (bit flips, byte and
// token insertions, cuts, splices, repeated brackets) for a given time and
// hands every input to a check. The seed is printed, so any failure can be
// replayed with TESVO_FUZZ_SEED. TESVO_FUZZ_SECONDS sets the run time.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tesvo::fuzz {

// An unset or empty variable gives the fallback. Otherwise the leading decimal digits count, so
// "20s" gives 20.
inline long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // Returns 0 to n - 1. For n == 0 it returns 0 without drawing, which avoids a division by zero.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  std::string mutate(std::string text, const std::vector<std::string>& seeds) {
    static const std::vector<std::string> kTokens = {"{",           "}",
                                                     "[",           "]",
                                                     ",",           ":",
                                                     "\"",          "\\",
                                                     "\\u00",       "\\ud800",
                                                     "null",        "true",
                                                     "-0",          "1e999",
                                                     "\n",          "\r\n",
                                                     "\"id\":",     "\"method\":",
                                                     "\"params\":", "\"tools/call\"",
                                                     "\"ping\"",    "\"arguments\":",
                                                     "\"path\":",   "\"_auth_token\":",
                                                     "\xff",        "\xc3",
                                                     "\xe2\x82",    "\x00",
                                                     "/",           "..",
                                                     "C:\\",        "plugin/chunk",
                                                     "\"msg_id\":"};
    const std::size_t rounds = 1 + below(6);
    for (std::size_t r = 0; r < rounds; ++r) {
      // The end of the text is a valid position too, so inserts can append and an empty text can
      // grow again.
      const std::size_t at = below(text.size() + 1);
      switch (below(8)) {
        case 0:
          // Flips one bit: with bit 5, '{' (0x7b) becomes '[' (0x5b).
          if (!text.empty()) text[below(text.size())] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          text.insert(at, 1, static_cast<char>(below(256)));
          break;
        case 2:
          text.insert(at, kTokens[below(kTokens.size())]);
          break;
        case 3:
          // erase() stops at the end of the text: 5 bytes from position 8 of 10 remove only 2.
          if (!text.empty()) text.erase(below(text.size()), 1 + below(16));
          break;
        case 4:
          text.resize(at);
          break;
        case 5: {
          const std::string& other = seeds[below(seeds.size())];
          const std::size_t from = below(other.size() + 1);
          text.insert(at, other.substr(from, below(other.size() - from + 1)));
          break;
        }
        case 6: {
          // About one run in four may be up to 2999 brackets deep, the others at most 39.
          const std::size_t n = below(4) == 0 ? below(3000) : below(40);
          const char open = below(2) == 0 ? '[' : '{';
          text.insert(at, std::string(n, open));
          // The closing brackets go to the end of the whole text, so whatever follows the
          // insertion point ends up nested inside them.
          if (below(2) == 0) text.append(std::string(n, open == '[' ? ']' : '}'));
          break;
        }
        default:
          // The size limit keeps repeated self-copies from growing the text without end.
          if (!text.empty() && text.size() < 100000) {
            const std::size_t from = below(text.size());
            text.insert(at, text.substr(from, below(64)));
          }
          break;
      }
    }
    return text;
  }

 private:
  std::mt19937_64 rng_;
};

// Runs the driver: returns the process exit code. `check` returns false (with
// a message on stderr) when an input broke an invariant.
inline int run(const char* name, const std::vector<std::string>& seeds,
               const std::function<bool(const std::string&, Mutator&)>& check) {
  const long seconds = envNumber("TESVO_FUZZ_SECONDS", 10);
  // The mask keeps a random seed within 31 bits, so it stays positive even where long has 32 bits.
  const auto seed =
      static_cast<std::uint64_t>(envNumber("TESVO_FUZZ_SEED", static_cast<long>(std::random_device{}() & 0x7fffffff)));
  std::printf("%s: seed %llu, %ld s\n", name, static_cast<unsigned long long>(seed), seconds);
  // Flushed now so that the seed is not lost in the buffer if an input ends the process.
  std::fflush(stdout);
  Mutator mutator(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t inputs = 0;
  std::string current = seeds.front();
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 64 inputs, so a run may pass its end time by up to one batch.
    for (int i = 0; i < 64; ++i, ++inputs) {
      // Mostly build on the last input, sometimes start again from a seed.
      if (mutator.below(8) == 0 || current.size() > 1000000) current = seeds[mutator.below(seeds.size())];
      current = mutator.mutate(current, seeds);
      if (!check(current, mutator)) {
        std::fprintf(stderr, "%s: invariant broken after %llu inputs (seed %llu)\n", name,
                     static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(seed));
        return 1;
      }
    }
  }
  std::printf("%s: %llu inputs, no fault\n", name, static_cast<unsigned long long>(inputs));
  return 0;
}

}  // namespace tesvo::fuzz
