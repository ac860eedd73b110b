#include "Quorvane/transports/certificate_checks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/bounded_wait.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(CertificateChecks, OneCheckPerKeyAtATime) {
  CCertificateChecks checks;
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  auto held = [&] {
    testsupport::WaitUntil([&]() -> bool { return release; }, std::chrono::milliseconds(5000));
    ++ran;
  };
  EXPECT_TRUE(checks.Start(held, Bytes{1}));
  EXPECT_FALSE(checks.Start(held, Bytes{1}));  // the same certificate is being checked
  EXPECT_TRUE(checks.Start(held, Bytes{2}));
  EXPECT_TRUE(checks.Start(held));             // no key: never refused for one
  EXPECT_TRUE(checks.Start(held));
  EXPECT_EQ(checks.Running(), 4u);
  release = true;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return checks.Running() == 0; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(ran, 4);
  EXPECT_TRUE(checks.Start([&] { ++ran; }, Bytes{1}));  // free again once its check ended
}

TEST(CertificateChecks, DestructionWaitsForRunningChecks) {
  std::atomic<bool> ended{false};
  {
    CCertificateChecks checks;
    ASSERT_TRUE(checks.Start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ended = true;
    }));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
