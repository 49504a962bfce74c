// Costs of the catalog commands' parts: reading the document, the two views (their sort is
// quadratic, so large override catalogs are measured too) and hardware detection.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "hardware/hardware.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean microseconds per run over enough runs to fill about a quarter second.
double micros_per_run(const std::function<void()>& f) {
  f();
  int runs = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    f();
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(250));
  return std::chrono::duration<double, std::micro>(elapsed).count() / runs;
}

std::vector<tesmira::catalog::CatalogEntry> synthetic(std::size_t n, bool descending) {
  std::vector<tesmira::catalog::CatalogEntry> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& e = v[i];
    e.id = "m" + std::to_string(i);
    e.name = "Modelo " + e.id;
    e.description = "Una descripción de prueba de longitud parecida a las reales del catálogo.";
    e.tags = {"Dolphin", "Sin censura", "Prueba"};
    e.filename = e.id + ".gguf";
    e.download_url = "https://huggingface.co/acme/repo/resolve/main/" + e.filename;
    e.size_bytes = 1000000000ull + i;
    e.estimated_ram_gb = descending ? 100.0 - 0.001 * static_cast<double>(i) : 0.001 * static_cast<double>(i);
    e.quantization = "Q4_K_M";
  }
  return v;
}

}  // namespace

int main() {
  using namespace tesmira;
  const catalog::CatalogSources none{};
  auto builtin = catalog::load_catalog(none, catalog::CatalogUse::Views);
  if (!builtin) {
    std::fprintf(stderr, "%s\n", builtin.error().c_str());
    return 1;
  }
  std::printf("%-52s %12s\n", "operation", "us per run");
  std::printf("%-52s %12.1f\n", "load_catalog for the views (built-in, 16 entries)",
              micros_per_run([&] { (void)catalog::load_catalog(none, catalog::CatalogUse::Views); }));
  std::printf("%-52s %12.1f\n", "load_catalog for the models (built-in)",
              micros_per_run([&] { (void)catalog::load_catalog(none, catalog::CatalogUse::Models); }));
  std::printf("%-52s %12.1f\n", "full_catalog (built-in, no models folder)",
              micros_per_run([&] { (void)catalog::full_catalog(*builtin, {}, 17.3); }));
  std::printf("%-52s %12.1f\n", "select_four_tiers (built-in)",
              micros_per_run([&] { (void)catalog::select_four_tiers(*builtin, {}, 17.3); }));
  for (std::size_t n : {100, 1000, 5000}) {
    for (bool descending : {false, true}) {
      const auto entries = synthetic(n, descending);
      const std::string label =
          "full_catalog (" + std::to_string(n) + " entries, " + (descending ? "reversed" : "in order") + ")";
      std::printf("%-52s %12.1f\n", label.c_str(),
                  micros_per_run([&] { (void)catalog::full_catalog(entries, {}, 50); }));
    }
  }
  std::printf("%-52s %12.1f\n", "detect_hardware (this platform)",
              micros_per_run([] { (void)hardware::detect_hardware(); }));
  return 0;
}
