// The machine the application runs on: processor, memory, cores, system version, whether
// it is supported, and the memory budget the catalog plans against.
//
// Detection never fails (every unreadable fact takes its default), keeps no state and
// takes no lock; concurrent calls are independent. It is not cached: on macOS each call
// runs up to six short child processes, so callers that need it twice in one operation
// call it once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "hardware/gpu.h"

namespace tesmira::hardware {

inline constexpr std::string_view kUnknownChip = "Procesador Mac desconocido";
inline constexpr std::string_view kUnknownLinuxChip = "Procesador desconocido";
inline constexpr std::string_view kUnknownVersion = "Desconocida";
inline constexpr std::string_view kRosettaReason =
    "Tesmira se está ejecutando bajo Rosetta (x86_64). Abre la versión nativa Apple Silicon (arm64).";
inline constexpr std::string_view kNotAppleSiliconReason =
    "Tesmira requiere exclusivamente un Mac con chip Apple Silicon (serie M1, M2, M3, M4 o superior).";
inline constexpr std::string_view kNot64BitLinuxReason =
    "Tesmira requiere un procesador de 64 bits (x86_64 o ARM64).";

struct HardwareInfo {
  bool is_compatible = false;
  bool is_apple_silicon = false;  // always equal to is_compatible
  std::string architecture;
  std::string chip_name;
  std::uint64_t total_ram_gb = 8;  // gibibytes
  double safe_ram_budget_gb = 0;
  double reserved_for_macos_gb = 0;
  std::uint8_t reserved_percentage = 30;
  std::string macos_version;
  std::uint32_t cpu_cores = 8;
  std::string display_label;
  std::optional<std::string> incompatibility_reason;
  std::vector<GpuInfo> gpus;  // Linux: the Vulkan GPUs; empty on macOS
};

Json to_json(const HardwareInfo& info);

// Unsigned decimal text: an optional leading '+', then digits only. A minus sign, any
// other character, no digits or a value out of range give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Bytes to whole gibibytes, nearest with halves away from zero, at least 1.
std::uint64_t gib_from_bytes(std::uint64_t bytes);

struct MemorySplit {
  std::uint8_t reserved_percentage = 0;
  double safe_ram_budget_gb = 0;
  double reserved_for_macos_gb = 0;
};

// 30 % kept for the system under 9 GiB, 28 % under 25 GiB, 25 % from there; both figures
// to one decimal.
MemorySplit memory_split(std::uint64_t total_ram_gb);

// What the platform could tell; nullopt where it could not.
struct HardwareFacts {
  bool on_linux = false;    // read by read_linux_facts: the words are Linux's, not a Mac's
  bool translated = false;  // an x86_64 process under Rosetta
  std::optional<std::string> chip_name;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::string> os_version;
  std::optional<std::uint32_t> cpu_cores;
};

// The record from the facts, with the defaults for missing ones. `supported_build` is
// whether this build counts as a supported native build on its platform.
HardwareInfo describe_hardware(const HardwareFacts& facts, const std::string& architecture,
                               bool supported_build);

// macOS: the sysctl program (and sw_vers for the version when sysctl has none).
struct MacPrograms {
  std::string sysctl = "/usr/sbin/sysctl";
  std::string sw_vers = "/usr/bin/sw_vers";
};

// "sysctl -n KEY": trimmed standard output (invalid UTF-8 replaced), or nullopt when the
// program cannot start, exits non-zero or prints nothing but white space.
std::optional<std::string> read_sysctl(const MacPrograms& programs, const std::string& key);
HardwareFacts read_macos_facts(const MacPrograms& programs);

// Linux: <root>/proc/meminfo MemTotal, <root>/proc/cpuinfo for the processor name,
// VERSION_ID of <root>/etc/os-release (or <root>/usr/lib/os-release), and the online CPU
// count given by the caller (nullopt when unknown).
HardwareFacts read_linux_facts(const std::filesystem::path& root, std::optional<std::uint32_t> online_cpus);

// The whole detection on the running platform.
HardwareInfo detect_hardware();

}  // namespace tesmira::hardware
