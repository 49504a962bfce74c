#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hardware/hardware.h"
#include "platform/platform.h"
#include "support/app_process.h"

namespace tesmira::hardware {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(NumberParsing, UnsignedDecimalText) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"17179869184", 17179869184ull, std::nullopt},
      {"01", 1, 1},
      {"+10", 10, 10},
      {"4294967295", 4294967295ull, 4294967295u},
      {"4294967296", 4294967296ull, std::nullopt},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"ten", std::nullopt, std::nullopt},
      {"10a", std::nullopt, std::nullopt},
      {" 10", std::nullopt, std::nullopt},
      {"10\n", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"\u0661\u0662", std::nullopt, std::nullopt},  // Arabic-Indic digits are not ASCII digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(parse_u64(c.text), c.u64);
    EXPECT_EQ(parse_u32(c.text), c.u32);
  }
}

TEST(MemorySize, BytesToWholeGibibytes) {
  const std::uint64_t gib = 1ull << 30;
  struct Case {
    std::uint64_t bytes;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {17179869184ull, 16},
      {1610612736ull, 2},
      {gib / 2 - 1, 1},
      {gib / 2, 1},
      {0, 1},
      {gib * 5 / 2, 3},
      {gib * 5 / 2 - 1, 2},
      {16307060ull * 1024, 16},
      {gib * 24 - 300000000, 24},
      {18446744073709551615ull, 17179869184ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(gib_from_bytes(c.bytes), c.expected);
  }
}

TEST(MemorySplit, WorkedValues) {
  struct Case {
    std::uint64_t r;
    int percentage;
    double budget;
    double reserved;
  };
  const std::vector<Case> cases = {
      {1, 30, 0.7, 0.3},   {4, 30, 2.8, 1.2},    {8, 30, 5.6, 2.4},     {9, 28, 6.5, 2.5},
      {16, 28, 11.5, 4.5}, {18, 28, 13.0, 5.0},  {24, 28, 17.3, 6.7},   {25, 25, 18.8, 6.2},
      {32, 25, 24.0, 8.0}, {64, 25, 48.0, 16.0}, {128, 25, 96.0, 32.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r);
    const MemorySplit s = memory_split(c.r);
    EXPECT_EQ(s.reserved_percentage, c.percentage);
    EXPECT_EQ(s.safe_ram_budget_gb, c.budget);
    EXPECT_EQ(s.reserved_for_macos_gb, c.reserved);
  }
}

TEST(HardwareRecord, DefaultsForEveryMissingFact) {
  const HardwareInfo info = describe_hardware(HardwareFacts{}, "aarch64", true);
  EXPECT_EQ(info.chip_name, "Procesador Mac desconocido");
  EXPECT_EQ(info.total_ram_gb, 8u);
  EXPECT_EQ(info.reserved_percentage, 30);
  EXPECT_EQ(info.safe_ram_budget_gb, 5.6);
  EXPECT_EQ(info.reserved_for_macos_gb, 2.4);
  EXPECT_EQ(info.macos_version, "Desconocida");
  EXPECT_EQ(info.cpu_cores, 8u);
  EXPECT_EQ(info.display_label, "Procesador Mac desconocido \u00B7 8 GB de memoria unificada");
}

TEST(HardwareRecord, CompatibilityAndReason) {
  const std::string rosetta =
      "Tesmira se está ejecutando bajo Rosetta (x86_64). Abre la versión nativa Apple Silicon (arm64).";
  const std::string not_arm =
      "Tesmira requiere exclusivamente un Mac con chip Apple Silicon (serie M1, M2, M3, M4 o superior).";
  struct Case {
    bool translated;
    bool supported_build;
    bool compatible;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {false, true, true, std::nullopt},
      {true, true, false, rosetta},
      {false, false, false, not_arm},
      {true, false, false, rosetta},  // both: Rosetta is the one given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.translated) + "/" + std::to_string(c.supported_build));
    HardwareFacts facts;
    facts.translated = c.translated;
    const HardwareInfo info = describe_hardware(facts, "aarch64", c.supported_build);
    EXPECT_EQ(info.is_compatible, c.compatible);
    EXPECT_EQ(info.is_apple_silicon, c.compatible);
    EXPECT_EQ(info.incompatibility_reason, c.reason);
    EXPECT_EQ(to_json(info)["incompatibilityReason"], c.reason ? Json(*c.reason) : Json(nullptr));
  }
}

TEST(HardwareRecord, JsonKeysInOrder) {
  HardwareFacts facts;
  facts.chip_name = "Apple M3";
  facts.memory_bytes = 17179869184ull;
  facts.os_version = "14.5";
  facts.cpu_cores = 12;
  const Json j = to_json(describe_hardware(facts, "aarch64", true));
  EXPECT_EQ(
      to_compact(j),
      "{\"isCompatible\":true,\"isAppleSilicon\":true,\"architecture\":\"aarch64\",\"chipName\":\"Apple M3\","
      "\"totalRamGb\":16,\"safeRamBudgetGb\":11.5,\"reservedForMacosGb\":4.5,\"reservedPercentage\":28,"
      "\"macosVersion\":\"14.5\",\"cpuCores\":12,"
      "\"displayLabel\":\"Apple M3 \u00B7 16 GB de memoria "
      "unificada\",\"incompatibilityReason\":null,\"os\":\"" +
          std::string(platform::is_macos() ? "macos" : "linux") + "\",\"gpus\":[]}");
}

// --- macOS rules with a scripted stand-in for sysctl and sw_vers ---------------------

struct Answer {
  std::string out;
  int rc = 0;
};

// A folder with two shell scripts: sysctl answers "-n KEY" from the table (unknown keys
// fail like the real program), sw_vers answers "-productVersion". Each run is logged.
class MacStandIns {
 public:
  MacStandIns(const std::map<std::string, Answer>& sysctl, std::optional<Answer> sw_vers) {
    for (const auto& [key, a] : sysctl) {
      write_text(dir_ / ("answers/" + key + ".out"), a.out);
      write_text(dir_ / ("answers/" + key + ".rc"), std::to_string(a.rc));
    }
    script("sysctl",
           "[ \"$1\" = -n ] && [ $# -eq 2 ] || exit 64\n"
           "echo \"$2\" >> \"$D/calls\"\n"
           "[ -f \"$D/answers/$2.out\" ] || { echo \"sysctl: unknown oid '$2'\" >&2; exit 1; }\n"
           "cat \"$D/answers/$2.out\"\n"
           "exit \"$(cat \"$D/answers/$2.rc\")\"\n");
    if (sw_vers) {
      write_text(dir_ / "answers/sw_vers.out", sw_vers->out);
      write_text(dir_ / "answers/sw_vers.rc", std::to_string(sw_vers->rc));
      script("sw_vers",
             "[ \"$1\" = -productVersion ] && [ $# -eq 1 ] || exit 64\n"
             "echo sw_vers >> \"$D/calls\"\n"
             "cat \"$D/answers/sw_vers.out\"\n"
             "exit \"$(cat \"$D/answers/sw_vers.rc\")\"\n");
    }
  }

  MacPrograms programs() const {
    return MacPrograms{(dir_ / "sysctl").string(), (dir_ / "sw_vers").string()};
  }

  std::vector<std::string> calls() const {
    std::ifstream f(dir_ / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

 private:
  void script(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    write_text(path, "#!/bin/sh\nD='" + dir_.path().string() + "'\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  TempDir dir_;
};

std::map<std::string, Answer> apple_m2() {
  return {{"sysctl.proc_translated", {"0\n"}},
          {"machdep.cpu.brand_string", {"Apple M2 Pro\n"}},
          {"hw.memsize", {"17179869184\n"}},
          {"kern.osproductversion", {"14.5\n"}},
          {"hw.ncpu", {"10\n"}}};
}

TEST(MacDetection, ReadsTheFiveKeysInOrder) {
  MacStandIns mac(apple_m2(), Answer{"13.0\n"});
  const HardwareInfo info = describe_hardware(read_macos_facts(mac.programs()), "aarch64", true);
  EXPECT_EQ(mac.calls(), (std::vector<std::string>{"sysctl.proc_translated", "machdep.cpu.brand_string",
                                                   "hw.memsize", "kern.osproductversion", "hw.ncpu"}));
  EXPECT_TRUE(info.is_compatible);
  EXPECT_EQ(info.chip_name, "Apple M2 Pro");
  EXPECT_EQ(info.total_ram_gb, 16u);
  EXPECT_EQ(info.safe_ram_budget_gb, 11.5);
  EXPECT_EQ(info.macos_version, "14.5");
  EXPECT_EQ(info.cpu_cores, 10u);
  EXPECT_EQ(info.display_label, "Apple M2 Pro \u00B7 16 GB de memoria unificada");
  EXPECT_EQ(info.incompatibility_reason, std::nullopt);
}

TEST(MacDetection, SysctlOutputs) {
  struct Case {
    std::string name;
    std::map<std::string, Answer> changes;  // over apple_m2(); an empty out with rc 1 = unknown key
    std::optional<Answer> sw_vers;
    bool translated;
    std::string chip;
    std::uint64_t ram;
    std::string version;
    std::uint32_t cores;
  };
  const std::string unknown = "Procesador Mac desconocido";
  const std::vector<Case> cases = {
      {"translated 1 with newline",
       {{"sysctl.proc_translated", {"1\n"}}},
       std::nullopt,
       true,
       "Apple M2 Pro",
       16,
       "14.5",
       10},
      {"translated 01",
       {{"sysctl.proc_translated", {"01\n"}}},
       std::nullopt,
       false,
       "Apple M2 Pro",
       16,
       "14.5",
       10},
      {"translated true",
       {{"sysctl.proc_translated", {"true"}}},
       std::nullopt,
       false,
       "Apple M2 Pro",
       16,
       "14.5",
       10},
      {"translated 1 but failing",
       {{"sysctl.proc_translated", {"1\n", 1}}},
       std::nullopt,
       false,
       "Apple M2 Pro",
       16,
       "14.5",
       10},
      {"brand blank", {{"machdep.cpu.brand_string", {"  \n"}}}, std::nullopt, false, unknown, 16, "14.5", 10},
      {"brand failing",
       {{"machdep.cpu.brand_string", {"Apple M9\n", 1}}},
       std::nullopt,
       false,
       unknown,
       16,
       "14.5",
       10},
      {"brand invalid UTF-8",
       {{"machdep.cpu.brand_string", {"Apple \xff M2\n"}}},
       std::nullopt,
       false,
       "Apple \uFFFD M2",
       16,
       "14.5",
       10},
      {"memsize plus",
       {{"hw.memsize", {"+17179869184\n"}}},
       std::nullopt,
       false,
       "Apple M2 Pro",
       16,
       "14.5",
       10},
      {"memsize 1.5 GiB",
       {{"hw.memsize", {"1610612736"}}},
       std::nullopt,
       false,
       "Apple M2 Pro",
       2,
       "14.5",
       10},
      {"memsize tiny", {{"hw.memsize", {"1000"}}}, std::nullopt, false, "Apple M2 Pro", 1, "14.5", 10},
      {"memsize negative", {{"hw.memsize", {"-5\n"}}}, std::nullopt, false, "Apple M2 Pro", 8, "14.5", 10},
      {"memsize word", {{"hw.memsize", {"lots\n"}}}, std::nullopt, false, "Apple M2 Pro", 8, "14.5", 10},
      {"memsize overflow",
       {{"hw.memsize", {"18446744073709551616\n"}}},
       std::nullopt,
       false,
       "Apple M2 Pro",
       8,
       "14.5",
       10},
      {"memsize failing", {{"hw.memsize", {"", 1}}}, std::nullopt, false, "Apple M2 Pro", 8, "14.5", 10},
      {"ncpu plus", {{"hw.ncpu", {"+10\n"}}}, std::nullopt, false, "Apple M2 Pro", 16, "14.5", 10},
      {"ncpu zero", {{"hw.ncpu", {"0\n"}}}, std::nullopt, false, "Apple M2 Pro", 16, "14.5", 0},
      {"ncpu negative", {{"hw.ncpu", {"-5\n"}}}, std::nullopt, false, "Apple M2 Pro", 16, "14.5", 8},
      {"ncpu word", {{"hw.ncpu", {"ten\n"}}}, std::nullopt, false, "Apple M2 Pro", 16, "14.5", 8},
      {"ncpu overflow", {{"hw.ncpu", {"4294967296\n"}}}, std::nullopt, false, "Apple M2 Pro", 16, "14.5", 8},
      {"version from sw_vers",
       {{"kern.osproductversion", {"", 1}}},
       Answer{"13.6.1\n"},
       false,
       "Apple M2 Pro",
       16,
       "13.6.1",
       10},
      {"sw_vers status not examined",
       {{"kern.osproductversion", {"\n"}}},
       Answer{"13.0\n", 3},
       false,
       "Apple M2 Pro",
       16,
       "13.0",
       10},
      {"sw_vers blank",
       {{"kern.osproductversion", {"", 1}}},
       Answer{" \n"},
       false,
       "Apple M2 Pro",
       16,
       "Desconocida",
       10},
      {"no sw_vers",
       {{"kern.osproductversion", {"", 1}}},
       std::nullopt,
       false,
       "Apple M2 Pro",
       16,
       "Desconocida",
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = apple_m2();
    for (const auto& [key, a] : c.changes) {
      if (a.out.empty() && a.rc != 0)
        answers.erase(key);
      else
        answers[key] = a;
    }
    MacStandIns mac(answers, c.sw_vers);
    const HardwareFacts facts = read_macos_facts(mac.programs());
    const HardwareInfo info = describe_hardware(facts, "aarch64", true);
    EXPECT_EQ(facts.translated, c.translated);
    EXPECT_EQ(info.is_compatible, !c.translated);
    EXPECT_EQ(info.chip_name, c.chip);
    EXPECT_EQ(info.total_ram_gb, c.ram);
    EXPECT_EQ(info.macos_version, c.version);
    EXPECT_EQ(info.cpu_cores, c.cores);
  }
}

TEST(MacDetection, MissingSysctlGivesEveryDefault) {
  MacPrograms programs{"/nonexistent/sysctl", "/nonexistent/sw_vers"};
  EXPECT_EQ(read_sysctl(programs, "hw.memsize"), std::nullopt);
  const HardwareInfo info = describe_hardware(read_macos_facts(programs), "aarch64", true);
  EXPECT_TRUE(info.is_compatible);
  EXPECT_EQ(info.chip_name, "Procesador Mac desconocido");
  EXPECT_EQ(info.total_ram_gb, 8u);
  EXPECT_EQ(info.macos_version, "Desconocida");
  EXPECT_EQ(info.cpu_cores, 8u);
}

TEST(MacDetection, TranslatedX86BuildGetsTheRosettaText) {
  auto answers = apple_m2();
  answers["sysctl.proc_translated"] = {"1\n"};
  MacStandIns mac(answers, std::nullopt);
  const HardwareInfo info = describe_hardware(read_macos_facts(mac.programs()), "x86_64", false);
  EXPECT_FALSE(info.is_compatible);
  EXPECT_EQ(info.architecture, "x86_64");
  EXPECT_EQ(
      info.incompatibility_reason,
      "Tesmira se está ejecutando bajo Rosetta (x86_64). Abre la versión nativa Apple Silicon (arm64).");
}

// --- Linux, from fixture copies of the system files ---------------------------------

const char* kX86Cpuinfo =
    "processor\t: 0\n"
    "vendor_id\t: AuthenticAMD\n"
    "cpu family\t: 25\n"
    "model name\t: AMD EPYC 7763 64-Core Processor\n"
    "flags\t\t: fpu vme de pse\n"
    "\n"
    "processor\t: 1\n"
    "model name\t: AMD EPYC 7763 64-Core Processor\n";

const char* kArmCpuinfo =
    "processor\t: 0\n"
    "BogoMIPS\t: 50.00\n"
    "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 8\n"
    "CPU variant\t: 0x1\n"
    "CPU part\t: 0xd0c\n"
    "CPU revision\t: 1\n";

const char* kMeminfo =
    "MemTotal:       16307060 kB\n"
    "MemFree:         1024000 kB\n"
    "MemAvailable:    8000000 kB\n";

const char* kDebianOsRelease =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "NAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\n"
    "ID=debian\n";

TEST(LinuxDetection, FactsFromSystemFiles) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // relative to the root
    std::optional<std::uint32_t> online;
    std::string chip;
    std::uint64_t ram;
    std::string version;
    std::uint32_t cores;
  };
  const std::string unknown = "Procesador desconocido";
  const std::vector<Case> cases = {
      {"x86 machine",
       {{"proc/cpuinfo", kX86Cpuinfo}, {"proc/meminfo", kMeminfo}, {"etc/os-release", kDebianOsRelease}},
       15,
       "AMD EPYC 7763 64-Core Processor",
       16,
       "12",
       15},
      {"arm64 without a model name",
       {{"proc/cpuinfo", kArmCpuinfo}},
       4,
       "ARM (CPU part 0xd0c)",
       8,
       "Desconocida",
       4},
      {"arm64 with a Hardware line",
       {{"proc/cpuinfo", std::string(kArmCpuinfo) + "Hardware\t: Qualcomm Technologies, Inc SM8250\n"}},
       8,
       "Qualcomm Technologies, Inc SM8250",
       8,
       "Desconocida",
       8},
      {"unknown implementer",
       {{"proc/cpuinfo", "CPU implementer\t: 0x99\nCPU part\t: 0x001\n"}},
       8,
       "ARM 0x99 (CPU part 0x001)",
       8,
       "Desconocida",
       8},
      {"blank model name", {{"proc/cpuinfo", "model name\t:   \n"}}, 8, unknown, 8, "Desconocida", 8},
      {"nothing readable", {}, std::nullopt, unknown, 8, "Desconocida", 8},
      {"meminfo in bytes without a unit",
       {{"proc/meminfo", "MemTotal: 34359738368\n"}},
       8,
       unknown,
       32,
       "Desconocida",
       8},
      {"meminfo with an unknown unit",
       {{"proc/meminfo", "MemTotal: 16 GB\n"}},
       8,
       unknown,
       8,
       "Desconocida",
       8},
      {"meminfo negative", {{"proc/meminfo", "MemTotal: -16307060 kB\n"}}, 8, unknown, 8, "Desconocida", 8},
      {"meminfo overflowing when scaled",
       {{"proc/meminfo", "MemTotal: 18446744073709551615 kB\n"}},
       8,
       unknown,
       8,
       "Desconocida",
       8},
      {"meminfo without MemTotal", {{"proc/meminfo", "MemFree: 1 kB\n"}}, 8, unknown, 8, "Desconocida", 8},
      {"os-release unquoted",
       {{"etc/os-release", "NAME=Ubuntu\nVERSION_ID=22.04\n"}},
       8,
       unknown,
       8,
       "22.04",
       8},
      {"os-release single quotes and comments",
       {{"etc/os-release", "# VERSION_ID=1\nVERSION_ID='3.19.1'\n"}},
       8,
       unknown,
       8,
       "3.19.1",
       8},
      {"os-release escapes", {{"etc/os-release", "VERSION_ID=\"1\\\"2\"\n"}}, 8, unknown, 8, "1\"2", 8},
      {"os-release without VERSION_ID",
       {{"etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n"}},
       8,
       unknown,
       8,
       "Desconocida",
       8},
      {"os-release only under usr/lib", {{"usr/lib/os-release", "VERSION_ID=40\n"}}, 8, unknown, 8, "40", 8},
      {"etc wins over usr/lib",
       {{"etc/os-release", "VERSION_ID=12\n"}, {"usr/lib/os-release", "VERSION_ID=40\n"}},
       8,
       unknown,
       8,
       "12",
       8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [rel, text] : c.files) write_text(root / rel, text);
    const HardwareInfo info = describe_hardware(read_linux_facts(root.path(), c.online), "x86_64", true);
    EXPECT_EQ(info.chip_name, c.chip);
    EXPECT_EQ(info.total_ram_gb, c.ram);
    EXPECT_EQ(info.macos_version, c.version);
    EXPECT_EQ(info.cpu_cores, c.cores);
    // System memory, not a Mac's unified memory.
    EXPECT_EQ(info.display_label, c.chip + " \u00B7 " + std::to_string(c.ram) + " GB de memoria");
    EXPECT_TRUE(info.is_compatible);
  }
  // A 32-bit build is told what it needs in a PC's words.
  TempDir root;
  const HardwareInfo old = describe_hardware(read_linux_facts(root.path(), 2), "armv7l", false);
  EXPECT_FALSE(old.is_compatible);
  EXPECT_EQ(old.incompatibility_reason, "Tesmira requiere un procesador de 64 bits (x86_64 o ARM64).");
}

// This machine, through the real files and the real CPU count.
TEST(LinuxDetection, ThisMachineIsSupported) {
  if (platform::is_macos()) GTEST_SKIP() << "Linux only";
  const HardwareInfo info = detect_hardware();
  EXPECT_TRUE(info.is_compatible);
  EXPECT_TRUE(info.is_apple_silicon);
  EXPECT_EQ(info.incompatibility_reason, std::nullopt);
  EXPECT_EQ(info.architecture, platform::build_architecture());
  EXPECT_EQ(info.cpu_cores, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  const MemorySplit split = memory_split(info.total_ram_gb);
  EXPECT_EQ(info.safe_ram_budget_gb, split.safe_ram_budget_gb);
  EXPECT_NE(info.chip_name, "");
}

}  // namespace
}  // namespace tesmira::hardware
