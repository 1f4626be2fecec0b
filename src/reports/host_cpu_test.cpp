#include "reports/host_cpu.h"

#include <gtest/gtest.h>

namespace velmo::reports {
namespace {

TEST(HostCPU, ParsesTheAggregateLine) {
  struct Case {
    std::string name, text;
    std::optional<CPUTimes> want;
  };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice: guest time is already
      // inside user and nice, so it is not added again.
      {"full line", "cpu  10 20 30 400 50 6 7 8 100 100\ncpu0 1 2 3 4 5 6 7 8 9 10\n", CPUTimes{81, 531}},
      {"old kernel with four fields", "cpu 1 2 3 4\n", CPUTimes{6, 10}},
      {"per-processor lines only", "cpu0 1 2 3 4\n", std::nullopt},
      {"too short", "cpu 1 2\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Busy, c.want->Busy) << c.name;
    EXPECT_EQ(got->Total, c.want->Total) << c.name;
  }
}

TEST(HostCPU, PercentOfTheTimeBetweenSamples) {
  EXPECT_DOUBLE_EQ(cpuPercent({100, 1000}, {150, 1100}), 50.0);
  EXPECT_DOUBLE_EQ(cpuPercent({100, 1000}, {100, 1000}), 0.0);  // no time passed
  EXPECT_DOUBLE_EQ(cpuPercent({100, 1000}, {50, 900}), 0.0);    // counters went back
  HostCPUSampler sampler;
  double first = sampler.Sample();
  EXPECT_GE(first, 0.0);
  EXPECT_LE(first, 100.0);
}

}  // namespace
}  // namespace velmo::reports
