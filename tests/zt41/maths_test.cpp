#include "zt41/maths.hpp"

#include <gtest/gtest.h>

#include <cmath>

// The maths door must pass the library's results through unchanged.
TEST(Maths, PassesLibraryResultsThrough) {
  for (double x : {-3.5, -0.25, 0.0, 1e-9, 0.5, 2.0, 40.0}) {
    EXPECT_EQ(zt41::maths::exp(x), std::exp(x));
    EXPECT_EQ(zt41::maths::expm1(x), std::expm1(x));
    EXPECT_EQ(zt41::maths::tanh(x), std::tanh(x));
    EXPECT_EQ(zt41::maths::hypot(x, 3.0), std::hypot(x, 3.0));
  }
}
