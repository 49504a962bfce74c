#include <array>
#include <utility>

#include "shell/page/page.h"

namespace tesmira::shell::page {

std::string content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  for (const auto& [ext, type] : kTypes)
    if (name.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<File> find(const std::string& path) {
  for (const auto& file : embedded_files()) {
    if (file.name != path) continue;
    // Vite names every file under assets/ after its content.
    return File{file.bytes, content_type(file.name), file.name.starts_with("assets/")};
  }
  return std::nullopt;
}

}  // namespace tesmira::shell::page
