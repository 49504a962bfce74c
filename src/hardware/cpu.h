// The processor's cores as llama.cpp's thread pool needs them: how many physical cores
// there are and how many of those are performance cores (the rest being efficiency cores on
// a hybrid processor), and the thread count chosen from that.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tesmira::hardware {

struct CpuCores {
  std::uint32_t logical = 1;
  std::uint32_t physical = 1;
  std::uint32_t performance = 1;  // physical cores of the fastest kind
};

// A CPU list of sysfs ("0-3,8,10-11"); nullopt when it does not parse.
std::optional<std::vector<std::uint32_t>> parse_cpu_list(std::string_view text);

// From <root>/sys/devices/system/cpu: the online CPUs, their thread siblings (one physical
// core per distinct sibling set) and, where the kernel tells, which are the fast ones: the
// list of <root>/sys/devices/cpu_core/cpus on Intel hybrid processors, the highest
// cpu_capacity on ARM big.LITTLE, the highest cpufreq/cpuinfo_max_freq elsewhere. Facts the
// kernel does not give count every online CPU as its own performance core; nullopt only
// when not even the online list is readable.
std::optional<CpuCores> read_cpu_cores(const std::filesystem::path& root);

// read_cpu_cores("/"), or every online CPU as a performance core.
CpuCores detect_cpu_cores();

// The processor's activity from /proc/stat: the time spent so far, in clock ticks, from the
// "cpu" line (busy is user, nice, system, irq, softirq and steal, the guest times being
// inside user and nice already; total adds idle and iowait), and procs_running, the tasks
// runnable at that moment (the reader itself among them; 0 when the line is missing).
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  std::uint32_t runnable = 0;
};

// nullopt when the text has no "cpu" line with at least four counts.
std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat);

// How many logical CPUs the rest of the machine keeps busy: the busy share of the time
// between the two readings (0 when the clock did not move or went back), or the tasks
// runnable at both readings besides the reader, whichever is more. The second sees tasks
// that wait for a processor, which the first cannot tell from a full one.
double busy_cpus(const CpuTimes& before, const CpuTimes& after, std::uint32_t logical_cpus);

// busy_cpus over `interval` from <root>/proc/stat; 0 (an idle machine) when it cannot be read.
double measure_busy_cpus(const std::filesystem::path& root, std::uint32_t logical_cpus,
                         std::chrono::milliseconds interval);

}  // namespace tesmira::hardware
