// The module's records, their JSON forms and the small rules behind their fields.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "common/text.h"
#include "downloads/internal.h"

namespace tesmira::downloads {

namespace {

double gb(std::uint64_t bytes) { return round1(static_cast<double>(bytes) / 1e9); }

}  // namespace

double progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const double p = std::round(static_cast<double>(done) / static_cast<double>(total) * 1000.0) / 10.0;
  return std::min(p, 100.0);
}

DownloadProgressEvent build_progress_event(const std::string& model_id, const std::string& filename,
                                           const std::string& status, std::uint64_t downloaded,
                                           std::uint64_t total, double speed_mbps,
                                           std::optional<std::uint64_t> eta_seconds,
                                           std::optional<std::string> error_message) {
  DownloadProgressEvent e;
  e.model_id = model_id;
  e.filename = filename;
  e.status = status;
  e.downloaded_bytes = downloaded;
  e.total_bytes = total;
  e.downloaded_gb = gb(downloaded);
  e.total_gb = gb(total);
  e.progress_percent = progress_percent(downloaded, total);
  e.speed_mbps = round1(speed_mbps);
  e.eta_seconds = eta_seconds;
  e.error_message = std::move(error_message);
  return e;
}

Json to_json(const DownloadProgressEvent& e) {
  Json j = Json::object();
  j["modelId"] = e.model_id;
  j["filename"] = e.filename;
  j["status"] = e.status;
  j["downloadedBytes"] = e.downloaded_bytes;
  j["totalBytes"] = e.total_bytes;
  j["downloadedGb"] = e.downloaded_gb;
  j["totalGb"] = e.total_gb;
  j["progressPercent"] = e.progress_percent;
  j["speedMbps"] = e.speed_mbps;
  j["etaSeconds"] = or_null(e.eta_seconds);
  j["errorMessage"] = or_null(e.error_message);
  return j;
}

Json to_json(const DiskSpaceInfo& d) {
  Json j = Json::object();
  j["path"] = d.path;
  j["totalBytes"] = d.total_bytes;
  j["availableBytes"] = d.available_bytes;
  j["totalGb"] = d.total_gb;
  j["availableGb"] = d.available_gb;
  return j;
}

Json to_json(const LocalModelInfo& m) {
  Json j = Json::object();
  j["modelId"] = m.model_id;
  j["name"] = m.name;
  j["filename"] = m.filename;
  j["localPath"] = m.local_path;
  j["sizeBytes"] = m.size_bytes;
  j["sizeGb"] = m.size_gb;
  j["quantization"] = m.quantization;
  j["estimatedRamGB"] = m.estimated_ram_gb;
  j["isCatalogModel"] = m.is_catalog_model;
  j["isLoadedInRam"] = m.is_loaded_in_ram;
  return j;
}

Json to_json(const PartialDownloadInfo& p) {
  Json j = Json::object();
  j["modelId"] = p.model_id;
  j["name"] = p.name;
  j["filename"] = p.filename;
  j["downloadedBytes"] = p.downloaded_bytes;
  j["totalBytes"] = p.total_bytes;
  j["progressPercent"] = p.progress_percent;
  j["status"] = p.status;
  return j;
}

std::string display_name_for_file(const std::string& filename) {
  std::string s = filename;
  while (ends_with(s, ".gguf")) s.resize(s.size() - 5);
  while (ends_with(s, ".GGUF")) s.resize(s.size() - 5);
  std::replace(s.begin(), s.end(), '-', ' ');
  std::replace(s.begin(), s.end(), '_', ' ');
  return s;
}

std::string detect_quantization(const std::string& filename) {
  static constexpr std::array<const char*, 8> kLabels = {"Q4_K_M", "Q4_K_S", "Q5_K_M", "Q5_K_S",
                                                         "Q6_K",   "Q8_0",   "IQ4_XS", "F16"};
  const std::string upper = to_ascii_upper(filename);
  for (const char* label : kLabels)
    if (upper.find(label) != std::string::npos) return label;
  return "GGUF";
}

bool is_safe_model_filename(const std::string& name) {
  if (name.empty() || name == ".") return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos && name.find('\0') == std::string::npos;
}

std::string one_decimal(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return buf;
}

}  // namespace tesmira::downloads
