/*
 * Reads processor facts from kernel text files in two independent parts. For the core counts, the
 * online CPU list is parsed first, each CPU is then mapped to its sibling set, and the distinct
 * sets are counted, once for all CPUs and once for the fast ones. For the load, two snapshots of
 * the time counters are taken an interval apart and their difference becomes a number of busy
 * CPUs. The file readers take a root directory, so they work on any tree laid out like the real
 * one, and a failed read travels up as nullopt until a caller picks a fallback.
 */
#include "hardware/cpu.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/text.h"
#include "hardware/hardware.h"

namespace tesmira::hardware {

namespace fs = std::filesystem;

std::optional<std::vector<std::uint32_t>> parse_cpu_list(std::string_view text) {
  text = trim(text);
  std::vector<std::uint32_t> cpus;
  // Empty text is a valid list of no CPUs, unlike text that does not parse.
  if (text.empty()) return cpus;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const auto dash = item.find('-');
    const auto first = parse_u32(item.substr(0, dash));
    // A single number is a range of one. The check below tests the order before subtracting, since
    // an unsigned difference would wrap for "5-3".
    const auto last = dash == std::string_view::npos ? first : parse_u32(item.substr(dash + 1));
    // A bound on the range keeps a corrupt file from filling memory.
    if (!first || !last || *last < *first || *last - *first > 65536) return std::nullopt;
    for (std::uint32_t c = *first; c <= *last; ++c) cpus.push_back(c);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Ranges may overlap or come unordered: "2-3,0-2" becomes 0,1,2,3.
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

namespace {

std::optional<std::string> read_trimmed(const fs::path& p) {
  auto r = read_file(p);
  if (!r) return std::nullopt;
  return std::string(trim(*r));
}

std::optional<std::uint64_t> read_number(const fs::path& p) {
  auto t = read_trimmed(p);
  if (!t) return std::nullopt;
  return parse_u64(*t);
}

// The CPUs whose value (capacity, top frequency) is the highest; nullopt unless every CPU has one.
std::optional<std::set<std::uint32_t>> fastest_by(const std::vector<std::uint32_t>& cpus,
                                                  const fs::path& cpu_dir, const std::string& file) {
  std::map<std::uint32_t, std::uint64_t> value;
  for (auto c : cpus) {
    auto v = read_number(cpu_dir / ("cpu" + std::to_string(c)) / file);
    // One missing value voids the whole comparison, so the caller can try another file instead of
    // ranking only some CPUs.
    if (!v) return std::nullopt;
    value[c] = *v;
  }
  // A CPU counts as fast from 90% of the top value: with a top of 5000, 4500 is in and 4400 is
  // out.
  std::uint64_t top = 0;
  for (const auto& [c, v] : value) top = std::max(top, v);
  std::set<std::uint32_t> fast;
  // Boost bins differ by a few percent between cores of the same kind.
  for (const auto& [c, v] : value)
    if (v * 100 >= top * 90) fast.insert(c);
  return fast;
}

}  // namespace

std::optional<CpuCores> read_cpu_cores(const fs::path& root) {
  const fs::path cpu_dir = root / "sys/devices/system/cpu";
  const auto online_text = read_trimmed(cpu_dir / "online");
  if (!online_text) return std::nullopt;
  const auto online = parse_cpu_list(*online_text);
  if (!online || online->empty()) return std::nullopt;

  // One physical core per distinct set of thread siblings.
  std::map<std::uint32_t, std::string> core_of;
  // The sibling list's text serves as the core's key: CPUs 0 and 4 both reading "0,4" are one
  // core. Without topology files the CPU's own number is the key, making it a core of its own.
  for (auto c : *online) {
    const fs::path topo = cpu_dir / ("cpu" + std::to_string(c)) / "topology";
    auto siblings = read_trimmed(topo / "thread_siblings_list");
    if (!siblings) siblings = read_trimmed(topo / "core_cpus_list");
    core_of[c] = siblings ? *siblings : std::to_string(c);
  }

  // Sources are tried in order, each only if the one before gave nothing; if all fail, fast stays
  // empty and every core counts as performance.
  std::optional<std::set<std::uint32_t>> fast;
  if (auto p_cores = read_trimmed(root / "sys/devices/cpu_core/cpus")) {
    if (auto list = parse_cpu_list(*p_cores); list && !list->empty())
      fast.emplace(list->begin(), list->end());
  }
  if (!fast) fast = fastest_by(*online, cpu_dir, "cpu_capacity");
  if (!fast) fast = fastest_by(*online, cpu_dir, "cpufreq/cpuinfo_max_freq");

  // With CPUs 0-7 paired on four fast cores and 8-11 single on slow ones, this gives 12 logical, 8
  // physical and 4 performance.
  std::set<std::string> physical, performance;
  for (auto c : *online) {
    physical.insert(core_of[c]);
    if (!fast || fast->count(c)) performance.insert(core_of[c]);
  }
  CpuCores cores;
  cores.logical = static_cast<std::uint32_t>(online->size());
  cores.physical = static_cast<std::uint32_t>(physical.size());
  // The fast list may name no online CPU, so the count is held at 1 or more.
  cores.performance = static_cast<std::uint32_t>(std::max<std::size_t>(performance.size(), 1));
  return cores;
}

CpuCores detect_cpu_cores() {
  if (auto cores = read_cpu_cores("/")) return *cores;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  CpuCores cores;
  cores.logical = cores.physical = cores.performance = online > 0 ? static_cast<std::uint32_t>(online) : 1;
  return cores;
}

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
  std::optional<CpuTimes> times;
  std::uint32_t runnable = 0;
  while (!proc_stat.empty()) {
    const auto nl = proc_stat.find('\n');
    const std::string_view line = proc_stat.substr(0, nl);
    // Without a final newline the rest is consumed whole, which ends the loop.
    proc_stat.remove_prefix(nl == std::string_view::npos ? proc_stat.size() : nl + 1);
    const auto words = split_whitespace(line);
    if (words.size() == 2 && words[0] == "procs_running") runnable = parse_u32(words[1]).value_or(0);
    // The exact match skips the per-CPU lines "cpu0", "cpu1" and so on. The loop goes on after the
    // totals are found because procs_running comes later.
    if (words.empty() || words[0] != "cpu" || times) continue;
    // user nice system idle iowait irq softirq steal guest guest_nice; older kernels stop early.
    std::uint64_t field[8] = {};
    // Five words are the name and four counts; fields an older kernel omits stay 0.
    if (words.size() < 5) return std::nullopt;
    for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
      const auto v = parse_u64(words[i]);
      if (!v) return std::nullopt;
      field[i - 1] = *v;
    }
    times.emplace();
    times->busy = field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
    times->total = times->busy + field[3] + field[4];
  }
  if (times) times->runnable = runnable;
  return times;
}

