// SPDX-License-Identifier: MIT
// Seeded random operation sequences over several chunks, with every invariant checked
// after each step; also with executable chunks read-only and no write-enable calls from the
// driver.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "HeapDriver.h"
#include "RecordingHost.h"

namespace {

class PropertyTest : public ::testing::TestWithParam<std::tuple<unsigned, bool>> {
 protected:
  void TearDown() override { recording::strictProtection = false; }
};

TEST_P(PropertyTest, InvariantsHoldAfterEveryStep) {
  auto [seed, strict] = GetParam();
  recording::clear();
  recording::strictProtection = strict;
  std::mt19937_64 random(seed);
  {
    HeapDriver driver([&](unsigned long bound) { return random() % bound; }, strict);
    for (int step = 0; step < 4000; ++step) {
      std::string fault = driver.step();
      ASSERT_EQ(fault, "") << "seed " << seed << ", step " << step;
    }
  }
  EXPECT_EQ(recording::hookErrors, std::vector<std::string>{});  // destruction included
}

INSTANTIATE_TEST_SUITE_P(Seeds, PropertyTest,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u, 5u, 6u),
                                            ::testing::Bool()));

}  // namespace
