#include <cstdint>

#include <gtest/gtest.h>

#include "selfupdate/version_code.h"

namespace {

TEST(VersionNameToCode, Table) {
  struct Case {
    const char* text;
    std::int64_t code;
  };
  // clang-format off
  const Case cases[] = {
      {"1.3.3", 10303},  {" v1.3.3 ", 10303}, {"V2.0", 20000},     {"1.4.0-beta.2", 10400},
      {"1.3", 10300},    {"1", 10000},        {"", 0},             {"abc", 0},
      {"1.x.7", 10007},  {"1.2rc.9", 10209},  {"1.2.3.4", 10203},  {"vv1.2.3", 203},
      {"10.20.30", 102030}, {"-1.2.3", 0},    {"\t3.0.1\n", 30001}, {"1.2.3-", 10203},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(selfupdate::versionNameToCode(c.text), c.code) << c.text;
  // Absurdly long digit runs do not overflow into a negative code.
  EXPECT_GT(selfupdate::versionNameToCode("99999999999999999999999.1.1"), 0);
}

}  // namespace
