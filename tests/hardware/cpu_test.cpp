/*
 * Checks how CPU facts are derived from Linux's text files: CPU lists, core counts from sysfs, and
 * load from two readings of proc/stat. The parsers are tested first on plain strings, then the
 * readers on small file trees built under a temporary root that stands in for "/". The load
 * arithmetic is tested on hand-made readings, so only the last checks touch the clock. Unreadable
 * input has to end as an absent value or an idle machine, never as a guessed number.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hardware/cpu.h"
#include "support/app_process.h"

namespace tesmira::hardware {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(CpuList, SysfsRanges) {
  using L = std::vector<std::uint32_t>;
  // The result is sorted and free of duplicates: "3,1,1-2" becomes 1, 2, 3. An empty text is a
  // valid empty list, while a reversed range, an open range or an empty item makes the whole text
  // invalid. The last row is well formed but would expand to 4294967296 entries, so it is refused.
  const std::vector<std::pair<std::string, std::optional<L>>> cases = {
      {"0", L{0}},
      {"0-3\n", L{0, 1, 2, 3}},
      {"0-1,4,6-7", L{0, 1, 4, 6, 7}},
      {"3,1,1-2", L{1, 2, 3}},
      {"", L{}},
      {"3-1", std::nullopt},
      {"0-", std::nullopt},
      {"a", std::nullopt},
      {"0,,1", std::nullopt},
      {"0-4294967295", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_cpu_list(text), want);
  }
}

// A sysfs tree: the online list, each CPU's sibling list and optional per-CPU files.
struct Machine {
  std::string what;
  // Decides which CPUs count at all; sibling files of CPUs outside this list are ignored.
  std::string online;
  std::map<int, std::string> siblings;                      // cpu -> thread_siblings_list
  std::map<std::string, std::map<int, std::string>> files;  // path under cpuN -> values
  // When present, this list alone marks the performance cores in the hybrid case, which has no
  // capacity or frequency files.
  std::optional<std::string> p_cores;                       // devices/cpu_core/cpus
  std::optional<CpuCores> want;
};

TEST(CpuCoresFromSysfs, PhysicalAndPerformanceCores) {
  // Physical cores are distinct sibling sets: "0,2" and "1,3" over four CPUs give 2. In the hybrid
  // case 0-1 and 2-3 are two cores and 4 to 7 are four more, so 6 physical, 2 of them performance.
  // For top frequency, 2900000 is about 97% of 3000000 and still counts as fastest, while 1800000
  // is 60% and does not. Where nothing tells cores apart, performance equals physical.
  const std::vector<Machine> cases = {
      {"four cores, no hyper-threading",
       "0-3",
       {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}},
       {},
       {},
       CpuCores{4, 4, 4}},
      {"two cores with two threads each",
       "0-3",
       {{0, "0,2"}, {1, "1,3"}, {2, "0,2"}, {3, "1,3"}},
       {},
       {},
       CpuCores{4, 2, 2}},
      {"Intel hybrid: 2 P-cores with 2 threads, 4 E-cores",
       "0-7",
       {{0, "0-1"}, {1, "0-1"}, {2, "2-3"}, {3, "2-3"}, {4, "4"}, {5, "5"}, {6, "6"}, {7, "7"}},
       {},
       "0-3",
       CpuCores{8, 6, 2}},
      {"ARM big.LITTLE by capacity",
       "0-5",
       {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}},
       {{"cpu_capacity", {{0, "446"}, {1, "446"}, {2, "446"}, {3, "446"}, {4, "1024"}, {5, "1024"}}}},
       {},
       CpuCores{6, 6, 2}},
      {"fastest by top frequency, boost bins a few percent apart",
       "0-3",
       {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}},
       {{"cpufreq/cpuinfo_max_freq", {{0, "3000000"}, {1, "2900000"}, {2, "1800000"}, {3, "1800000"}}}},
       {},
       CpuCores{4, 4, 2}},
      {"offline CPUs do not count",
       "0-1",
       {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}},
       {},
       {},
       CpuCores{2, 2, 2}},
      {"no sibling lists: each CPU its own core", "0-2", {}, {}, {}, CpuCores{3, 3, 3}},
      {"a frequency missing on one CPU is no fact",
       "0-1",
       {{0, "0"}, {1, "1"}},
       {{"cpufreq/cpuinfo_max_freq", {{0, "3000000"}}}},
       {},
       CpuCores{2, 2, 2}},
      {"an unreadable online list", "x", {}, {}, {}, std::nullopt},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.what);
    // A new root for each machine, so files of one case cannot leak into the next.
    TempDir root;
    const auto cpu = root.path() / "sys/devices/system/cpu";
    write_text(cpu / "online", m.online + "\n");
    for (const auto& [n, list] : m.siblings)
      write_text(cpu / ("cpu" + std::to_string(n)) / "topology/thread_siblings_list", list + "\n");
    for (const auto& [file, values] : m.files)
      for (const auto& [n, value] : values)
        write_text(cpu / ("cpu" + std::to_string(n)) / file, value + "\n");
    if (m.p_cores) write_text(root.path() / "sys/devices/cpu_core/cpus", *m.p_cores + "\n");
    const auto got = read_cpu_cores(root.path());
    // Stops here on a mismatch, because the lines below dereference both values.
    ASSERT_EQ(got.has_value(), m.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->logical, m.want->logical);
    EXPECT_EQ(got->physical, m.want->physical);
    EXPECT_EQ(got->performance, m.want->performance);
  }
  TempDir empty;
  // Without an online file there is no answer, not a count of zero.
  EXPECT_FALSE(read_cpu_cores(empty.path()));
}

TEST(CpuTimes, ProcStatAndTheBusyCpusBetweenTwoReadings) {
  struct Case {
    std::string what;
    std::string text;
    std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> busy_total_runnable;
  };
  using T = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;
  // Busy is the total without idle and iowait: 100+2+30+1+4+6 = 143, and 500+7 more make 650. The
  // guest columns are left out because the kernel already includes guest time in user time. Four
  // counts are the minimum, and a missing or unreadable run queue becomes 0 without spoiling the
  // rest.
  const std::vector<Case> cases = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"a current kernel",
       "cpu  100 2 30 500 7 1 4 6 50 0\ncpu0 1 1 1 1 1 1 1 1 1 1\nintr 123\nprocs_running 9\nprocs_blocked "
       "0\n",
       T{143, 650, 9}},
      {"the summary line after others, no run queue", "intr 1\ncpu  1 0 0 9\n", T{1, 10, 0}},
      {"four counts only", "cpu 10 0 5 85\nprocs_running x\n", T{15, 100, 0}},
      {"three counts", "cpu 10 0 5\nprocs_running 3\n", std::nullopt},
      {"a word among the counts", "cpu 10 x 5 85\n", std::nullopt},
      {"per-CPU lines only", "cpu0 10 0 5 85\nprocs_running 3\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = parse_cpu_times(c.text);
    ASSERT_EQ(t.has_value(), c.busy_total_runnable.has_value());
    if (!t) continue;
    EXPECT_EQ(T(t->busy, t->total, t->runnable), *c.busy_total_runnable);
  }

  struct Span {
    std::string what;
    CpuTimes before, after;
    double busy;
  };
  // The share of busy time is scaled to 15 CPUs: (400-100)/(1600-1000) is 0.5, so 7.5. Runnable
  // tasks can push the result past 15, but only if both readings show them: 31 and 40 give 30,
  // while 30 and 1 leave the 0.75 that the times give.
  const std::vector<Span> spans = {
      {"half the time busy on 15 CPUs", {100, 1000, 1}, {400, 1600, 1}, 7.5},
      {"idle", {100, 1000, 1}, {100, 1600, 1}, 0},
      {"all of them", {100, 1000, 1}, {700, 1600, 1}, 15},
      {"more busy than elapsed: at most every CPU", {100, 1000, 1}, {900, 1600, 1}, 15},
      {"the clock did not move", {100, 1000, 1}, {100, 1000, 1}, 0},
      {"went back (a counter reset)", {100, 1000, 1}, {50, 1600, 1}, 0},
      // Tasks waiting for a processor say more than a processor that is full anyway.
      {"31 runnable at both readings", {100, 1000, 31}, {700, 1600, 40}, 30},
      {"a burst at one reading only", {100, 1000, 30}, {130, 1600, 1}, 0.75},
      {"no run queue known", {100, 1000, 0}, {130, 1600, 0}, 0.75},
  };
  for (const auto& c : spans) {
    SCOPED_TRACE(c.what);
    EXPECT_DOUBLE_EQ(busy_cpus(c.before, c.after, 15), c.busy);
  }

  // Unreadable or unchanging: an idle machine.
  TempDir root;
  EXPECT_EQ(measure_busy_cpus(root.path(), 15, std::chrono::milliseconds(1)), 0);
  // The file stays the same between the two readings, so no time passes by its counters and the
  // result is 0 although the counts themselves are valid.
  write_text(root / "proc/stat", "cpu 10 0 5 85\nprocs_running 1\n");
  EXPECT_EQ(measure_busy_cpus(root.path(), 15, std::chrono::milliseconds(1)), 0);
}

}  // namespace
}  // namespace tesmira::hardware
