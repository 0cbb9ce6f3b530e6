// Seeded random operation sequences over several chunks, with every invariant checked
// after each step.
#include <gtest/gtest.h>

#include <random>

#include "HeapDriver.h"
#include "RecordingHost.h"

namespace {

class PropertyTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(PropertyTest, InvariantsHoldAfterEveryStep) {
  recording::clear();
  std::mt19937_64 random(GetParam());
  {
    HeapDriver driver([&](unsigned long bound) { return random() % bound; });
    for (int step = 0; step < 4000; ++step) {
      std::string fault = driver.step();
      ASSERT_EQ(fault, "") << "seed " << GetParam() << ", step " << step;
    }
  }
  EXPECT_EQ(recording::hookErrors, std::vector<std::string>{});  // destruction included
}

INSTANTIATE_TEST_SUITE_P(Seeds, PropertyTest, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
