// How long the GPU list takes: the Vulkan loader opened, an instance made, its devices read
// and the instance destroyed, as the first get_hardware_info of a process does it (later
// calls reuse the list). With every driver the machine has, then with none.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "hardware/gpu.h"

using Clock = std::chrono::steady_clock;

namespace {

void measure(const char* what) {
  std::vector<double> ms;
  std::size_t devices = 0;
  for (int i = 0; i < 9; ++i) {
    const auto t0 = Clock::now();
    devices = tesmira::hardware::read_vulkan_devices().size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-46s %8.1f %8.1f %8zu\n", what, ms[ms.size() / 2], ms.back(), devices);
}

}  // namespace

int main() {
  std::printf("%-46s %8s %8s %8s\n", "Vulkan device list (9 runs)", "median", "max ms", "devices");
  measure("this machine's drivers");
  setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
  setenv("VK_DRIVER_FILES", "/nonexistent/icd.json", 1);
  measure("no driver");
  return 0;
}
