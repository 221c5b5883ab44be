#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>
#include <thread>

#include "engine/usable_cores.hpp"
#include "support/fake_cgroup.hpp"

namespace norva_ocr::engine {
namespace {

TEST(QuotaCores, RoundsUpAndIgnoresWhatIsNoQuota) {
  struct Case {
    const char* quota;
    const char* period;
    int cores;
  };
  const Case cases[] = {
      {"100000", "100000", 1},  {"150000", "100000", 2},  {"50000", "100000", 1},
      {"400000\n", "100000\n", 4},  // as the files hold them
      {"max", "100000", 0},     {"-1", "100000", 0},      {"0", "100000", 0},
      {"200000", "0", 0},       {"200000", "", 0},        {"", "100000", 0},
      {"abc", "100000", 0},     {"2e5", "100000", 0},     {"200000", "100000x", 0},
      {"+200000", "100000", 0},
      {"1", "18446744073709551615", 1},                   // tiny share of a huge period
      {"18446744073709551615", "1", INT_MAX},             // huge quota: no practical cap
      {"18446744073709551616", "100000", 0},              // beyond 64 bits: unreadable
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::quota_cores(c.quota, c.period), c.cores) << "'" << c.quota << "' / '" << c.period << "'";
}

TEST(UsableCores, AffinityCappedByQuotaAtLeastOne) {
  EXPECT_EQ(detail::usable_cores(8, 0), 8);
  EXPECT_EQ(detail::usable_cores(8, 2), 2);
  EXPECT_EQ(detail::usable_cores(2, 8), 2);
  EXPECT_EQ(detail::usable_cores(0, 0), 1);
  EXPECT_EQ(detail::usable_cores(8, -1), 8);
  const int cores = usable_cores();
  EXPECT_GE(cores, 1);
  EXPECT_LE(static_cast<unsigned>(cores), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(usable_cores(), cores);
}

// A fake cgroup file system under a temporary root.
class FakeCgroup : public ::testing::Test {
 protected:
  void write(const std::string& relative, const std::string& text) { fs_.write(relative, text); }
  int quota(std::string_view self_cgroup) const { return detail::cgroup_quota_cores(fs_.root(), self_cgroup); }

  norva_test::FakeCgroupFs fs_;
};

TEST_F(FakeCgroup, V2QuotaOfTheProcessCgroupAndItsParents) {
  EXPECT_EQ(quota("0::/\n"), 0);  // nothing written yet: missing files are no quota
  write("cpu.max", "max 100000\n");
  EXPECT_EQ(quota("0::/\n"), 0);
  write("cpu.max", "150000 100000\n");
  EXPECT_EQ(quota("0::/\n"), 2);  // a container's own root under a cgroup namespace
  EXPECT_EQ(quota(""), 2);        // no /proc/self/cgroup: the root is still read

  write("cpu.max", "max 100000\n");
  write("a/cpu.max", "300000 100000\n");
  write("a/b/cpu.max", "max 100000\n");
  EXPECT_EQ(quota("0::/a/b\n"), 3);  // a parent's quota binds the child
  write("a/b/cpu.max", "100000 100000\n");
  EXPECT_EQ(quota("0::/a/b\n"), 1);  // the smallest wins
  EXPECT_EQ(quota("0::/a\n"), 3);    // a child's quota does not bind its parent
  EXPECT_EQ(quota("0::/a/b/c\n"), 1);  // a directory that is not there is skipped
  // Seen from another namespace the path need not exist under this root, or climbs out of it.
  write("cpu.max", "200000 100000\n");
  EXPECT_EQ(quota("0::/docker/0123abc\n"), 2);
  EXPECT_EQ(quota("0::/../../a/b\n"), 2);
}

TEST_F(FakeCgroup, V2GarbageIsNoQuota) {
  for (const char* text : {"", "max", "garbage", "150000", "150000 0", "150000 abc", "-5 100000", "1.5 1"}) {
    write("cpu.max", text);
    EXPECT_EQ(quota("0::/\n"), 0) << "'" << text << "'";
  }
}

TEST_F(FakeCgroup, V1CpuControllerLine) {
  const std::string self =
      "12:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n1:name=systemd:/docker/x\n0::/docker/x\n";
  write("cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000\n");
  write("cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n");
  write("docker/x/cpu.max", "100000 100000\n");  // the unified hierarchy has no cpu controller here
  EXPECT_EQ(quota(self), 3);

  write("cpu,cpuacct/docker/x/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(quota(self), 0);
  write("cpu,cpuacct/cpu.cfs_quota_us", "50000\n");  // the hierarchy's root holds one
  write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(quota(self), 1);
  write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  write("cpu,cpuacct/docker/x/cpu.cfs_quota_us", "250000\n");
  fs_.remove("cpu,cpuacct/docker/x/cpu.cfs_period_us");
  EXPECT_EQ(quota(self), 0);  // a quota without its period is unreadable
}

TEST_F(FakeCgroup, V1MountedAsCpuOnly) {
  // "cpu" alone, as on hosts where cpu and cpuacct are separate hierarchies, and the
  // "cpu,cpuacct" list reached through a "cpu" directory.
  write("cpu/cpu.cfs_quota_us", "-1\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  write("cpu/job/cpu.cfs_quota_us", "120000\n");
  write("cpu/job/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(quota("2:cpuacct:/\n1:cpu:/job\n0::/\n"), 2);
  EXPECT_EQ(quota("3:cpuacct,cpu:/job\n"), 2);
  EXPECT_EQ(quota("3:cpuset:/job\n"), 0);  // "cpuset" is not the cpu controller
}

}  // namespace
}  // namespace norva_ocr::engine
