// Number texts and argument rows shared by the calculators.

#include "solvers/calculator_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tesvo::calc {
namespace {

// fixedCut writes the value with six decimals and then keeps the first characters, so rounding
// happens only at the sixth decimal: 0.9999999 first becomes 1.000000 and is cut to "1.00". Sign
// and point take up room, a cut may end on the point ("260."), and a large value keeps just its
// leading digits. A short text is not padded: 6 at width 10 stays "6.000000".
TEST(CalculatorNumberTexts, FixedIsCutNotRoundedAndGeneralIsPrintfG) {
  struct Case {
    double value;
    std::size_t chars;
    const char* fixed;
  };
  const Case cases[] = {
      {0.12918, 4, "0.12"},   {12.3456, 4, "12.3"}, {-0.123456, 4, "-0.1"},
      {19.924528, 4, "19.9"}, {260, 4, "260."},     {1.5, 4, "1.50"},
      {22.7, 5, "22.70"},     {-0.0, 4, "-0.0"},    {0.9999999, 4, "1.00"},
      {3.714286, 4, "3.71"},  {6, 10, "6.000000"},  {std::numeric_limits<double>::max(), 4, "1797"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixedCut(c.value, c.chars), c.fixed) << c.value;

  const std::pair<double, const char*> general[] = {
      {8.9, "8.9"},   {6.0, "6"},           {2.6, "2.6"},       {123.4567, "123.457"},
      {1e6, "1e+06"}, {999999.4, "999999"}, {0.0001, "0.0001"}, {0.00001234, "1.234e-05"},
      {-0.5, "-0.5"}, {2.5 + 0.15, "2.65"},
  };
  for (const auto& [value, text] : general) EXPECT_EQ(generalText(value), text) << value;
}

// ceilCount never goes below 1 here, even for zero or negative input, while truncSaturated drops
// the fraction towards zero on both sides.
TEST(CalculatorCounts, SaturateInsteadOfOverflowing) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(ceilCount(0.0), 1);
  EXPECT_EQ(ceilCount(-7.0), 1);
  EXPECT_EQ(ceilCount(1.0000001), 2);
  EXPECT_EQ(ceilCount(1e300), max);
  EXPECT_EQ(ceilCount(std::numeric_limits<double>::infinity()), max);
  EXPECT_EQ(truncSaturated(20.9), 20);
  EXPECT_EQ(truncSaturated(-20.9), -20);
  EXPECT_EQ(truncSaturated(1e300), max);
  EXPECT_EQ(truncSaturated(-1e300), std::numeric_limits<std::int64_t>::min());
}

TEST(CalculatorArguments, FirstPresentKeyDecides) {
  const json args = {{"b", 2.5}, {"c", 7}, {"s", "text"}, {"wrong", "x"}, {"big", 1e30}};
  EXPECT_EQ(numberFrom(args, {"a", "b", "c"}, 1), 2.5);
  EXPECT_EQ(numberFrom(args, {"a"}, 1), 1);
  // Present but of the wrong type: the default, not the next key.
  EXPECT_EQ(numberFrom(args, {"wrong", "c"}, 1), 1);
  EXPECT_EQ(intFrom(args, {"b"}, 0), 2);
  // 1e30 does not fit 64 bits and yields the default 16, without moving on to "c"; 3e9 fits 64
  // bits and is clamped to the int range instead.
  EXPECT_EQ(intFrom(args, {"big", "c"}, 16), 16);
  EXPECT_EQ(intFrom(json{{"n", 3e9}}, {"n"}, 0), std::numeric_limits<int>::max());
  EXPECT_EQ(intFrom(json{{"n", -3e9}}, {"n"}, 0), std::numeric_limits<int>::min());
  EXPECT_EQ(stringFrom(args, {"s"}, "d"), "text");
  EXPECT_EQ(stringFrom(args, {"c", "s"}, "d"), "d");
  // Arguments that are no object hold no keys, so the default comes back.
  EXPECT_EQ(numberFrom(json::array({1}), {"0"}, 4), 4);
}

}  // namespace
}  // namespace tesvo::calc
