// The four picks of the built-in catalog for common memory sizes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tesmira::catalog::testdata {

struct PicksRow {
  std::uint64_t total_ram_gb;
  double budget;
  std::array<std::string, 4> ids;  // Lite, Standard (recommended), Pro, Max
};

inline const std::vector<PicksRow>& builtin_picks() {
  static const std::vector<PicksRow> rows = {
      {4,
       2.8,
       {"dolphin-3.0-llama-3.2-1b-q8", "dolphin-3.0-llama-3.2-3b-q4", "dolphin-3.0-llama-3.2-3b-q8",
        "llama-3.1-8b-abliterated-q4"}},
      {8,
       5.6,
       {"dolphin-3.0-llama-3.2-1b-q8", "dolphin-3.0-llama-3.2-3b-q4", "dolphin-3.0-llama-3.2-3b-q8",
        "llama-3.1-8b-abliterated-q4"}},
      {16,
       11.5,
       {"dolphin-3.0-llama-3.2-3b-q4", "dolphin-3.0-llama-3.1-8b-q5", "dolphin-3.0-llama-3.1-8b-q8",
        "dolphin-2.9.3-mistral-nemo-12b-q4"}},
      {24,
       17.3,
       {"llama-3.1-8b-abliterated-q4", "dolphin-2.9.3-mistral-nemo-12b-q4",
        "dolphin-2.9.3-mistral-nemo-12b-q6", "dolphin-2.9.3-mistral-nemo-12b-q8"}},
      {32,
       24.0,
       {"dolphin-3.0-llama-3.1-8b-q5", "dolphin-2.9.3-mistral-nemo-12b-q8", "gemma-2-27b-abliterated-q4",
        "dolphin-2.9.1-yi-1.5-34b-q4"}},
      {64,
       48.0,
       {"dolphin-2.9.3-mistral-nemo-12b-q8", "dolphin-2.9.1-yi-1.5-34b-q5", "dolphin-2.9.1-yi-1.5-34b-q6",
        "dolphin-2.9-llama-3-70b-q4"}},
  };
  return rows;
}

}  // namespace tesmira::catalog::testdata
