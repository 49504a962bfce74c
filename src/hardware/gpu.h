// The machine's GPUs as the Vulkan loader sees them, for the acceleration choice and the
// memory-fit rule. The loader is opened at run time, so the application starts on a machine
// without one; no loader, no device or a driver that fails gives an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tesmira::hardware {

enum class GpuKind { Integrated, Discrete };

struct GpuInfo {
  std::string name;
  GpuKind kind = GpuKind::Discrete;
  std::uint64_t memory_bytes = 0;  // device-local heaps; an integrated GPU's share system memory
};

Json to_json(const GpuInfo& gpu);
Json to_json(const std::vector<GpuInfo>& gpus);

// What a Vulkan physical device reports, before the choice of which count as GPUs.
struct VulkanDevice {
  std::string name;
  int type = 0;  // VkPhysicalDeviceType
  std::uint64_t device_local_bytes = 0;
};

// The devices llama.cpp's Vulkan backend uses: integrated and discrete GPUs, not software
// renderers such as Mesa's lavapipe (processors) nor virtual ones. `visible` is the value of
// GGML_VK_VISIBLE_DEVICES, with which llama.cpp takes exactly the listed indices of any type
// (a device that is not a discrete GPU then counts as integrated: it uses system memory).
// Discrete ones first, larger memory first, otherwise in the loader's (or the listed) order.
std::vector<GpuInfo> gpus_from_devices(const std::vector<VulkanDevice>& devices,
                                       std::optional<std::string_view> visible = std::nullopt);

// The devices of the loader library `loader` (a dlopen name or path); empty on any failure.
std::vector<VulkanDevice> read_vulkan_devices(const char* loader = "libvulkan.so.1");

// read_vulkan_devices in a child process of its own, so that a driver that crashes, hangs
// (past `timeout_ms`) or leaks takes nothing of this process with it; empty on any failure.
std::vector<VulkanDevice> read_vulkan_devices_isolated(const char* loader = "libvulkan.so.1",
                                                       int timeout_ms = 3000);

// gpus_from_devices(read_vulkan_devices_isolated(), GGML_VK_VISIBLE_DEVICES), read once per process: drivers
// do not come and go while the application runs, and creating a Vulkan instance is the slow part.
const std::vector<GpuInfo>& detect_gpus();

}  // namespace tesmira::hardware
