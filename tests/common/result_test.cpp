#include "common/result.h"

#include <gtest/gtest.h>

namespace quorvex {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return Error{"odd number"};
  return n / 2;
}

TEST(ResultTest, CarriesValueOrErrorSentence) {
  auto good = half(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "odd number");
  EXPECT_EQ(bad.value_or(-1), -1);
}

}  // namespace
}  // namespace quorvex
