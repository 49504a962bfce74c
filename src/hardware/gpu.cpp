/*
 * Lists the machine's GPUs by loading the Vulkan loader at run time and asking it for its physical
 * devices. A forked child reads the devices and writes them as text lines into a pipe; the parent
 * collects the lines until a deadline, parses them back and filters them into the GPU list. That
 * list stays in a function-local static, so later calls return it without another fork. A failure
 * on this path ends in an empty list, which callers can't tell from a machine without GPUs.
 */
#include "hardware/gpu.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
  // A visible list replaces both the type filter and the sort below. With three devices, "2,0,2,7"
  // gives device 2, then device 0: the repeat and the index out of range are dropped, as is a word
  // that isn't a number. A list with no usable index gives no GPUs instead of falling back to the
  // default choice.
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
  // Kind outranks size, so a discrete GPU with 4 GiB comes before an integrated one with 16 GiB.
  // The sort must be stable to keep equal devices in the loader's order.
  std::stable_sort(gpus.begin(), gpus.end(), [](const GpuInfo& a, const GpuInfo& b) {
    if (a.kind != b.kind) return a.kind == GpuKind::Discrete;
    return a.memory_bytes > b.memory_bytes;
  });
  return gpus;
}

namespace {

// VK_NO_PROTOTYPES leaves no Vulkan function declared to call directly, so each is looked up by
// name and cast to its type. A null result means the function isn't there, and callers test for
// it.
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
  // No instance exists yet, so this lookup passes a null one; the later lookups need the instance
  // created here.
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
  // A missing function skips the queries but still reaches the destroy call, so the instance isn't
  // left behind.
  if (enumerate && properties && memory) {
    std::uint32_t count = 0;
    std::vector<VkPhysicalDevice> devices;
    // The first call, with a null array, only asks for the count; the second fills the array and
    // updates the count to what was written.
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
    // The handles belong to the instance, so everything needed is copied out before it is
    // destroyed.
    for (VkPhysicalDevice d : devices) {
      VkPhysicalDeviceProperties p{};
      properties(d, &p);
      VkPhysicalDeviceMemoryProperties m{};
      memory(d, &m);
      VulkanDevice v;
      v.name.assign(p.deviceName, ::strnlen(p.deviceName, sizeof p.deviceName));
      v.type = static_cast<int>(p.deviceType);
      // A device may have several device-local heaps and their sizes add up: heaps of 6 GiB and 2
      // GiB give 8 GiB. Other heaps are left out.
      for (std::uint32_t i = 0; i < std::min<std::uint32_t>(m.memoryHeapCount, VK_MAX_MEMORY_HEAPS); ++i)
        if (m.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
          v.device_local_bytes += m.memoryHeaps[i].size;
      out.push_back(std::move(v));
    }
  }
  if (destroy) destroy(instance, nullptr);
  return out;
}

std::vector<VulkanDevice> read_vulkan_devices_isolated(const char* loader, int timeout_ms) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    // The detection and its answer, then _exit: none of the parent's exit handlers or
    // destructors run here.
    ::close(fds[0]);
    std::string out;
    // One line per device, such as "2<TAB>8589934592<TAB>name". The name goes last so that a tab
    // inside it can't shift the numeric fields.
    for (const auto& d : read_vulkan_devices(loader))
      out += std::to_string(d.type) + "\t" + std::to_string(d.device_local_bytes) + "\t" + d.name + "\n";
    for (std::size_t off = 0; off < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now; while it held one open, the read below would never
  // see end of file.
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool complete = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // The time left is worked out anew on each pass, so the timeout bounds the whole exchange and
    // not each wait.
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[1024];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only end of file counts as a complete answer; a read error leaves the flag false, as a
      // timeout does.
      complete = n == 0;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The kill comes before the wait, which would otherwise block on a hung driver. The wait also
  // reaps the child, so no zombie remains.
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child that crashed also closes its pipe, so end of file alone isn't enough: the exit status
  // must be zero too.
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};

  std::vector<VulkanDevice> devices;
  for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line = std::string_view(text).substr(start, nl - start);
    const auto tab1 = line.find('\t');
    // When the first tab is missing, npos is passed on, so the single test below covers both tabs.
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    const auto type = parse_u32(line.substr(0, tab1));
    const auto bytes = parse_u64(line.substr(tab1 + 1, tab2 - tab1 - 1));
    if (!type || !bytes) continue;
    devices.push_back({std::string(line.substr(tab2 + 1)), static_cast<int>(*type), *bytes});
  }
  return devices;
}

// The first call does the detection and may block for the child's whole timeout; concurrent first
// callers wait for it, as initialization of a local static is thread-safe.
const std::vector<GpuInfo>& detect_gpus() {
  static const std::vector<GpuInfo> gpus = [] {
    const char* visible = std::getenv("GGML_VK_VISIBLE_DEVICES");
    return gpus_from_devices(read_vulkan_devices_isolated(),
                             visible ? std::optional<std::string_view>(visible) : std::nullopt);
  }();
  return gpus;
}

}  // namespace tesmira::hardware
