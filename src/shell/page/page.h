// The page both shells show: its files carried in the executable, their content types, and
// the content policy sent with every one of them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tesmira::shell::page {

struct File {
  std::string_view bytes;
  std::string content_type;
  // A file whose name carries its content hash: cacheable for ever.
  bool immutable = false;
};

// Nothing but the page's own files, no inline script or style, images only from the page or
// data: URLs (so an image in a model's reply never reaches the network), no plug-ins, no
// framing.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; frame-ancestors 'none'; base-uri 'none'";

struct EmbeddedFile {
  std::string_view name;  // "index.html", "assets/index-1a2b3c.js", ...
  std::string_view bytes;
};

// Every file of the built page (generated at build time).
std::span<const EmbeddedFile> embedded_files();

// A page file by its name within the page ("index.html", "assets/...").
std::optional<File> find(const std::string& path);
std::string content_type(std::string_view name);

}  // namespace tesmira::shell::page
