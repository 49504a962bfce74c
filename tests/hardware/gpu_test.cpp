/*
 * Checks how Vulkan devices become the list of GPUs shown to the user, and that a bad driver
 * cannot take the program down with it. The choice itself is a plain function over a device list
 * and is tested with invented devices. Reading the devices is tested against absent, broken,
 * crashing and hanging libraries, for which the result has to be an empty list. Tests that need a
 * particular driver set the environment around the call, because the Vulkan loader takes its
 * driver list from there.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hardware/gpu.h"
#include "support/app_process.h"

namespace tesmira::hardware {
namespace {

using testing::TempDir;
using testing::write_text;

// These are the values of Vulkan's VkPhysicalDeviceType, as a driver reports them.
constexpr int kOther = 0, kIntegrated = 1, kDiscrete = 2, kVirtual = 3, kCpu = 4;
constexpr std::uint64_t kGiB = 1ull << 30;

TEST(GpuChoice, OnlyRealGpusDiscreteAndLargerFirst) {
  struct Case {
    std::string what;
    std::vector<VulkanDevice> devices;
    std::vector<std::string> names;  // in the expected order
    std::vector<GpuKind> kinds;
  };
  // Without a list of visible devices only integrated and discrete ones pass. Kind comes before
  // size, so the 12 GiB discrete card precedes the integrated one listed first, and among discrete
  // cards 24 GiB precedes 4 GiB. Software, virtual and unknown types are dropped however much
  // memory they report.
  const std::vector<Case> cases = {
      {"none", {}, {}, {}},
      {"software renderer alone", {{"llvmpipe (LLVM 15.0.6, 256 bits)", kCpu, 8 * kGiB}}, {}, {}},
      {"unknown type", {{"Odd", kOther, kGiB}}, {}, {}},
      {"integrated beside lavapipe",
       {{"llvmpipe", kCpu, 8 * kGiB}, {"Intel(R) UHD Graphics 620", kIntegrated, 2 * kGiB}},
       {"Intel(R) UHD Graphics 620"},
       {GpuKind::Integrated}},
      {"discrete before integrated",
       {{"AMD Radeon Graphics (RADV RENOIR)", kIntegrated, kGiB},
        {"NVIDIA GeForce RTX 3060", kDiscrete, 12 * kGiB}},
       {"NVIDIA GeForce RTX 3060", "AMD Radeon Graphics (RADV RENOIR)"},
       {GpuKind::Discrete, GpuKind::Integrated}},
      {"larger discrete first, a virtual GPU is left out as llama.cpp does",
       {{"Small", kDiscrete, 4 * kGiB}, {"virtio", kVirtual, 6 * kGiB}, {"Big", kDiscrete, 24 * kGiB}},
       {"Big", "Small"},
       {GpuKind::Discrete, GpuKind::Discrete}},
      {"a nameless device gets a name", {{"", kDiscrete, kGiB}}, {"GPU"}, {GpuKind::Discrete}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto gpus = gpus_from_devices(c.devices);
    std::vector<std::string> names;
    std::vector<GpuKind> kinds;
    for (const auto& g : gpus) {
      names.push_back(g.name);
      kinds.push_back(g.kind);
    }
    // Compared as ordered lists, so a wrong order fails just like a missing device.
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(kinds, c.kinds);
  }
}

TEST(GpuChoice, VisibleDevicesAreTheListedOnesOfAnyType) {
  const std::vector<VulkanDevice> devices = {
      {"llvmpipe", kCpu, 2 * kGiB}, {"RTX", kDiscrete, 8 * kGiB}, {"UHD", kIntegrated, kGiB}};
  // The text holds indexes into the device list, and its order is kept: "2,1" gives UHD before RTX
  // although RTX is discrete and larger. Repeats count once, and words or indexes past the end are
  // skipped. An empty text selects nothing, unlike leaving the argument out, which applies the
  // usual choice.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"0", {"llvmpipe"}},
      {"2,1", {"UHD", "RTX"}},
      {"1 0", {"RTX", "llvmpipe"}},
      {"1,1", {"RTX"}},
      {"7", {}},
      {"", {}},
      {"x,2", {"UHD"}},
  };
  for (const auto& [visible, want] : cases) {
    SCOPED_TRACE(visible);
    std::vector<std::string> names;
    for (const auto& g : gpus_from_devices(devices, visible)) names.push_back(g.name);
    EXPECT_EQ(names, want);
  }
  // A software device made visible uses system memory like an integrated GPU.
  EXPECT_EQ(gpus_from_devices(devices, "0").at(0).kind, GpuKind::Integrated);
  EXPECT_EQ(gpus_from_devices(devices, "1").at(0).kind, GpuKind::Discrete);
}

TEST(GpuChoice, Json) {
  // 3 GiB is 3 times 1073741824, or 3221225472 bytes. Comparing the whole text also fixes the
  // order and spelling of the keys.
  EXPECT_EQ(to_compact(to_json(std::vector<GpuInfo>{{"Radeon", GpuKind::Integrated, 3 * kGiB}})),
            "[{\"name\":\"Radeon\",\"kind\":\"integrated\",\"memoryBytes\":3221225472}]");
}

TEST(VulkanDevices, NoLoaderGivesNothing) {
  EXPECT_TRUE(read_vulkan_devices("libvulkan-that-is-not-there.so.1").empty());
  EXPECT_TRUE(read_vulkan_devices("/nonexistent/libvulkan.so.1").empty());
  // A library that is not a Vulkan loader.
  EXPECT_TRUE(read_vulkan_devices("libc.so.6").empty());
  EXPECT_TRUE(read_vulkan_devices_isolated("libvulkan-that-is-not-there.so.1").empty());
}

// A stand-in loader whose vkGetInstanceProcAddr crashes or never returns: the detection's
// child dies or is stopped at the time limit, and this process goes on with no GPU.
TEST(VulkanDevices, ADriverThatCrashesOrHangsGivesNothing) {
  TempDir dir;
  // The trap kills the child with a signal at once. The loop sleeps in pause() and never returns,
  // so only the time limit can end it.
  for (const std::string body : {"__builtin_trap();", "for (;;) pause();"}) {
    SCOPED_TRACE(body);
    const auto src = dir / "loader.c";
    const auto lib = dir / "libbad.so";
    write_text(src, "#include <unistd.h>\nvoid* vkGetInstanceProcAddr(void* i, const char* n) { " + body +
                        " return 0; }\n");
    // Checked with ASSERT because a library that failed to build would also give an empty list,
    // and the test would pass without running the bad code.
    ASSERT_EQ(std::system(("cc -shared -fPIC -o '" + lib.string() + "' '" + src.string() + "'").c_str()), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(read_vulkan_devices_isolated(lib.c_str(), 500).empty());
    // The bound is far above the limit of 500 passed in, so a slow machine does not fail the test,
    // but a wait without end does.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

// The loader reads its driver list from the environment, which the detection's child
// inherits.
std::vector<VulkanDevice> devices_with_drivers(const std::string& icd_files) {
  ::setenv("VK_ICD_FILENAMES", icd_files.c_str(), 1);
  ::setenv("VK_DRIVER_FILES", icd_files.c_str(), 1);
  // The variables have to be set before this call and are removed right after it, so the next test
  // does not inherit this driver list.
  auto devices = read_vulkan_devices_isolated();
  ::unsetenv("VK_ICD_FILENAMES");
  ::unsetenv("VK_DRIVER_FILES");
  return devices;
}

const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Type 4 marks a software device: it is listed by the reader but dropped by the choice, since no
// visible list is passed here.
TEST(VulkanDevices, MesaSoftwareDeviceIsSeenButIsNoGpu) {
  if (!std::filesystem::exists(kLavapipe)) GTEST_SKIP() << "Mesa's software Vulkan driver is not installed";
  const auto devices = devices_with_drivers(kLavapipe);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].type, kCpu);
  EXPECT_NE(devices[0].name.find("llvmpipe"), std::string::npos) << devices[0].name;
  EXPECT_TRUE(gpus_from_devices(devices).empty());
}

TEST(VulkanDevices, BrokenDriversGiveNothing) {
  TempDir dir;
  // Writes a driver manifest that points to the given library and returns its path, ready for the
  // loader's variable.
  const auto json = [&](const std::string& name, const std::string& library) {
    const auto path = dir / name;
    write_text(path, "{\"file_format_version\":\"1.0.0\",\"ICD\":{\"library_path\":\"" + library +
                         "\",\"api_version\":\"1.3.0\"}}");
    return path.string();
  };
  write_text(dir / "garbage.so", "not a library");
  // Each row fails at a later or different step: a manifest naming a missing library, one naming a
  // file that is no library, one naming a real library that is not a Vulkan driver, and a manifest
  // that does not exist.
  for (const auto& icd : {json("missing.json", (dir / "missing.so").string()),
                          json("garbage.json", (dir / "garbage.so").string()),
                          json("not-a-driver.json", "libz.so.1"), (dir / "absent.json").string()}) {
    SCOPED_TRACE(icd);
    EXPECT_TRUE(devices_with_drivers(icd).empty());
  }
}

}  // namespace
}  // namespace tesmira::hardware
