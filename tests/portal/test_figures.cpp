// The "%5.2f" figures of the mailbox summary and capacity panels: the same
// text as the C library's printf, for the values the panels compute.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "modules/figures.h"

namespace {

std::string printf_5_2(double v) {
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%5.2f", v);
  return std::string(buf, static_cast<size_t>(n));
}

std::string in_buffer(double v) {
  char buf[portal::kFixedRoom];
  return std::string(portal::fixed_5_2(v, buf));
}

}  // namespace

TEST(Figures, WorkedExamples) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, " 0.00"},
      {-0.0, "-0.00"},
      {-0.000001f, "-0.00"},  // every negative value keeps its sign
      {0.125, " 0.12"},       // ties go to the even neighbour
      {0.375, " 0.38"},
      {2.675f, " 2.67"},      // the float lies below 2.675
      {99.995f, "100.00"},    // and this one above 99.995
      {37268 / 1000.0f, "37.27"},
      {-1234.5678f, "-1234.57"},
      {1e15, "1000000000000000.00"},
      {3.4028234663852886e38, "340282346638528859811704183484516925440.00"},
      {INFINITY, "  inf"},
      {-INFINITY, " -inf"},
      {NAN, "  nan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portal::fixed_5_2(c.value), c.text) << c.value;
    EXPECT_EQ(in_buffer(c.value), c.text) << c.value;
  }
  for (const double huge : {1e300, -1.7976931348623157e308}) {
    EXPECT_EQ(portal::fixed_5_2(huge), printf_5_2(huge));
    EXPECT_EQ(in_buffer(huge), printf_5_2(huge));
  }
}

// Sizes in thousands and percentages as the panels compute them in single
// precision, float values of every magnitude, and doubles no float holds.
TEST(Figures, SameAsPrintf) {
  for (int32_t k = -20000; k <= 2000000; ++k) {
    const float v = static_cast<float>(k) / 1000.0f;
    ASSERT_EQ(in_buffer(v), printf_5_2(v)) << k;
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const auto bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    ASSERT_EQ(in_buffer(f), printf_5_2(f)) << bits;
    const uint64_t wide = rng();
    double d;
    std::memcpy(&d, &wide, sizeof d);
    ASSERT_EQ(in_buffer(d), printf_5_2(d)) << wide;
    const double near_tie = (static_cast<double>(static_cast<int32_t>(wide % 2000000)) + 0.5) / 100.0;
    ASSERT_EQ(in_buffer(near_tie), printf_5_2(near_tie)) << near_tie;
  }
}
