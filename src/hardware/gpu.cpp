#include "hardware/gpu.h"

#include <dlfcn.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "hardware/hardware.h"

namespace tesmira::hardware {

Json to_json(const GpuInfo& gpu) {
  Json j = Json::object();
  j["name"] = gpu.name;
  j["kind"] = gpu.kind == GpuKind::Integrated ? "integrated" : "discrete";
  j["memoryBytes"] = gpu.memory_bytes;
  return j;
}

Json to_json(const std::vector<GpuInfo>& gpus) {
  Json a = Json::array();
  for (const auto& g : gpus) a.push_back(to_json(g));
  return a;
}

std::vector<GpuInfo> gpus_from_devices(const std::vector<VulkanDevice>& devices,
                                       std::optional<std::string_view> visible) {
  std::vector<GpuInfo> gpus;
  const auto add = [&](const VulkanDevice& d, GpuKind kind) {
    gpus.push_back(GpuInfo{d.name.empty() ? "GPU" : d.name, kind, d.device_local_bytes});
  };
  if (visible) {
    // llama.cpp numbers the listed devices Vulkan0, Vulkan1, ... in the listed order.
    std::vector<bool> taken(devices.size(), false);
    const std::string list = replace_all(std::string(*visible), ",", " ");
    for (auto word : split_whitespace(list)) {
      const auto index = parse_u32(word);
      if (!index || *index >= devices.size() || taken[*index]) continue;
      taken[*index] = true;
      const auto& d = devices[*index];
      add(d, d.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? GpuKind::Discrete : GpuKind::Integrated);
    }
    return gpus;
  }
  {
    for (const auto& d : devices) {
      if (d.type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)
        add(d, GpuKind::Integrated);
      else if (d.type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
        add(d, GpuKind::Discrete);
    }
  }
  std::stable_sort(gpus.begin(), gpus.end(), [](const GpuInfo& a, const GpuInfo& b) {
    if (a.kind != b.kind) return a.kind == GpuKind::Discrete;
    return a.memory_bytes > b.memory_bytes;
  });
  return gpus;
}

namespace {

template <class F>
F instance_proc(PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name) {
  return reinterpret_cast<F>(get(instance, name));
}

}  // namespace

std::vector<VulkanDevice> read_vulkan_devices(const char* loader) {
  // Left loaded: some drivers register exit handlers and crash the process when unloaded.
  void* lib = ::dlopen(loader, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return {};
  const auto get = reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
  if (!get) return {};
  const auto create = instance_proc<PFN_vkCreateInstance>(get, nullptr, "vkCreateInstance");
  if (!create) return {};

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Tesmira";
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  VkInstance instance = VK_NULL_HANDLE;
  if (create(&info, nullptr, &instance) != VK_SUCCESS || instance == VK_NULL_HANDLE) return {};

  std::vector<VulkanDevice> out;
  const auto destroy = instance_proc<PFN_vkDestroyInstance>(get, instance, "vkDestroyInstance");
  const auto enumerate =
      instance_proc<PFN_vkEnumeratePhysicalDevices>(get, instance, "vkEnumeratePhysicalDevices");
  const auto properties =
      instance_proc<PFN_vkGetPhysicalDeviceProperties>(get, instance, "vkGetPhysicalDeviceProperties");
  const auto memory = instance_proc<PFN_vkGetPhysicalDeviceMemoryProperties>(
      get, instance, "vkGetPhysicalDeviceMemoryProperties");
  if (enumerate && properties && memory) {
    std::uint32_t count = 0;
    std::vector<VkPhysicalDevice> devices;
    VkResult rc = enumerate(instance, &count, nullptr);
    if (rc == VK_SUCCESS && count > 0) {
      devices.resize(count);
      rc = enumerate(instance, &count, devices.data());
      // VK_INCOMPLETE: a device appeared between the calls; the ones returned still count.
      if (rc == VK_SUCCESS || rc == VK_INCOMPLETE)
        devices.resize(count);
      else
        devices.clear();
    }
    for (VkPhysicalDevice d : devices) {
      VkPhysicalDeviceProperties p{};
      properties(d, &p);
      VkPhysicalDeviceMemoryProperties m{};
      memory(d, &m);
      VulkanDevice v;
      v.name.assign(p.deviceName, ::strnlen(p.deviceName, sizeof p.deviceName));
      v.type = static_cast<int>(p.deviceType);
      for (std::uint32_t i = 0; i < std::min<std::uint32_t>(m.memoryHeapCount, VK_MAX_MEMORY_HEAPS); ++i)
        if (m.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
          v.device_local_bytes += m.memoryHeaps[i].size;
      out.push_back(std::move(v));
    }
  }
  if (destroy) destroy(instance, nullptr);
  return out;
}

const std::vector<GpuInfo>& detect_gpus() {
  static const std::vector<GpuInfo> gpus = [] {
    const char* visible = std::getenv("GGML_VK_VISIBLE_DEVICES");
    return gpus_from_devices(read_vulkan_devices(),
                             visible ? std::optional<std::string_view>(visible) : std::nullopt);
  }();
  return gpus;
}

}  // namespace tesmira::hardware
