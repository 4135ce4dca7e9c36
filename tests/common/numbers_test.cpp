/*
 * Checks number parsing and formatting that must not follow the process locale. The parsers take
 * the whole text or give nothing, apart from the prefix parser, which reports how many characters
 * it used; the formatters are run with a comma-decimal locale requested.
 */
#include "common/numbers.h"

#include <clocale>
#include <cmath>
#include <locale>
#include <utility>

#include <gtest/gtest.h>

namespace tesvo {
namespace {

struct ParseCase {
  const char* text;
  bool ok;
  double value;
};

TEST(Numbers, ParseDoubleTable) {
  // clang-format off
  const ParseCase cases[] = {
    {"1.5", true, 1.5},     {"-2", true, -2},      {"+3", true, 3},
    {"1e3", true, 1000},    {"-0.25", true, -0.25}, {".5", true, 0.5},
    {"1,5", false, 0},      {"", false, 0},        {" 1", false, 0},
    {"1 ", false, 0},       {"inf", false, 0},     {"nan", false, 0},
    {"0x10", false, 0},     {"+-1", false, 0},     {"1e400", false, 0},
  };
  // clang-format on
  for (const auto& c : cases) {
    auto v = parseDouble(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok && v) {
      EXPECT_DOUBLE_EQ(*v, c.value) << c.text;
    }
  }
}

TEST(Numbers, ParsePrefixStopsAtFirstNonNumber) {
  std::size_t used = 0;
  auto v = parseDoublePrefix("12.5mm", &used);
  ASSERT_TRUE(v);
  EXPECT_DOUBLE_EQ(*v, 12.5);
  EXPECT_EQ(used, 4u);
  EXPECT_FALSE(parseDoublePrefix("mm", &used));
  // The failed call has to overwrite the 4 left by the previous one.
  EXPECT_EQ(used, 0u);
}

TEST(Numbers, ParseInt64Table) {
  EXPECT_EQ(parseInt64("42"), 42);
  EXPECT_EQ(parseInt64("+42"), 42);
  // The lowest int64 has a magnitude one above the highest, so 9223372036854775808 is valid only
  // with the minus sign.
  EXPECT_EQ(parseInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(parseInt64("9223372036854775808"));
  EXPECT_FALSE(parseInt64("4.2"));
  EXPECT_FALSE(parseInt64(""));
}

TEST(Numbers, FormattingIgnoresTheProcessLocale) {
  // A comma-decimal locale, where one is installed; the C.UTF-8 fallback
  // still proves nothing breaks.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // A copy is needed because the next setlocale call may overwrite the string it returned.
  std::string saved = previous ? previous : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(formatDouble(0.1), "0.1");
  EXPECT_EQ(formatDouble(-2.5), "-2.5");
  EXPECT_EQ(formatDouble(3), "3");
  EXPECT_EQ(formatFixed(2.345, 2), "2.35");
  // -2.5 and 0.125 are exact in binary, so these are true ties: they round away from zero, where
  // printf's usual half-to-even gives -2 and 0.12.
  EXPECT_EQ(formatFixed(-2.5, 0), "-3");
  EXPECT_EQ(formatFixed(0.125, 2), "0.13");
  // A value that rounds to zero loses its minus sign.
  EXPECT_EQ(formatFixed(-0.001, 2), "0.00");
  // Large values keep their digits; scaling them must not overflow to "inf".
  EXPECT_EQ(formatFixed(1e307, 2), formatFixed(1e307, 0) + ".00");
  EXPECT_EQ(formatFixed(-1.7e308, 3), formatFixed(-1.7e308, 0) + ".000");
  EXPECT_EQ(formatFixed(1e307, 0).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(formatInt(-17), "-17");
  EXPECT_EQ(parseDouble("1.25"), 1.25);
  // A default stream's six significant digits.
  const std::pair<double, const char*> streamCases[] = {
      {0.25, "0.25"},     {0.316227766, "0.316228"}, {40, "40"},         {0.37875, "0.37875"},
      {640000, "640000"}, {1234567, "1.23457e+06"},  {0.0001, "0.0001"}, {-2.5, "-2.5"}};
  // Six significant digits: 640000 has exactly six and stays plain, while 1234567 needs an
  // exponent and rounds to 1.23457e+06.
  for (const auto& [value, text] : streamCases) EXPECT_EQ(formatStreamDouble(value), text) << text;
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace tesvo
