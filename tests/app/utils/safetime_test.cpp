#include "app/utils/safetime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(SafeTime, ZeroUntilSetAndSafeAcrossTasks) {
  utils::SafeTime t;
  EXPECT_EQ(t.Get(), utils::SafeTime::TimePoint{});
  const auto base = std::chrono::system_clock::now();
  std::vector<std::thread> tasks;
  for (int w = 0; w < 4; ++w) {
    tasks.emplace_back([&, w] {
      for (int i = 0; i < 1000; ++i) {
        t.Set(base + std::chrono::seconds(w));
        auto got = t.Get();
        EXPECT_TRUE(got >= base && got <= base + std::chrono::seconds(3));
      }
    });
  }
  for (auto& th : tasks) th.join();
  t.Set(base);
  EXPECT_EQ(t.Get(), base);
}
