// How long the GPU list takes: a child process forked, the Vulkan loader opened there, an
// instance made, its devices read and sent back, as the first get_hardware_info of a process
// does it (later calls reuse the list); the same in this process, and with no driver.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "hardware/gpu.h"

using Clock = std::chrono::steady_clock;

namespace {

void measure(const char* what, bool isolated) {
  std::vector<double> ms;
  std::size_t devices = 0;
  for (int i = 0; i < 9; ++i) {
    const auto t0 = Clock::now();
    devices = (isolated ? tesmira::hardware::read_vulkan_devices_isolated()
                        : tesmira::hardware::read_vulkan_devices())
                  .size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-46s %8.1f %8.1f %8zu\n", what, ms[ms.size() / 2], ms.back(), devices);
}

}  // namespace

int main() {
  std::printf("%-46s %8s %8s %8s\n", "Vulkan device list (9 runs)", "median", "max ms", "devices");
  measure("this machine's drivers, in a child (as the app)", true);
  measure("this machine's drivers, in this process", false);
  setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
  setenv("VK_DRIVER_FILES", "/nonexistent/icd.json", 1);
  measure("no driver, in a child", true);
  return 0;
}
