#include "hardware/hardware.h"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "platform/platform.h"

namespace tesmira::hardware {

namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr T max = std::numeric_limits<T>::max();
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::string> read_text(const fs::path& p) {
  auto r = read_file(p);
  if (!r) return std::nullopt;
  return utf8_lossy(*r);
}

// "key<TAB>: value" lines of /proc/cpuinfo and /proc/meminfo; the first occurrence wins.
std::optional<std::string> colon_field(std::string_view text, std::string_view key) {
  for (auto line : lines_of(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_ascii(line.substr(0, colon)) != key) continue;
    if (auto v = non_empty(trim(line.substr(colon + 1)))) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> mem_total_bytes(std::string_view meminfo) {
  const auto field = colon_field(meminfo, "MemTotal");
  if (!field) return std::nullopt;
  const auto words = split_whitespace(*field);
  if (words.empty() || words.size() > 2) return std::nullopt;
  const auto value = parse_u64(words[0]);
  if (!value) return std::nullopt;
  if (words.size() == 1) return value;
  if (words[1] != "kB") return std::nullopt;
  if (*value > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return *value * 1024;
}

std::optional<std::string> arm_vendor(std::string_view implementer) {
  struct Vendor {
    std::string_view code, name;
  };
  static constexpr Vendor kVendors[] = {{"0x41", "ARM"},      {"0x42", "Broadcom"},  {"0x43", "Cavium"},
                                        {"0x46", "Fujitsu"},  {"0x48", "HiSilicon"}, {"0x4e", "NVIDIA"},
                                        {"0x51", "Qualcomm"}, {"0x53", "Samsung"},   {"0x61", "Apple"},
                                        {"0xc0", "Ampere"}};
  const std::string code = to_ascii_lower(implementer);
  for (const auto& v : kVendors)
    if (v.code == code) return std::string(v.name);
  return std::nullopt;
}

// x86 kernels give "model name"; arm64 ones often give only "Hardware", an old-style
// "Processor" line, or the implementer and part codes.
std::optional<std::string> chip_from_cpuinfo(std::string_view cpuinfo) {
  for (std::string_view key : {"model name", "Hardware", "Processor"})
    if (auto v = colon_field(cpuinfo, key)) return v;
  const auto implementer = colon_field(cpuinfo, "CPU implementer");
  const auto part = colon_field(cpuinfo, "CPU part");
  if (!implementer || !part) return std::nullopt;
  const auto vendor = arm_vendor(*implementer);
  return (vendor ? *vendor : "ARM " + *implementer) + " (CPU part " + *part + ")";
}

// A value of os-release(5): shell-like, optionally in double quotes with backslash
// escapes, or in single quotes taken literally.
std::string unquote_os_release(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::string> os_release_field(std::string_view text, std::string_view key) {
  for (auto line : lines_of(text)) {
    line = trim_ascii(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    return non_empty(trim(unquote_os_release(line.substr(eq + 1))));
  }
  return std::nullopt;
}

std::optional<std::string> captured_text(const platform::CapturedRun& run) {
  return non_empty(trim(utf8_lossy(run.output)));
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_unsigned<std::uint64_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

std::uint64_t gib_from_bytes(std::uint64_t bytes) {
  const double gib = std::round(static_cast<double>(bytes) / 1073741824.0);
  return static_cast<std::uint64_t>(std::max(gib, 1.0));
}

MemorySplit memory_split(std::uint64_t r) {
  MemorySplit s;
  s.reserved_percentage = r < 9 ? 30 : r < 25 ? 28 : 25;
  const double total = static_cast<double>(r);
  s.safe_ram_budget_gb = std::round(((100.0 - s.reserved_percentage) / 100.0) * total * 10.0) / 10.0;
  s.reserved_for_macos_gb = std::round((total - s.safe_ram_budget_gb) * 10.0) / 10.0;
  return s;
}

HardwareInfo describe_hardware(const HardwareFacts& facts, const std::string& architecture,
                               bool supported_build) {
  HardwareInfo info;
  info.architecture = architecture;
  info.chip_name = facts.chip_name && !facts.chip_name->empty()
                       ? *facts.chip_name
                       : std::string(facts.on_linux ? kUnknownLinuxChip : kUnknownChip);
  info.total_ram_gb = facts.memory_bytes ? gib_from_bytes(*facts.memory_bytes) : 8;
  const MemorySplit split = memory_split(info.total_ram_gb);
  info.reserved_percentage = split.reserved_percentage;
  info.safe_ram_budget_gb = split.safe_ram_budget_gb;
  info.reserved_for_macos_gb = split.reserved_for_macos_gb;
  info.macos_version =
      facts.os_version && !facts.os_version->empty() ? *facts.os_version : std::string(kUnknownVersion);
  info.cpu_cores = facts.cpu_cores.value_or(8);
  // A Mac's memory is shared with its GPU; a PC's system memory is its own.
  info.display_label = info.chip_name + " \u00B7 " + std::to_string(info.total_ram_gb) +
                       (facts.on_linux ? " GB de memoria" : " GB de memoria unificada");
  info.is_compatible = supported_build && !facts.translated;
  info.is_apple_silicon = info.is_compatible;
  if (facts.translated)
    info.incompatibility_reason = std::string(kRosettaReason);
  else if (!supported_build)
    info.incompatibility_reason = std::string(facts.on_linux ? kNot64BitLinuxReason : kNotAppleSiliconReason);
  return info;
}

Json to_json(const HardwareInfo& h) {
  Json j = Json::object();
  j["isCompatible"] = h.is_compatible;
  j["isAppleSilicon"] = h.is_apple_silicon;
  j["architecture"] = h.architecture;
  j["chipName"] = h.chip_name;
  j["totalRamGb"] = h.total_ram_gb;
  j["safeRamBudgetGb"] = h.safe_ram_budget_gb;
  j["reservedForMacosGb"] = h.reserved_for_macos_gb;
  j["reservedPercentage"] = h.reserved_percentage;
  j["macosVersion"] = h.macos_version;
  j["cpuCores"] = h.cpu_cores;
  j["displayLabel"] = h.display_label;
  j["incompatibilityReason"] = or_null(h.incompatibility_reason);
  j["os"] = platform::is_macos() ? "macos" : "linux";
  j["gpus"] = to_json(h.gpus);
  return j;
}

std::optional<std::string> read_sysctl(const MacPrograms& programs, const std::string& key) {
  const auto run = platform::run_capture(programs.sysctl, {"-n", key});
  if (!run || run->exit_status != 0) return std::nullopt;
  return captured_text(*run);
}

HardwareFacts read_macos_facts(const MacPrograms& programs) {
  HardwareFacts f;
  f.translated = read_sysctl(programs, "sysctl.proc_translated") == "1";
  f.chip_name = read_sysctl(programs, "machdep.cpu.brand_string");
  if (auto mem = read_sysctl(programs, "hw.memsize")) f.memory_bytes = parse_u64(*mem);
  f.os_version = read_sysctl(programs, "kern.osproductversion");
  if (!f.os_version) {
    // sw_vers's exit status says nothing useful; its output decides.
    if (const auto run = platform::run_capture(programs.sw_vers, {"-productVersion"}))
      f.os_version = captured_text(*run);
  }
  if (auto cores = read_sysctl(programs, "hw.ncpu")) f.cpu_cores = parse_u32(*cores);
  return f;
}

HardwareFacts read_linux_facts(const fs::path& root, std::optional<std::uint32_t> online_cpus) {
  HardwareFacts f;
  f.on_linux = true;
  if (auto cpuinfo = read_text(root / "proc" / "cpuinfo")) f.chip_name = chip_from_cpuinfo(*cpuinfo);
  if (auto meminfo = read_text(root / "proc" / "meminfo")) f.memory_bytes = mem_total_bytes(*meminfo);
  auto os_release = read_text(root / "etc" / "os-release");
  if (!os_release) os_release = read_text(root / "usr" / "lib" / "os-release");
  if (os_release) f.os_version = os_release_field(*os_release, "VERSION_ID");
  f.cpu_cores = online_cpus;
  return f;
}

HardwareInfo detect_hardware() {
  HardwareFacts facts;
  if (platform::is_macos()) {
    facts = read_macos_facts(MacPrograms{});
  } else {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    std::optional<std::uint32_t> cpus;
    if (online > 0 && online <= static_cast<long>(std::numeric_limits<std::uint32_t>::max()))
      cpus = static_cast<std::uint32_t>(online);
    facts = read_linux_facts("/", cpus);
  }
  HardwareInfo info =
      describe_hardware(facts, platform::build_architecture(), platform::is_supported_native_build());
  if (!platform::is_macos()) info.gpus = detect_gpus();
  return info;
}

}  // namespace tesmira::hardware