double busy_cpus(const CpuTimes& before, const CpuTimes& after, std::uint32_t logical_cpus) {
  double share = 0;
  // These guards avoid a division by zero and an unsigned wrap when the counters stand still or go
  // back.
  if (after.total > before.total && after.busy >= before.busy)
    share = std::min(
        static_cast<double>(after.busy - before.busy) / static_cast<double>(after.total - before.total), 1.0);
  // Taking the smaller count ignores a task seen at one reading only. On 8 CPUs, a share of 0.5
  // gives 4, but 7 and 6 runnable tasks give 6 - 1 = 5, so the result is 5.
  const std::uint32_t waiting = std::min(before.runnable, after.runnable);
  return std::max(share * logical_cpus, waiting > 0 ? waiting - 1.0 : 0.0);
}

double measure_busy_cpus(const fs::path& root, std::uint32_t logical_cpus,
                         std::chrono::milliseconds interval) {
  const auto read = [&]() -> std::optional<CpuTimes> {
    const auto text = read_file(root / "proc/stat");
    return text ? parse_cpu_times(*text) : std::nullopt;
  };
  const auto before = read();
  if (!before) return 0;
  // Blocks the calling thread for the whole interval; a failed first reading returns before this.
  std::this_thread::sleep_for(interval);
  const auto after = read();
  return after ? busy_cpus(*before, *after, logical_cpus) : 0;
}

}  // namespace tesmira::hardware
